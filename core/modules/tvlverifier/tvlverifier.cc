/*
 * Decides whether a request under /tvl/faas/<app>/ reaches the app, and with which identity.
 * Gate::Run makes four attempts in a fixed order; each declines when its credential is absent, and
 * the first that does not decline settles the request. Login and bearer tokens meet in Identity,
 * which checks the space and writes the identity headers, while codes and refresh tokens go
 * through TokenRequest, which sets cookies and clears those headers. An admitted request is
 * stripped of credentials; if all attempts decline, a login redirect starts with a state cookie
 * that CodeExchange checks later.
 */
#include "core/modules/tvlverifier/tvlverifier.h"

#include <nlohmann/json.hpp>

#include "common/natsasync/base64.h"
#include "common/random/random.h"
#include "common/sutils/crypto.h"
#include "common/sutils/fileio.h"
#include "common/tvlerrors/codes.h"
#include "common/web/context.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"

namespace tvl::core::tvlverifier {
namespace {

using web::modserver::Exchange;
using web::modserver::Outcome;
using UGN = osentity::UserGroupNamespace;

// Besides selecting requests, this is the root of every cookie path the gate writes, so changing
// it also changes which cookies browsers send back.
constexpr std::string_view kPrefix = "/tvl/faas/";
constexpr std::string_view kKeyExpired = "error.user.login_token_expired";
constexpr std::string_view kKeyPin = "error.user.pin_code_incorrect";
constexpr std::string_view kKeyNotLogin = "error.user.not_login";
constexpr std::string_view kKeyPerm = "error.fs.permission_denied";
constexpr std::string_view kKeyStateMismatch = "error.user.oauth_state_mismatch";

// One environment for the whole process, created on first use and read without a lock, so it has
// to be in place before requests are served.
GateEnv& Env() {
  static GateEnv e;
  return e;
}

// Used when the environment supplies no client. It is never deleted, so no destructor can run on
// it while a request is still using it at exit.
web::Client& OwnClient() {
  static web::Client* c = new web::Client();  // used until exit
  return *c;
}

// What one attempt made of the request.
enum class Verdict { kDecline, kAdmit, kFail };

// By default an attempt declines, which lets the next one try. kAdmit and kFail both end the
// search, so a credential that is present but wrong never falls through to another way in.
struct Attempt {
  Verdict v = Verdict::kDecline;
  std::string err;  // kFail: logged; when no reply was written, the 500 answer
};
Attempt Decline() { return {}; }
Attempt Admit() { return {Verdict::kAdmit, ""}; }
Attempt Fail(std::string e) { return {Verdict::kFail, std::move(e)}; }

// Searches every Cookie header and returns the first match. The split is at the first "=", so
// Base64 padding survives: "x-token=ab==; theme=dark" gives "ab==". A missing cookie and an empty
// one both give "".
std::string CookieValue(const web::Context& ctx, std::string_view name) {
  for (const auto& line : ctx.RequestHeaders().Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      size_t eq = part.find('=');
      if (eq != std::string_view::npos && sutils::TrimSpace(part.substr(0, eq), " ") == name) {
        return std::string(sutils::TrimSpace(part.substr(eq + 1), " "));
      }
      if (semi == std::string_view::npos) break;
      rest = rest.substr(semi + 1);
    }
  }
  return "";
}

std::string FirstQuery(const web::Context& ctx, std::string_view name) { return ctx.Query(name); }

// The state of a single request. It holds references into the exchange and must not outlive the
// Serve call that made it.
struct Gate {
  Exchange& ex;
  web::Context& ctx;
  std::string app;   // app code of the path
  // Tells Run that a reply has been written, so a failure with its own message is not followed by
  // the generic 500.
  bool answered = false;
  std::string verified_device;  // the device a login token was verified with

  // The HTTP status stays 200 unless the caller says otherwise; the client reads the outcome from
  // the envelope's code, with the message in the request's language.
  void Reply(std::string_view code, std::string_view key, int status = 200) {
    ctx.JSON(status, nlohmann::json{{"code", code}, {"data", nullptr}, {"msg", i18n::Tr(ctx.Language(), key)}});
    answered = true;
  }

