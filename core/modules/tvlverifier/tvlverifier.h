// The app gate: the module "http.handlers.app_verifier" in front of every installed
// app under "/tvl/faas/<app code>/". It admits a request that proves a login in one of
// four ways, tried in this order:
//   0. a plain login token ("x-token" header or "token" query) with its device id;
//   1. an encrypted token and device id ("eToken"/"eDeviceId" query, else the cookies
//      "x-token"/"x-device-id"): Base64 of AES-256-GCM under the installation key;
//   2. an OAuth2 access token ("Authorization: Bearer", else the cookie "token") issued
//      to this app, refreshed with the cookie "refresh_token" when it has expired;
//   3. an authorization code coming back from the provider, exchanged for tokens.
// Without any, the browser is sent to the provider's login ("/tvl/auth").
//
// An admitted request goes on to the app with the identity headers "x-username",
// "x-group-name" and "x-namespace" set by the gate (the namespace passes the one
// validator; "private" needs the device's PIN pass, a group space the user's right)
// and with every credential taken off: the headers "x-token", "x-device-id" and a
// bearer "Authorization", the cookies the gate keeps, and the query's "token",
// "deviceId", "eToken" and "eDeviceId". After that, a login verified with a device
// (a plain or encrypted token) passes that device on as "x-device-id"; an OAuth2
// token names no device, so there the header stays absent.
//
// Cookies are HttpOnly, SameSite=Lax, Secure over TLS and scoped to the app's path.
// The login redirect and the code exchange use one redirect URI, the request's own
// URL (scheme, Host, path); the "state" sent out is kept in a cookie and checked
// when the code comes back.
//
// Thread-safe: the environment is set once before serving and read-only afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/osentity/notify.h"
#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"
#include "common/web/client.h"
#include "common/web/modserver/module.h"

namespace tvl::core::tvlverifier {

inline constexpr std::string_view kModuleID = "http.handlers.app_verifier";
inline constexpr std::string_view kCookieToken = "x-token";
inline constexpr std::string_view kCookieDevice = "x-device-id";
inline constexpr std::string_view kCookieAccess = "token";
inline constexpr std::string_view kCookieRefresh = "refresh_token";
inline constexpr std::string_view kCookieState = "oauth_state";
inline constexpr int kEntryCookieSeconds = 7 * 24 * 3600;

inline constexpr std::string_view kErrExpiredAccess = "expired access token";
inline constexpr std::string_view kErrExpiredRefresh = "expired refresh token";

struct GateEnv {
  // The installation's 32-byte AES key (raw bytes); empty: every decryption fails.
  std::string aes_key;
  // The user of a login token and device id.
  std::function<Result<std::string>(const std::string& token, const std::string& device)> validate_login;
  // Whether the device holds a PIN pass for the private space.
  std::function<bool(const osentity::UserGroupNamespace& ugn, std::string_view device)> space_pass;
  // Whether the user has a right on the group space.
  std::function<bool(const osentity::UserGroupNamespace& ugn)> group_perm;
  // The user of an OAuth2 access token ("Bearer ..." header value) issued to the app
  // ("" for a client-credentials token); errors carry kErrExpiredAccess or
  // kErrExpiredRefresh when the token has expired.
  std::function<Result<std::string>(std::string_view authorization, std::string_view app_code)> bearer_user;
  std::function<Result<osentity::AppInfo>(std::string_view app_code)> lookup_app;
  std::function<Result<std::string>(std::string_view app_code)> client_secret;
  // The provider's token endpoint on the core's plain loopback listener.
  std::string token_url = "http://127.0.0.1:40100/tvl/oauth/token";
  web::Client* client = nullptr;  // default: a client of the gate's own
  std::function<std::string()> new_state;  // default: a random UUID
};
void SetGateEnv(GateEnv env);

// A fresh gate instance (holds no state of its own).
std::unique_ptr<web::modserver::Handler> NewTvlVerifier();

// "/tvl/faas/<code>/..." -> code; nullopt without the prefix or the "/" after it.
std::optional<std::string> ParseAppCode(std::string_view path);

// The query without the credential parameters (order and encoding of the rest kept).
std::string StripCredentialQuery(std::string_view raw_query);
// The Cookie header value without the gate's cookies.
std::string StripGateCookies(std::string_view cookie_header);

}  // namespace tvl::core::tvlverifier
