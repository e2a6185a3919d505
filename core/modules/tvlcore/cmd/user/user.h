// The account entry points of the core API ("/tvl/user"): registration, login,
// logout, the token check with its renewal, and the closing of one's own account.
// The OS service keeps the accounts, hashes, device tokens and their expiry; these
// handlers check the request, call its user routes (with the caller's
// "Accept-Language", so its messages come back in the caller's language and are
// passed on unchanged as "msg"), keep the verifier's token cache in step and start
// the follow-up work.
//
// Replies (HTTP 200): "A00200" "ok"; "A00400" with a translated key for a body or a
// field that does not pass; "A00401" "error.user.login_token_expired" for a token
// check that fails; "A00403" "error.fs.permission_denied" for a first registration
// that does not come from the local network; "A00996"
// "error.user.login_uuid_incorrect" for a client bound to another appliance; "A00500"
// with the OS service's message when it refuses or cannot be reached.
//
// Identity: the login check of the guarded routes has set "x-username", "x-token"
// and "x-device-id" to what it verified (the token and device from the header or
// the query). What the client claimed under the headers the edge took off (its
// "x-uuid", and at login its "x-device-id") comes in as `Claims`, read by the route
// table through tvlcore::ClaimedHeader. The "x-uuid" here is the client's binding to
// an appliance, compared with the appliance's uuid; it is not the device uuid that
// the remote-caller check reads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/osentity/account.h"
#include "common/osentity/system_mode.h"
#include "common/tvlerrors/error.h"
#include "common/web/context.h"
#include "core/internal/verifier/verifier.h"
#include "core/modules/tvlcore/cmd/user/verify_code.h"
#include "core/modules/tvlcore/pkg/coreasync/coreasync.h"