  // For app "notes" the path is /tvl/faas/notes/, which keeps browsers from sending one app's
  // cookies to another. A max_age of 0 leaves Max-Age out, which lets DropCookie append its own.
  std::string CookieAttrs(int max_age) const {
    std::string a = "; Path=" + std::string(kPrefix) + app + "/; HttpOnly; SameSite=Lax";
    if (ctx.IsTLS()) a += "; Secure";
    if (max_age > 0) a += "; Max-Age=" + std::to_string(max_age);
    return a;
  }
  void SetCookie(std::string_view name, std::string_view value, int max_age) {
    // Add, not Set: one response may carry several Set-Cookie lines, and each must stay separate.
    ctx.ResponseHeaders().Add("Set-Cookie", std::string(name) + "=" + std::string(value) + CookieAttrs(max_age));
  }
  void DropCookie(std::string_view name) {
    // A browser removes a cookie only when name and path match the stored one, so the same
    // attributes are written again with Max-Age=0.
    ctx.ResponseHeaders().Add("Set-Cookie", std::string(name) + "=" + CookieAttrs(0) + "; Max-Age=0");
  }

  // The request's own URL, without its query: the one redirect URI of both legs.
  std::string OwnURL() const {
    // The query is left out because the return leg has "code" and "state" in it; with them the two
    // legs would name different URLs and the provider would refuse the code.
    return std::string(ctx.IsTLS() ? "https" : "http") + "://" + ctx.Header("Host") + ex.raw_path;
  }

  // Writes the identity the app trusts; fails (with a reply) when the space is refused.
  Attempt Identity(const std::string& user, const std::string& device) {
    UGN ugn;
    ugn.Username = user;
    // The client only asks for a space with this header. The value is written back for the app
    // after the checks below.
    ugn.Namespace = std::string(sutils::TrimSpace(ctx.Header("x-namespace"), " "));
    if (ugn.Namespace.empty()) ugn.Namespace = "main";
    // These two spaces belong to the user, so x-group-name is ignored: alice in "main" becomes
    // group "alice". For "common" without a group name, the group becomes "group".
    if (ugn.Namespace == "main" || ugn.Namespace == "private") {
      ugn.GroupName = user;
    } else {
      ugn.GroupName = std::string(sutils::TrimSpace(ctx.Header("x-group-name"), " "));
      if (ugn.GroupName.empty()) ugn.GroupName = "group";
    }
    // Comes before the permission callbacks, so they never see a malformed name such as "../../x".
    if (!osentity::ValidateUserGroupNamespace(ugn) || !osentity::ValidateGroupName(ugn.GroupName)) {
      Reply(codes::kParamErr, keys::kParamErr);
      return Fail("invalid space " + ugn.GroupName + "/" + ugn.Namespace);
    }
    if (ugn.Namespace == "private") {
      // A callback that is not installed counts as a refusal, here and for groups below.
      if (!Env().space_pass || !Env().space_pass(ugn, device)) {
        Reply(codes::kPinIncorrect, kKeyPin);
        return Fail("space forbidden");
      }
    } else if (ugn.Namespace != "main") {
      if (!Env().group_perm || !Env().group_perm(ugn)) {
        Reply(codes::kForbidden, kKeyPerm);
        return Fail("space forbidden");
      }
    }
    // Reached only after every check has passed. Set replaces what the client sent under these
    // names, so the app sees the checked values.
    auto& h = ctx.MutableRequestHeaders();
    h.Set("x-username", ugn.Username);
    h.Set("x-group-name", ugn.GroupName);
    h.Set("x-namespace", ugn.Namespace);
    return Admit();
  }

  Attempt Login(const std::string& token, const std::string& device) {
    // Without a validator the result is an error, so the gate refuses every login token instead of
    // letting it through.
    auto user = Env().validate_login ? Env().validate_login(token, device) : Err(Error("no token check"));
    if (!user) {
      Reply(codes::kNotLogin, kKeyExpired);
      return Fail("not login");
    }
    Attempt a = Identity(*user, device);
    // The device is remembered only once the space is accepted too; Run hands it to the app from
    // here.
    if (a.v == Verdict::kAdmit) verified_device = device;
    return a;
  }

  // The header wins over the query. The result may be empty, which callers pass on as it is.
  std::string DeviceID() const {
    std::string d = ctx.Header("x-device-id");
    return d.empty() ? FirstQuery(ctx, "deviceId") : d;
  }

  Attempt PlainToken() {
    std::string token = ctx.Header("x-token");
    if (token.empty()) token = FirstQuery(ctx, "token");
    // Only an absent token declines. One that is present but expired is answered in Login, and the
    // encrypted values are not tried after it.
    if (token.empty()) return Decline();
    return Login(token, DeviceID());
  }

  // Reverses the sealing: Base64 outside, AES under the environment's key inside. Either step can
  // fail, and the caller then stops.
  Result<std::string> Open(const std::string& sealed_b64) {
    auto raw = natsasync::Base64Decode(sealed_b64);
    if (!raw) return Err(Error("illegal base64 data"));
    return sutils::AESDecrypt(*raw, Env().aes_key);
  }

