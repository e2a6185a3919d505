/*
 * Declares the SQLite tables for users, logins, settings, notifications and compose projects, and
 * runs the notification queries. Each table is built once, on the first call of its Def, as a
 * function-local static that queries and table lists then share. The queries join SQL text with a
 * separate parameter list, so values must be pushed in the order of the ? marks. Some queries
 * report a failure to the caller, while the full list and the page turn it into an empty answer.
 */
#include "os/internal/pkg/localmodel/sqlitemodel.h"

#include <algorithm>

#include "common/db/crud.h"

namespace tvl::sqlitemodel {

using namespace tvl::db;

// C++ builds the static once even when several threads call first. username and password have no
// default, so an insert must supply both; password is also the one column listed here without a
// Json name. SQLite does not enforce the lengths in types such as varchar(30).
const Table<User>& User::Def() {
  static const Table<User> t = Table<User>(std::string(kTableUser))
      .WithModel()
      .Col("username", &User::Username, Sqlite("varchar(30)").NotNull().Index().Comment("用户名").Json("username"))
      .Col("password", &User::Password, Sqlite("varchar(100)").NotNull().Comment("密码"))
      .Col("admin", &User::Admin, Sqlite("tinyint(1)").NotNull().Default("0").Comment("是否管理员用户").Json("admin"))
      .Col("mobile", &User::Mobile, Sqlite("varchar(30)").NotNull().Default("''").Comment("手机号").Json("mobile"))
      .Col("email", &User::Email, Sqlite("varchar(100)").NotNull().Default("''").Comment("邮箱").Json("email"))
      .Col("login_err_count", &User::LoginErrCount, Sqlite("int(11)").NotNull().Default("0").Comment("登录错误统计").Json("loginErrCount"))
      .Col("limit_login_at", &User::LimitLoginAt, Sqlite("bigint(20)").NotNull().Default("0").Comment("限制登录时间").Json("limitLoginAt"));
  return t;
}

// un_device covers username then login_device, token_device covers token then login_device. A
// look-up by username or token alone can use its index, but login_device leads neither. primary is
// an SQL keyword, so hand-written SQL must quote that column.
const Table<UserLoginDevice>& UserLoginDevice::Def() {
  using T = UserLoginDevice;
  static const Table<T> t = Table<T>(std::string(kTableLoginDevice))
      .WithModel()
      .Col("username", &T::Username, Sqlite("varchar(30)").NotNull().Default("''").InIndex("un_device", 1).Comment("用户名").Json("username"))
      .Col("login_time", &T::LoginTime, Sqlite("bigint(20)").NotNull().Default("0").Index().Comment("登录时间").Json("loginTime"))
      .Col("login_ip", &T::LoginIP, Sqlite("varchar(255)").NotNull().Default("''").Comment("登录IP").Json("loginIp"))
      .Col("login_device", &T::LoginDevice, Sqlite("varchar(100)").NotNull().Default("''").InIndex("un_device", 2).InIndex("token_device", 2).Comment("设备ID").Json("loginDevice"))
      .Col("login_device_name", &T::LoginDeviceName, Sqlite("varchar(255)").NotNull().Default("''").Comment("设备名称").Json("loginDeviceName"))
      .Col("login_user_agent", &T::LoginUserAgent, Sqlite("varchar(4096)").NotNull().Default("''").Comment("UA").Json("loginUserAgent"))
      .Col("primary", &T::Primary, Sqlite("tinyint(1)").NotNull().Default("0").Comment("是否主设备").Json("primary"))
      .Col("token", &T::Token, Sqlite("varchar(50)").NotNull().Default("''").InIndex("token_device", 1).Comment("登录token").Json("token"))
      .Col("expire_at", &T::ExpireAt, Sqlite("bigint(20)").NotNull().Default("0").Comment("token过期时间").Json("expireAt"));
  return t;
}

// Shares the login columns of the device table but has no token, expiry or primary flag, and the
// one index listed is on username.
const Table<UserLoginHistory>& UserLoginHistory::Def() {
  using T = UserLoginHistory;
  static const Table<T> t = Table<T>(std::string(kTableLoginHistory))
      .WithModel()
      .Col("username", &T::Username, Sqlite("varchar(30)").NotNull().Default("''").Index().Comment("用户名").Json("username"))
      .Col("login_time", &T::LoginTime, Sqlite("bigint(20)").NotNull().Default("0").Comment("登录时间").Json("loginTime"))
      .Col("login_ip", &T::LoginIP, Sqlite("varchar(255)").NotNull().Default("''").Comment("登录IP").Json("loginIp"))
      .Col("login_device", &T::LoginDevice, Sqlite("varchar(100)").NotNull().Default("''").Comment("设备ID").Json("loginDevice"))
      .Col("login_device_name", &T::LoginDeviceName, Sqlite("varchar(255)").NotNull().Default("''").Comment("设备名称").Json("loginDeviceName"))
      .Col("login_user_agent", &T::LoginUserAgent, Sqlite("varchar(4096)").NotNull().Default("''").Comment("UA").Json("loginUserAgent"));
  return t;
}

// Both snapshot flags default to 1, so a row inserted without them has snapshots turned on.
const Table<UserSpaceConfig>& UserSpaceConfig::Def() {
  using T = UserSpaceConfig;
  static const Table<T> t = Table<T>(std::string(kTableUserSpaceConfig))
      .WithModel()
      .WithOwner()
      .Col("pin_code", &T::PinCode, Sqlite("varchar(30)").NotNull().Default("''").Comment("空间验证码").Json("pinCode"))
      .Col("daily_snapshot", &T::DailySnapshot, Sqlite("tinyint(1)").NotNull().Default("1").Comment("是否开启每日快照").Json("dailySnapshot"))
      .Col("hourly_snapshot", &T::HourlySnapshot, Sqlite("tinyint(1)").NotNull().Default("1").Comment("是否开启每小时快照").Json("hourlySnapshot"));
  return t;
}

const Table<UserGroupSpacePerm>& UserGroupSpacePerm::Def() {
  using T = UserGroupSpacePerm;
  static const Table<T> t = Table<T>(std::string(kTableUserGroupPerm))
      .WithModel()
      .WithOwner()
      .Col("perm", &T::Perm, Sqlite("int").NotNull().Default("0").Comment("权限").Json("perm"));
  return t;
}

// The columns are k and v while the Json names are key and value, so SQL text must use the short
// names. The group_key index puts the group first, which suits finding one key within its group.
const Table<Setting>& Setting::Def() {
  static const Table<Setting> t = Table<Setting>(std::string(kTableSettings))
      .WithModel()
      .Col("setting_group", &Setting::SettingGroup, Sqlite("varchar(255)").InIndex("group_key", 1).Json("settingGroup"))
      .Col("k", &Setting::Key, Sqlite("varchar(255)").InIndex("group_key", 2).Json("key"))
      .Col("v", &Setting::Value, Text().Json("value"));
  return t;
}

// Unlike the other tables in SystemTables this one has no WithModel, so it declares its own
// primary key. Its other columns have neither NotNull nor a default: what an insert leaves out
// becomes NULL.
const Table<OpenvpnUserSession>& OpenvpnUserSession::Def() {
  using T = OpenvpnUserSession;
  static const Table<T> t = Table<T>(std::string(kTableOpenvpnUserSession))
      .Col("id", &T::ID, Sqlite("bigint(20)").PrimaryKey().Json("id"))
      .Col("username", &T::Username, Sqlite("varchar(255)").Index().Json("username"))
      .Col("session_id", &T::SessionID, Sqlite("varchar(64)").Json("sessionId"))
      .Col("name", &T::Name, Sqlite("varchar(255)").Json("name"))
      .Col("create_time", &T::CreateTime, Sqlite("bigint(20)").Comment("创建时间").Json("createTime"));
  return t;
}

const Table<IptablesRule>& IptablesRule::Def() {
  using T = IptablesRule;
  static const Table<T> t = Table<T>(std::string(kTableIptables))
      .WithModel()
      .Col("port_type", &T::PortType, Sqlite("tinyint(1)").NotNull().Default("1").Json("portType"))
      .Col("description", &T::Description, Sqlite("varchar(4096)").NotNull().Default("''").Json("description"))
      .Col("port", &T::Port, Sqlite("int(11)").NotNull().Default("0").Index().Json("port"))
      .Col("forward_port", &T::ForwardPort, Sqlite("int(11)").NotNull().Default("0").Json("forwardPort"));
  return t;
}

// The module_name index starts with module, so it serves a look-up by module alone or by module
// and name, but not by name alone.
const Table<ResourcePermissionEntity>& ResourcePermissionEntity::Def() {
  using T = ResourcePermissionEntity;
  static const Table<T> t = Table<T>(std::string(kTableResourcePermission))
      .WithModel()
      .Col("module", &T::Module, Sqlite("varchar(255)").NotNull().Default("''").InIndex("module_name", 1).Comment("资源模块").Json("module"))
      .Col("name", &T::Name, Sqlite("varchar(255)").NotNull().Default("''").InIndex("module_name", 2).Comment("资源名称").Json("name"))
      .Col("strategy", &T::Strategy, Sqlite("tinyint(1)").NotNull().Default("1").Comment("策略").Json("strategy"))
      .Col("blacklist", &T::Blacklist, Sqlite("varchar(4096)").NotNull().Default("''").Comment("黑名单列表").Json("blacklist"))
      .Col("whitelist", &T::Whitelist, Sqlite("varchar(4096)").NotNull().Default("''").Comment("白名单列表").Json("whitelist"));
  return t;
}

// device_id is NotNull with '' as default, which the visibility rule below relies on: in SQL a
// NULL would equal neither '' nor a device. msg_level and status may be NULL, and such rows fail
// the level 1 branch and the status filter. The queries also use groupname, namespace and
// updated_at, which come from WithOwner and WithModel.
const Table<NotifyEntity>& NotifyEntity::Def() {
  using T = NotifyEntity;
  static const Table<T> t = Table<T>(std::string(kTableNotify))
      .WithModel()
      .Col("uuid", &T::UUID, Sqlite("varchar(64)").Index().Json("uuid"))
      .Col("source", &T::Source, Sqlite("varchar(32)").Json("source"))
      .Col("type", &T::Type, Sqlite("varchar(32)").Json("type"))
      .Col("title", &T::Title, Text().Json("title"))
      .Col("content", &T::Content, Text().Json("content"))
      .Col("send_time", &T::SendTime, BigInt().Json("sendTime"))
      .WithOwner()
      .Col("device_id", &UserNamespaceDeviceLevel::DeviceID, Sqlite("varchar(64)").NotNull().Default("''").Index().Json("deviceId"))
      .Col("msg_level", &UserNamespaceDeviceLevel::MsgLevel, Sqlite("tinyint(1)").Json("msgLevel"))
      .Col("status", &T::Status, Sqlite("varchar(16)").Json("status"));
  return t;
}

// project_name is unique over the whole table, not per namespace, so two namespaces cannot hold
// projects of the same name. The default '' counts too: at most one row can have it.
const Table<DockerCompose>& DockerCompose::Def() {
  using T = DockerCompose;
  static const Table<T> t = Table<T>(std::string(kTableDockerCompose))
      .WithModel()
      .Col("namespace", &T::Namespace, Sqlite("varchar(50)").NotNull().Default("''").Index().Comment("命名空间").Json("namespace"))
      .Col("project_name", &T::ProjectName, Sqlite("varchar(50)").NotNull().Default("''").Unique().Comment("项目名").Json("projectName"))
      .Col("status", &T::Status, SmallInt().NotNull().Default("0").Comment("项目状态").Json("status"))
      .Col("ufi", &T::UFI, Text().Comment("项目配置文件路径").Json("ufi"))
      .Col("total_containers", &T::TotalContainers, SmallInt().NotNull().Default("0").Comment("项目容器总数").Json("totalContainers"))
      .Col("custom_data", &T::CustomData, JsonCol().Comment("自定义元数据").Json("customData"))
      .Col("err_msg", &T::ErrMsg, Text().NotNull().Default("''").Comment("错误信息").Json("errMsg"));
  return t;
}

// Callers that go through these three lists see a new table only once it is added to one of them.
// The pointers lead to shared static definitions and must not be deleted.
std::vector<const TableDef*> SystemTables() {
  return {&User::Def().Def(),
          &UserLoginDevice::Def().Def(),
          &UserLoginHistory::Def().Def(),
          &UserSpaceConfig::Def().Def(),
          &UserGroupSpacePerm::Def().Def(),
          &Setting::Def().Def(),
          &OpenvpnUserSession::Def().Def(),
          &IptablesRule::Def().Def(),
          &ResourcePermissionEntity::Def().Def()};
}
std::vector<const TableDef*> NotifyTables() { return {&NotifyEntity::Def().Def()}; }
std::vector<const TableDef*> DockerTables() { return {&DockerCompose::Def().Def()}; }

// --- notification queries ---------------------------------------------------------

namespace {

// The visibility rule of a caller (user U, group G, namespace N) on device D.
std::string SelfMsgWhere(const osentity::UserGroupNamespace& ugn, const std::string& device, Params& p) {
  const std::string& g = ugn.GroupName;
  const std::string& n = ugn.Namespace;
  // The values follow the seven marks below: group, namespace; group, namespace, device; group;
  // username. The last branch thus compares groupname with the caller's user name. They are
  // appended to p, so further marks and their values must come after these.
  p.insert(p.end(), {g, n, g, n, device, g, ugn.Username});
  // A row matches if it is for the namespace without a device, for this device, for the group
  // without a namespace, or of level 1 in the group named like the user, whatever its namespace
  // and device. The outer brackets matter: AND binds tighter than OR, so a status filter added
  // behind would otherwise reach just the last branch.
  return "((\"groupname\" = ? AND \"namespace\" = ? AND \"device_id\" = '') OR "
         "(\"groupname\" = ? AND \"namespace\" = ? AND \"device_id\" = ?) OR "
         "(\"groupname\" = ? AND \"namespace\" = '' AND \"device_id\" = '') OR "
         "(\"groupname\" = ? AND \"msg_level\" = 1))";
}

// Gives one value per uuid, so the statement needs Marks of the same size.
Params UUIDParams(const std::vector<std::string>& uuids) {
  Params p;
  for (auto& u : uuids) p.push_back(u);
  return p;
}

constexpr std::string_view kNewestFirst = " ORDER BY \"send_time\" DESC";

}  // namespace

Status NotifyUpdateStatusByUUIDs(Handle& h, const std::vector<std::string>& uuids, std::string_view status) {
  if (uuids.empty()) return Ok();
  // Status and time come first because SET stands before IN: two uuids make four values.
  Params p{std::string(status), NowMillis()};
  for (auto& u : uuids) p.push_back(u);
  // This SQL is written by hand, so it sets updated_at itself and spells out the table name, which
  // must stay equal to kTableNotify.
  auto r = h.Exec("UPDATE \"tarve_notify\" SET \"status\" = ?, \"updated_at\" = ? WHERE \"uuid\" IN (" +
                      Marks(uuids.size()) + ")",
                  p);
  // The number of changed rows is not looked at, so uuids without a row still give Ok.
  if (!r) return Err(r.error());
  return Ok();
}

Status NotifyDeleteByUUIDs(Handle& h, const std::vector<std::string>& uuids) {
  if (uuids.empty()) return Ok();
  auto r = Delete(h, NotifyEntity::Def(), "WHERE \"uuid\" IN (" + Marks(uuids.size()) + ")", UUIDParams(uuids));
  if (!r) return Err(r.error());
  return Ok();
}

// No order is asked for and a uuid without a row is simply absent, so match the results by uuid,
// not by position.
Result<std::vector<NotifyEntity>> NotifyGetByUUIDs(Handle& h, const std::vector<std::string>& uuids) {
  if (uuids.empty()) return std::vector<NotifyEntity>{};
  return Find(h, NotifyEntity::Def(), "WHERE \"uuid\" IN (" + Marks(uuids.size()) + ")", UUIDParams(uuids));
}

Result<std::vector<NotifyEntity>> FindUnreadNotifies(Handle& h, const osentity::UserGroupNamespace& ugn,
                                                     const std::string& device_id, int64_t n) {
  Params p;
  // SelfMsgWhere pushes its seven values here; the two statuses follow as eighth and ninth, and a
  // limit would be the tenth.
  std::string where = "WHERE " + SelfMsgWhere(ugn, device_id, p) + " AND \"status\" IN (?, ?)";
  p.emplace_back(std::string(kNotifyUnread));
  p.emplace_back(std::string(kNotifyLater));
  where += kNewestFirst;
  // Zero or a negative n means no limit, while a positive one is capped: 5 stays 5, 500 becomes
  // 100.
  if (n > 0) {
    where += " LIMIT ?";
    p.push_back(std::min<int64_t>(n, 100));
  }
  return Find(h, NotifyEntity::Def(), where, p);
}

// Returns messages of any status without a limit. A failed query gives an empty list, which the
// caller cannot tell from having no messages.
std::vector<NotifyEntity> FindAllNotifies(Handle& h, const osentity::UserGroupNamespace& ugn,
                                          const std::string& device_id) {
  Params p;
  std::string where = "WHERE " + SelfMsgWhere(ugn, device_id, p) + std::string(kNewestFirst);
  auto rows = Find(h, NotifyEntity::Def(), where, p);
  return rows ? std::move(*rows) : std::vector<NotifyEntity>{};
}

std::pair<int64_t, std::vector<NotifyEntity>> FindNotifiesByPage(Handle& h, const osentity::UserGroupNamespace& ugn,
                                                                 const std::string& device_id, int64_t page,
                                                                 int64_t page_size) {
  Params p;
  std::string where = "WHERE " + SelfMsgWhere(ugn, device_id, p);
  // Must run before the page values are pushed, since its text has just the seven marks of the
  // visibility rule.
  auto total = Count(h, NotifyEntity::Def(), where, p);
  if (!total || *total == 0) return {0, {}};
  if (page < 1) page = 1;
  // SQLite reads a negative LIMIT as no limit; 0 instead returns no rows, but still the total.
  if (page_size < 0) page_size = 0;
  p.push_back(page_size);
  // Pages count from 1: page 3 with 20 rows skips (3 - 1) * 20 = 40.
  p.push_back((page - 1) * page_size);
  auto rows = Find(h, NotifyEntity::Def(), where + std::string(kNewestFirst) + " LIMIT ? OFFSET ?", p);
  // A failure here also drops the total already counted.
  if (!rows) return {0, {}};
  // The total covers all pages, so a page past the end gives an empty list with the full total.
  return {*total, std::move(*rows)};
}

}  // namespace tvl::sqlitemodel
