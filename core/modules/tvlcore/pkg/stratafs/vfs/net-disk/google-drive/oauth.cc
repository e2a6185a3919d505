/*
 * Gets, renews, stores and applies the OAuth tokens of an account. Token endpoint calls go through
 * one sender that learns once per process how the client credentials are taken; its answers become
 * Token values whose expiry is an absolute millisecond time on the package clock. TokenSource
 * guards one held token with a mutex and replaces it only after a successful refresh, and
 * AuthClient draws its bearer from there for each request. A device login first asks for the
 * codes, then polls with the device code until a token or a final state comes back. The JSON and
 * RFC 3339 functions carry tokens to and from stored configurations.
 */
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/google-drive/oauth.h"

#include <atomic>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "common/sutils/escape.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/google-drive/clock.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/settings.h"

namespace tvl::stratafs::googledrive {
namespace {

namespace nd = netdisk;

constexpr std::string_view kForm = "application/x-www-form-urlencoded";

// How the endpoint takes the client's credentials, learnt from its first answer:
// 0 not known yet, 1 in the form, 2 as HTTP basic authentication.
std::atomic<int> g_auth_style{0};

// Standard padded Base64: three bytes make four characters, and a rest of one or two bytes is
// filled up with "==" or "=". "M" (0x4D) gives the indexes 19 and 16, so "TQ==". The uint8_t casts
// keep bytes above 0x7F from being sign-extended into the neighbouring bits.
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    for (int s : {18, 12, 6}) out += kAlphabet[(v >> s) & 63];
    out += '=';
  }
  return out;
}

// Keys and values are both escaped, so an '&' or '=' inside a token or secret cannot split a
// field. The views are only read during the call, so temporaries may be passed.
std::string Form(std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  std::string out;
  for (const auto& [k, v] : kv) {
    if (!out.empty()) out += '&';
    out += sutils::FormEscape(k);
    out += '=';
    out += sutils::FormEscape(v);
  }
  return out;
}

// The endpoint's error answer as an error text (never a token).
Error EndpointError(const tarvehttp::RestReply& rep) {
  // Parsing without exceptions: a body that is not JSON, such as a proxy's HTML page, yields a
  // discarded value that fails is_object, and the text falls back to the status.
  auto j = nlohmann::json::parse(rep.body, nullptr, false);
  std::string code, desc;
  if (j.is_object()) {
    if (j.contains("error") && j["error"].is_string()) code = j["error"].get<std::string>();
    if (j.contains("error_description") && j["error_description"].is_string())
      desc = j["error_description"].get<std::string>();
  }
  if (code.empty()) return Error(fmt::format("oauth2: cannot fetch token: status {}", rep.status));
  return Error(fmt::format("oauth2: \"{}\" \"{}\"", code, desc));
}