  Attempt EncryptedToken() {
    // Token and device are each taken from the query first and from their cookie otherwise, so a
    // pair may be mixed. Both are needed; with one missing the attempt declines.
    std::string q_token = FirstQuery(ctx, "eToken"), q_dev = FirstQuery(ctx, "eDeviceId");
    std::string e_token = q_token.empty() ? CookieValue(ctx, kCookieToken) : q_token;
    std::string e_dev = q_dev.empty() ? CookieValue(ctx, kCookieDevice) : q_dev;
    if (e_token.empty() || e_dev.empty()) return Decline();
    auto token = Open(e_token);
    // No reply is written for a value that cannot be opened, so Run answers with the plain 500.
    if (!token) return Fail(token.error().msg);
    auto dev = Open(e_dev);
    if (!dev) return Fail(dev.error().msg);
    auto a = Login(*token, *dev);
    if (a.v != Verdict::kAdmit) return a;
    // Cookies are written only after admission and only when both values came in the query. They
    // keep the sealed text, so later visits pass through the same decryption and login check.
    if (!q_token.empty() && !q_dev.empty()) {
      SetCookie(kCookieToken, e_token, kEntryCookieSeconds);
      SetCookie(kCookieDevice, e_dev, kEntryCookieSeconds);
    }
    return a;
  }

  // Asks the provider's token endpoint; the reply's tokens go into the cookies.
  Attempt TokenRequest(const std::string& form) {
    auto secret = Env().client_secret ? Env().client_secret(app) : Err(Error("no client secret"));
    if (!secret) return Fail(secret.error().msg);
    web::ClientRequest req;
    req.method = "POST";
    req.url = Env().token_url;
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    // The form arrives with its values already escaped by the caller; only the app code and the
    // secret are escaped here. Escaping the whole form again would break its "&" and "=".
    req.body = form + "&client_id=" + auth_escape(app) + "&client_secret=" + auth_escape(*secret);
    req.read_timeout = std::chrono::seconds(10);
    auto resp = (Env().client ? *Env().client : OwnClient()).Do(std::move(req));
    if (!resp) return Fail("token request: " + resp.error().msg);
    auto body = (*resp)->JSON(64 << 10);
    if (!body) return Fail("token reply: " + body.error().msg);
    if ((*resp)->Status() != 200 || !body->contains("access_token")) {
      return Fail("oauth2: " + body->value("error", std::string("token request failed")) + " " +
                  body->value("error_description", std::string()));
    }
    // A reply with expires_in 7200 gives cookies of 7200 seconds. A missing, zero or negative
    // value falls back to the lifetime of the entry cookies.
    int expires = body->value("expires_in", 0);
    int max_age = expires > 0 ? expires : kEntryCookieSeconds;
    SetCookie(kCookieAccess, body->value("access_token", ""), max_age);
    if (body->contains("refresh_token")) SetCookie(kCookieRefresh, body->value("refresh_token", ""), max_age);
    // The app learns the user from its own call with the token, not from the gate.
    auto& h = ctx.MutableRequestHeaders();
    // Without these deletions, the space and group the client asked for would reach the app
    // although nothing here has checked them.
    h.Del("x-username");
    h.Del("x-group-name");
    h.Del("x-namespace");
    return Admit();
  }

  // Keeps letters, digits and "-_.~" and encodes every other byte, so a space becomes "%20" and
  // never "+". For example "a/b c" gives "a%2Fb%20c".
  static std::string auth_escape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a negative char would be invalid for isalnum and would index
    // outside kHex after the shift.
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(char(c));
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  }

  // The Authorization header comes before the cookie. With another scheme in that header the
  // attempt declines, even when an access cookie is present.
  Attempt AccessToken() {
    std::string authz = ctx.Header("Authorization");
    if (authz.empty()) {
      std::string cookie = CookieValue(ctx, kCookieAccess);
      if (cookie.empty()) return Decline();
      authz = "Bearer " + cookie;
    } else if (!authz.starts_with("Bearer ")) {
      return Decline();  // another scheme is the app's own business
    }
    auto user = Env().bearer_user ? Env().bearer_user(authz, app) : Err(Error("provider not ready"));
    if (user) {
      // A valid token can belong to an app alone, as with client credentials. There is no user to
      // name, so it counts as not logged in.
      if (user->empty()) {
        Reply(codes::kNotLogin, kKeyExpired);
        return Fail("not login");
      }
      return Identity(*user, DeviceID());
    }
    const std::string& e = user.error().msg;
    // Expiry is recognised by the error text alone, so these constants must stay equal to what
    // bearer_user reports. Any other error ends the attempt without a refresh.
    if (e == kErrExpiredAccess || e == kErrExpiredRefresh) {
      log::Debugf("token expired: {}", e);
      std::string refresh = CookieValue(ctx, kCookieRefresh);
      if (refresh.empty()) return Fail("token expired, refresh token is empty");
      // An unknown app is stopped before its secret is fetched and before any request goes to the
      // provider.
      if (auto a = Env().lookup_app ? Env().lookup_app(app) : Err(Error("no app lookup")); !a)
        return Fail(a.error().msg);
      return TokenRequest("grant_type=refresh_token&refresh_token=" + auth_escape(refresh));
    }
    log::Debugf("token invalid: {}", e);
    return Fail(e);
  }

