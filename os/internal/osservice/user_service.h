// The user handler: accounts, login tokens, devices, PINs and space permissions.
//
// Every operation may be called from any thread. Failures a caller shows to a person
// are i18n errors with the code "A00500"; database failures come back as their own
// text. Passwords, PINs and tokens are never logged and never stored in the clear:
// the token texts that the token list and revocation hand back are the stored
// SHA-256 hashes, which is also the key a caller's token cache uses.
#pragma once

#include "os/internal/osservice/os_service.h"

#include "common/osentity/account.h"
#include "common/osentity/disk.h"
#include "common/restjson/restjson.h"

#include <optional>
#include <string>
#include <vector>

namespace tvl::osservice {

// Message keys of the account operations (texts in the service's catalogues).
namespace userkeys {
inline constexpr std::string_view kUserExist = "error.user.user_exist";
inline constexpr std::string_view kUserNotExist = "error.user.user_not_exist";
inline constexpr std::string_view kPwdAuthWait = "error.user.pwd_auth_wait";
inline constexpr std::string_view kPwdAuthLimited = "error.user.pwd_auth_limited";
inline constexpr std::string_view kPwdAuthLimitedSoon = "error.user.pwd_auth_limited_soon";
inline constexpr std::string_view kDeviceNotExist = "error.user.device_not_exist";
inline constexpr std::string_view kDeviceMustOffline = "error.user.device_must_offline";
inline constexpr std::string_view kPinCodeSet = "error.user.pin_code_set";
inline constexpr std::string_view kPinCodeNotSet = "error.user.pin_code_not_set";
inline constexpr std::string_view kPinCodeIncorrect = "error.user.pin_code_incorrect";
// Answered as its own text, not translated.
inline constexpr std::string_view kLoginTokenExpired = "error.user.login_token_expired";
inline constexpr std::string_view kRecordNotFound = "record not found";
}  // namespace userkeys

// What a login gives: the token record and whether the device is new to the account.
struct LoginResult {
  osentity::LoginDeviceResp resp;
  bool new_device = false;
};

// One row of the login history.
struct LoginHistoryEntry {
  int64_t ID = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::string Username;
  int64_t LoginTime = 0;
  std::string LoginIP;
  std::string LoginDevice;
  std::string LoginDeviceName;
  std::string LoginUserAgent;
};
inline void to_json(nlohmann::json& j, const LoginHistoryEntry& e) {
  j = {{"id", e.ID},
       {"createdAt", e.CreatedAt},
       {"updatedAt", e.UpdatedAt},
       {"username", e.Username},
       {"loginTime", e.LoginTime},
       {"loginIp", e.LoginIP},
       {"loginDevice", e.LoginDevice},
       {"loginDeviceName", e.LoginDeviceName},
       {"loginUserAgent", e.LoginUserAgent}};
}

class UserService : public OSService {
 public:
  // --- devices (slot order) ---
  // A logged-in device admits another device: a new row with a new token.
  virtual Result<osentity::LoginDeviceResp> AuthDevice(const osentity::AuthDeviceParam& p) = 0;
  virtual Status ChangePrimaryDevice(const osentity::ChangePrimaryDeviceParam& p) = 0;
  // The password check with its lock-out.
  virtual Status CheckPwd(const std::string& username, const std::string& password) = 0;
  // Never fails: no row or no PIN is {ifExist false, ifPass true}.
  virtual osentity::CheckSpacePinCodeResp CheckSpacePinCode(const osentity::SpacePinCodeParam& p) = 0;
  // Password check, then every row of the account in one transaction.
  virtual Status Close(const osentity::CheckPwdParam& p) = 0;
  // Deletes the rows of the listed devices; refused while a token is still valid.
  virtual Status DeleteDevice(const osentity::UserDeviceParam& p) = 0;
  virtual Status ExpireToken(const osentity::DeviceToken& t) = 0;
  // Primary first, then online, offline and logged-out devices, latest first.
  virtual std::vector<osentity::UserLoginDeviceResp> GetLoginDevices(const std::string& username) = 0;
  // (device id, token hash) of every row of the user, in table order.
  virtual std::vector<osentity::DeviceToken> GetLoginTokens(const std::string& username) = 0;
  virtual osconst::VFSPerm GetUserGroupSpacePerm(const osentity::UserGroupNamespace& ugn) = 0;
  virtual osentity::UserSettings GetUserSettings() = 0;
  virtual std::optional<osentity::UserSpaceInfo> GetUserSpaceInfo(const osentity::UserGroupNamespace& ugn) = 0;
  virtual bool IsPrimaryDevice(const std::string& username, const std::string& device_id) = 0;
  virtual std::vector<osentity::UserGroupSpacePerm> ListGroupSpacePerm(const osentity::UserGroupNamespace& ugn) = 0;
  virtual std::vector<osentity::UserInfo> ListUser() = 0;
  virtual std::vector<osentity::GroupStorageSpaceInfo> ListUserGroupSpace(
      const std::string& username, const std::vector<osentity::GroupStorageSpaceInfo>& spaces) = 0;
  // The spaces of every user.
  virtual std::vector<osentity::UserSpaceInfo> ListUserSpaceInfo() = 0;
  // Every user name.
  virtual std::vector<std::string> ListUsername() = 0;
  virtual Result<LoginResult> Login(const osentity::LoginParam& p) = 0;
  virtual Status Logout(const osentity::DeviceToken& t) = 0;
  virtual restjson::PagingData<LoginHistoryEntry> PageGetLoginHistory(const std::string& username,
                                                                      const restjson::Pagination& page) = 0;
  // Returns whether the account is the administrator.
  virtual Result<bool> Passwd(const osentity::PasswdParam& p) = 0;
  // Returns whether the new account is the administrator.
  virtual Result<bool> Register(const osentity::RegisterParam& p) = 0;
  virtual Status RemoveGroupSpacePerm(const osentity::UserGroupNamespace& ugn) = 0;
  virtual Result<osentity::LoginDeviceResp> RenewToken(const osentity::RenewTokenParam& p) = 0;
  virtual Result<bool> ResetPwd(const osentity::ResetPwdParam& p) = 0;
  virtual Status ResetSpacePinCode(const osentity::ResetPinCodeParam& p) = 0;
  // Returns the (device id, token hash) pairs as they were before the revocation.
  virtual Result<std::vector<osentity::DeviceToken>> RevokeDevice(const osentity::UserDeviceParam& p) = 0;
  virtual std::optional<osentity::UserInfo> SearchUser(const osentity::SearchUserParam& p) = 0;
  virtual Status SetGroupSpacePerm(const osentity::UserGroupNamespace& ugn,
                                   const std::vector<osentity::UserGroupSpacePerm>& perms) = 0;
  virtual Status SetSpacePinCode(const osentity::SpacePinCodeParam& p) = 0;
  virtual Status SetUserSettings(const osentity::UserSettings& s) = 0;
  virtual Status SetUserSpaceInfo(const osentity::UserSpaceInfo& info) = 0;
  virtual Status TransferAdminUser(const std::string& username) = 0;
  virtual Status UpdateDeviceName(const osentity::UpdateDeviceNameParam& p) = 0;
  virtual Status UpdateReservedInfo(const osentity::ReservedInfoParam& p) = 0;
  virtual Status UpdateSpacePinCode(const osentity::UpdatePinCodeParam& p) = 0;
  virtual Result<osentity::LoginDeviceResp> ValidateToken(const osentity::DeviceToken& t) = 0;
};

}  // namespace tvl::osservice