// The bare code for comparisons; "" when the body is no JSON object or has no string "error",
// which matches none of the codes tested by the callers.
std::string ErrorCode(const tarvehttp::RestReply& rep) {
  auto j = nlohmann::json::parse(rep.body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"].get<std::string>();
  return "";
}

// A POST of `fields` to the token endpoint with the client's credentials, in the way
// the endpoint takes them.
Result<tarvehttp::RestReply> TokenCall(const GoogleOAuthConfig& cfg, const std::string& url,
                                       std::initializer_list<std::pair<std::string_view, std::string_view>> fields,
                                       std::stop_token stop) {
  // Builds the request afresh on each call, so the second try of the probe below starts without
  // the credentials the first one put in the form.
  auto send = [&](int style) {
    std::string body = Form(fields);
    tarvehttp::RestRequest r{.method = "POST", .url = url};
    if (style == 2) {
      // Each half is escaped before joining, as OAuth 2.0 asks for basic credentials, so a ':'
      // inside one is not taken for the separator.
      r.headers.push_back({"Authorization", "Basic " + Base64(sutils::QueryEscape(cfg.ClientID) + ":" +
                                                              sutils::QueryEscape(cfg.ClientSecret))});
    } else {
      body += "&" + Form({{"client_id", cfg.ClientID}, {"client_secret", cfg.ClientSecret}});
    }
    r.body = std::move(body);
    r.content_type = std::string(kForm);
    return tarvehttp::Rest().Do(r, stop);
  };
  // Several threads may find 0 here at the same time and each probe for itself; the atomic only
  // shares the outcome.
  const int known = g_auth_style.load();
  if (known != 0) return send(known);
  auto rep = send(1);
  // Only a 401 that blames the client leads to the second style. If that one gets a 401 too, the
  // style stays unknown and the next call probes again.
  if (rep && rep->status == 401 && ErrorCode(*rep) == "invalid_client") {
    auto other = send(2);
    if (other && other->status != 401) g_auth_style = 2;
    return other;
  }
  // Any other status, even a 400 for a bad grant, shows that the credentials were accepted in the
  // form. A failed transfer or a 401 settles nothing.
  if (rep && rep->status != 401) g_auth_style = 1;
  return rep;
}

// The token of a successful answer of the token endpoint.
Result<Token> TokenOf(const tarvehttp::RestReply& rep) {
  auto j = nlohmann::json::parse(rep.body, nullptr, false);
  if (!j.is_object() || !j.contains("access_token") || !j["access_token"].is_string() ||
      j["access_token"].get<std::string>().empty())
    return Err("oauth2: server response missing access_token");
  Token t;
  t.AccessToken = j["access_token"].get<std::string>();
  t.TokenType = j.value("token_type", std::string());
  t.RefreshToken = j.value("refresh_token", std::string());
  if (j.contains("expires_in") && j["expires_in"].is_number_integer()) t.ExpiresIn = j["expires_in"].get<int64_t>();
  // The relative lifetime is turned into a point in time at once: 3600 received at 1,000,000 ms
  // gives 4,600,000. Without a positive "expires_in" ExpiryMs is left alone.
  if (t.ExpiresIn > 0) t.ExpiryMs = CurrentClock()->NowMs() + t.ExpiresIn * 1000;
  return t;
}

}  // namespace

GoogleOAuthConfig OAuthConfigFromSettings() {
  GoogleOAuthConfig c;
  c.ClientID = nd::Value(nd::kGoogleClientID);
  c.ClientSecret = nd::Value(nd::kGoogleClientSecret);
  c.AuthURL = nd::HostURL(nd::kGoogleAccountsHost) + "/o/oauth2/auth";
  c.DeviceAuthURL = nd::HostURL(nd::kGoogleOAuthHost) + "/device/code";
  c.TokenURL = nd::HostURL(nd::kGoogleOAuthHost) + "/token";
  // The drive.file scope covers only files created or opened with this app, not the whole Drive.
  c.Scopes = {"email", "profile", "https://www.googleapis.com/auth/drive.file"};
  return c;
}

// The settings are read once, at the first call; later changes to them do not reach this object.
// Initialisation of the local static is thread-safe.
const GoogleOAuthConfig& OAuthConfig() {
  static const GoogleOAuthConfig* c = new GoogleOAuthConfig(OAuthConfigFromSettings());  // kept until exit
  return *c;
}

// An expiry of 0 means the token has no known end and counts as valid. Otherwise it stops being
// valid kExpiryMarginMs before its expiry, so that a request started now does not outlive it.
bool Token::Valid(int64_t now_ms) const {
  if (AccessToken.empty()) return false;
  if (ExpiryMs == 0) return true;
  return now_ms + kExpiryMarginMs < ExpiryMs;
}

void to_json(nlohmann::json& j, const Token& t) {
  j = nlohmann::json::object();
  j["access_token"] = t.AccessToken;
  if (!t.TokenType.empty()) j["token_type"] = t.TokenType;
  if (!t.RefreshToken.empty()) j["refresh_token"] = t.RefreshToken;
  // "No expiry" is written as the year 1 zero time. from_json reads that as a negative time and
  // turns it back into 0, so the meaning survives a round trip.
  j["expiry"] = t.ExpiryMs == 0 ? std::string("0001-01-01T00:00:00Z") : FormatRFC3339(t.ExpiryMs);
  if (t.ExpiresIn != 0) j["expires_in"] = t.ExpiresIn;
}

