/*
 * Drives the OAuth provider end to end against a PostgreSQL pool shared by the suite:
 * authorization, token exchange, refresh, bearer checks and sweeping. The fixture gives each test
 * a new server over a dropped and re-created table, with app lookup, client secrets, login checks
 * and the clock replaced by small lambdas. The usual path is that an authorize form yields a
 * redirect, the code is read out of its URL, and the token endpoint turns that code into a token
 * pair. Server time changes only by assignment to now_, so lifetimes are checked to the
 * millisecond. The last test needs no database and calls the free helper functions directly.
 */
#include "core/internal/auth/server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <map>
#include <memory>

#include "common/db/pg.h"
#include "common/db/testing/pg_env.h"

namespace tvl::core::auth {
namespace {

constexpr int64_t kT0 = 1'800'000'000'000;  // an arbitrary Unix ms start
constexpr int64_t kHour = 3600 * 1000;
const std::string kHost = "nas.local:40100";
const std::string kVerifier = "a-verifier-of-forty-three-characters-at-least-0123";

// Builds the challenge a PKCE client sends for the S256 method: SHA-256, then base64 in the URL
// alphabet without padding. The 32 digest bytes encode to 44 characters, one of them '=', so the
// result has 43.
std::string S256(const std::string& v) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(v.data(), v.size(), md, &n, EVP_sha256(), nullptr);
  // EVP_EncodeBlock also writes a terminating NUL, 45 bytes in all here, so 64 leaves room. Its
  // return value excludes the NUL, which makes it the right length for the resize.
  std::string b64(64, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, n);
  b64.resize(len);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return b64;
}

// The value of a query parameter in a URL (no decoding: the tests use plain values).
std::string QueryValue(const std::string& url, const std::string& name) {
  // Either mark starts the list, so the same helper reads a code reply after '?' and an implicit
  // reply after '#'.
  auto q = url.find_first_of("?#");
  if (q == std::string::npos) return "";
  std::string rest = url.substr(q + 1);
  size_t pos = 0;
  // The bound includes size() so that a trailing '&' is handled: for "a=1&" pos becomes 4, where
  // substr is still valid and gives an empty string.
  while (pos <= rest.size()) {
    size_t amp = rest.find('&', pos);
    std::string kv = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    // The '=' belongs to the comparison, so a search for "code" does not stop at
    // "code_challenge=...".
    if (kv.starts_with(name + "=")) return kv.substr(name.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

// Fixture that shares one pool across the suite but keeps rows, clock and server separate for each
// test. Its form builders only assemble parameters; a request happens when a test passes them to
// srv_.
class Provider : public ::testing::Test {
 protected:
  // Leaves pool_ null when no database can be reached, and SetUp then fails each test with the
  // reason.
  static void SetUpTestSuite() {
    auto* pg = db::testing::SharedPg();
    if (!pg) return;
    auto p = db::PgPool::Open({.conninfo = pg->BouncerConninfo()});
    if (!p) return;
    // Ownership is given up here, so the pool stays open after this function returns and the tests
    // can keep using the raw pointer.
    pool_ = std::move(*p).release();
    (void)pool_->Exec("CREATE SCHEMA IF NOT EXISTS tarve_system");
  }
  void SetUp() override {
    ASSERT_NE(pool_, nullptr) << db::testing::SharedPgError();
    // Dropping the table before Migrate makes each test start with no rows, which the exact counts
    // from Rows() depend on.
    ASSERT_TRUE(pool_->Exec("DROP TABLE IF EXISTS tarve_system.oauth_tokens"));
    now_ = kT0;
    Deps d;
    // The store's SQL names its table without a schema, so the transaction is opened for
    // tarve_system. The fixture's own queries go straight to the pool and spell the schema out.
    d.tx = [](const std::function<Status(db::Handle&)>& fn) { return pool_->Tx("tarve_system", fn); };
    // Two apps exist: "notes" is the usual client, and "photos" serves as a valid but different
    // one. Other codes, such as "ghost", take the lookup error.
    d.lookup_app = [](std::string_view code) -> Result<osentity::AppInfo> {
      if (code != "notes" && code != "photos") return Err(Error("应用不存在", "A00500"));
      osentity::AppInfo a;
      a.AppCode = std::string(code);
      return a;
    };
    // Succeeds for unknown apps too, so a test with "ghost" and "secret-ghost" is refused for the
    // missing app and not for a wrong secret.
    d.client_secret = [](std::string_view code) -> Result<std::string> { return "secret-" + std::string(code); };
    d.validate_login = [](const std::string& token, const std::string& device) -> Result<std::string> {
      if (token == "tok-alice" && device == "dev1") return std::string("alice");
      return Err(Error("登录已过期，请重新登录", "A00401"));
    };
    // The server reads the clock through this fixture. srv_ is declared after now_ and so is
    // destroyed first, which keeps the reference valid for the server's whole life.
    d.now_ms = [this] { return now_.load(); };
    srv_ = std::make_unique<OAuthServer>(std::move(d));
    ASSERT_TRUE(srv_->Migrate());
  }
  // A failed query gives -1, so a check for 0 rows cannot pass just because the database did not
  // answer.
  int64_t Rows() {
    auto r = pool_->Query("SELECT count(*) FROM tarve_system.oauth_tokens");
    return r ? r->Int(0, 0) : -1;
  }
  // A complete, valid form for alice. An empty argument leaves its key out altogether, which tests
  // an absent field and not an empty one.
  Params AuthorizeForm(const std::string& challenge = "", const std::string& method = "") {
    Params f{{"client_id", "notes"},   {"response_type", "code"},    {"redirect_uri", Redirect()},
             {"scope", "files"},       {"state", "st-123"},          {"token", "tok-alice"},
             {"device_id", "dev1"}};
    if (!challenge.empty()) f["code_challenge"] = challenge;
    if (!method.empty()) f["code_challenge_method"] = method;
    return f;
  }
  static std::string Redirect() { return "http://" + kHost + "/tvl/faas/notes/dashboard"; }
  // Runs the authorize step and returns the plain code. The checks here do not stop the test:
  // after a refusal the caller goes on with whatever the URL holds, normally an empty string.
  std::string IssueCode(const std::string& challenge = "", const std::string& method = "") {
    auto a = srv_->Authorize(AuthorizeForm(challenge, method), {.scheme = "http", .host = kHost});
    EXPECT_TRUE(a.redirect) << a.msg;
    EXPECT_EQ(QueryValue(a.location, "state"), "st-123");
    return QueryValue(a.location, "code");
  }
  // The redirect address repeats the one from AuthorizeForm because the exchange is refused when
  // the two differ.
  Params Exchange(const std::string& code, const std::string& verifier = "") {
    Params p{{"grant_type", "authorization_code"},
             {"code", code},
             {"redirect_uri", Redirect()},
             {"client_id", "notes"},
             {"client_secret", "secret-notes"}};
    if (!verifier.empty()) p["code_verifier"] = verifier;
    return p;
  }
  // A fresh grant: the token reply of a code exchange at the current time.
  nlohmann::json Grant() {
    auto t = srv_->Token(Exchange(IssueCode()));
    EXPECT_EQ(t.status, 200) << t.body.dump();
    return t.body;
  }
  Params Refresh(const std::string& refresh) {
    return {{"grant_type", "refresh_token"},
            {"refresh_token", refresh},
            {"client_id", "notes"},
            {"client_secret", "secret-notes"}};
  }

  static inline db::PgPool* pool_ = nullptr;
  std::atomic<int64_t> now_{kT0};
  std::unique_ptr<OAuthServer> srv_;
};

// The authorization-code flow: each row issues a code, moves the clock, exchanges it.
TEST_F(Provider, CodeFlowTable) {
  // An empty challenge, method or verifier means the field is not sent, and an empty error means
  // the exchange must succeed.
  struct Case {
    const char* name;
    std::string challenge, method;  // at the authorization endpoint
    std::string verifier;           // at the token endpoint
    int64_t wait_ms;
    std::string secret;
    int status;
    std::string error;
  };
  // The two lifetime rows fix the boundary: a wait equal to kCodeLifetimeMs still passes and one
  // millisecond more fails, the same inclusive end that Expired has. The "plain by default" row
  // sends a challenge without a method.
  const std::vector<Case> cases = {
      {"S256 with its verifier", S256(kVerifier), "S256", kVerifier, 0, "secret-notes", 200, ""},
      {"S256 with a wrong verifier", S256(kVerifier), "S256", kVerifier + "x", 0, "secret-notes", 401,
       "invalid_grant"},
      {"S256 without a verifier", S256(kVerifier), "S256", "", 0, "secret-notes", 401, "invalid_grant"},
      {"plain with its verifier", kVerifier, "plain", kVerifier, 0, "secret-notes", 200, ""},
      {"plain by default", kVerifier, "", kVerifier, 0, "secret-notes", 200, ""},
      {"plain with another verifier", kVerifier, "plain", kVerifier + "y", 0, "secret-notes", 401, "invalid_grant"},
      {"no challenge, no verifier", "", "", "", 0, "secret-notes", 200, ""},
      {"code at exactly 10 minutes", "", "", "", kCodeLifetimeMs, "secret-notes", 200, ""},
      {"code at 10 minutes and 1 ms", "", "", "", kCodeLifetimeMs + 1, "secret-notes", 401, "invalid_grant"},
      {"wrong client secret", "", "", "", 0, "notes", 401, "invalid_client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier rows may have moved the clock, so it goes back before the code is issued; wait_ms
    // then measures the code's exact age.
    now_ = kT0;
    std::string code = IssueCode(c.challenge, c.method);
    ASSERT_EQ(code.size(), 43u);
    now_ = kT0 + c.wait_ms;
    auto p = Exchange(code, c.verifier);
    p["client_secret"] = c.secret;
    auto t = srv_->Token(p);
    EXPECT_EQ(t.status, c.status) << t.body.dump();
    if (c.error.empty()) {
      EXPECT_EQ(t.body["token_type"], "Bearer");
      // This is in seconds: 7200 is the 2 hours that BearerChecks tests in milliseconds.
      EXPECT_EQ(t.body["expires_in"], 7200);
      EXPECT_EQ(t.body["access_token"].get<std::string>().size(), 43u);
      EXPECT_EQ(t.body["refresh_token"].get<std::string>().size(), 43u);
    } else {
      EXPECT_EQ(t.body["error"], c.error);
    }
  }
}

// A spent code, an unknown code, a changed redirect and a foreign client all get the same error,
// so the reply does not tell them apart.
TEST_F(Provider, CodesAreSingleUseAndBoundToTheirRedirectAndClient) {
  std::string code = IssueCode();
  auto first = srv_->Token(Exchange(code));
  ASSERT_EQ(first.status, 200) << first.body.dump();
  auto second = srv_->Token(Exchange(code));
  EXPECT_EQ(second.status, 401);
  EXPECT_EQ(second.body["error"], "invalid_grant");

  auto unknown = srv_->Token(Exchange("no-such-code"));
  EXPECT_EQ(unknown.body["error"], "invalid_grant");

  // Each attempt needs a new code. With the spent one, the exchange would be refused as already
  // used and the redirect check would prove nothing.
  auto other_path = Exchange(IssueCode());
  other_path["redirect_uri"] = "http://" + kHost + "/tvl/faas/notes/elsewhere";
  EXPECT_EQ(srv_->Token(other_path).body["error"], "invalid_grant");

  auto other_client = Exchange(IssueCode());
  other_client["client_id"] = "photos";
  // The secret is the right one for "photos", so client authentication passes and the refusal
  // comes from the code belonging to "notes".
  other_client["client_secret"] = "secret-photos";
  EXPECT_EQ(srv_->Token(other_client).body["error"], "invalid_grant");
}

TEST_F(Provider, StateTravelsBackUnchanged) {
  auto f = AuthorizeForm();
  // The space and '&' must be escaped in the redirect. A raw '&' would end the value early,
  // leaving "a b". QueryValue does not decode, hence the escaped form in the expectation.
  f["state"] = "a b&c";
  auto a = srv_->Authorize(f, {.scheme = "http", .host = kHost});
  ASSERT_TRUE(a.redirect);
  EXPECT_EQ(QueryValue(a.location, "state"), "a+b%26c");
  EXPECT_TRUE(a.location.starts_with(Redirect() + "?code="));
}

// The 72 hours run from the first grant and are not renewed by a refresh. The refresh at 71 h
// works, yet the new token is refused at 73 h when it is just 2 h old; a restarted window would
// have lasted until 143 h.
TEST_F(Provider, RefreshKeepsTheFirstGrantsWindow) {
  auto first = Grant();
  std::string access = first["access_token"], refresh = first["refresh_token"];
  ASSERT_TRUE(srv_->ValidateBearer("Bearer " + access, "", "notes"));

  // The access token ran out long ago, at 2 h, and this does not prevent the refresh.
  now_ = kT0 + 71 * kHour;
  auto r1 = srv_->Token(Refresh(refresh));
  ASSERT_EQ(r1.status, 200) << r1.body.dump();
  EXPECT_EQ(r1.body["scope"], "files");
  // The old pair is gone.
  auto old = srv_->ValidateBearer("Bearer " + access, "", "notes");
  ASSERT_FALSE(old);
  // The message matters: an old row left in place would be reported as expired, while "not found"
  // shows that the refresh replaced it.
  EXPECT_EQ(old.error().msg, kErrRecordNotFound);
  EXPECT_EQ(srv_->Token(Refresh(refresh)).body["error"], "invalid_grant");
  auto fresh = srv_->ValidateBearer("", r1.body["access_token"].get<std::string>(), "notes");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->UserID, "alice");

  now_ = kT0 + 73 * kHour;
  auto r2 = srv_->Token(Refresh(r1.body["refresh_token"]));
  EXPECT_EQ(r2.status, 401);
  EXPECT_EQ(r2.body["error"], "invalid_grant");
  // The expired pair is gone with the refused refresh.
  EXPECT_FALSE(srv_->ValidateBearer("Bearer " + r1.body["access_token"].get<std::string>(), "", "notes"));
}

// The wrong secret fails at the client check, and valid credentials of another app fail at the
// grant. TakeByRefresh deletes the row it returns, so a refused attempt must not leave that
// deletion committed, or the owner would lose the grant.
TEST_F(Provider, RefreshNeedsTheClientItWasIssuedTo) {
  auto g = Grant();
  auto p = Refresh(g["refresh_token"]);
  p["client_secret"] = "wrong";
  EXPECT_EQ(srv_->Token(p).body["error"], "invalid_client");
  p["client_id"] = "photos";
  p["client_secret"] = "secret-photos";
  EXPECT_EQ(srv_->Token(p).body["error"], "invalid_grant");
  // Neither attempt used the token up.
  EXPECT_EQ(srv_->Token(Refresh(g["refresh_token"])).status, 200);
}

TEST_F(Provider, BearerChecks) {
  auto g = Grant();
  std::string access = g["access_token"];
  // The field at is an absolute time, set on the clock just before the check.
  struct Case {
    const char* name;
    std::string authorization, param, app;
    int64_t at;
    std::string error;  // "" = accepted
  };
  // Past 72 hours both lifetimes are over, and the refresh error is the one reported. At exactly 2
  // hours the token still works, since the last millisecond counts as valid.
  const std::vector<Case> cases = {
      {"header", "Bearer " + access, "", "notes", kT0, ""},
      {"parameter", "", access, "notes", kT0, ""},
      {"header wins over the parameter", "Bearer " + access, "nonsense", "notes", kT0, ""},
      {"empty", "", "", "notes", kT0, std::string(kErrInvalidAccessToken)},
      {"unknown", "Bearer nope", "", "notes", kT0, std::string(kErrRecordNotFound)},
      {"another app", "Bearer " + access, "", "photos", kT0, std::string(kErrWrongApp)},
      {"at 2 hours", "Bearer " + access, "", "notes", kT0 + 2 * kHour, ""},
      {"after 2 hours", "Bearer " + access, "", "notes", kT0 + 2 * kHour + 1, std::string(kErrExpiredAccessToken)},
      {"after 72 hours", "Bearer " + access, "", "notes", kT0 + 72 * kHour + 1, std::string(kErrExpiredRefreshToken)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one grant made at kT0, so a check must leave the token row in place even when
    // it refuses the token.
    now_ = c.at;
    auto r = srv_->ValidateBearer(c.authorization, c.param, c.app);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(r->UserID, "alice");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().msg, c.error);
    }
  }
}

TEST_F(Provider, TokenRequestErrors) {
  struct Case {
    const char* name;
    Params p;
    int status;
    std::string error;
  };
  // Field checks come first: the code and refresh rows also lack a client, yet they get
  // invalid_request. A missing or unknown client gives 500 server_error, whereas a known client
  // with a wrong secret gives 401 invalid_client.
  const std::vector<Case> cases = {
      {"no grant type", {{"client_id", "notes"}}, 401, "unsupported_grant_type"},
      {"unknown grant type", {{"grant_type", "device_code"}}, 401, "unsupported_grant_type"},
      {"code without redirect", {{"grant_type", "authorization_code"}, {"code", "x"}}, 400, "invalid_request"},
      {"refresh without token", {{"grant_type", "refresh_token"}}, 400, "invalid_request"},
      {"password without fields", {{"grant_type", "password"}}, 400, "invalid_request"},
      {"password refused",
       {{"grant_type", "password"}, {"username", "alice"}, {"password", "pw"}, {"client_id", "notes"}},
       403,
       "access_denied"},
      // Credentials sent only as HTTP Basic never reach the parameters.
      {"no client id", {{"grant_type", "client_credentials"}}, 500, "server_error"},
      {"unknown client",
       {{"grant_type", "client_credentials"}, {"client_id", "ghost"}, {"client_secret", "secret-ghost"}},
       500,
       "server_error"},
      {"app code as secret",
       {{"grant_type", "client_credentials"}, {"client_id", "notes"}, {"client_secret", "notes"}},
       401,
       "invalid_client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = srv_->Token(c.p);
    EXPECT_EQ(t.status, c.status) << t.body.dump();
    EXPECT_EQ(t.body["error"], c.error);
    EXPECT_TRUE(t.body.contains("error_description"));
  }
  // No refused request may leave a token behind.
  EXPECT_EQ(Rows(), 0);
}

// The app acts for itself here, so the stored user is empty. The reply has no refresh token; the
// app can ask again with its secret.
TEST_F(Provider, ClientCredentialsTokenHasNoUser) {
  auto t = srv_->Token({{"grant_type", "client_credentials"},
                        {"client_id", "notes"},
                        {"client_secret", "secret-notes"},
                        {"scope", "sync"}});
  ASSERT_EQ(t.status, 200) << t.body.dump();
  EXPECT_FALSE(t.body.contains("refresh_token"));
  EXPECT_EQ(t.body["scope"], "sync");
  auto row = srv_->ValidateBearer("Bearer " + t.body["access_token"].get<std::string>(), "", "notes");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->UserID, "");
}

TEST_F(Provider, AuthorizeRefusalsCreateNoRow) {
  struct Case {
    const char* name;
    std::string key, value;
    std::string scheme = "http";
  };
  // Each row spoils one thing in an otherwise valid request. "notesx" shows that the path must
  // match the app code up to a slash and not just as a prefix, and the dot rows cover plain and
  // percent-encoded ways to climb out of the app's path. The scheme row keeps the redirect and
  // changes the request instead.
  const std::vector<Case> cases = {
      {"another host", "redirect_uri", "http://evil.example/tvl/faas/notes/dashboard"},
      {"another port", "redirect_uri", "http://nas.local:9999/tvl/faas/notes/dashboard"},
      {"another app", "redirect_uri", "http://" + kHost + "/tvl/faas/photos/dashboard"},
      {"an app whose code extends ours", "redirect_uri", "http://" + kHost + "/tvl/faas/notesx/"},
      {"dot segments", "redirect_uri", "http://" + kHost + "/tvl/faas/notes/../photos/"},
      {"encoded dots", "redirect_uri", "http://" + kHost + "/tvl/faas/notes/%2e%2E/photos/"},
      {"encoded slash", "redirect_uri", "http://" + kHost + "/tvl/faas/notes/..%2Fphotos/"},
      {"user info", "redirect_uri", "http://x@" + kHost + "/tvl/faas/notes/"},
      {"fragment", "redirect_uri", Redirect() + "#x"},
      {"relative", "redirect_uri", "/tvl/faas/notes/dashboard"},
      {"absent", "redirect_uri", ""},
      {"javascript", "redirect_uri", "javascript:alert(1)//tvl/faas/notes/"},
      {"another scheme than the request", "redirect_uri", Redirect(), "https"},
      {"unknown app", "client_id", "ghost"},
      {"no client", "client_id", ""},
      {"response type", "response_type", "id_token"},
      {"short challenge", "code_challenge", "abc"},
      {"challenge method", "code_challenge_method", "S512"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid S256 challenge in the base form lets the last two rows fail for their own changed
    // field alone.
    auto f = AuthorizeForm(S256(kVerifier), "S256");
    f[c.key] = c.value;
    auto a = srv_->Authorize(f, {.scheme = c.scheme, .host = kHost});
    // These errors are reported in msg without a redirect, because the address itself may be what
    // was refused.
    EXPECT_FALSE(a.redirect) << a.location;
    EXPECT_TRUE(a.msg.starts_with("Authorize failed: ")) << a.msg;
  }
  EXPECT_EQ(Rows(), 0);
}

// Here client and redirect are valid, so a failed login is reported to the app through the
// redirect, together with its state.
TEST_F(Provider, BadLoginGoesBackWithAnErrorAndImplicitUsesTheFragment) {
  auto f = AuthorizeForm();
  f["token"] = "stolen";
  auto a = srv_->Authorize(f, {.scheme = "http", .host = kHost});
  ASSERT_TRUE(a.redirect);
  EXPECT_EQ(QueryValue(a.location, "error"), "server_error");
  EXPECT_EQ(QueryValue(a.location, "state"), "st-123");
  EXPECT_EQ(Rows(), 0);

  f = AuthorizeForm();
  // The implicit flow returns the access token itself, after '#' instead of '?', with 3600 seconds
  // where the code flow gives 7200.
  f["response_type"] = "token";
  a = srv_->Authorize(f, {.scheme = "http", .host = kHost});
  ASSERT_TRUE(a.redirect);
  ASSERT_NE(a.location.find("#access_token="), std::string::npos) << a.location;
  EXPECT_EQ(QueryValue(a.location, "expires_in"), "3600");
  auto row = srv_->ValidateBearer("", QueryValue(a.location, "access_token"), "notes");
  ASSERT_TRUE(row);
  // Without a refresh digest, SweepExpired judges this row by its access lifetime.
  EXPECT_TRUE(row->Refresh.empty());
}

TEST_F(Provider, TableKeepsOnlyDigests) {
  std::string code = IssueCode();
  auto r = pool_->Query("SELECT code FROM tarve_system.oauth_tokens");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Size(), 1);
  // The column holds 64 hex digits, not the 43-character code the client received.
  EXPECT_EQ(r->Text(0, 0), HashSecret(code));
}

TEST_F(Provider, SweepRemovesExpiredRowsOnly) {
  IssueCode();                  // code row, expires at T0 + 10 min
  auto g = Grant();             // token row, refresh until T0 + 72 h
  (void)srv_->Token({{"grant_type", "client_credentials"}, {"client_id", "notes"}, {"client_secret", "secret-notes"}});
  // One row of each kind that SweepExpired tells apart: a code, a pair with a refresh token, and
  // an access token alone.
  ASSERT_EQ(Rows(), 3);

  // The row expires when created + lifetime is less than now, so at equality it stays.
  now_ = kT0 + kCodeLifetimeMs;  // nothing expired yet
  ASSERT_EQ(srv_->Sweep().value_or(-1), 0);
  now_ = kT0 + kCodeLifetimeMs + 1;
  ASSERT_EQ(srv_->Sweep().value_or(-1), 1);  // the code
  now_ = kT0 + 2 * kHour + 1;
  ASSERT_EQ(srv_->Sweep().value_or(-1), 1);  // the client-credentials token
  // The pair outlived the sweep although its access token had just expired, because the refresh
  // lifetime decides. This refresh swaps the row but keeps the first grant's window, so the sweep
  // after 72 h still finds one row.
  EXPECT_TRUE(srv_->Token(Refresh(g["refresh_token"])).status == 200);
  now_ = kT0 + 72 * kHour + 1;
  ASSERT_EQ(srv_->Sweep().value_or(-1), 1);
  EXPECT_EQ(Rows(), 0);
}

TEST(RedirectRules, VerifierAndEscaping) {
  EXPECT_TRUE(VerifierMatches("S256", S256(kVerifier), kVerifier));
  EXPECT_FALSE(VerifierMatches("S256", S256(kVerifier), "short"));
  // Challenge and verifier are equal, so this would pass if an unknown method were treated as
  // plain.
  EXPECT_FALSE(VerifierMatches("S512", kVerifier, kVerifier));
  EXPECT_EQ(QueryEscape("http://h/a b?c=d"), "http%3A%2F%2Fh%2Fa+b%3Fc%3Dd");
  Params p{{"a", "first"}};
  // A key already present keeps its value, so "a" stays "first". Pairs are split before decoding,
  // so "%26" becomes a '&' inside b. A bare "c" gets an empty value, the empty pair is skipped,
  // and the malformed "%zz" stays as written.
  AddFormPairs(p, "a=second&b=x+y%26z&c&&d=%zz&e=%41");
  EXPECT_EQ(p, (Params{{"a", "first"}, {"b", "x y&z"}, {"c", ""}, {"d", "%zz"}, {"e", "A"}}));
}

}  // namespace
}  // namespace tvl::core::auth