namespace tvl::core::user {

// Length bounds of a new account, in bytes as sent (both ends allowed).
inline constexpr size_t kUsernameMin = 6, kUsernameMax = 20;
inline constexpr size_t kPasswordMin = 8, kPasswordMax = 40;

// What the handlers reach outside; each unset member takes the program's own. Set
// before serving (tests replace it).
struct Env {
  std::function<osconst::Mode()> mode;  // the mode listener, else the mode file
  verifier::Verifier* verifier = nullptr;  // verifier::Default()
  // The OS user routes (gateway): the administrator flag of a new account, a login.
  std::function<Result<bool>(std::string_view lang, const osentity::RegisterParam&)> register_user;
  std::function<Result<osentity::LoginDeviceResp>(std::string_view lang, const osentity::LoginParam&)> login;
  std::function<Status(std::string_view lang, const osentity::CheckPwdParam&)> close_user;
  // The appliance's uuid (gateway::GetUUID); an error or "" skips the binding check.
  std::function<Result<std::string>()> device_uuid;
  // "user_register" on the core's bus (coreasync::PublishRegisterUser).
  std::function<Status(const coreasync::RegisterUserEvent&)> publish;
  // Flushes the file systems (the program "sync"); its outcome is ignored.
  std::function<void()> sync;
  // Starts a background task (concurrent::SafeGo).
  std::function<void(std::function<void()>)> spawn;
  // A closed account's remaining core data (application::RemoveUserOtherData).
  std::function<Status(const std::string& username)> remove_user_other_data;
  // Verify codes and re-entry flags (DefaultVerifyCodes()).
  VerifyCodes* codes = nullptr;
  // Password change, reset and check at the OS service (gateway).
  std::function<Status(std::string_view lang, const osentity::PasswdParam&)> passwd;
  std::function<Status(std::string_view lang, const osentity::ResetPwdParam&)> reset_pwd;
  std::function<Status(std::string_view lang, const osentity::CheckPwdParam&)> check_pwd;
  // The account with its contacts (gateway::SearchUser, not as administrator).
  std::function<std::optional<osentity::UserInfo>(std::string_view username)> search_user;
  // The registry's senders (gateway::SendSms, gateway::SendEmail).
  std::function<Status(const osentity::SmsRequest&)> send_sms;
  std::function<Status(std::string_view lang, const osentity::EmailRequest&)> send_email;
};
void SetEnv(Env env);

// What the client sent under identity headers that the edge took off the request.
struct Claims {
  std::string device_id;  // "x-device-id"
  std::string uuid;       // "x-uuid": the appliance the client is bound to
};

// POST /tvl/user/register: 6 to 20 bytes of name, 8 to 40 of password; the name is
// stored lower-cased and must then pass the owner-triple validator; in system mode 2,
// while no administrator exists, only a local caller may register (the first account
// becomes the administrator). Then "user_register" (failures ignored) and "sync".
void Register(web::Context& ctx);
// POST /tvl/user/login (no login check): the token of the claimed device's new login.
void Login(web::Context& ctx, const Claims& claims);
// POST /tvl/user/logout: ends the device's login at the OS service and in the cache.
void Logout(web::Context& ctx);
// POST /tvl/user/token/validate: the token must belong to the body's "username"
// (exact bytes); the token is then renewed in the background.
void TokenValidate(web::Context& ctx, const Claims& claims);
// POST /tvl/user/close: the caller's own account only; its cached tokens go, the OS
// service checks the password and deletes it, then the LAN-share users and, in the
// background, the core's other data of the account.
void Close(web::Context& ctx);

// ---- passwords, verify codes and password re-entry ----

// Settings of the installation: the registry's SMS template of each kind of code.
inline constexpr std::string_view kSettingSmsTemplateResetPwd = "TVL_SMS_TEMPLATE_RESET_PWD";
inline constexpr std::string_view kSettingSmsTemplateReservedInfo = "TVL_SMS_TEMPLATE_RESERVED_INFO";
inline constexpr std::string_view kDefaultSmsTemplateResetPwd = "TVL_RESET_PWD";
inline constexpr std::string_view kDefaultSmsTemplateReservedInfo = "TVL_RESERVED_INFO";

// POST /tvl/user/passwd: the caller's own password (body "username" must be the
// caller); the OS service checks the old one. The user's cached logins then go, so
// every device is checked at the OS service again.
void Passwd(web::Context& ctx);
// GET /tvl/user/pwd/reset/check?username=: the reset ways of the account, mobile
// first, each contact masked.
void CheckResetPwd(web::Context& ctx);
// POST /tvl/user/pwd/reset/send?username=&resetWay=mobile|email: a code to the
// account's contact; one issued code per account at a time.
void SendResetPwdVerifyCode(web::Context& ctx);
// POST /tvl/user/pwd/reset: body {username, verifyCode, password}.
void ResetPwd(web::Context& ctx);
// POST /tvl/user/info/verify/send: a code to the body's mobile (by SMS), else its
// e-mail address.
void SendReservedInfoVerifyCode(web::Context& ctx);
// POST /tvl/user/info/verify: checks the code of the body's mobile, else e-mail.
void VerifyReservedInfo(web::Context& ctx);
// POST /tvl/user/pwd/verify: the caller's password again; sets the flag of the body's
// "module" for the calling device.
void VerifyPwd(web::Context& ctx);
// GET /tvl/user/pwd/verify/result?module=: data true while the device's flag is set.
void GetPwdVerifyResult(web::Context& ctx);
// POST /tvl/user/pwd/verify/cancel?module=: clears the device's flag.
void CancelPwdVerify(web::Context& ctx);

// ---- space PINs and PIN passes ----
// The space is the one of the identity headers (as the login check set them), the
// device "x-device-id". The PIN is read from the query "pinCode" or from a JSON body
// {"pinCode": ...}; it goes on to the OS service only in a body.

// GET /tvl/user/space/pincode/status: "A00200" while the device may enter the space,
// "A00998" without a PIN, "A00999" with one but no pass.
void CheckSpacePinCodeStatus(web::Context& ctx);
// POST /tvl/user/space/pincode/set: sets the space's PIN; grants no pass.
void SetSpacePinCode(web::Context& ctx);
// POST /tvl/user/space/pincode/validate: a right PIN grants the device a pass (data
// true); "A00998" without a PIN set, "A00999" for a wrong one.
void CheckSpacePinCode(web::Context& ctx);
// POST /tvl/user/space/pincode/update: body {oldPinCode, newPinCode}; always the
// caller's private space. The calling device's pass goes.
void UpdateSpacePinCode(web::Context& ctx);
// POST /tvl/user/space/pincode/reset: body {pinCode, password}. The calling device's
// pass goes.
void ResetSpacePinCode(web::Context& ctx);
// POST /tvl/user/space/pincode/cancel: drops the calling device's pass.
void CancelSpacePinCodePass(web::Context& ctx);

// ---- login devices, hand-over, primary device and administrator ----
// The calling device is "x-device-id" as the login check set it. Revoke, delete and
// the primary change are the primary device's; a rename is allowed when the device
// renamed is the primary one, from any device of the user. A refusal of the OS
// service comes back as "A00500" with its message.

// GET /tvl/user/device/list: the user's devices (data null when the OS service fails).
void GetLoginDevices(web::Context& ctx);
// GET /tvl/user/login/history?page=&pageSize=: one page of the user's logins (data
// null when the OS service fails).
void GetLoginHistory(web::Context& ctx);
// POST /tvl/user/device/revoke: body {"deviceIds": [...]}; the devices' logins end at
// the OS service and in the token cache at once.
void RevokeDevice(web::Context& ctx);
// POST /tvl/user/device/delete: body {"deviceIds": [...]}; removes the device records
// (the OS service keeps those still logged in).
void DeleteDevice(web::Context& ctx);
// POST /tvl/user/device/update: body {"deviceId", "deviceName"}; the caller's triple
// replaces the body's "ugn".
void UpdateDeviceName(web::Context& ctx);
// POST /tvl/user/device/auth: body `osentity::AuthorizationEventParam`. A new login
// of the body's device is sealed under its key and handed to the registry; when that
// fails, the login is withdrawn again and "A00500" "error.user.auth_fail" answers.
void AuthorizeDevice(web::Context& ctx);
// POST /tvl/user/device/primary/change?deviceId=: the primary role goes to that device.
void ChangePrimaryDevice(web::Context& ctx);
// POST /tvl/user/admin/transfer: body {"module", "password", "newAdmin"} (the
// administrator's own password); the cached administrator follows at once.
void TransferAdminUser(web::Context& ctx);

// The hand-over record of a new login: {"username", "token", "IPs", "uuid",
// "region"} as JSON, sealed with AES-GCM under the Base64 `key` (16, 24 or 32 bytes)
// and sent as {"eventId", "encryptedInfo"} to "/user/auth/send" of the registry of
// `event.Region`. Errors: a key that is no standard Base64 or of another length, a
// failed uuid or interface lookup, a failed send. Nothing of the key or the record is
// logged.
Status SendAuthorization(const osentity::AuthorizationEventParam& event, const osentity::LoginDeviceResp& login);

// ---- account record, contact, settings and avatar ----

// GET /tvl/user/info: the caller's account (contacts unmasked) and "primary" for the
// calling device; only "primary" when the account cannot be looked up.
void GetUserInfo(web::Context& ctx);
// POST /tvl/user/info/update: body {"mobile", "email"} (one at least) for the caller.
void UpdateReservedInfo(web::Context& ctx);
// GET and POST /tvl/user/settings (administrator): {"allowRegister"}; the GET answers
// data null when the OS service fails.
void GetUserSettings(web::Context& ctx);
void SetUserSettings(web::Context& ctx);
// GET /tvl/user/avatar: the caller's avatar as "image/png" bytes (no envelope).
void GetAvatar(web::Context& ctx);
// POST /tvl/user/avatar: multipart form, file field "file", at most kAvatarBodyLimit
// bytes of body.
inline constexpr size_t kAvatarBodyLimit = 128'000'000;
void UpdateAvatar(web::Context& ctx);

}  // namespace tvl::core::user
