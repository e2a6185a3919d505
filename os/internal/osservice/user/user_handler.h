// UserHandler: the appliance's accounts in the SQLite database "system" — users and
// passwords with their lock-out, login tokens and devices with the login history,
// space PINs, snapshot switches and group-space permissions.
//
//   auto users = std::make_shared<UserHandler>(sqlite, websocket, settings);
//   users->Init();
//   auto admin = users->Register({"alice", "secret", "", ""});   // true: first account
//   auto login = users->Login({"alice", "secret", "phone-1", "Phone", "ua", "10.0.0.2"});
//
// Every database access is one transaction of its own. The list of names and the
// administrator's name are kept in memory under one lock and rebuilt from the table
// by Init. Time comes from the clock given at construction (ms since the epoch), so
// lock-outs and token expiry can be tested at their boundaries. All methods are
// thread-safe. No password, PIN or token is logged; tokens are stored and looked up
// as SHA-256 hashes, and the stored hash is what the token list and revocation give
// back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/internal/osservice/setting_service.h"
#include "os/internal/osservice/sqlite/sqlite_handler.h"
#include "os/internal/osservice/user_service.h"
#include "os/internal/osservice/websocket_service.h"

namespace tvl::osservice {

// Milliseconds since the Unix epoch.
using MillisClock = std::function<int64_t()>;
// The system clock.
int64_t SystemMillis();


// Settings group and key of the registration switch.
inline constexpr std::string_view kSettingGroupUser = "user";
inline constexpr std::string_view kSettingDisableRegister = "disable-register";

// Failed attempts before a lock, and the lock's growth: 1 minute after the 5th
// failure in a row, then 5 times longer every 5 failures, never longer than the cap.
inline constexpr int64_t kAttemptsPerLock = 5;
inline constexpr int64_t kFirstLockMillis = 60'000;
inline constexpr int64_t kMaxLockMillis = 24LL * 3600 * 1000;
// The lock after the n-th failure in a row (0 when n is not a multiple of 5).
int64_t LockMillis(int64_t failures);

// A token's lifetime: the same wall-clock time this many calendar days later, in the
// local time zone.
inline constexpr int kTokenDays = 14;
int64_t TokenExpiry(int64_t now_ms);

// Device states of the device list.
inline constexpr osconst::DeviceStatus kDeviceOnline = 1;
inline constexpr osconst::DeviceStatus kDeviceOffline = 2;
inline constexpr osconst::DeviceStatus kDeviceLoggedOut = 3;

// Permission bits on a group space.
inline constexpr osconst::VFSPerm kPermAll = 7;

class UserHandler : public UserService {
 public:
  // websocket may be null (no device counts as online; closing connections is
  // skipped). bcrypt_cost is 10 on the appliance; tests may lower it.
  UserHandler(std::shared_ptr<SqliteService> sqlite, std::shared_ptr<WebsocketService> websocket,
              std::shared_ptr<SettingService> setting, MillisClock clock = SystemMillis, int bcrypt_cost = 10);
  UserHandler(const UserHandler&) = delete;
  UserHandler& operator=(const UserHandler&) = delete;

  void Check() override {}
  // Reads the names and the administrator from the table; never fails (a failed read
  // leaves the list empty).
  Status Init() override;
  Status Destroy() override;

