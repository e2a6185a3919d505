// The provider calls that need no mounted account: the login side, time stamps, the
// clock of the token loop and the calls' common plumbing (the account's own queries are
// the backend's, beside its file calls).
#include <time.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/internal/tarvehttp/rest.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/alipan/alipan.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/alipan/internal.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/settings.h"

namespace tvl::stratafs::alipan {

namespace {

using core::tarvehttp::Rest;
using core::tarvehttp::RestReply;
using core::tarvehttp::RestRequest;

// Login calls share one template that sends the request, checks the answer and turns a failure
// into an Error that starts with the caller's label. The code exchange and the refresh send the
// same record and differ in the grant and in the fields left empty. Beside them stand helpers
// without state: stamps between milliseconds and UTC text, link expiry built on the parser, and
// part sizes for uploads. The one thing kept between calls is the clock slot, made at first use
// and reached through SetClock and CurrentClock.
netdisk::ClockSlot& Clocks() {
  static auto* c = new netdisk::ClockSlot();  // kept until exit
  return *c;
}

// One login call: POST (or GET) of the API without a bearer token; a null body sends none.
template <class T>
Result<T> LoginCall(const std::string& method, std::string_view path, nlohmann::json body, std::string_view what) {
  RestRequest r{.method = method, .url = netdisk::HostURL(netdisk::kAlipanAPIHost) + std::string(path)};
  if (!body.is_null()) r.json = std::move(body);
  T out{};
  // A failed call gives the transport's message behind the label; an error status or a body that
  // does not decode into T goes through ProviderError, so out is returned only when it was filled.
  auto rep = Rest().Do(r, out);
  if (!rep) return Err(std::string(what) + ": " + rep.error().msg);
  if (!rep->Success() || !rep->decoded) return std::unexpected(ProviderError(what, *rep));
  return out;
}

}  // namespace

Error ProviderError(std::string_view what, const RestReply& rep) {
  std::string code;
  // Parsed without exceptions: a body that is not JSON fails is_object, and the text then ends at
  // the status.
  auto j = nlohmann::json::parse(rep.body, nullptr, false);
  if (j.is_object() && j.contains("code") && j["code"].is_string()) code = j["code"].get<std::string>();
  std::string msg = std::string(what) + ": " + std::to_string(rep.status);
  if (!code.empty()) msg += " " + code;
  return Error(msg);
}

bool IsNotFoundAnswer(const RestReply& rep) {
  // A 404 whose body is not a JSON object stays an ordinary error.
  if (rep.status != 404) return false;
  auto j = nlohmann::json::parse(rep.body, nullptr, false);
  return j.is_object() && j.value("code", std::string()).starts_with(kCodeNotFound);
}

// ---- Time stamps ----------------------------------------------------------------

std::string FormatStamp(int64_t ms) {
  // Rounds down before 1970 too, so millis stays in 0..999: -1 gives second -1 and 999 ms, where
  // plain division would give second 0 and -1 ms.
  time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int millis = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  struct tm t {};
  gmtime_r(&secs, &t);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, millis);
  return buf;
}

std::optional<int64_t> ParseStamp(std::string_view s) {
  int y, mo, d, h, mi, se;
  int used = 0;
  std::string text(s);
  // %n does not count towards the six results; used marks where the fraction or the Z must begin.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &se, &used) != 6) return std::nullopt;
  std::string_view rest = s.substr(static_cast<size_t>(used));
  int64_t millis = 0;
  if (rest.starts_with(".")) {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      // Digits after the third are read but dropped (.1239 is 123), and short fractions are padded
      // below (.5 is 500).
      if (digits < 3) millis = millis * 10 + (rest.front() - '0');
      ++digits;
      rest.remove_prefix(1);
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 3; ++i) millis *= 10;
  }
  // Only UTC passes: an offset such as +08:00, or text after the Z, is refused.
  if (rest != "Z") return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = se;
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  return static_cast<int64_t>(timegm(&t)) * 1000 + millis;
}

int64_t StampMillis(std::string_view s) { return ParseStamp(s).value_or(-62135596800000); }

// A missing or unreadable expiry counts as expiring. With 60 s and an expiry at 1000000 ms, 941000
// leaves 59000 < 60000, which is soon; 939000 leaves 61000, which is not.
bool DownloadLink::IsLinkExpiringSoon(int64_t seconds, int64_t now_ms) const {
  auto exp = ParseStamp(Expiration);
  if (!exp) return true;
  return *exp - now_ms < seconds * 1000;
}

// ---- Clock ----------------------------------------------------------------------

void SetClock(std::shared_ptr<Clock> c) { Clocks().Set(std::move(c)); }
std::shared_ptr<Clock> CurrentClock() { return Clocks().Current(); }

// ---- Login side -----------------------------------------------------------------

Result<AuthResp> GetVerifyQRCode(std::string_view) {
  AuthReq req{.ClientID = netdisk::Value(netdisk::kAlipanClientID),
              .ClientSecret = netdisk::Value(netdisk::kAlipanClientSecret),
              .Scopes = {"user:base", "file:all:read", "file:all:write"},
              .Width = 430,
              .Height = 430,
              .CodeChallenge = {},
              .CodeChallengeMethod = {}};
  return LoginCall<AuthResp>("POST", "/oauth/authorize/qrcode", jsonrec::ToJson(req), kErrQRCode);
}

Result<QRCodeStatus> GetVerifyQRCodeStatus(std::string_view sid) {
  return LoginCall<QRCodeStatus>("GET", "/oauth/qrcode/" + std::string(sid) + "/status", nullptr,
                                 kErrQRCodeStatus);
}

namespace {
Result<AccessToken> TokenCall(std::string grant, std::string code, std::string refresh, std::string verifier,
                              std::string_view what) {
  // Fields that the grant does not use arrive here as empty strings.
  ParseCodeToAccessTokenReq req{.ClientID = netdisk::Value(netdisk::kAlipanClientID),
                                .ClientSecret = netdisk::Value(netdisk::kAlipanClientSecret),
                                .GrantType = std::move(grant),
                                .Code = std::move(code),
                                .RefreshToken = std::move(refresh),
                                .CodeVerifier = std::move(verifier)};
  return LoginCall<AccessToken>("POST", "/oauth/access_token", jsonrec::ToJson(req), what);
}
}  // namespace

Result<AccessToken> ParseCodeToAccessToken(std::string_view, std::string_view code) {
  return TokenCall("authorization_code", std::string(code), "", "", kErrCodeToken);
}

Result<AccessToken> RefreshAccessToken(std::string_view code_verifier, std::string_view refresh_token) {
  return TokenCall("refresh_token", "", std::string(refresh_token), std::string(code_verifier), kErrRefresh);
}

// A size of exactly kLargeFile already takes the large part.
int64_t PartSize(int64_t size) { return size < kLargeFile ? kSmallPart : kLargePart; }
int64_t PartCount(int64_t size) {
  // Rounds up: 10 MiB in 4 MiB parts is (10485760 + 4194303) / 4194304 = 3.
  const int64_t p = PartSize(size);
  return size <= 0 ? 0 : (size + p - 1) / p;
}

}  // namespace tvl::stratafs::alipan
