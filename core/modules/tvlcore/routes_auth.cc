/*
 * Serves the pages and endpoints through which an app is granted access for a logged-in user, in
 * the manner of OAuth 2.0's code flow. Auth shows the login page or, for a valid token, a page
 * about the app and the user; Authorize and Token hand their parameters to one shared OAuthServer
 * and write out its answer. OAuthProvider builds that server on first use. SetAuthEnv swaps the
 * dependencies without a lock, so it belongs before requests are served.
 */
#include "core/modules/tvlcore/routes_auth.h"

#include <memory>
#include <mutex>

#include "common/appcred/appcred.h"
#include "common/osentity/system_mode.h"
#include "common/tvlerrors/codes.h"
#include "core/internal/auth/pages.h"
#include "core/internal/gateway/apps.h"
#include "core/internal/log/log.h"
#include "core/internal/rdb/rdb.h"
#include "core/internal/verifier/gateway_accounts.h"
#include "core/modules/tvlcore/middleware.h"

namespace tvl::core::tvlcore {
namespace {

constexpr size_t kFormLimit = 64 * 1024;

AuthEnv& Env() {
  static AuthEnv e;
  return e;
}

Result<osentity::AppInfo> LookupApp(std::string_view code) {
  return Env().lookup_app ? Env().lookup_app(code) : gateway::GetAppInfoByUser(code);
}

Result<std::string> ValidateLogin(const std::string& token, const std::string& device) {
  // An injected check comes first, then the verifier of the check environment, then the default
  // one.
  if (Env().validate_login) return Env().validate_login(token, device);
  auto* v = GetCheckEnv().verifier;
  return (v ? *v : verifier::Default()).ValidateToken(token, device);
}

osconst::Mode Mode() {
  if (GetCheckEnv().mode) return GetCheckEnv().mode();
  auto m = osentity::GetSystemMode();
  // An unreadable mode counts as abnormal, which keeps OAuthProvider from building the server.
  return m ? *m : osconst::kModeAbnormal;
}

// Query parameters and, for a form body, its fields; the query's value wins.
Result<auth::Params> RequestParams(web::Context& ctx) {
  auth::Params p;
  // `emplace` keeps the first value of a repeated key: "a=1&a=2" gives 1.
  for (const auto& [k, v] : ctx.QueryPairs()) p.emplace(k, v);
  if (ctx.Method() == "POST") {
    auto body = ctx.Body(kFormLimit);
    if (!body) return std::unexpected(body.error());
    auth::AddFormPairs(p, *body);
  }
  return p;
}

void Html(web::Context& ctx, std::string_view page, const auth::PageValues& values) {
  auto html = auth::RenderPage(page, values);
  if (!html) {
    log::Errorf("render {}: {}", page, html.error().msg);
    return ReplyError(ctx, codes::kFail, keys::kInternalServerErr);
  }
  // The authorize page is filled with the token, so the browser must not store it.
  ctx.SetHeader("Cache-Control", "no-store");
  ctx.Data(200, "text/html; charset=utf-8", std::move(*html));
}

void Auth(web::Context& ctx) {
  std::string token = Claimed(ctx, web::kHeaderToken);
  if (token.empty()) token = ctx.Query("token");
  std::string device = Claimed(ctx, web::kHeaderDeviceID);
  if (device.empty()) device = ctx.Query("deviceId");
  const std::string client_id = ctx.Query("client_id"), response_type = ctx.Query("response_type"),
                    redirect_uri = ctx.Query("redirect_uri"), scope = ctx.Query("scope"), state = ctx.Query("state");
  // Both pages receive these values, so the login page still knows which request it interrupted.
  auth::PageValues flow{{"client_id", client_id},
                        {"redirect_uri", redirect_uri},
                        {"response_type", response_type},
                        {"scope", scope},
                        {"state", state}};
  // Login comes before the check of the request: without a token or device id even a malformed
  // request gets the login page.
  if (token.empty() || device.empty()) return Html(ctx, auth::kPageLogin, flow);
  if (client_id.empty() || response_type != "code") return ReplyMsg(ctx, codes::kFail, "Invalid authorize request");
  auto app = LookupApp(client_id);
  if (!app) return ReplyMsg(ctx, codes::kFail, "get app info error: " + app.error().msg);
  // The name shown is the token's own user: an identity header of the client is never
  // believed here. A token that no longer validates goes back to the login page.
  auto user = ValidateLogin(token, device);
  if (!user) return Html(ctx, auth::kPageLogin, flow);
  auto values = flow;
  values["app_name"] = app->AppName;
  values["app_description"] = app->AppDesc;
  // Escaping keeps a "&" or "=" inside a token or device id from being read as the start of
  // another parameter.
  values["app_logo"] = "/tvl/faas/" + auth::QueryEscape(app->AppCode) + "/icon?token=" + auth::QueryEscape(token) +
                       "&deviceId=" + auth::QueryEscape(device);
  values["user_avatar"] = "/tvl/user/avatar?token=" + auth::QueryEscape(token) + "&deviceId=" + auth::QueryEscape(device);
  values["user_name"] = *user;
  values["token"] = token;
  values["device_id"] = device;
  Html(ctx, auth::kPageAuth, values);
}

void Authorize(web::Context& ctx) {
  auto* provider = OAuthProvider();
  if (!provider) return ReplyError(ctx, codes::kFail, keys::kInternalServerErr);
  auth::Params form;
  // Only the body is read here; unlike Token, this handler takes no query parameters.
  auto body = ctx.Body(kFormLimit);
  if (!body) return ReplyMsg(ctx, codes::kFail, "Authorize failed: " + body.error().msg);
  auth::AddFormPairs(form, *body);
  auth::RequestOrigin origin{.scheme = ctx.IsTLS() ? "https" : "http", .host = ctx.Header("Host")};
  auto r = provider->Authorize(form, origin);
  if (!r.redirect) return ReplyMsg(ctx, codes::kFail, r.msg);
  ctx.SetHeader("Cache-Control", "no-store");
  ctx.Redirect(302, r.location);
}

void Token(web::Context& ctx) {
  auto* provider = OAuthProvider();
  if (!provider) return ReplyError(ctx, codes::kFail, keys::kInternalServerErr);
  auto params = RequestParams(ctx);
  auth::TokenReply r;
  if (!params) {
    // An unreadable body is answered as an OAuth JSON error with status 400, the form that clients
    // of a token endpoint expect.
    r = {400, {{"error", "invalid_request"}, {"error_description", params.error().msg}}};
  } else {
    r = provider->Token(*params);
  }
  ctx.SetHeader("Cache-Control", "no-store");
  ctx.SetHeader("Pragma", "no-cache");
  ctx.Data(r.status, "application/json;charset=UTF-8", r.body.dump());
}

}  // namespace

void SetAuthEnv(AuthEnv env) { Env() = std::move(env); }

Result<std::string> AppClientSecret(std::string_view app_code) { return appcred::Credential(app_code); }

auth::OAuthServer* OAuthProvider() {
  if (Env().provider) return Env().provider;
  static std::mutex mu;
  static std::unique_ptr<auth::OAuthServer> built;  // kept until exit once built
  // Held while the server is built, so concurrent first requests wait and share one server.
  // Building must not call OAuthProvider again, as the mutex is not recursive.
  std::lock_guard lk(mu);
  if (built) return built.get();
  // Until the mode is normal and a database handle exists, callers get nullptr and nothing is
  // kept, so the next call tries again. Once built, the server is returned whatever the mode.
  if (Mode() != osconst::kModeNormal || rdb::DefaultPool().GetDB() == nullptr) return nullptr;
  auth::Deps d;
  d.tx = [](const std::function<Status(db::Handle&)>& fn) { return rdb::DefaultPool().ExecSys(fn); };
  d.lookup_app = LookupApp;
  d.client_secret = AppClientSecret;
  d.validate_login = ValidateLogin;
  auto srv = std::make_unique<auth::OAuthServer>(std::move(d));
  // `built` is set only after Migrate succeeds; a failure drops this server and the next call
  // starts afresh.
  if (!srv->Migrate()) return nullptr;
  built = std::move(srv);
  return built.get();
}

void RegistryAuthPage(web::App& app) {
  // These chains carry no login check: Auth must be reachable without a login, since it is what
  // shows the login page.
  auto chain = [](web::Handler h) {
    return std::vector<web::Handler>{TarveRecover(), StandbyRecovery(), NetVerify(), std::move(h)};
  };
  app.Handle("GET", auth::kPathAuth, chain(Auth));
  app.Handle("POST", auth::kPathAuthorize, chain(Authorize));
  app.Handle("GET", auth::kPathToken, chain(Token));
  app.Handle("POST", auth::kPathToken, chain(Token));
}

}  // namespace tvl::core::tvlcore
