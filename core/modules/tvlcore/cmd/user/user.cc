/*
 * Handles registration, login, logout, token checks and account closing, and supplies the reply
 * helpers and the Env that the password and PIN handlers also use. A handler checks its request,
 * takes its own copy of Env through Current, calls the OS service or the verifier through it and
 * ends in one reply. The shared state here is env_set, which SetEnv replaces and Current copies,
 * both under env_mu. Token renewal and the removal of a closed account's data go to env.spawn, so
 * their failures are logged and do not reach the client.
 */
#include "core/modules/tvlcore/cmd/user/user.h"

#include "core/modules/tvlcore/cmd/user/detail.h"

#include <cctype>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/concurrent/safe_go.h"
#include "common/jsonrec/jsonrec.h"
#include "common/osentity/owner_triple.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/tvlerrors/codes.h"
#include "core/internal/application/application.h"
#include "core/internal/application/hooks.h"
#include "core/internal/gateway/device.h"
#include "core/internal/gateway/gateway.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/internal/tarvehttp/address.h"
#include "core/internal/verifier/gateway_accounts.h"

namespace tvl::core::user {
namespace {

// Guards env_set and is held just for the copy or the replacement, never while a handler calls
// outside.
std::mutex env_mu;
Env env_set;

constexpr std::string_view kKeyUsernameLen = "error.user.username_len_incorrect";
constexpr std::string_view kKeyPwdLen = "error.user.pwd_len_incorrect";
constexpr std::string_view kKeyCloseOther = "error.user.close_other_user";
constexpr std::string_view kKeyUUIDIncorrect = "error.user.login_uuid_incorrect";
constexpr std::string_view kKeyTokenExpired = "error.user.login_token_expired";
constexpr std::string_view kKeyPermDenied = "error.fs.permission_denied";
constexpr std::string_view kHeaderDeviceName = "x-device-name";
constexpr std::string_view kHeaderUserAgent = "User-Agent";

}  // namespace

namespace detail {

// Returns a copy, so a request keeps the same Env to its end even if SetEnv runs meanwhile. Each
// unset member is filled on its own: a test can replace `login` alone and keep the other defaults.
Env Current() {
  Env e;
  {
    std::lock_guard lk(env_mu);
    e = env_set;
  }
  if (!e.mode) e.mode = osentity::CurrentSystemMode;
  // Env does not own the verifier. Spawned tasks keep this bare pointer, so a replacement must
  // outlive them too.
  if (e.verifier == nullptr) e.verifier = &verifier::Default();
  if (!e.register_user) e.register_user = gateway::RegisterUser;
  if (!e.login) e.login = gateway::Login;
  if (!e.close_user) e.close_user = gateway::CloseUser;
  if (!e.device_uuid) e.device_uuid = gateway::GetUUID;
  if (!e.publish) e.publish = coreasync::PublishRegisterUser;
  if (!e.sync) e.sync = [] { (void)sutils::RunCmd(sutils::Cmd("sync")); };
  if (!e.spawn) e.spawn = [](std::function<void()> f) { concurrent::SafeGo(std::move(f)); };
  if (!e.remove_user_other_data) {
    e.remove_user_other_data = [](const std::string& u) { return application::RemoveUserOtherData(u); };
  }
  if (e.codes == nullptr) e.codes = &DefaultVerifyCodes();
  if (!e.passwd) e.passwd = gateway::Passwd;
  if (!e.reset_pwd) e.reset_pwd = gateway::ResetPwd;
  if (!e.check_pwd) e.check_pwd = gateway::CheckPwd;
  if (!e.search_user) e.search_user = [](std::string_view u) { return gateway::SearchUser(u, false); };
  if (!e.send_sms) e.send_sms = gateway::SendSms;
  if (!e.send_email) e.send_email = gateway::SendEmail;
  return e;
}

void Answer(web::Context& ctx, std::string_view code, nlohmann::json data, std::string msg) {
  // The HTTP status is 200 for refusals as well; clients have to read "code". "data" is present
  // even when it is null.
  ctx.JSON(200, nlohmann::json{{"code", std::string(code)}, {"data", std::move(data)}, {"msg", std::move(msg)}});
}
void Ok(web::Context& ctx, nlohmann::json data) {
  Answer(ctx, codes::kSuccess, std::move(data), std::string(codes::kMsgOK));
}
void ReplyKey(web::Context& ctx, std::string_view code, std::string_view key) {
  Answer(ctx, code, nullptr, i18n::Tr(ctx.Language(), key));
}
void ParamErr(web::Context& ctx) { ReplyKey(ctx, codes::kParamErr, keys::kParamErr); }
// The header values are trimmed, so stray blanks around a name do not make it a different space.
osentity::UserGroupNamespace Space(const web::Context& ctx) {
  return {std::string(sutils::TrimSpace(ctx.Header(web::kHeaderUsername))),
          std::string(sutils::TrimSpace(ctx.Header(web::kHeaderGroupName))),
          std::string(sutils::TrimSpace(ctx.Header(web::kHeaderNamespace)))};
}
// An OS refusal: its message (already in the caller's language) as it came.
void Fail(web::Context& ctx, const Error& e) { Answer(ctx, codes::kFail, nullptr, e.msg); }

}  // namespace detail

using namespace detail;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 127
  // can be. It works byte by byte, so "Alice01" becomes "alice01".
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The caller's address; "" when none can be found.
std::string ClientIP(const web::Context& ctx) {
  auto ip = tarvehttp::GetIP(ctx);
  return ip ? *ip : std::string();
}

// False when the client is bound to another appliance: it sent a "x-uuid" and the
// appliance's uuid is known and differs. An unknown uuid skips the check.
bool BindingHolds(Env& env, const Claims& claims) {
  // Tested first to spare the uuid lookup for clients that claim no binding.
  if (claims.uuid.empty()) return true;
  auto uuid = env.device_uuid();
  if (!uuid || uuid->empty()) return true;
  return *uuid == claims.uuid;
}

}  // namespace

