// The app gate: its four ways in as one table, what the app behind it receives, its
// cookies over HTTP and TLS, the login redirect and the OAuth2 legs against the real
// provider served on 127.0.0.1.
#include "core/modules/tvlverifier/tvlverifier.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/db/pg.h"
#include "common/db/testing/pg_env.h"
#include "common/natsasync/base64.h"
#include "common/sutils/crypto.h"
#include "common/web/testing/route_server.h"
#include "core/internal/auth/server.h"
#include "core/internal/i18n/i18n.h"
#include "core/modules/tvlcore/routes_auth.h"

namespace tvl::core::tvlverifier {
namespace {

using namespace std::chrono_literals;
// The fake clock starts here, in Unix ms. Tests move now_ on from this point, so token expiry
// depends on the test and not on the time it runs.
constexpr int64_t kT0 = 1'800'000'000'000;
constexpr int64_t kHour = 3600 * 1000;
// One 32-byte key serves both sides: Seal encrypts with it and SetUp installs it as the gate's
// aes_key. A value sealed under a different key must fail to open.
const std::string kKey(32, 'k');
const std::string kHost = "gate.test";

// A snapshot of one gate run. The values are copied out because the context and the exchange live
// only inside Run.
struct Seen {
  // A request that passes also reads 200 here, so status alone does not tell a pass from an
  // envelope refusal; passed does.
  int status = 0;
  std::string body;
  web::Headers req;           // request headers the app would receive
  std::string target;         // what the proxy would send
  std::vector<std::string> cookies;  // Set-Cookie lines
  std::string location;
  bool passed = false;
};

// The database pool is shared by the suite, while the provider, its HTTP server and the gate
// settings are built anew for each test, so no tokens or clock changes carry over.
class Gate : public ::testing::Test {
 protected:
  // Each early return leaves pool_ null. SetUp then fails every test with the reason from the
  // shared database, instead of crashing on a null pointer.
  static void SetUpTestSuite() {
    i18n::Init();
    auto* pg = db::testing::SharedPg();
    if (!pg) return;
    auto p = db::PgPool::Open({.conninfo = pg->BouncerConninfo()});
    if (!p) return;
    // Ownership is given up here: the fixture keeps a raw pointer for the whole suite and never
    // deletes it.
    pool_ = std::move(*p).release();
    (void)pool_->Exec("CREATE SCHEMA IF NOT EXISTS tarve_system");
  }
  void SetUp() override {
    ASSERT_NE(pool_, nullptr) << db::testing::SharedPgError();
    // The drop comes before Migrate below, so the provider starts with no tokens from an earlier
    // test.
    ASSERT_TRUE(pool_->Exec("DROP TABLE IF EXISTS tarve_system.oauth_tokens"));
    auth::Deps d;
    d.tx = [](const std::function<Status(db::Handle&)>& fn) { return pool_->Tx("tarve_system", fn); };
    d.lookup_app = LookupApp;
    d.client_secret = [](std::string_view c) -> Result<std::string> { return "secret-" + std::string(c); };
    d.validate_login = Login;
    // The provider reads the clock through this fixture, so assigning now_ in the middle of a test
    // ages tokens that were already issued.
    d.now_ms = [this] { return now_.load(); };
    provider_ = std::make_unique<auth::OAuthServer>(std::move(d));
    ASSERT_TRUE(provider_->Migrate());
    // Only a raw pointer to the provider is handed over, so TearDown has to clear this environment
    // before the fixture destroys the provider.
    tvlcore::SetAuthEnv({.provider = provider_.get(), .lookup_app = LookupApp, .validate_login = Login});
    auto app = std::make_shared<web::App>();
    tvlcore::RegistryAuthPage(*app);
    // The provider is served over real HTTP because the gate's code exchange and refresh post to
    // token_url. The port is known only once the server is up, so env.token_url is built after
    // this.
    server_.emplace(app, web::ServerOptions{.io_threads = 1, .handler_threads = 2});
    ASSERT_GT(server_->Port(), 0);

    GateEnv env;
    env.aes_key = kKey;
    env.validate_login = Login;
    // Only alice on dev1 holds a PIN pass. Bob logs in correctly on dev2 but is refused the
    // private space, which separates a login failure from a space failure.
    env.space_pass = [](const osentity::UserGroupNamespace& ugn, std::string_view dev) {
      return ugn.Username == "alice" && dev == "dev1";
    };
    env.group_perm = [](const osentity::UserGroupNamespace& ugn) { return ugn.GroupName != "secret"; };
    // Reduces the provider's row to its user ID. The error is handed on unchanged because the gate
    // compares its text to tell an expired token, which it may refresh, from an invalid one.
    env.bearer_user = [this](std::string_view authz, std::string_view app_code) -> Result<std::string> {
      auto row = provider_->ValidateBearer(authz, "", app_code);
      if (!row) return std::unexpected(row.error());
      return row->UserID;
    };
    env.lookup_app = LookupApp;
    env.client_secret = [](std::string_view c) -> Result<std::string> { return "secret-" + std::string(c); };
    env.token_url = server_->URL("/tvl/oauth/token");
    // A fixed state lets the redirect test compare the whole Location and the whole cookie as
    // literal strings.
    env.new_state = [] { return std::string("11111111-2222-4333-8444-555555555555"); };
    SetGateEnv(env);
  }
  // The server goes first, so no endpoint is left to use the environments when they are cleared.
  void TearDown() override {
    server_.reset();
    SetGateEnv({});
    tvlcore::SetAuthEnv({});
  }