  Attempt CodeExchange() {
    std::string code = FirstQuery(ctx, "code");
    if (code.empty()) return Decline();
    std::string state = FirstQuery(ctx, "state"), kept = CookieValue(ctx, kCookieState);
    // The test for an empty cookie is needed: with no cookie and no state in the query, both
    // strings would be "" and would compare as equal.
    if (kept.empty() || state != kept) {
      // The browser's own mistake (a stale or foreign link), not the gate's.
      Reply(codes::kParamErr, kKeyStateMismatch, 400);
      return Fail("state does not match the login that was started");
    }
    if (auto a = Env().lookup_app ? Env().lookup_app(app) : Err(Error("no app lookup")); !a)
      return Fail(a.error().msg);
    auto r = TokenRequest("grant_type=authorization_code&code=" + auth_escape(code) +
                          "&redirect_uri=" + auth_escape(OwnURL()));
    // Dropped only after a successful exchange. A failed one leaves the state cookie to run out by
    // itself.
    if (r.v == Verdict::kAdmit) DropCookie(kCookieState);
    return r;
  }

  // The same state goes into a cookie and into the login URL. CodeExchange accepts a returning
  // code only when the two meet again in the same browser.
  void Redirect() {
    std::string state = Env().new_state ? Env().new_state() : random::NewUUID();
    // Ten minutes to finish the login; after that the cookie is gone and the returning code is
    // refused.
    SetCookie(kCookieState, state, 600);
    std::string loc = std::string(ctx.IsTLS() ? "https" : "http") + "://" + ctx.Header("Host") +
                      "/tvl/auth?token=&deviceId=" + auth_escape(DeviceID()) + "&client_id=" + auth_escape(app) +
                      "&redirect_uri=" + auth_escape(OwnURL()) + "&response_type=code&state=" + auth_escape(state);
    ctx.Redirect(302, loc);
  }

  // Takes every credential off the request before it goes on to the app.
  void StripCredentials() {
    auto& h = ctx.MutableRequestHeaders();
    for (auto name : {"x-token", "x-device-id", "x-pool-name", "x-uuid"}) h.Del(name);
    // Only bearer credentials are the gate's own. A header with another scheme, such as Basic,
    // goes on to the app.
    if (h.Get("Authorization").starts_with("Bearer ")) h.Del("Authorization");
    std::string cookies;
    // Several Cookie headers are merged into one, without the gate's own cookies. When nothing is
    // left, the app gets no Cookie header at all.
    for (const auto& line : h.Values("Cookie")) {
      std::string kept = StripGateCookies(line);
      if (kept.empty()) continue;
      if (!cookies.empty()) cookies += "; ";
      cookies += kept;
    }
    h.Del("Cookie");
    if (!cookies.empty()) h.Set("Cookie", cookies);
    // Works on the raw query, so the kept parameters retain their escapes and order. "code" and
    // "state" are not removed.
    ex.query = StripCredentialQuery(ctx.RawQuery());
  }