// Throws on anything but an object. The expiry comes from "expiry" alone: "expires_in" counts from
// the moment of issue, which is unknown when a stored token is loaded.
void from_json(const nlohmann::json& j, Token& t) {
  t = Token{};
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "token is no object", &j);
  t.AccessToken = j.value("access_token", std::string());
  t.TokenType = j.value("token_type", std::string());
  t.RefreshToken = j.value("refresh_token", std::string());
  t.ExpiresIn = j.value("expires_in", int64_t{0});
  if (j.contains("expiry") && j["expiry"].is_string()) {
    auto ms = ParseRFC3339(j["expiry"].get<std::string>());
    t.ExpiryMs = (ms && *ms > 0) ? *ms : 0;
  }
}

// Milliseconds since the Unix epoch. The date and time are read at fixed positions, then an
// optional fraction, then a mandatory zone that must end the text.
Result<int64_t> ParseRFC3339(std::string_view s) {
  auto num = [&](size_t at, size_t len, int& out) {
    if (at + len > s.size()) return false;
    auto [p, ec] = std::from_chars(s.data() + at, s.data() + at + len, out);
    // The number must fill its whole field, so "1:" in a two-character field is refused instead of
    // read as 1.
    return ec == std::errc() && p == s.data() + at + len;
  };
  std::tm tm{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // 20 characters is the shortest form, "2024-01-02T03:04:05Z". The length is tested first because
  // the fixed indexes after it rely on it.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':' || !num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) ||
      !num(17, 2, se))
    return Err("not an RFC 3339 time: " + std::string(s));
  size_t i = 19;
  int64_t frac_ms = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    // The scale runs 100, 10, 1, 0, so digits after the third are consumed but add nothing:
    // ".1239" gives 123 ms.
    int64_t scale = 100;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac_ms += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
  }
  int64_t offset_s = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = 0, om = 0;
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om)) return Err("not an RFC 3339 time: " + std::string(s));
    // The offset is what local time is ahead of UTC and is subtracted below: 08:00:00+08:00 gives
    // 28800 s and ends as 00:00:00 UTC.
    offset_s = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return Err("not an RFC 3339 time: " + std::string(s));
  }
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (i != s.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60)
    return Err("not an RFC 3339 time: " + std::string(s));
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm reads the fields as UTC whatever the machine's time zone; mktime would shift the result
  // by the local offset.
  const int64_t secs = static_cast<int64_t>(::timegm(&tm)) - offset_s;
  return secs * 1000 + frac_ms;
}

std::string FormatRFC3339(int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int64_t rest = ms % 1000;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 ms becomes second -1
  // and 999 ms, "1969-12-31T23:59:59.999Z".
  if (rest < 0) {
    rest += 1000;
    --secs;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, rest);
}

Result<Token> RefreshToken(const GoogleOAuthConfig& cfg, std::string_view refresh_token, std::stop_token stop) {
  if (refresh_token.empty()) return Err("oauth2: token expired and refresh token is not set");
  auto rep = TokenCall(cfg, cfg.TokenURL, {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}}, stop);
  if (!rep) return std::unexpected(rep.error());
  if (!rep->Success()) return std::unexpected(EndpointError(*rep));
  auto t = TokenOf(*rep);
  // A refresh answer may leave out the refresh token when the old one stays in force. It is
  // carried over, since the next refresh would otherwise fail for lack of one.
  if (t && t->RefreshToken.empty()) t->RefreshToken = std::string(refresh_token);
  return t;
}

// The lock is held across the network call on purpose: callers that arrive meanwhile wait and then
// find the new token valid, instead of each refreshing. On failure the held token stays as it was.
Result<Token> TokenSource::Get(std::stop_token stop) {
  std::lock_guard lk(mu_);
  if (held_.Valid(CurrentClock()->NowMs())) return held_;
  auto t = RefreshToken(cfg_, held_.RefreshToken, stop);
  if (!t) return t;
  held_ = *t;
  return held_;
}

// Refreshes without asking Valid, for a token that looks good by the clock but was refused by the
// server.
Result<Token> TokenSource::Renew(std::stop_token stop) {
  std::lock_guard lk(mu_);
  auto t = RefreshToken(cfg_, held_.RefreshToken, stop);
  if (!t) return t;
  held_ = *t;
  return held_;
}

// A copy of the token as it stands, possibly expired; waits while a refresh is under way.
Token TokenSource::Held() const {
  std::lock_guard lk(mu_);
  return held_;
}