void SetEnv(Env env) {
  std::lock_guard lk(env_mu);
  env_set = std::move(env);
}

void Register(web::Context& ctx) {
  auto p = Body<osentity::RegisterParam>(ctx);
  if (!p) return ParamErr(ctx);
  // Sizes are bytes, not characters: seven characters of three bytes each make 21 and are refused,
  // while "Alice01" has 7 and passes.
  if (p->Username.size() < kUsernameMin || p->Username.size() > kUsernameMax) {
    return ReplyKey(ctx, codes::kParamErr, kKeyUsernameLen);
  }
  if (p->Password.size() < kPasswordMin || p->Password.size() > kPasswordMax) {
    return ReplyKey(ctx, codes::kParamErr, kKeyPwdLen);
  }
  // The name becomes the account's paths, schemas and container namespaces.
  p->Username = Lower(p->Username);
  // Runs on the lower-cased name, so capitals in the request are no reason for refusal.
  if (!osentity::IsValidUserName(p->Username)) return ParamErr(ctx);
  // Contacts are trimmed before they are passed on, so one made of blanks arrives empty.
  p->Mobile = std::string(sutils::TrimSpace(p->Mobile));
  p->Email = std::string(sutils::TrimSpace(p->Email));
  Env env = Current();
  // The first account becomes the administrator: on a new appliance only a caller on
  // the local network may create it (a relayed or tunnelled request never is local).
  if (env.mode() == osconst::kModeInitial && !tarvehttp::IsCtxLocal(ctx) && env.verifier->GetAdminUser().empty()) {
    // All three conditions must hold for this refusal. Once an administrator exists, callers from
    // outside the local network may register even in the initial mode.
    return ReplyKey(ctx, codes::kForbidden, kKeyPermDenied);
  }
  auto admin = env.register_user(ctx.Language(), *p);
  if (!admin) return Fail(ctx, admin.error());
  // The account exists by now, so a failed publish is logged and the registration still succeeds.
  // `*admin` is the service's word on whether this account became the administrator.
  if (auto st = env.publish({.Username = p->Username, .IsAdmin = *admin}); !st) {
    log::Debugf("user_register of {} not published: {}", p->Username, st.error().msg);
  }
  // Runs before the answer, so the client hears of success after the flush was tried.
  env.sync();
  Ok(ctx);
}

