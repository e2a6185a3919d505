// Tables of the three local SQLite databases of the OS service ("system", "notify",
// "docker", files <type>.db under /userdata/tarvelle/sqlite) and the queries of the
// notification table.
//
// Each record lists its columns once in Def(); the SQLite service migrates them at
// start in the order of SystemTables() / NotifyTables() / DockerTables(). Callers run
// every query inside ExecWrite / ExecRead of the SQLite service:
//
//   sqlite->ExecRead("notify", [&](tvl::db::Handle& h) -> tvl::Status {
//     auto rows = tvl::sqlitemodel::FindUnreadNotifies(h, ugn, device_id, 20);
//     ...
//   });
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/db/table.h"
#include "common/osentity/owner_triple.h"

namespace tvl::sqlitemodel {

inline constexpr std::string_view kTableUser = "tarve_user";
inline constexpr std::string_view kTableLoginDevice = "tarve_login_device";
inline constexpr std::string_view kTableLoginHistory = "tarve_login_history";
inline constexpr std::string_view kTableUserSpaceConfig = "tarve_user_space_config";
inline constexpr std::string_view kTableUserGroupPerm = "tarve_user_group_perm";
inline constexpr std::string_view kTableSettings = "tarve_settings";
inline constexpr std::string_view kTableOpenvpnUserSession = "tarve_openvpn_user_session";
inline constexpr std::string_view kTableIptables = "tarve_iptables";
inline constexpr std::string_view kTableResourcePermission = "tarve_resource_permission";
inline constexpr std::string_view kTableNotify = "tarve_notify";
inline constexpr std::string_view kTableDockerCompose = "tarve_docker_compose";

using Owner = osentity::UserGroupNamespaceOrmExtend;

// One local account. Password holds the stored (hashed) form and is never serialised.
struct User : db::Model {
  std::string Username;
  std::string Password;
  bool Admin = false;
  std::string Mobile;
  std::string Email;
  int64_t LoginErrCount = 0;
  int64_t LimitLoginAt = 0;
  static const db::Table<User>& Def();
};

// One logged-in device of a user.
struct UserLoginDevice : db::Model {
  std::string Username;
  int64_t LoginTime = 0;
  std::string LoginIP;
  std::string LoginDevice;
  std::string LoginDeviceName;
  std::string LoginUserAgent;
  bool Primary = false;
  std::string Token;
  int64_t ExpireAt = 0;
  static const db::Table<UserLoginDevice>& Def();
};

// One login.
struct UserLoginHistory : db::Model {
  std::string Username;
  int64_t LoginTime = 0;
  std::string LoginIP;
  std::string LoginDevice;
  std::string LoginDeviceName;
  std::string LoginUserAgent;
  static const db::Table<UserLoginHistory>& Def();
};

// Settings of one space. An empty PinCode means no PIN.
struct UserSpaceConfig : db::Model, Owner {
  std::string PinCode;
  bool DailySnapshot = true;
  bool HourlySnapshot = true;
  static const db::Table<UserSpaceConfig>& Def();
  osentity::UserGroupNamespace ToUGN() const { return {Username, GroupName, Namespace}; }
};

// A user's permission bits on a group space.
struct UserGroupSpacePerm : db::Model, Owner {
  uint8_t Perm = 0;
  static const db::Table<UserGroupSpacePerm>& Def();
  osentity::UserGroupNamespace ToUGN() const { return {Username, GroupName, Namespace}; }
};

// One setting: group, key and the value as JSON text.
struct Setting : db::Model {
  std::string SettingGroup;
  std::string Key;
  std::string Value;
  static const db::Table<Setting>& Def();
};

// One VPN session of a user (no Model header).
struct OpenvpnUserSession {
  int64_t ID = 0;
  std::string Username;
  std::string SessionID;
  std::string Name;
  int64_t CreateTime = 0;
  static const db::Table<OpenvpnUserSession>& Def();
};

// One opened or forwarded port.
struct IptablesRule : db::Model {
  int64_t PortType = 1;
  std::string Description;
  int64_t Port = 0;
  int64_t ForwardPort = 0;
  static const db::Table<IptablesRule>& Def();
};

// The access rule of one resource.
struct ResourcePermissionEntity : db::Model {
  std::string Module;
  std::string Name;
  int64_t Strategy = 1;
  std::string Blacklist;
  std::string Whitelist;
  static const db::Table<ResourcePermissionEntity>& Def();
};

// Addressing of a stored notice: the owner triple, a device and the level.
struct UserNamespaceDeviceLevel : Owner {
  std::string DeviceID;
  int64_t MsgLevel = 0;  // 1 all users, 2 one user, 3 one space, 4 one device, 5 space on device
  osentity::UserGroupNamespace ToUGN() const { return {Username, GroupName, Namespace}; }
};

inline constexpr std::string_view kNotifyUnread = "unread";
inline constexpr std::string_view kNotifyLater = "later";
inline constexpr std::string_view kNotifyRead = "read";
inline constexpr std::string_view kNotifyDeleted = "deleted";

// One stored notice.
struct NotifyEntity : db::Model, UserNamespaceDeviceLevel {
  std::string UUID;
  std::string Source;
  std::string Type;
  std::string Title;
  std::string Content;
  int64_t SendTime = 0;
  std::string Status;
  static const db::Table<NotifyEntity>& Def();
};

// One compose project.
struct DockerCompose : db::Model {
  std::string Namespace;
  std::string ProjectName;
  int16_t Status = 0;
  std::optional<std::string> UFI;
  int16_t TotalContainers = 0;
  nlohmann::json CustomData;  // object of text to any value
  std::string ErrMsg;
  static const db::Table<DockerCompose>& Def();
};

// Tables of each file, in the order they are migrated.
std::vector<const db::TableDef*> SystemTables();
std::vector<const db::TableDef*> NotifyTables();
std::vector<const db::TableDef*> DockerTables();

// --- notification queries (handle of the "notify" database) ----------------------

// Sets status (and updated_at) of the rows with these uuids; none matching is no error.
Status NotifyUpdateStatusByUUIDs(db::Handle& h, const std::vector<std::string>& uuids, std::string_view status);
Status NotifyDeleteByUUIDs(db::Handle& h, const std::vector<std::string>& uuids);
Result<std::vector<NotifyEntity>> NotifyGetByUUIDs(db::Handle& h, const std::vector<std::string>& uuids);
// Visible rows with status "unread" or "later", newest send_time first; at most
// min(n, 100) rows when n > 0, all otherwise.
Result<std::vector<NotifyEntity>> FindUnreadNotifies(db::Handle& h, const osentity::UserGroupNamespace& ugn,
                                                     const std::string& device_id, int64_t n);
// All visible rows, newest first; an error gives an empty list.
std::vector<NotifyEntity> FindAllNotifies(db::Handle& h, const osentity::UserGroupNamespace& ugn,
                                          const std::string& device_id);
// (number of visible rows, rows of the page), newest first; pages count from 1 (a page
// below 1 reads as 1). No rows or any error gives (0, {}).
std::pair<int64_t, std::vector<NotifyEntity>> FindNotifiesByPage(db::Handle& h, const osentity::UserGroupNamespace& ugn,
                                                                 const std::string& device_id, int64_t page,
                                                                 int64_t page_size);

}  // namespace tvl::sqlitemodel
