// OAuth 2.0 for Google Drive: the process-wide client configuration, the token
// record, a token source that renews on request, an HTTP client that authorises
// every request with its token and renews an expired one by itself, and the device
// authorisation grant (RFC 8628) that the login drives.
//
//   auto& cfg = googledrive::OAuthConfig();
//   auto code = googledrive::DeviceAuth(cfg);            // show code->UserCode
//   auto poll = googledrive::PollDeviceToken(cfg, code->DeviceCode);
//   if (poll && poll->State == PollState::kToken) ... poll->Tok ...
//
//   googledrive::AuthClient api(cfg, token);             // renews by itself
//   auto rep = api.Do({.url = base + "/drive/v3/about?fields=user"});
//
// Every call goes through the shared REST client (TLS verified). Tokens and client
// secrets never reach a log line or an error text. Times come from the package clock
// (clock.h), which tests set.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"
#include "core/internal/tarvehttp/rest.h"

namespace tvl::stratafs::googledrive {

namespace tarvehttp = core::tarvehttp;

// A token counts as expired this long before its expiry time.
inline constexpr int64_t kExpiryMarginMs = 10 * 1000;
inline constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

struct GoogleOAuthConfig {
  std::string ClientID{};
  std::string ClientSecret{};
  std::string AuthURL{};        // "/o/oauth2/auth" on the accounts host
  std::string DeviceAuthURL{};  // "/device/code" on the OAuth host
  std::string TokenURL{};       // "/token" on the OAuth host
  std::vector<std::string> Scopes{};
};
// Made from the settings of the installation (net-disk/settings.h).
GoogleOAuthConfig OAuthConfigFromSettings();
// The process's configuration, made from the settings on first use; shared by the
// backend and the login.
const GoogleOAuthConfig& OAuthConfig();

// The token record, stored as JSON: "access_token", "token_type" (omitted empty),
// "refresh_token" (omitted empty), "expiry" (RFC 3339), "expires_in" (omitted 0).
struct Token {
  std::string AccessToken{};
  std::string TokenType{};
  std::string RefreshToken{};
  int64_t ExpiryMs = 0;  // 0: never expires
  int64_t ExpiresIn = 0;
  // An access token that is not yet (nearly) expired at `now_ms`.
  bool Valid(int64_t now_ms) const;
  bool operator==(const Token&) const = default;
};
void to_json(nlohmann::json& j, const Token& t);
void from_json(const nlohmann::json& j, Token& t);

// RFC 3339 time stamps (UTC, "Z" or an offset, optional fraction) in milliseconds
// since the epoch; an error for any other text.
Result<int64_t> ParseRFC3339(std::string_view s);
// "2006-01-02T15:04:05.000Z".
std::string FormatRFC3339(int64_t ms);

// One call of the token endpoint with the refresh grant. The answer's refresh token
// replaces the given one only when it carries one. Errors: no answer, or the
// endpoint's "error" (with its status) as "oauth2: <error> <description>".
Result<Token> RefreshToken(const GoogleOAuthConfig& cfg, std::string_view refresh_token, std::stop_token stop = {});

// Gives the held token while it is valid, else renews it with its refresh token and
// holds the new one. Thread-safe.
class TokenSource {
 public:
  TokenSource(GoogleOAuthConfig cfg, Token held) : cfg_(std::move(cfg)), held_(std::move(held)) {}
  Result<Token> Get(std::stop_token stop = {});
  // Renews now, whether or not the held token is still valid.
  Result<Token> Renew(std::stop_token stop = {});
  Token Held() const;

 private:
  GoogleOAuthConfig cfg_;
  mutable std::mutex mu_;
  Token held_{};
};

// An HTTP client that sends every request with the bearer token of its source. An
// expired token is renewed before the request; a request answered 401 is renewed and
// sent once more when its body can be sent again (not for a streamed source without
// a rewind). Thread-safe.
class AuthClient {
 public:
  AuthClient(GoogleOAuthConfig cfg, Token held) : source_(std::move(cfg), std::move(held)) {}
  // The answer read whole; errors as the REST client's, or the token's renewal.
  Result<tarvehttp::RestReply> Do(tarvehttp::RestRequest r, std::stop_token stop = {});
  Token Current() const { return source_.Held(); }

 private:
  TokenSource source_;
};

// The answer of the device-authorisation endpoint.
struct DeviceAuthorization {
  std::string DeviceCode{};
  std::string UserCode{};
  std::string VerificationURL{};
  int64_t ExpiresIn = 0;  // seconds
  int64_t Interval = 5;   // seconds between polls
};
// Asks for a device code with the client id and the scopes. Errors: no answer, a
// status other than 200 ("oauth2: <error> <description>"), an answer without codes.
Result<DeviceAuthorization> DeviceAuth(const GoogleOAuthConfig& cfg, std::stop_token stop = {});

enum class PollState {
  kToken,    // the user confirmed: Tok holds the account's token
  kPending,  // "authorization_pending": poll again after the interval
  kSlowDown, // "slow_down": poll again, the interval 5 seconds longer
  kDenied,   // "access_denied": the user refused
  kExpired,  // "expired_token": the code expired; start again
};
struct PollResult {
  PollState State = PollState::kPending;
  Token Tok{};
};
// One poll of the token endpoint with the device-code grant. Errors: no answer, or an
// answer that is none of the above (its error text).
Result<PollResult> PollDeviceToken(const GoogleOAuthConfig& cfg, std::string_view device_code,
                                   std::stop_token stop = {});

}  // namespace tvl::stratafs::googledrive