  // Two apps exist so that a token granted to "notes" can be tried on "photos". Any other code is
  // unknown.
  static Result<osentity::AppInfo> LookupApp(std::string_view code) {
    if (code != "notes" && code != "photos") return Err(Error("应用不存在"));
    osentity::AppInfo a;
    a.AppCode = std::string(code);
    return a;
  }
  // A token counts only together with its own device: "tok-alice" with "dev2" is refused just like
  // an unknown token.
  static Result<std::string> Login(const std::string& token, const std::string& dev) {
    if (token == "tok-alice" && dev == "dev1") return std::string("alice");
    if (token == "tok-bob" && dev == "dev2") return std::string("bob");
    return Err(Error("登录已过期，请重新登录", "A00401"));
  }
  // Builds a value in the form the gate opens: AES encryption first, Base64 around it. The result
  // can hold "+", "/" and "=", so tests escape it before putting it in a query.
  static std::string Seal(const std::string& plain) {
    return natsasync::Base64Encode(sutils::AESEncrypt(plain, kKey).value());
  }

  // Drives the gate directly on a hand-made GET request, without a proxy or an app behind it. A
  // new handler is made on every call, so successive runs share only the gate environment and the
  // provider's stored tokens.
  Seen Run(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
           bool tls = false) {
    web::Context c;
    web::Headers h;
    h.Set("Host", kHost);
    // Add keeps repeated names as separate headers, where Set would keep only the last one.
    for (const auto& [k, v] : headers) h.Add(k, v);
    c.InitRequest("GET", target, h, "192.168.1.20:5000", tls);
    c.SetPresetBody("");
    web::modserver::Exchange ex(c);
    auto gate = NewTvlVerifier();
    Seen s;
    s.passed = gate->Serve(ex) == web::modserver::Outcome::kPass;
    s.status = c.Status();
    s.body = c.ResponseBody();
    // Read after Serve, so these are the headers as the gate left them: identity written,
    // credentials removed.
    s.req = c.RequestHeaders();
    s.target = ex.Target();
    s.cookies = c.ResponseHeaders().Values("Set-Cookie");
    s.location = c.ResponseHeaders().Get("Location");
    return s;
  }
  // Gets an authorization code for alice straight from the provider, skipping the login page. The
  // path becomes part of the redirect URI, and the gate can redeem the code only when the browser
  // returns to that same path.
  std::string Code(const std::string& path = "/tvl/faas/notes/dashboard") {
    auto a = provider_->Authorize({{"client_id", "notes"},
                                   {"response_type", "code"},
                                   {"redirect_uri", "http://" + kHost + path},
                                   {"state", "s"},
                                   {"token", "tok-alice"},
                                   {"device_id", "dev1"}},
                                  {.scheme = "http", .host = kHost});
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns a string.
    EXPECT_TRUE(a.redirect) << a.msg;
    auto p = a.location.find("code=");
    // Skips the five characters of "code=" and takes the 43 characters of the code, leaving out
    // the state that may follow.
    return a.location.substr(p + 5, 43);
  }
  // Redeems a code at the provider directly, giving tests an access and refresh token pair without
  // going through the gate. The redirect URI has to repeat the default path of Code().
  nlohmann::json Grant() {
    auto t = provider_->Token({{"grant_type", "authorization_code"},
                               {"code", Code()},
                               {"redirect_uri", "http://" + kHost + "/tvl/faas/notes/dashboard"},
                               {"client_id", "notes"},
                               {"client_secret", "secret-notes"}});
    EXPECT_EQ(t.status, 200) << t.body.dump();
    return t.body;
  }
  // Returns the whole Set-Cookie line with its attributes. The prefix match from the start of the
  // line keeps "token" from finding "x-token=...".
  static std::string Cookie(const Seen& s, const std::string& name) {
    for (const auto& c : s.cookies)
      if (c.starts_with(name + "=")) return c;
    return "";
  }
  // Parses without exceptions. The plain text of a 500 is not JSON, so it yields "" and matches
  // the empty code in the tables.
  static std::string Envelope(const Seen& s) {
    auto j = nlohmann::json::parse(s.body, nullptr, false);
    return j.is_object() ? j.value("code", "") : "";
  }

