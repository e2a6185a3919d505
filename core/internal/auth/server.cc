/*
 * Issues, exchanges and checks OAuth codes and tokens. Authorize validates the client and the
 * redirect target before it redirects at all, then stores a row with the digest of a fresh secret
 * and sends the secret itself back in the URL. Token picks a grant method by grant_type; the code
 * and refresh grants take the old row and write its successor in one transaction. ValidateBearer
 * finds a row by hashing the token it is given. Grants live in the table, which Migrate prepares;
 * the object itself changes only its last sweep time.
 */
#include "core/internal/auth/server.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "common/sutils/crypto.h"
#include "core/internal/log/log.h"

namespace tvl::core::auth {
namespace {

// Encodes without "=" padding: three bytes give four characters, one leftover byte gives two and
// two leftover bytes give three. For 32 bytes, ten full groups give 40 characters and the last two
// bytes give 3, so 43 in all.
std::string Base64URL(const unsigned char* data, size_t n) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 2 < n; i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(kAlpha[(v >> 18) & 63]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    out.push_back(kAlpha[(v >> 6) & 63]);
    out.push_back(kAlpha[v & 63]);
  }
  if (n - i == 1) {
    uint32_t v = data[i] << 16;
    out.push_back(kAlpha[(v >> 18) & 63]);
    out.push_back(kAlpha[(v >> 12) & 63]);
  } else if (n - i == 2) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(kAlpha[(v >> 18) & 63]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    out.push_back(kAlpha[(v >> 6) & 63]);
  }
  return out;
}

// A missing parameter and an empty one both yield "", so callers need only one test for either.
std::string Param(const Params& p, std::string_view name) {
  auto it = p.find(name);
  return it == p.end() ? std::string() : it->second;
}

int StatusOfError(std::string_view code) {
  if (code == "invalid_request" || code == "invalid_scope") return 400;
  if (code == "access_denied") return 403;
  if (code == "server_error") return 500;
  if (code == "temporarily_unavailable") return 503;
  return 401;  // invalid_client, invalid_grant, unauthorized_client, unsupported_*
}

TokenReply Fail(std::string_view code, std::string_view description) {
  log::Debugf("OAuth 响应错误: {}: {}", code, description);
  return {StatusOfError(code), {{"error", code}, {"error_description", description}}};
}

// Lifetimes are kept in milliseconds but the reply carries seconds: 7200000 becomes 7200. An empty
// refresh token or scope is left out of the body rather than sent as "".
TokenReply Issue(const std::string& access, int64_t lifetime_ms, const std::string& refresh,
                 const std::string& scope) {
  nlohmann::json j{{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", lifetime_ms / 1000}};
  if (!refresh.empty()) j["refresh_token"] = refresh;
  if (!scope.empty()) j["scope"] = scope;
  return {200, std::move(j)};
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Folds ASCII letters only, independent of the locale; other bytes must be equal as they stand.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string AddParams(const std::string& url, char sep_kind, const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string out = url;
  char sep;
  if (sep_kind == '#') {
    sep = '#';
  } else {
    sep = url.find('?') == std::string::npos ? '?' : '&';
    // A URL that already ends in a separator gets none before the first pair; a second one would
    // leave an empty pair in the query.
    if (!url.empty() && (url.back() == '?' || url.back() == '&')) sep = 0;
  }
  for (const auto& [k, v] : kv) {
    if (sep) out.push_back(sep);
    out += QueryEscape(k) + "=" + QueryEscape(v);
    sep = '&';
  }
  return out;
}

}  // namespace

std::string NewSecret() {
  unsigned char buf[32];
  // Throws when the random source fails, since the buffer would otherwise be used uninitialised as
  // a secret.
  if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("no random bytes");
  return Base64URL(buf, sizeof buf);
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte such as 0xE4 must give the table indexes 14 and 4 ("%E4"),
  // while a negative char would index before the table.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "a%2Fb+c" into "a/b c". A "%" without two hex digits after it is kept as a literal
// character, so malformed input such as "100%" does not fail.
std::string FormDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      out.push_back(char(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// Splits at "&" and at the first "=" before decoding, so an encoded "%26" or "%3D" stays part of
// its name or value. For "a=1&&b&a=2" the result is a="1" and b="": empty pieces are skipped, and
// a name without "=" gets an empty value.
void AddFormPairs(Params& params, std::string_view encoded) {
  size_t pos = 0;
  while (pos < encoded.size()) {
    size_t amp = encoded.find('&', pos);
    std::string_view kv = encoded.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!kv.empty()) {
      size_t eq = kv.find('=');
      std::string k = FormDecode(kv.substr(0, eq));
      std::string v = eq == std::string_view::npos ? std::string() : FormDecode(kv.substr(eq + 1));
      // emplace leaves an existing entry alone, which is what makes the first value win, also
      // across several calls that fill the same map.
      params.emplace(std::move(k), std::move(v));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
}

std::optional<SimpleURL> ParseRedirectURL(std::string_view url) {
  SimpleURL u;
  size_t p = url.find("://");
  if (p == std::string_view::npos) return std::nullopt;
  u.scheme = std::string(url.substr(0, p));
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(p + 3);
  if (rest.find('#') != std::string_view::npos) return std::nullopt;
  size_t end = rest.find_first_of("/?");
  std::string_view host = rest.substr(0, end);
  // User info before "@" would let the text in front of it pass for the host, and browsers read a
  // backslash as a slash, which would end the host somewhere else than here.
  if (host.empty() || host.find_first_of("@\\ ") != std::string_view::npos) return std::nullopt;
  u.host = std::string(host);
  if (end == std::string_view::npos) return u;
  rest = rest.substr(end);
  size_t q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(rest.substr(q + 1));
  return u;
}

// Decides where a code or token may be sent. Each test compares the raw text, so a spelling that a
// browser or server could resolve to a different path is refused instead of being normalised.
bool RedirectAllowed(std::string_view redirect_uri, std::string_view client_id, const RequestOrigin& origin) {
  // The id becomes one path segment of the prefix below, so characters that could end or re-encode
  // a segment are refused.
  if (client_id.empty() || client_id.find_first_of("/?#%\\") != std::string_view::npos) return false;
  auto u = ParseRedirectURL(redirect_uri);
  if (!u) return false;
  // The port is part of the host text, so "nas" and "nas:80" count as different. Only the host
  // ignores case.
  if (u->scheme != origin.scheme || !EqualFold(u->host, origin.host)) return false;
  // The closing slash keeps the client "notes" from matching "/tvl/faas/notes2/cb".
  std::string prefix = std::string(kAppPathPrefix) + std::string(client_id) + "/";
  if (!u->path.starts_with(prefix)) return false;
  // A browser resolves dot segments and some servers decode %2e/%2f: any of them could
  // carry the code to another app's path.
  const std::string& path = u->path;
  if (path.find('\\') != std::string::npos) return false;
  // Looks for "%2e", "%2f" and "%5c" in either letter case: the encoded dot, slash and backslash.
  for (size_t i = 0; i + 2 < path.size(); ++i) {
    if (path[i] == '%' && (path[i + 1] == '2') && (Lower(path[i + 2]) == 'e' || Lower(path[i + 2]) == 'f'))
      return false;
    if (path[i] == '%' && path[i + 1] == '5' && Lower(path[i + 2]) == 'c') return false;
  }
  size_t start = 0;
  // Compares whole segments, so "a..b" passes while "/x/../y" fails. A path ending in "/" has an
  // empty last segment, with start equal to the size; that is a valid substr position, and the
  // loop then stops.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view seg = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos
                                                                                              : slash - start);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

// The length limits apply to both methods, so a missing verifier fails here. For "S256" the
// 32-byte digest is encoded to 43 characters and compared with the challenge as text; an unknown
// method fails.
bool VerifierMatches(std::string_view method, std::string_view challenge, std::string_view verifier) {
  if (verifier.size() < 43 || verifier.size() > 128) return false;
  if (method.empty() || method == "plain") return sutils::ConstantTimeEqual(challenge, verifier);
  if (method != "S256") return false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(verifier.data(), verifier.size(), md, &n, EVP_sha256(), nullptr);
  return sutils::ConstantTimeEqual(Base64URL(md, n), challenge);
}

OAuthServer::OAuthServer(Deps deps) : deps_(std::move(deps)) {
  // Tests can supply their own clock; without one, the system's wall clock is used. It can be set
  // back, which MaybeSweep allows for.
  if (!deps_.now_ms) {
    deps_.now_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

int64_t OAuthServer::Now() const { return deps_.now_ms(); }

Status OAuthServer::Migrate() {
  auto st = deps_.tx([](db::Handle& h) { return MigrateTokens(h); });
  if (!st) log::Errorf("OAuth 初始化数据失败: {}", st.error().msg);
  return st;
}

// The count leaves the transaction through a captured variable, because the callback can return
// only a Status.
Result<int64_t> OAuthServer::Sweep() {
  int64_t removed = 0;
  int64_t now = Now();
  auto st = deps_.tx([&](db::Handle& h) -> Status {
    auto n = SweepExpired(h, now);
    if (!n) return std::unexpected(n.error());
    removed = *n;
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return removed;
}

// Called at the start of Authorize and Token, so no timer or thread is needed. A failed sweep is
// only logged and does not affect the request; the next attempt comes after the usual interval.
void OAuthServer::MaybeSweep() {
  int64_t now = Now();
  int64_t last = last_sweep_.load();
  // last starts at 0, so with a Unix clock the first request sweeps. If the clock was set back,
  // now is below last and the sweep runs at once, instead of waiting until the old time is reached
  // again.
  if (now - last < kSweepEveryMs && now >= last) return;
  // Of several threads that read the same last value, one wins the exchange and sweeps; the others
  // go on with their requests.
  if (!last_sweep_.compare_exchange_strong(last, now)) return;
  if (auto r = Sweep(); !r) log::Debugf("OAuth 内部错误: {}", r.error().msg);
}

// Failures are answered in two ways. Until the client and redirect_uri are accepted, refuse
// returns a message without a redirect, so the browser is not sent to an unchecked address. After
// that, errors travel to the app as query or fragment parameters, together with its state.
AuthorizeReply OAuthServer::Authorize(const Params& form, const RequestOrigin& origin) {
  MaybeSweep();
  auto refuse = [](std::string_view why) {
    AuthorizeReply r;
    r.msg = "Authorize failed: " + std::string(why);
    log::Debugf("OAuth 响应错误: {}", why);
    return r;
  };
  std::string client_id = Param(form, "client_id");
  std::string response_type = Param(form, "response_type");
  std::string redirect_uri = Param(form, "redirect_uri");
  std::string scope = Param(form, "scope");
  std::string state = Param(form, "state");
  std::string challenge = Param(form, "code_challenge");
  std::string method = Param(form, "code_challenge_method");
  if (client_id.empty()) return refuse("invalid_request: client_id is missing");
  if (response_type != "code" && response_type != "token") return refuse("unsupported_response_type");
  if (!challenge.empty() && (challenge.size() < 43 || challenge.size() > 128))
    return refuse("invalid_request: code_challenge length");
  if (!method.empty() && method != "plain" && method != "S256")
    return refuse("invalid_request: unsupported code_challenge_method");
  // A method without a challenge has nothing to check and is dropped; a challenge without a method
  // counts as "plain". The stored row therefore has both or neither.
  if (challenge.empty() && !method.empty()) method.clear();
  if (!challenge.empty() && method.empty()) method = "plain";
  if (auto app = deps_.lookup_app(client_id); !app) return refuse(app.error().msg);
  if (!RedirectAllowed(redirect_uri, client_id, origin)) return refuse("invalid_request: redirect_uri");

  AuthorizeReply ok;
  ok.redirect = true;
  // The login is checked only now, because its failure is reported to the redirect address, which
  // must have passed RedirectAllowed first.
  auto user = deps_.validate_login(Param(form, "token"), Param(form, "device_id"));
  if (!user) {
    log::Debugf("OAuth 响应错误: server_error: {}", user.error().msg);
    ok.location = AddParams(redirect_uri, response_type == "token" ? '#' : '?',
                            {{"error", "server_error"}, {"error_description", user.error().msg}, {"state", state}});
    return ok;
  }
  OAuthTokens row;
  row.ClientID = client_id;
  row.UserID = *user;
  row.RedirectURI = redirect_uri;
  row.Scope = scope;
  int64_t now = Now();
  std::string secret = NewSecret();
  // Fills either the code fields or the access fields, not both. Neither branch sets a refresh
  // token, and the table receives only the digest; the secret itself leaves in the location.
  if (response_type == "code") {
    row.Code = HashSecret(secret);
    row.CodeCreatedAt = now;
    row.CodeExpiresIn = kCodeLifetimeMs;
    row.CodeChallenge = challenge;
    row.CodeChallengeMethod = method;
  } else {
    row.Access = HashSecret(secret);
    row.AccessCreatedAt = now;
    row.AccessExpiresIn = kImplicitLifetimeMs;
  }
  if (auto st = deps_.tx([&](db::Handle& h) { return CreateToken(h, row); }); !st) {
    log::Debugf("OAuth 内部错误: {}", st.error().msg);
    ok.location = AddParams(redirect_uri, response_type == "token" ? '#' : '?',
                            {{"error", "server_error"}, {"error_description", "server_error"}, {"state", state}});
    return ok;
  }
  if (response_type == "code") {
    ok.location = AddParams(redirect_uri, '?', {{"code", secret}, {"state", state}});
  } else {
    // The token goes into the fragment, which browsers do not send to the server when they follow
    // the redirect.
    std::vector<std::pair<std::string, std::string>> kv{
        {"access_token", secret}, {"token_type", "Bearer"}, {"expires_in", std::to_string(kImplicitLifetimeMs / 1000)}};
    if (!scope.empty()) kv.emplace_back("scope", scope);
    kv.emplace_back("state", state);
    ok.location = AddParams(redirect_uri, '#', kv);
  }
  return ok;
}

// The app lookup comes first, so its error is the one described when both lookups would fail.
// Failed lookups answer "server_error"; only a secret that differs answers "invalid_client".
// description is written only on failure.
std::string OAuthServer::CheckClient(const Params& p, std::string* description) {
  std::string client_id = Param(p, "client_id");
  auto app = deps_.lookup_app(client_id);
  if (!app) {
    *description = app.error().msg;
    return "server_error";
  }
  auto secret = deps_.client_secret(client_id);
  if (!secret) {
    *description = secret.error().msg;
    return "server_error";
  }
  if (!sutils::ConstantTimeEqual(*secret, Param(p, "client_secret"))) {
    *description = "client authentication failed";
    return "invalid_client";
  }
  return "";
}

// Missing parameters are answered before the client is authenticated, so such a request does not
// use up a code or refresh token. The password grant is refused whatever the credentials are.
TokenReply OAuthServer::Token(const Params& p) {
  MaybeSweep();
  std::string grant = Param(p, "grant_type");
  if (grant == "authorization_code") {
    if (Param(p, "code").empty() || Param(p, "redirect_uri").empty())
      return Fail("invalid_request", "code and redirect_uri are required");
    return GrantCode(p);
  }
  if (grant == "refresh_token") {
    if (Param(p, "refresh_token").empty()) return Fail("invalid_request", "refresh_token is required");
    return GrantRefresh(p);
  }
  if (grant == "password") {
    if (Param(p, "username").empty() || Param(p, "password").empty())
      return Fail("invalid_request", "username and password are required");
    return Fail("access_denied", "the password grant is not offered");
  }
  if (grant == "client_credentials") return GrantClientCredentials(p);
  return Fail("unsupported_grant_type", "unsupported grant_type");
}

// Exchanges a code for an access and a refresh token. The client is authenticated before the
// transaction, so a wrong client secret does not spend the code.
TokenReply OAuthServer::GrantCode(const Params& p) {
  std::string desc;
  if (auto err = CheckClient(p, &desc); !err.empty()) return Fail(err, desc);
  std::string client_id = Param(p, "client_id");
  std::string redirect_uri = Param(p, "redirect_uri");
  std::string verifier = Param(p, "code_verifier");
  int64_t now = Now();
  std::string access = NewSecret(), refresh = NewSecret();
  std::string failure;  // an OAuth error code when the grant is refused
  // There are two ways out of the callback on failure. A refused grant sets failure and returns a
  // successful Status, so the transaction commits and the taken code stays gone. A store error
  // returns that error instead and is answered as "server_error".
  auto st = deps_.tx([&](db::Handle& h) -> Status {
    auto taken = TakeByCode(h, HashSecret(Param(p, "code")));
    if (!taken) return std::unexpected(taken.error());
    // The code is used up whatever follows: a refused exchange cannot be retried
    // with another verifier.
    if (!*taken) return failure = "unknown or used code", Status{};
    const OAuthTokens& code = **taken;
    if (Expired(code.CodeCreatedAt, code.CodeExpiresIn, now)) return failure = "expired code", Status{};
    if (code.ClientID != client_id) return failure = "code issued to another client", Status{};
    // An exact text comparison with the URI given to Authorize; even an equivalent spelling is
    // refused.
    if (code.RedirectURI != redirect_uri) return failure = "redirect_uri differs", Status{};
    // The verifier is needed only if the code was issued with a challenge; without one, a verifier
    // that was sent is ignored.
    if (!code.CodeChallenge.empty() && !VerifierMatches(code.CodeChallengeMethod, code.CodeChallenge, verifier))
      return failure = "code_verifier does not match", Status{};
    OAuthTokens row;
    row.ClientID = client_id;
    row.UserID = code.UserID;
    row.Scope = code.Scope;
    row.RedirectURI = redirect_uri;
    row.Access = HashSecret(access);
    row.AccessCreatedAt = now;
    row.AccessExpiresIn = kAccessLifetimeMs;
    row.Refresh = HashSecret(refresh);
    row.RefreshCreatedAt = now;
    row.RefreshExpiresIn = kRefreshLifetimeMs;
    if (auto c = CreateToken(h, row); !c) return c;
    failure.clear();
    return {};
  });
  if (!st) {
    log::Debugf("OAuth 内部错误: {}", st.error().msg);
    return Fail("server_error", "server_error");
  }
  if (!failure.empty()) return Fail("invalid_grant", failure);
  // Scope of the code row: read back is not needed, the reply carries what was stored.
  return Issue(access, kAccessLifetimeMs, refresh, "");
}

// Replaces a refresh token by a new pair. The old row is taken in the same transaction that
// creates the new one, so if the creation fails, the error is returned from the callback and the
// client is told "server_error".
TokenReply OAuthServer::GrantRefresh(const Params& p) {
  std::string desc;
  if (auto err = CheckClient(p, &desc); !err.empty()) return Fail(err, desc);
  std::string client_id = Param(p, "client_id");
  std::string scope = Param(p, "scope");
  int64_t now = Now();
  std::string access = NewSecret(), refresh = NewSecret();
  std::string failure;
  OAuthTokens row;
  auto st = deps_.tx([&](db::Handle& h) -> Status {
    auto taken = TakeByRefresh(h, HashSecret(Param(p, "refresh_token")));
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return failure = "unknown or used refresh token", Status{};
    const OAuthTokens& old = **taken;
    if (old.ClientID != client_id) {
      failure = "refresh token issued to another client";
      return Status{std::unexpected(Error("rollback"))};  // keep the other client's row
    }
    if (Expired(old.RefreshCreatedAt, old.RefreshExpiresIn, now)) return failure = "expired refresh token", Status{};
    // Starts from a copy, so user, redirect URI and both lifetimes carry over. As the refresh
    // creation time is copied too, a token refreshed after 70 of its 72 hours yields one that
    // lasts 2 more hours.
    row = old;
    row.ID = 0;
    if (!scope.empty()) row.Scope = scope;
    row.Access = HashSecret(access);
    row.AccessCreatedAt = now;
    row.Refresh = HashSecret(refresh);  // creation and lifetime carried over: 72 h from the first grant
    if (auto c = CreateToken(h, row); !c) return c;
    return {};
  });
  // Tested before st because a token of another client sets failure and also returns an error to
  // force the rollback; that case must answer "invalid_grant", not "server_error".
  if (!failure.empty()) return Fail("invalid_grant", failure);
  if (!st) {
    log::Debugf("OAuth 内部错误: {}", st.error().msg);
    return Fail("server_error", "server_error");
  }
  return Issue(access, row.AccessExpiresIn, refresh, row.Scope);
}

// The app acts for itself here: the row names no user, and no refresh token is issued, as the
// client can ask again with its secret.
TokenReply OAuthServer::GrantClientCredentials(const Params& p) {
  std::string desc;
  if (auto err = CheckClient(p, &desc); !err.empty()) return Fail(err, desc);
  OAuthTokens row;
  row.ClientID = Param(p, "client_id");
  row.Scope = Param(p, "scope");
  std::string access = NewSecret();
  row.Access = HashSecret(access);
  row.AccessCreatedAt = Now();
  row.AccessExpiresIn = kAccessLifetimeMs;
  if (auto st = deps_.tx([&](db::Handle& h) { return CreateToken(h, row); }); !st) {
    log::Debugf("OAuth 内部错误: {}", st.error().msg);
    return Fail("server_error", "server_error");
  }
  return Issue(access, kAccessLifetimeMs, "", row.Scope);
}

// Looks the token up by its digest and returns the row only if it is still valid and belongs to
// app_code. The row is moved out of the transaction, and the checks run afterwards on that copy.
Result<OAuthTokens> OAuthServer::ValidateBearer(std::string_view authorization, std::string_view access_token_param,
                                                std::string_view app_code) {
  std::string_view token = access_token_param;
  // The prefix is matched with its exact case. A header of just "Bearer " replaces the parameter
  // by an empty token and so fails, even if the parameter holds a token.
  if (authorization.starts_with("Bearer ")) token = authorization.substr(7);
  if (token.empty()) return Err(Error(std::string(kErrInvalidAccessToken)));
  std::optional<OAuthTokens> row;
  auto st = deps_.tx([&](db::Handle& h) -> Status {
    auto r = GetByAccess(h, HashSecret(token));
    if (!r) return std::unexpected(r.error());
    row = std::move(*r);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  if (!row) return Err(Error(std::string(kErrRecordNotFound)));
  int64_t now = Now();
  // Rows without a refresh token, as from the implicit and client credentials grants, skip this
  // test; their expiry depends on the access lifetime alone.
  if (!row->Refresh.empty() && Expired(row->RefreshCreatedAt, row->RefreshExpiresIn, now))
    return Err(Error(std::string(kErrExpiredRefreshToken)));
  if (Expired(row->AccessCreatedAt, row->AccessExpiresIn, now)) return Err(Error(std::string(kErrExpiredAccessToken)));
  if (row->ClientID != app_code) return Err(Error(std::string(kErrWrongApp)));
  return *row;
}

}  // namespace tvl::core::auth