Result<tarvehttp::RestReply> AuthClient::Do(tarvehttp::RestRequest r, std::stop_token stop) {
  auto tok = source_.Get(stop);
  if (!tok) return std::unexpected(tok.error());
  r.bearer = tok->AccessToken;
  auto rep = tarvehttp::Rest().Do(r, stop);
  // A request without a source can be sent again as it is; one with a source may have been partly
  // consumed and needs a rewind function.
  const bool again = !r.source || static_cast<bool>(r.source->rewind);
  if (!rep || rep->status != 401 || !again) return rep;
  // The provider no longer takes the token (revoked or expired early): renew once.
  if (r.source && r.source->rewind) {
    // Rewinding comes before the renewal, so no refresh is spent on a request that cannot be
    // repeated. If either step fails, the caller gets the first 401 answer, not the error of that
    // step.
    if (auto s = r.source->rewind(); !s) return rep;
  }
  auto fresh = source_.Renew(stop);
  if (!fresh) return rep;
  r.bearer = fresh->AccessToken;
  // The second answer is final, even if it is another 401.
  return tarvehttp::Rest().Do(r, stop);
}

// First step of the device login. It sends the client id without the secret, so it does not go
// through TokenCall and does not touch the learnt style.
Result<DeviceAuthorization> DeviceAuth(const GoogleOAuthConfig& cfg, std::stop_token stop) {
  std::string scopes;
  for (const auto& s : cfg.Scopes) scopes += (scopes.empty() ? "" : " ") + s;
  tarvehttp::RestRequest r{.method = "POST", .url = cfg.DeviceAuthURL};
  r.body = Form({{"client_id", cfg.ClientID}, {"scope", scopes}});
  r.content_type = std::string(kForm);
  auto rep = tarvehttp::Rest().Do(r, stop);
  if (!rep) return std::unexpected(rep.error());
  if (rep->status != 200) return std::unexpected(EndpointError(*rep));
  auto j = nlohmann::json::parse(rep->body, nullptr, false);
  if (!j.is_object() || !j.contains("device_code") || !j["device_code"].is_string() || !j.contains("user_code") ||
      !j["user_code"].is_string())
    return Err("oauth2: device authorization answer without codes");
  DeviceAuthorization c;
  c.DeviceCode = j["device_code"].get<std::string>();
  c.UserCode = j["user_code"].get<std::string>();
  // Google answers with "verification_url", while the device grant standard names it
  // "verification_uri"; the first wins when both are there.
  c.VerificationURL = j.value("verification_url", j.value("verification_uri", std::string()));
  if (j.contains("expires_in") && j["expires_in"].is_number_integer()) c.ExpiresIn = j["expires_in"].get<int64_t>();
  if (j.contains("interval") && j["interval"].is_number_integer()) c.Interval = j["interval"].get<int64_t>();
  return c;
}

// Makes one poll; waiting between polls is up to the caller. The four codes known below come back
// as states, not errors, so a 4xx answer with "authorization_pending" is a successful kPending.
// Tok is filled only with kToken; any other code or a failed transfer is an error.
Result<PollResult> PollDeviceToken(const GoogleOAuthConfig& cfg, std::string_view device_code, std::stop_token stop) {
  auto rep = TokenCall(cfg, cfg.TokenURL, {{"grant_type", kDeviceGrant}, {"device_code", device_code}}, stop);
  if (!rep) return std::unexpected(rep.error());
  PollResult out;
  if (rep->Success()) {
    auto t = TokenOf(*rep);
    if (!t) return std::unexpected(t.error());
    out.State = PollState::kToken;
    out.Tok = std::move(*t);
    return out;
  }
  const std::string code = ErrorCode(*rep);
  if (code == "authorization_pending") {
    out.State = PollState::kPending;
  } else if (code == "slow_down") {
    out.State = PollState::kSlowDown;
  } else if (code == "access_denied") {
    out.State = PollState::kDenied;
  } else if (code == "expired_token") {
    out.State = PollState::kExpired;
  } else {
    return std::unexpected(EndpointError(*rep));
  }
  return out;
}

}  // namespace tvl::stratafs::googledrive