  static inline db::PgPool* pool_ = nullptr;
  // Atomic because the provider reads it on the server's handler threads while the test thread
  // moves it.
  std::atomic<int64_t> now_{kT0};
  // Declared before server_, since members are destroyed in reverse order: the server is gone
  // before the provider that its routes use.
  std::unique_ptr<auth::OAuthServer> provider_;
  std::optional<web::testing::RouteServer> server_;
};

// The login tokens: plain and encrypted, by header, query and cookie.
TEST_F(Gate, LoginTokenTable) {
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool pass;
    std::string code;        // envelope code when refused ("" = a 500 or redirect)
    int status;
    // The identity headers expected at the app, compared only when the case passes.
    std::string user, group, ns;
  };
  // Each value is sealed once and reused, so a cookie and a query parameter in this test carry the
  // same text.
  const std::string eTok = Seal("tok-alice"), eDev = Seal("dev1");
  // Refusals decided by the gate answer HTTP 200 with an envelope code, while values that cannot
  // be opened end in a plain 500. The last path has no slash after "notes", so it is refused
  // before its valid token is looked at.
  const std::vector<Case> cases = {
      {"plain token by header", "/tvl/faas/notes/a", {{"x-token", "tok-alice"}, {"x-device-id", "dev1"}}, true, "",
       200, "alice", "alice", "main"},
      {"plain token by query", "/tvl/faas/notes/a?token=tok-alice&deviceId=dev1", {}, true, "", 200, "alice",
       "alice", "main"},
      {"claimed user is replaced", "/tvl/faas/notes/a?token=tok-alice&deviceId=dev1", {{"x-username", "mallory"}},
       true, "", 200, "alice", "alice", "main"},
      {"group namespace without group", "/tvl/faas/notes/a?token=tok-alice&deviceId=dev1",
       {{"x-namespace", "common"}}, true, "", 200, "alice", "group", "common"},
      {"group space without the right", "/tvl/faas/notes/a?token=tok-alice&deviceId=dev1",
       {{"x-namespace", "common"}, {"x-group-name", "secret"}}, false, "A00403", 200, "", "", ""},
      {"namespace the validator refuses", "/tvl/faas/notes/a?token=tok-alice&deviceId=dev1",
       {{"x-namespace", "../../x"}}, false, "A00400", 200, "", "", ""},
      {"private with a PIN pass", "/tvl/faas/notes/a?token=tok-alice&deviceId=dev1", {{"x-namespace", "private"}},
       true, "", 200, "alice", "alice", "private"},
      {"private without a PIN pass", "/tvl/faas/notes/a?token=tok-bob&deviceId=dev2", {{"x-namespace", "private"}},
       false, "A00999", 200, "", "", ""},
      {"plain token that does not validate", "/tvl/faas/notes/a?token=old&deviceId=dev1", {}, false, "A00401", 200,
       "", "", ""},
      {"encrypted values from the query", "/tvl/faas/notes/a?eToken=" + auth::QueryEscape(eTok) +
                                              "&eDeviceId=" + auth::QueryEscape(eDev),
       {}, true, "", 200, "alice", "alice", "main"},
      {"encrypted values from cookies", "/tvl/faas/notes/a", {{"Cookie", "x-token=" + eTok + "; x-device-id=" + eDev}},
       true, "", 200, "alice", "alice", "main"},
      {"encrypted private without a PIN pass", "/tvl/faas/notes/a",
       {{"Cookie", "x-token=" + Seal("tok-bob") + "; x-device-id=" + Seal("dev2")}, {"x-namespace", "private"}},
       false, "A00999", 200, "", "", ""},
      {"encrypted token that is not Base64", "/tvl/faas/notes/a?eToken=%25%25%25&eDeviceId=" + auth::QueryEscape(eDev),
       {}, false, "", 500, "", "", ""},
      {"encrypted under another key", "/tvl/faas/notes/a",
       {{"Cookie", "x-token=" + natsasync::Base64Encode(sutils::AESEncrypt("tok-alice", std::string(32, 'z')).value()) +
                       "; x-device-id=" + eDev}},
       false, "", 500, "", "", ""},
      {"no app code in the path", "/tvl/faas/notes?token=tok-alice&deviceId=dev1", {}, false, "A00401", 200, "", "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Run(c.target, c.headers);
    EXPECT_EQ(s.passed, c.pass) << s.body;
    EXPECT_EQ(s.status, c.status);
    // A refused request reaches no app, so its headers and target are not compared.
    if (!c.pass) {
      EXPECT_EQ(Envelope(s), c.code) << s.body;
      continue;
    }
    EXPECT_EQ(s.req.Get("x-username"), c.user);
    EXPECT_EQ(s.req.Get("x-group-name"), c.group);
    EXPECT_EQ(s.req.Get("x-namespace"), c.ns);
    // No credential reaches the app; the device is the one the login was verified
    // with (every passing case here logs in on dev1), never what the client claims.
    EXPECT_FALSE(s.req.Has("x-token"));
    EXPECT_EQ(s.req.Get("x-device-id"), "dev1");
    EXPECT_EQ(s.req.Get("Cookie").find("x-token"), std::string::npos);
    for (auto q : {"token=", "deviceId=", "eToken=", "eDeviceId="}) EXPECT_EQ(s.target.find(q), std::string::npos);
  }
}

TEST_F(Gate, EntryCookiesAndWhatTheAppKeeps) {
  // The credentials sit between x=1 and y=2, which shows that the remaining parameters keep their
  // order and are joined by a single "&". The stale x-token cookie shows that the query value wins
  // over the cookie.
  const std::string eTok = Seal("tok-alice"), eDev = Seal("dev1");
  auto s = Run("/tvl/faas/notes/a?x=1&eToken=" + auth::QueryEscape(eTok) + "&eDeviceId=" + auth::QueryEscape(eDev) +
                   "&y=2",
               {{"Cookie", "theme=dark; x-token=old"}});
  ASSERT_TRUE(s.passed) << s.body;
  EXPECT_EQ(s.target, "/tvl/faas/notes/a?x=1&y=2");
  EXPECT_EQ(s.req.Get("Cookie"), "theme=dark");
  // The cookie holds the sealed text exactly as it came, not the opened token, and is limited to
  // this app's path. 604800 seconds are seven days.
  EXPECT_EQ(Cookie(s, "x-token"),
            "x-token=" + eTok + "; Path=/tvl/faas/notes/; HttpOnly; SameSite=Lax; Max-Age=604800");
  EXPECT_NE(Cookie(s, "x-device-id").find("Max-Age=604800"), std::string::npos);

  // Over TLS the cookies are Secure; from cookies nothing is written again; a token
  // from the query with the device from a cookie writes none.
  auto tls = Run("/tvl/faas/notes/a?eToken=" + auth::QueryEscape(eTok) + "&eDeviceId=" + auth::QueryEscape(eDev), {},
                 true);
  EXPECT_NE(Cookie(tls, "x-token").find("; Secure"), std::string::npos);
  auto again = Run("/tvl/faas/notes/a", {{"Cookie", "x-token=" + eTok + "; x-device-id=" + eDev}});
  EXPECT_TRUE(again.passed);
  EXPECT_TRUE(again.cookies.empty());
  // The token and the device are looked up separately, so this pair logs in, but only a pair taken
  // wholly from the query is stored.
  auto mixed = Run("/tvl/faas/notes/a?eToken=" + auth::QueryEscape(eTok), {{"Cookie", "x-device-id=" + eDev}});
  EXPECT_TRUE(mixed.passed);
  EXPECT_TRUE(mixed.cookies.empty());
}

TEST_F(Gate, NoLoginRedirectsWithKeptState) {
  // A device without any token is no credential, so all four ways decline and the login redirect
  // follows. The device ID is carried on to the login page.
  auto s = Run("/tvl/faas/notes/dashboard?x=1", {{"x-device-id", "dev1"}});
  EXPECT_FALSE(s.passed);
  EXPECT_EQ(s.status, 302);
  // The redirect URI stops at "dashboard": "?x=1" is left out, because the URL has to be the same
  // again when the browser returns with a code and state in its query.
  EXPECT_EQ(s.location,
            "http://gate.test/tvl/auth?token=&deviceId=dev1&client_id=notes&redirect_uri=http%3A%2F%2Fgate.test%2Ftvl%"
            "2Ffaas%2Fnotes%2Fdashboard&response_type=code&state=11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(Cookie(s, "oauth_state"), "oauth_state=11111111-2222-4333-8444-555555555555; Path=/tvl/faas/notes/; "
                                      "HttpOnly; SameSite=Lax; Max-Age=600");
  // TLS changes the scheme in two places, the login page's own address and the redirect URI inside
  // it.
  auto tls = Run("/tvl/faas/notes/dashboard", {}, true);
  EXPECT_TRUE(tls.location.starts_with("https://gate.test/tvl/auth?")) << tls.location;
  EXPECT_NE(tls.location.find("redirect_uri=https%3A%2F%2F"), std::string::npos);
}

TEST_F(Gate, ReturningCodeIsExchangedOnItsOwnURLWithItsState) {
  // Stands for the cookie the gate sets when it starts a login. The cases vary the query state
  // against it.
  const std::string state = "oauth_state=st-9";
  struct Case {
    const char* name;
    // path_issued goes into the redirect URI the code is granted for; path_returned is where the
    // browser comes back with it.
    std::string path_issued, path_returned, state_query, cookie;
    bool pass;
    int status;  // of a refusal
  };
  // The wrong path gets as far as the provider, whose refusal becomes a 500. The two state cases
  // are stopped before any token request and answer 400.
  const std::vector<Case> cases = {
      {"same URL and state", "/tvl/faas/notes/dashboard", "/tvl/faas/notes/dashboard", "st-9", state, true, 0},
      {"another path of the app", "/tvl/faas/notes/dashboard", "/tvl/faas/notes/other", "st-9", state, false, 500},
      // A state the browser did not get from this gate is the client's mistake.
      {"changed state", "/tvl/faas/notes/dashboard", "/tvl/faas/notes/dashboard", "st-8", state, false, 400},
      {"no state kept", "/tvl/faas/notes/dashboard", "/tvl/faas/notes/dashboard", "st-9", "", false, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is given a code of its own, so a code redeemed in one case cannot affect the
    // next.
    auto s = Run(c.path_returned + "?code=" + Code(c.path_issued) + "&state=" + c.state_query,
                 {{"Cookie", c.cookie}, {"x-username", "mallory"}});
    EXPECT_EQ(s.passed, c.pass) << s.body;
    if (!c.pass) {
      EXPECT_EQ(s.status, c.status);
      if (c.status == 400) {
        EXPECT_EQ(Envelope(s), "A00400");
        const std::string text = i18n::Tr("", "error.user.oauth_state_mismatch");
        // Makes sure a real text was found; if Tr gave back the key, the comparison below could
        // pass without any translation.
        EXPECT_NE(text, "error.user.oauth_state_mismatch");
        EXPECT_EQ(nlohmann::json::parse(s.body)["msg"], text);
      }
      continue;
    }
    // 7200 is the lifetime the provider reports. It shows that the cookie follows expires_in and
    // not the gate's seven-day fallback.
    EXPECT_NE(Cookie(s, "token").find("Max-Age=7200"), std::string::npos);
    EXPECT_NE(Cookie(s, "refresh_token").find("; HttpOnly; SameSite=Lax; Max-Age=7200"), std::string::npos);
    // After an exchange the gate names no user, and the client's "mallory" must not survive as
    // one.
    EXPECT_FALSE(s.req.Has("x-username"));
    EXPECT_NE(s.target.find("code="), std::string::npos);  // the app sees its query
  }
}

TEST_F(Gate, AccessTokensAndRefresh) {
  // Granted at kT0; the later clock steps in this test are counted from here.
  auto g = Grant();
  const std::string access = g["access_token"], refresh = g["refresh_token"];
  auto ok = Run("/tvl/faas/notes/a", {{"Cookie", "token=" + access + "; theme=dark"}, {"x-device-id", "dev1"}});
  ASSERT_TRUE(ok.passed) << ok.body;
  EXPECT_EQ(ok.req.Get("x-username"), "alice");
  EXPECT_EQ(ok.req.Get("Cookie"), "theme=dark");
  EXPECT_FALSE(ok.req.Has("x-device-id")) << "a bearer token names no verified device";
  auto header = Run("/tvl/faas/notes/a", {{"Authorization", "Bearer " + access}});
  ASSERT_TRUE(header.passed);
  EXPECT_FALSE(header.req.Has("Authorization"));
  // A token of another app is refused.
  auto other = Run("/tvl/faas/photos/a", {{"Authorization", "Bearer " + access}});
  EXPECT_FALSE(other.passed);
  EXPECT_EQ(other.status, 500);
  // A client-credentials token has no user.
  auto cc = provider_->Token({{"grant_type", "client_credentials"}, {"client_id", "notes"}, {"client_secret", "secret-notes"}});
  // The token itself validates but yields an empty user, so the answer is the "not login" envelope
  // and not a 500.
  auto nouser = Run("/tvl/faas/notes/a", {{"Authorization", "Bearer " + cc.body["access_token"].get<std::string>()}});
  EXPECT_EQ(Envelope(nouser), "A00401");

  // Expired access token with the refresh cookie: refreshed, new cookies, old token gone.
  now_ = kT0 + 3 * kHour;
  auto fresh = Run("/tvl/faas/notes/a", {{"Cookie", "token=" + access + "; refresh_token=" + refresh}});
  ASSERT_TRUE(fresh.passed) << fresh.body;
  std::string new_token = Cookie(fresh, "token");
  ASSERT_FALSE(new_token.empty());
  EXPECT_FALSE(fresh.req.Has("x-username"));
  // The refresh replaced the old access token, so the provider no longer accepts it.
  EXPECT_FALSE(provider_->ValidateBearer("Bearer " + access, "", "notes"));
  // Without a refresh cookie the attempt fails outright; a dead access token does not lead on to
  // the login redirect.
  auto no_refresh = Run("/tvl/faas/notes/a", {{"Cookie", "token=" + access}});
  EXPECT_EQ(no_refresh.status, 500);

  // Past 72 hours of the first grant nothing renews it.
  now_ = kT0 + 73 * kHour;
  // The first 6 characters are "token=", and the next 43 are the token. For the refresh cookie
  // below, "refresh_token=" takes 14.
  std::string t2 = new_token.substr(6, 43);
  std::string r2 = Cookie(fresh, "refresh_token").substr(14, 43);
  // Both tokens are the newest pair, so the refusal comes from the age of the first grant and not
  // from using replaced tokens.
  auto late = Run("/tvl/faas/notes/a", {{"Cookie", "token=" + t2 + "; refresh_token=" + r2}});
  EXPECT_FALSE(late.passed);
  EXPECT_EQ(late.status, 500);
}

// These helpers are pure string functions, so they run without the fixture and its database.
TEST(GateHelpers, CredentialStripping) {
  EXPECT_EQ(ParseAppCode("/tvl/faas/notes/x"), "notes");
  // An empty app code is still a result; only a wrong prefix or a missing slash after the code
  // gives no value.
  EXPECT_EQ(ParseAppCode("/tvl/faas//x"), "");
  EXPECT_FALSE(ParseAppCode("/tvl/faas/notes"));
  EXPECT_FALSE(ParseAppCode("/tvl/other/notes/x"));
  // "tokens" stays because names are compared whole, not by prefix.
  EXPECT_EQ(StripCredentialQuery("token=a&x=1&deviceId=b&eToken=c&eDeviceId=d&tokens=2"), "x=1&tokens=2");
  EXPECT_EQ(StripCredentialQuery(""), "");
  // "%74" is "t" and "%49" is "I", so both names decode to credential names and are removed.
  EXPECT_EQ(StripCredentialQuery("%74oken=a&x=1&device%49d=b"), "x=1");
  // A missing space after ";" is accepted on input, and the output is always joined with "; ".
  EXPECT_EQ(StripGateCookies("a=1; token=x; refresh_token=y;b=2; x-device-id=z; oauth_state=s"), "a=1; b=2");
}

}  // namespace
}  // namespace tvl::core::tvlverifier