  Result<osentity::LoginDeviceResp> AuthDevice(const osentity::AuthDeviceParam& p) override;
  Status ChangePrimaryDevice(const osentity::ChangePrimaryDeviceParam& p) override;
  Status CheckPwd(const std::string& username, const std::string& password) override;
  osentity::CheckSpacePinCodeResp CheckSpacePinCode(const osentity::SpacePinCodeParam& p) override;
  Status Close(const osentity::CheckPwdParam& p) override;
  Status DeleteDevice(const osentity::UserDeviceParam& p) override;
  Status ExpireToken(const osentity::DeviceToken& t) override;
  std::vector<osentity::UserLoginDeviceResp> GetLoginDevices(const std::string& username) override;
  std::vector<osentity::DeviceToken> GetLoginTokens(const std::string& username) override;
  osconst::VFSPerm GetUserGroupSpacePerm(const osentity::UserGroupNamespace& ugn) override;
  osentity::UserSettings GetUserSettings() override;
  std::optional<osentity::UserSpaceInfo> GetUserSpaceInfo(const osentity::UserGroupNamespace& ugn) override;
  bool IsPrimaryDevice(const std::string& username, const std::string& device_id) override;
  std::vector<osentity::UserGroupSpacePerm> ListGroupSpacePerm(const osentity::UserGroupNamespace& ugn) override;
  std::vector<osentity::UserInfo> ListUser() override;
  std::vector<osentity::GroupStorageSpaceInfo> ListUserGroupSpace(
      const std::string& username, const std::vector<osentity::GroupStorageSpaceInfo>& spaces) override;
  std::vector<osentity::UserSpaceInfo> ListUserSpaceInfo() override;
  std::vector<std::string> ListUsername() override;
  Result<LoginResult> Login(const osentity::LoginParam& p) override;
  Status Logout(const osentity::DeviceToken& t) override;
  restjson::PagingData<LoginHistoryEntry> PageGetLoginHistory(const std::string& username,
                                                              const restjson::Pagination& page) override;
  Result<bool> Passwd(const osentity::PasswdParam& p) override;
  Result<bool> Register(const osentity::RegisterParam& p) override;
  Status RemoveGroupSpacePerm(const osentity::UserGroupNamespace& ugn) override;
  Result<osentity::LoginDeviceResp> RenewToken(const osentity::RenewTokenParam& p) override;
  Result<bool> ResetPwd(const osentity::ResetPwdParam& p) override;
  Status ResetSpacePinCode(const osentity::ResetPinCodeParam& p) override;
  Result<std::vector<osentity::DeviceToken>> RevokeDevice(const osentity::UserDeviceParam& p) override;
  std::optional<osentity::UserInfo> SearchUser(const osentity::SearchUserParam& p) override;
  Status SetGroupSpacePerm(const osentity::UserGroupNamespace& ugn,
                           const std::vector<osentity::UserGroupSpacePerm>& perms) override;
  Status SetSpacePinCode(const osentity::SpacePinCodeParam& p) override;
  Status SetUserSettings(const osentity::UserSettings& s) override;
  Status SetUserSpaceInfo(const osentity::UserSpaceInfo& info) override;
  // A name without an account is refused with "error.user.user_not_exist": the
  // appliance never loses its administrator to a typing error.
  Status TransferAdminUser(const std::string& username) override;
  Status UpdateDeviceName(const osentity::UpdateDeviceNameParam& p) override;
  Status UpdateReservedInfo(const osentity::ReservedInfoParam& p) override;
  Status UpdateSpacePinCode(const osentity::UpdatePinCodeParam& p) override;
  Result<osentity::LoginDeviceResp> ValidateToken(const osentity::DeviceToken& t) override;

  // The administrator's name ("" when there is none).
  std::string AdminUser();

 private:
  // Wrong-PIN attempts of one space, with the same lock-out as passwords.
  struct PinAttempts {
    int64_t failures = 0;
    int64_t locked_until = 0;
  };
  // Error when the space's PIN checks are locked now.
  Status PinLocked(const std::string& space, int64_t now);
  void PinResult(const std::string& space, bool ok, int64_t now);

  Result<std::string> Hash(std::string_view secret) const;

  std::shared_ptr<SqliteService> sqlite_;
  std::shared_ptr<WebsocketService> websocket_;
  std::shared_ptr<SettingService> setting_;
  MillisClock clock_;
  int cost_;

  std::mutex mu_;  // guards usernames_ and admin_user_; Register holds it throughout
  std::vector<std::string> usernames_;
  std::string admin_user_;

  std::mutex pin_mu_;
  std::map<std::string, PinAttempts> pin_attempts_;
};

}  // namespace tvl::osservice
