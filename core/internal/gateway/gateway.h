// The typed client of the OS service: one small function per OS route. Each builds
// its request, sends it through tarvehttp (which bounds it by the OS deadline) and
// counts it as done exactly when the reply code is "A00200".
//
// Error style: the error carries the reply's msg (translated by the OS service into
// the language sent) and its code, so a handler can pass the OS answer on unchanged.
// A transport failure arrives as "A00600" "请求错误，请重试". Quiet style: a failure
// gives the empty value.
//
// Thread-safe; no state besides the OS settings of tarvehttp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/account.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/error.h"
#include "core/internal/tarvehttp/request.h"

namespace tvl::core::gateway {

using osentity::UserGroupNamespace;

// The area bases under the OS service.
inline constexpr std::string_view kAreaUser = "/os/user";
inline constexpr std::string_view kAreaFS = "/os/fs";

// The error of a reply that is not a success: its msg and code.
Error ReplyError(const tarvehttp::Response& r);

// The data of a successful reply as T (null data: T{}); the reply's error otherwise,
// or a decoding error of the data.
template <class T>
Result<T> DataOf(const tarvehttp::Response& r) {
  if (!r.Ok()) return std::unexpected(ReplyError(r));
  if (r.data.is_null()) return T{};
  try {
    return r.data.get<T>();
  } catch (const std::exception& e) {
    return Err(Error(std::string("decode reply data: ") + e.what(), std::string(tarvehttp::kCodeRequestErr)));
  }
}
Status StatusOf(const tarvehttp::Response& r);

// ---- Accounts, tokens, devices and PINs (under "/os/user") ----

// The account calls send `lang` as "Accept-Language", so that the OS service's
// messages come back in the caller's language; each fails with the reply's msg and
// code.
//
// Creates the account; true when it is the administrator (the appliance's first).
// Logged "Invoke gateway Register error: ..." on failure.
Result<bool> RegisterUser(std::string_view lang, const osentity::RegisterParam& p);
// Checks the password (with the OS service's failed-login lock-out) and records the
// device's login; its token and expiry.
Result<osentity::LoginDeviceResp> Login(std::string_view lang, const osentity::LoginParam& p);
Status CheckPwd(std::string_view lang, const osentity::CheckPwdParam& p);
// Checks the password and deletes the account with its devices and logins.
Status CloseUser(std::string_view lang, const osentity::CheckPwdParam& p);

Result<osentity::LoginDeviceResp> ValidateToken(const osentity::DeviceToken& dt);
Result<osentity::LoginDeviceResp> RenewToken(const osentity::RenewTokenParam& p);
Status Logout(const osentity::DeviceToken& dt);
Status ExpireToken(const osentity::DeviceToken& dt);
Result<std::vector<osentity::DeviceToken>> RevokeDevice(std::string_view lang, const osentity::UserDeviceParam& p);
// Quiet: empty on failure.
std::vector<osentity::DeviceToken> GetLoginTokens(std::string_view username);
// Quiet: none on failure or when no account matches.
std::optional<osentity::UserInfo> SearchUser(std::string_view username, bool admin);
// Changes the password after checking the old one; the reply's error, logged
// "Invoke gateway Passwd error: ...".
Status Passwd(std::string_view lang, const osentity::PasswdParam& p);
// Stores a new password without the old one (the caller proved a verify code);
// logged "Invoke gateway ResetPwd error: ...".
Status ResetPwd(std::string_view lang, const osentity::ResetPwdParam& p);

// The PIN calls address the space by the identity headers and carry the PIN only in
// the JSON body {"pinCode": ...} (never in the URL, which logs keep). Each failure is
// logged without the PIN.
//
// Quiet, logged: none when the OS service gives no answer.
std::optional<osentity::CheckSpacePinCodeResp> CheckSpacePinCode(const UserGroupNamespace& ugn, std::string_view pin);
Status SetSpacePinCode(std::string_view lang, const UserGroupNamespace& ugn, std::string_view pin);
// The record's "ugn" is also sent as the identity headers.
Status UpdateSpacePinCode(std::string_view lang, const osentity::UpdatePinCodeParam& p);
Status ResetSpacePinCode(std::string_view lang, const osentity::ResetPinCodeParam& p);

// ---- Login devices, the primary device and the administrator ----

// A new login of another device of the user (a hand-over); its token and expiry.
Result<osentity::LoginDeviceResp> AuthDevice(std::string_view lang, const osentity::AuthDeviceParam& p);
// Removes the listed device records; the OS service refuses while one is logged in.
Status DeleteDevice(std::string_view lang, const osentity::UserDeviceParam& p);
// Renames a device; the record's "ugn" is also sent as the identity headers.
Status UpdateDeviceName(std::string_view lang, const osentity::UpdateDeviceNameParam& p);
Status ChangePrimaryDevice(std::string_view lang, const osentity::ChangePrimaryDeviceParam& p);
// Quiet: none on failure.
std::optional<std::vector<osentity::UserLoginDeviceResp>> GetLoginDevices(std::string_view username);
// The status of a login device that is logged in.
inline constexpr osconst::DeviceStatus kDeviceStatusOnline = 1;
// True as soon as one of the user's login devices has status 1 (logged in); no
// device, or a failed call, is false. Quiet.
bool IsUserOnline(std::string_view username);
// False on any failure, logged "Invoke gateway IsPrimaryDevice error: ...".
bool IsPrimaryDevice(std::string_view username, std::string_view device_id);
// One page of the user's login history, its rows as the OS service gives them. Quiet:
// none on failure.
std::optional<restjson::PagingData<nlohmann::json>> PageGetLoginHistory(std::string_view username,
                                                                        const restjson::Pagination& page);
// Makes `new_admin` the administrator.
Status TransferAdminUser(std::string_view lang, std::string_view new_admin);
// Stores the account's reserved contact; logged "Invoke gateway UpdateReservedInfo
// error: ...".
Status UpdateReservedInfo(std::string_view lang, const osentity::ReservedInfoParam& p);
// The appliance's account settings, asked with the caller's triple as identity headers.
Result<osentity::UserSettings> GetUserSettings(const UserGroupNamespace& ugn);
Status SetUserSettings(const UserGroupNamespace& ugn, const osentity::UserSettings& s);

// ---- Files and group spaces (under "/os/fs") ----

// The caller's bits on a group space. An error when the OS service did not answer
// with success, so that a failure is never taken as "no permission".
Result<osconst::VFSPerm> GetUserGroupStorageSpacePerm(const UserGroupNamespace& ugn);

}  // namespace tvl::core::gateway
