// The core server's OAuth 2.0 authorization server (RFC 6749 with PKCE, RFC 7636) for
// installed apps. Apps are the clients, the appliance's users the resource owners; the
// app gate plays the client's part for every app.
//
//   auth::Deps d{.tx = ..., .lookup_app = ..., .client_secret = ..., .validate_login = ...};
//   auth::OAuthServer srv(std::move(d));
//   auto st = srv.Migrate();
//   auto a = srv.Authorize(form, {.scheme = "http", .host = "nas:40100"});   // 302 or "A00500"
//   auto t = srv.Token(params);                                                  // RFC 6749 5.1/5.2
//   auto row = srv.ValidateBearer(authorization_header, access_token_param, app_code);
//
// Codes and tokens are 43 characters of URL-safe Base64 over 32 bytes of the system's
// cryptographic random source; the table keeps only their SHA-256 digests. Every
// comparison of a secret runs in constant time. Rows that can no longer be used are
// swept at most once a minute, on the next request. Thread-safe: the dependencies are
// fixed at construction and every store operation is its own transaction.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/db/handle.h"
#include "common/osentity/notify.h"
#include "common/tvlerrors/error.h"
#include "core/internal/auth/token_store.h"

namespace tvl::core::auth {

inline constexpr std::string_view kPathAuth = "/tvl/auth";
inline constexpr std::string_view kPathAuthorize = "/tvl/oauth/authorize";
inline constexpr std::string_view kPathToken = "/tvl/oauth/token";
inline constexpr std::string_view kAppPathPrefix = "/tvl/faas/";

inline constexpr int64_t kCodeLifetimeMs = 10 * 60 * 1000;
inline constexpr int64_t kAccessLifetimeMs = 2 * 3600 * 1000;
inline constexpr int64_t kRefreshLifetimeMs = 72 * 3600 * 1000;
inline constexpr int64_t kImplicitLifetimeMs = 3600 * 1000;
inline constexpr int64_t kSweepEveryMs = 60 * 1000;

inline constexpr std::string_view kErrInvalidAccessToken = "invalid access token";
inline constexpr std::string_view kErrExpiredAccessToken = "expired access token";
inline constexpr std::string_view kErrExpiredRefreshToken = "expired refresh token";
inline constexpr std::string_view kErrRecordNotFound = "record not found";
inline constexpr std::string_view kErrWrongApp = "token issued to another app";

// Request parameters (query and form merged; the first value of a name wins).
using Params = std::map<std::string, std::string, std::less<>>;

struct Deps {
  // Runs fn in one transaction of the system schema.
  std::function<Status(const std::function<Status(db::Handle&)>&)> tx;
  // The installed app of a client id; the OS service's error unchanged.
  std::function<Result<osentity::AppInfo>(std::string_view app_code)> lookup_app;
  // The client secret of an app (generated per device, never the app code).
  std::function<Result<std::string>(std::string_view app_code)> client_secret;
  // The user name of a login token and device id (the core's token check).
  std::function<Result<std::string>(const std::string& token, const std::string& device_id)> validate_login;
  // Unix milliseconds now (injectable for tests).
  std::function<int64_t()> now_ms;
};

// Where an authorization request arrived: its scheme and Host header.
struct RequestOrigin {
  std::string scheme = "http";
  std::string host;
};

// The answer of the authorization endpoint: a 302 to `location`, or, when the request
// itself is refused, the reply envelope "A00500" with `msg` (never a redirect then).
struct AuthorizeReply {
  bool redirect = false;
  std::string location;
  std::string msg;
};

// The answer of the token endpoint: HTTP status and JSON body (RFC 6749 5.1 or 5.2).
struct TokenReply {
  int status = 200;
  nlohmann::json body;
};

// The parts of an absolute http(s) URL the redirect checks use.
struct SimpleURL {
  std::string scheme, host, path, query;
};
// Parses "scheme://host[:port]/path[?query]"; nullopt for anything else (user info,
// a fragment, a relative URL, another scheme).
std::optional<SimpleURL> ParseRedirectURL(std::string_view url);

// True when the redirect URI may receive a code of `client_id` for a request that
// arrived at `origin`: same scheme, same host (with port), a path under
// "/tvl/faas/<client_id>/" with no dot segments or encoded dots and slashes.
bool RedirectAllowed(std::string_view redirect_uri, std::string_view client_id, const RequestOrigin& origin);

// RFC 7636: whether the verifier matches the stored challenge ("" method = "plain").
bool VerifierMatches(std::string_view method, std::string_view challenge, std::string_view verifier);

// Percent-encodes a query component (space as "+").
std::string QueryEscape(std::string_view s);

// Adds the pairs of an application/x-www-form-urlencoded text (a query or a form
// body) to params; a name already present keeps its first value.
void AddFormPairs(Params& params, std::string_view encoded);

class OAuthServer {
 public:
  explicit OAuthServer(Deps deps);
  OAuthServer(const OAuthServer&) = delete;
  OAuthServer& operator=(const OAuthServer&) = delete;

  // Creates or updates the table.
  Status Migrate();

  // POST "/tvl/oauth/authorize".
  AuthorizeReply Authorize(const Params& form, const RequestOrigin& origin);

  // GET and POST "/tvl/oauth/token".
  TokenReply Token(const Params& params);

  // The row of a bearer access token for `app_code`: the token from the Authorization
  // header when it begins with "Bearer ", else `access_token_param`. Errors:
  // "invalid access token" (empty), "record not found", "expired refresh token",
  // "expired access token" (the refresh test first), "token issued to another app",
  // or the store failure.
  Result<OAuthTokens> ValidateBearer(std::string_view authorization, std::string_view access_token_param,
                                     std::string_view app_code);

  // Removes the rows that can no longer be used; returns how many.
  Result<int64_t> Sweep();

 private:
  TokenReply GrantCode(const Params& p);
  TokenReply GrantRefresh(const Params& p);
  TokenReply GrantClientCredentials(const Params& p);
  // "" when the client exists and the secret matches, else the error code to answer.
  std::string CheckClient(const Params& p, std::string* description);
  void MaybeSweep();
  int64_t Now() const;

  Deps deps_;
  std::atomic<int64_t> last_sweep_{0};
};

// A new code or token: 43 characters of URL-safe Base64 over 32 random bytes.
std::string NewSecret();

}  // namespace tvl::core::auth