  Outcome Run() {
    // Without an app code there is no client_id to start a login for, so this path is answered at
    // once and not redirected.
    auto code = ParseAppCode(ex.raw_path);
    if (!code) {
      log::Debugf("not login error :{}", ex.raw_path);
      Reply(codes::kNotLogin, kKeyNotLogin);
      return Outcome::kAnswered;
    }
    app = *code;
    // Only the gate sets identity: whatever the client sent under these names is not
    // passed on (the namespace and group name are read as the space asked for).
    UGN asked{"", ctx.Header("x-group-name"), ctx.Header("x-namespace")};
    // Removed before the attempts, so a client's own user name cannot survive on any path; only
    // Identity writes the header again.
    ctx.MutableRequestHeaders().Del("x-username");
    using Fn = Attempt (Gate::*)();
    // The order is part of the behaviour: a login token wins over a bearer token, and a code is
    // looked at last. The index also appears in the error log, so validator[2] means AccessToken.
    const Fn attempts[] = {&Gate::PlainToken, &Gate::EncryptedToken, &Gate::AccessToken, &Gate::CodeExchange};
    for (size_t i = 0; i < std::size(attempts); ++i) {
      // Called through a local copy: g++ 12's bounds check of a call made straight
      // through an array element reads the index before it is computed.
      const Fn attempt = attempts[i];
      Attempt a = (this->*attempt)();
      if (a.v == Verdict::kDecline) continue;
      if (a.v == Verdict::kFail) {
        log::Errorf("validator[{}]: {}", i, a.err);
        if (!answered) ctx.String(500, "Internal Server Error");
        return Outcome::kAnswered;
      }
      // Must follow the attempt, which reads these very credentials, and must precede the next
      // step, because it deletes x-device-id.
      StripCredentials();
      // The app learns the caller's device only from a login verified with it; a
      // bearer token names none.
      if (!verified_device.empty()) ctx.MutableRequestHeaders().Set("x-device-id", verified_device);
      return Outcome::kPass;
    }
    (void)asked;
    Redirect();
    return Outcome::kAnswered;
  }
};

// Holds no data of its own: each Serve call builds a fresh Gate, so one handler can take many
// requests.
class TvlVerifier : public web::modserver::Handler {
 public:
  Status Provision(const nlohmann::json&, web::modserver::ProvisionContext&) override { return Ok(); }
  Outcome Serve(Exchange& ex) override {
    Gate g{ex, ex.ctx};
    return g.Run();
  }
};

// Exact, case-sensitive match on the decoded name.
bool IsCredentialName(std::string_view name) {
  return name == "token" || name == "deviceId" || name == "eToken" || name == "eDeviceId";
}

}  // namespace

// Replaces the whole environment, so fields left out of the new one are cleared, not kept.
void SetGateEnv(GateEnv env) { Env() = std::move(env); }

std::unique_ptr<web::modserver::Handler> NewTvlVerifier() { return std::make_unique<TvlVerifier>(); }

// The code must be followed by a slash: "/tvl/faas/notes/x" gives "notes", "/tvl/faas/notes" gives
// nothing, and "/tvl/faas//x" gives an empty code.
std::optional<std::string> ParseAppCode(std::string_view path) {
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, slash));
}

std::string StripCredentialQuery(std::string_view q) {
  std::string out;
  size_t pos = 0;
  // pos may equal the size after a trailing "&"; the last piece is then empty, is skipped, and the
  // loop ends. Empty pieces in the middle are dropped too, so "a=1&&b=2" becomes "a=1&b=2".
  while (pos <= q.size() && !q.empty()) {
    size_t amp = q.find('&', pos);
    std::string_view kv = q.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    std::string_view name = kv.substr(0, kv.find('='));
    // Names are compared as decoded: "%74oken" is "token" to the app.
    std::string decoded;
    for (size_t i = 0; i < name.size(); ++i) {
      // Both hex digits must exist and be valid, which keeps stoi from throwing. A broken escape
      // such as "%7" is compared literally.
      if (name[i] == '%' && i + 2 < name.size() && std::isxdigit((unsigned char)name[i + 1]) &&
          std::isxdigit((unsigned char)name[i + 2])) {
        decoded.push_back(char(std::stoi(std::string(name.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        decoded.push_back(name[i] == '+' ? ' ' : name[i]);
      }
    }
    if (!kv.empty() && !IsCredentialName(decoded)) {
      if (!out.empty()) out += '&';
      // The original text is copied, not the decoded name, so the app receives its parameters byte
      // for byte.
      out += kv;
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

// Splits at ";" and drops the gate's five cookies along with empty parts. A part without "=" is
// treated as a bare name and kept, and values are never changed.
std::string StripGateCookies(std::string_view header) {
  std::string out;
  std::string_view rest = header;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string part = std::string(sutils::TrimSpace(rest.substr(0, semi), " "));
    std::string name = std::string(sutils::TrimSpace(std::string_view(part).substr(0, part.find('=')), " "));
    if (!part.empty() && name != kCookieToken && name != kCookieDevice && name != kCookieAccess &&
        name != kCookieRefresh && name != kCookieState) {
      if (!out.empty()) out += "; ";
      out += part;
    }
    if (semi == std::string_view::npos) break;
    rest = rest.substr(semi + 1);
  }
  return out;
}

}  // namespace tvl::core::tvlverifier
