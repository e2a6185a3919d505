// The rows of the account routes, the resource permissions, the notifications and the
// messages.
#include "core/modules/tvlcore/cmd/message/message.h"
#include "core/modules/tvlcore/cmd/user/user.h"
#include "core/modules/tvlcore/middleware.h"
#include "core/modules/tvlcore/routes.h"

namespace tvl::core::tvlcore {
namespace {

using C = Check;

// Builds the route table for accounts, permissions, notifications and messages. Each entry carries
// its checks and either an OS path or a handler in the core, and the append function adds them all
// to the caller's vector. Login and token validation need more than the request context, so two
// small wrappers first collect the identity values the client claimed and pass them along. Nothing
// is shared between requests here: the claims are read afresh from the context on each call.
Row R(std::string_view m, std::string_view p, std::vector<Check> own, std::vector<Check> group,
      std::string_view os_path = "", std::source_location where = std::source_location::current()) {
  // Unlike the builder of the same name in the storage table, this one takes no OS method and
  // leaves that field empty. A row needing a different method on the OS side can't be written with
  // it.
  return Row{m, p, std::move(own), std::move(group), os_path, nullptr, "", where};
}

// A row the core answers itself.
Row H(std::string_view m, std::string_view p, std::vector<Check> own, std::vector<Check> group, web::Handler h,
      std::source_location where = std::source_location::current()) {
  // The handler takes the place that the OS path has in the other builder, and both OS fields stay
  // empty. The recorded location is the table line, because the default argument is evaluated at
  // the call.
  return Row{m, p, std::move(own), std::move(group), "", std::move(h), "", where};
}

// What the client claimed under the identity headers the edge took off.
user::Claims ClaimsOf(const web::Context& ctx) {
  // The device id comes first and the uuid second, the order in which user::Claims is filled. Both
  // are the client's own statements, so holding them proves no identity.
  return {ClaimedHeader(ctx, web::kHeaderDeviceID), ClaimedHeader(ctx, web::kHeaderUUID)};
}

// Gives user::Login, which also takes the claims, the context-only form a row's handler needs. The
// table must name this wrapper, not user::Login. Its row has two empty check lists, since a caller
// logging in has no session to show yet.
void Login(web::Context& ctx) { user::Login(ctx, ClaimsOf(ctx)); }
// The same adapter for token validation, but its row carries kLogin, so the claims come on top of
// the login check.
void TokenValidate(web::Context& ctx) { user::TokenValidate(ctx, ClaimsOf(ctx)); }

}  // namespace

// The password reset and info/verify rows have no checks in either list, as they serve people who
// can't log in. Register has only kNotAbnormal. Adding a login check to these would shut out the
// very users they are for.
void AppendUserRows(std::vector<Row>& rows) {
  // One path may appear twice with different checks: GET "/tvl/user/space/config" needs kLogin,
  // POST needs kLoginGroupWrite. The pincode status, set, validate, update and reset rows use
  // kLoginNoPin, while pincode/cancel uses kLogin, so don't level them out.
  rows.insert(rows.end(), {
    // /tvl/user
    H("POST", "/tvl/user/register", {C::kNotAbnormal}, {}, user::Register),
    H("POST", "/tvl/user/login", {}, {}, Login),
    H("GET", "/tvl/user/pwd/reset/check", {}, {}, user::CheckResetPwd),
    H("POST", "/tvl/user/pwd/reset/send", {}, {}, user::SendResetPwdVerifyCode),
    H("POST", "/tvl/user/pwd/reset", {}, {}, user::ResetPwd),
    H("POST", "/tvl/user/info/verify/send", {}, {}, user::SendReservedInfoVerifyCode),
    H("POST", "/tvl/user/info/verify", {}, {}, user::VerifyReservedInfo),
    H("GET", "/tvl/user/pwd/verify/result", {C::kLogin}, {}, user::GetPwdVerifyResult),
    H("POST", "/tvl/user/pwd/verify/cancel", {C::kLogin}, {}, user::CancelPwdVerify),
    H("POST", "/tvl/user/pwd/verify", {C::kLogin}, {}, user::VerifyPwd),
    H("GET", "/tvl/user/avatar", {C::kLogin}, {}, user::GetAvatar),
    H("POST", "/tvl/user/avatar", {C::kLogin}, {}, user::UpdateAvatar),
    H("POST", "/tvl/user/logout", {C::kLogin}, {}, user::Logout),
    H("GET", "/tvl/user/info", {C::kLogin}, {}, user::GetUserInfo),
    H("POST", "/tvl/user/info/update", {C::kLogin}, {}, user::UpdateReservedInfo),
    H("POST", "/tvl/user/close", {C::kLogin}, {}, user::Close),
    H("POST", "/tvl/user/passwd", {C::kLogin}, {}, user::Passwd),
    H("POST", "/tvl/user/token/validate", {C::kLogin}, {}, TokenValidate),
    H("GET", "/tvl/user/device/list", {C::kLogin}, {}, user::GetLoginDevices),
    H("POST", "/tvl/user/device/revoke", {C::kLogin}, {}, user::RevokeDevice),
    H("POST", "/tvl/user/device/delete", {C::kLogin}, {}, user::DeleteDevice),
    H("POST", "/tvl/user/device/update", {C::kLogin}, {}, user::UpdateDeviceName),
    H("POST", "/tvl/user/device/auth", {C::kLogin}, {}, user::AuthorizeDevice),
    H("POST", "/tvl/user/device/primary/change", {C::kLogin}, {}, user::ChangePrimaryDevice),
    H("GET", "/tvl/user/login/history", {C::kLogin}, {}, user::GetLoginHistory),
    H("POST", "/tvl/user/space/pincode/cancel", {C::kLogin}, {}, user::CancelSpacePinCodePass),
    R("GET", "/tvl/user/space/config", {C::kLogin}, {}, "/os/user/space/config"),
    R("POST", "/tvl/user/space/config", {C::kLoginGroupWrite}, {}, "/os/user/space/config"),
    H("GET", "/tvl/user/space/pincode/status", {C::kLoginNoPin}, {}, user::CheckSpacePinCodeStatus),
    H("POST", "/tvl/user/space/pincode/set", {C::kLoginNoPin}, {}, user::SetSpacePinCode),
    H("POST", "/tvl/user/space/pincode/validate", {C::kLoginNoPin}, {}, user::CheckSpacePinCode),
    H("POST", "/tvl/user/space/pincode/update", {C::kLoginNoPin}, {}, user::UpdateSpacePinCode),
    H("POST", "/tvl/user/space/pincode/reset", {C::kLoginNoPin}, {}, user::ResetSpacePinCode),
    H("POST", "/tvl/user/admin/transfer", {C::kLoginAdmin}, {}, user::TransferAdminUser),
    R("GET", "/tvl/user/list", {C::kLoginAdmin}, {}, "/os/user/list"),
    H("GET", "/tvl/user/settings", {C::kLoginAdmin}, {}, user::GetUserSettings),
    H("POST", "/tvl/user/settings", {C::kLoginAdmin}, {}, user::SetUserSettings),
    // /tvl/permission
    R("GET", "/tvl/permission/verify", {C::kLogin}, {}, "/os/permission/verify"),
    R("GET", "/tvl/permission/list", {}, {C::kLoginAdmin}, "/os/permission/list"),
    R("GET", "/tvl/permission/info", {}, {C::kLoginAdmin}, "/os/permission/info"),
    R("POST", "/tvl/permission/upsert", {}, {C::kLoginAdmin}, "/os/permission/upsert"),
    R("POST", "/tvl/permission/delete", {}, {C::kLoginAdmin}, "/os/permission/delete"),
    R("GET", "/tvl/permission/users", {}, {C::kLoginAdmin}, "/os/permission/users"),
    // /tvl/notify
    R("GET", "/tvl/notify/latest", {}, {C::kLogin}, "/os/notify/latest"),
    R("GET", "/tvl/notify/latest/list", {}, {C::kLogin}, "/os/notify/latest/list"),
    R("POST", "/tvl/notify/read", {}, {C::kLoginGroupWrite}, "/os/notify/read"),
    R("POST", "/tvl/notify/clear", {}, {C::kLoginGroupWrite}, "/os/notify/clear"),
    // /tvl/msg
    H("GET", "/tvl/msg/user/avatar", {}, {C::kLogin}, message::GetUserAvatar),
    H("GET", "/tvl/msg/user/list", {}, {C::kLogin}, message::MessageUserList),
    H("GET", "/tvl/msg/robot/list", {}, {C::kLogin}, message::MessageRobotList),
    H("GET", "/tvl/msg/interlocutors/list", {}, {C::kLogin}, message::MessageInterlocutorsDetailList),
    H("GET", "/tvl/msg/list/session", {}, {C::kLogin}, message::UserGetSessionList),
    H("GET", "/tvl/msg/session/entities", {}, {C::kLogin}, message::UserGetSessionEntities),
    H("POST", "/tvl/msg/start/session", {}, {C::kLogin}, message::UserStartSession),
    H("POST", "/tvl/msg/stop/session", {}, {C::kLogin}, message::UserStopSessions),
    H("POST", "/tvl/msg/resource", {}, {C::kLoginGroupWrite}, message::UploadResourceFileToUGN),
    H("POST", "/tvl/msg/session/send", {}, {C::kLogin}, message::UserSendMsg),
    H("POST", "/tvl/msg/session/revoke", {}, {C::kLogin}, message::UserRevokeMsg),
  });
}

}  // namespace tvl::core::tvlcore