void Login(web::Context& ctx, const Claims& claims) {
  auto req = Body<osentity::TarveUserReq>(ctx);
  if (!req || req->Username.empty() || req->Password.empty()) return ParamErr(ctx);
  Env env = Current();
  // Comes before the login call, so a password meant for another appliance is not passed on to
  // this one's OS service.
  if (!BindingHolds(env, claims)) return ReplyKey(ctx, codes::kUUIDIncorrect, kKeyUUIDIncorrect);
  osentity::LoginParam p;
  // Register stores names in lower case, so a login as "Alice01" has to look for "alice01".
  p.Username = Lower(req->Username);
  p.Password = std::move(req->Password);
  // Taken from the claims because the edge has removed this header from the request before a
  // login.
  p.DeviceID = claims.device_id;
  p.DeviceName = ctx.Header(kHeaderDeviceName);
  p.UA = ctx.Header(kHeaderUserAgent);
  p.IP = ClientIP(ctx);
  auto resp = env.login(ctx.Language(), p);
  if (!resp) return Fail(ctx, resp.error());
  Ok(ctx, nlohmann::json(*resp));
}

void Logout(web::Context& ctx) {
  // As the login check left them: the header, else the query the client used.
  const std::string token = ctx.Header(web::kHeaderToken);
  const std::string device = ctx.Header(web::kHeaderDeviceID);
  Env env = Current();
  // The token and device go together, so the login of this one device ends and the user's others
  // stay.
  if (auto st = env.verifier->DeleteToken(token, device); !st) return Fail(ctx, st.error());
  Ok(ctx);
}

void TokenValidate(web::Context& ctx, const Claims& claims) {
  auto req = Body<osentity::TarveUserReq>(ctx);
  if (!req) return ParamErr(ctx);
  Env env = Current();
  // The same binding check as in Login, made before the token is looked at: a client bound
  // elsewhere hears about the uuid and not about an expired token.
  if (!BindingHolds(env, claims)) return ReplyKey(ctx, codes::kUUIDIncorrect, kKeyUUIDIncorrect);
  const std::string token = ctx.Header(web::kHeaderToken);
  const std::string device = ctx.Header(web::kHeaderDeviceID);
  auto user = env.verifier->ValidateToken(token, device);
  // The body's name as sent: a name differing in case is another account's.
  if (!user || *user != req->Username) return ReplyKey(ctx, codes::kNotLogin, kKeyTokenExpired);
  // The renewal's inputs are read now, before the answer goes.
  osentity::RenewTokenParam renew{token, device, ctx.Header(kHeaderDeviceName), ctx.Header(kHeaderUserAgent),
                                  ClientIP(ctx)};
  // The task owns its inputs and does not touch `ctx`, which may be gone when it runs. The client
  // is answered without waiting for the renewal.
  env.spawn([v = env.verifier, renew = std::move(renew)] {
    if (auto st = v->RenewToken(renew); !st) log::Debugf("token renewal failed: {}", st.error().msg);
  });
  Ok(ctx);
}

void Close(web::Context& ctx) {
  auto p = Body<osentity::CheckPwdParam>(ctx);
  if (!p || p->Username.empty() || p->Password.empty()) return ParamErr(ctx);
  // Compares exact bytes with the verified caller and, unlike Login, does not lower-case the
  // body's name first.
  if (p->Username != ctx.Header(web::kHeaderUsername)) return ReplyKey(ctx, codes::kParamErr, kKeyCloseOther);
  Env env = Current();
  // Comes before the password is checked, so a refused close has cleared this cache as well.
  env.verifier->ClearLoginDeviceCache(p->Username);
  // The password is checked in this call. Everything below removes data for good and must stay
  // behind its success.
  if (auto st = env.close_user(ctx.Language(), *p); !st) return Fail(ctx, st.error());
  // A pair cached again while the OS service closed the account is no login now.
  env.verifier->DeleteUserTokens(p->Username);
  // The hook may be unset. Its result is dropped because the account is already closed and cannot
  // be brought back by an error here.
  if (const auto& close_shares = application::Hooks().share_close_user) (void)close_shares(p->Username);
  // Copies the function and the name, as both `env` and the body end with the handler.
  env.spawn([remove = env.remove_user_other_data, name = p->Username] {
    if (auto st = remove(name); !st) log::Debugf("removing the data of {}: {}", name, st.error().msg);
  });
  Ok(ctx);
}

}  // namespace tvl::core::user
