// The provider's page and OAuth2 routes: their checks, the pages' answers, and the
// whole browser course (login page, consent page, return to the app with a code) in
// headless Chromium against a real server on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "common/db/pg.h"
#include "common/db/testing/pg_env.h"
#include "common/web/testing/route_server.h"
#include "core/internal/auth/server.h"
#include "core/modules/tvlcore/routes_auth.h"
#include "core/modules/tvlcore/tests/check_fixture.h"
#include "core/modules/tvlcore/tests/chromium.h"

namespace tvl::core::tvlcore {
namespace {

using namespace std::chrono_literals;

// Serves the routes from an in-process web::App, with the OAuth provider on a real PostgreSQL pool
// and the accounts faked in memory. SetUp builds a new provider for each test and hands it to the
// routes through SetAuthEnv, then puts a login route and an app page on the same web::App, so the
// browser test needs no other server. A successful login records its device in devices_, and
// Login() accepts the token only with a recorded device. The browser test runs handlers on server
// threads, hence mu_ around devices_.
class AuthRoutes : public testing::CheckFixture {
 protected:
  // A failure here only leaves pool_ null; the ASSERT_NE in SetUp then fails each test with the
  // cluster's error text.
  static void SetUpTestSuite() {
    auto* pg = db::testing::SharedPg();
    if (!pg) return;
    auto p = db::PgPool::Open({.conninfo = pg->BouncerConninfo()});
    if (!p) return;
    // Ownership is dropped and the fixture never deletes the pool, so the raw pointer stays usable
    // for every test of the suite.
    pool_ = std::move(*p).release();
    (void)pool_->Exec("CREATE SCHEMA IF NOT EXISTS tarve_system");
  }
  void SetUp() override {
    CheckFixture::SetUp();
    ASSERT_NE(pool_, nullptr) << db::testing::SharedPgError();
    // Has to come before Migrate() below, so that a token issued by an earlier test is not found
    // by this one.
    ASSERT_TRUE(pool_->Exec("DROP TABLE IF EXISTS tarve_system.oauth_tokens"));
    auth::Deps d;
    // Each provider transaction runs under tarve_system, the schema whose token table was just
    // dropped.
    d.tx = [](const std::function<Status(db::Handle&)>& fn) { return pool_->Tx("tarve_system", fn); };
    d.lookup_app = [](std::string_view code) { return App(code); };
    // The secret follows from the app code: "notes" gives "secret-notes", the value the token
    // requests of the tests send.
    d.client_secret = [](std::string_view code) -> Result<std::string> { return "secret-" + std::string(code); };
    d.validate_login = [this](const std::string& t, const std::string& dev) { return Login(t, dev); };
    provider_ = std::make_unique<auth::OAuthServer>(std::move(d));
    ASSERT_TRUE(provider_->Migrate());
    AuthEnv env;
    // A borrowed pointer: provider_ keeps ownership, so the environment has to be reset before the
    // fixture is destroyed.
    env.provider = provider_.get();
    env.lookup_app = [](std::string_view code) { return App(code); };
    env.validate_login = [this](const std::string& t, const std::string& dev) { return Login(t, dev); };
    SetAuthEnv(env);

    app_ = std::make_shared<web::App>();
    app_->Use(StripIdentity());
    RegistryAuthPage(*app_);
    // Stand-in of the account API's login route: alice / pw, any device.
    app_->POST("/tvl/user/login", [this](web::Context& c) {
      auto j = c.ReadJSON();
      std::string dev = Claimed(c, "x-device-id");
      // A body that is no JSON and a missing device id are refused just like a wrong password. The
      // refusal still has HTTP status 200; only the envelope's code tells it apart.
      if (!j || j->value("username", "") != "alice" || j->value("password", "") != "pw" || dev.empty()) {
        return c.JSON(200, nlohmann::json{{"code", "A00401"}, {"data", nullptr}, {"msg", "用户名或密码错误"}});
      }
      std::lock_guard lk(mu_);
      // Recorded before the reply goes out, because the page may come back with the token at once
      // and Login() must find the device by then.
      devices_[dev] = true;
      c.JSON(200, nlohmann::json{{"code", "A00200"}, {"data", {{"token", "tok-alice"}}}, {"msg", "ok"}});
    });
    // Stand-in of the app behind the gate.
    app_->GET("/tvl/faas/notes/dashboard", [](web::Context& c) { c.Data(200, "text/html", "<p id=app>notes</p>"); });
    app_->GET("/tvl/faas/notes/icon", [](web::Context& c) { c.Data(200, "image/svg+xml", "<svg/>"); });
  }
  void TearDown() override {
    // The environment holds a raw provider pointer and a lambda capturing this, both of which end
    // with the fixture object, so it is emptied while they are still valid.
    SetAuthEnv({});
    CheckFixture::TearDown();
  }

  // Knows one app. Its name carries markup and an ampersand, so a page that pasted it in unescaped
  // would show up in the tests; the error text is what the "unknown app" case looks for.
  static Result<osentity::AppInfo> App(std::string_view code) {
    if (code != "notes") return Err(Error("应用不存在", "A00500"));
    osentity::AppInfo a;
    a.AppCode = "notes";
    a.AppName = "<b>Notes</b> & more";
    a.AppDesc = "Keeps notes";
    return a;
  }
  // Checks the pair, not the token alone: "tok-alice" from a device missing in devices_ is refused
  // like an expired login. Only the key counts; the stored bool is not read.
  Result<std::string> Login(const std::string& token, const std::string& dev) {
    std::lock_guard lk(mu_);
    if (token == "tok-alice" && devices_.count(dev)) return std::string("alice");
    return Err(Error("登录已过期，请重新登录", "A00401"));
  }
  void AddDevice(const std::string& dev) {
    std::lock_guard lk(mu_);
    devices_[dev] = true;
  }

  static inline db::PgPool* pool_ = nullptr;
  std::unique_ptr<auth::OAuthServer> provider_;
  std::shared_ptr<web::App> app_;
  std::mutex mu_;
  std::map<std::string, bool> devices_;
};

// The rows also pin the order of the checks. A missing token leads to the login page even when
// client and type are missing too, while a wrong type or an unknown app is reported to a caller
// whose token and device are in order.
TEST_F(AuthRoutes, PageAnswers) {
  AddDevice("dev-1");
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expect;  // a text of the body
  };
  const std::vector<Case> cases = {
      {"no token: login page even without a client", "/tvl/auth?deviceId=dev-1", {}, "<title>Login</title>"},
      {"no device: login page", "/tvl/auth?token=tok-alice&client_id=notes&response_type=code", {},
       "<title>Login</title>"},
      {"implicit type refused", "/tvl/auth?token=tok-alice&deviceId=dev-1&client_id=notes&response_type=token", {},
       "Invalid authorize request"},
      {"unknown app", "/tvl/auth?token=tok-alice&deviceId=dev-1&client_id=ghost&response_type=code", {},
       "get app info error: 应用不存在"},
      {"a token that does not validate goes back to the login page",
       "/tvl/auth?token=old&deviceId=dev-1&client_id=notes&response_type=code", {}, "<title>Login</title>"},
      {"consent by query", "/tvl/auth?token=tok-alice&deviceId=dev-1&client_id=notes&response_type=code&state=s1", {},
       "<title>Authorize</title>"},
      {"consent by headers", "/tvl/auth?client_id=notes&response_type=code",
       {{"x-token", "tok-alice"}, {"x-device-id", "dev-1"}}, "<title>Authorize</title>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Serve(*app_, "GET", c.target, c.headers);
    // Refusals come with 200 as well, so the body text is what separates the cases.
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.raw.find(c.expect), std::string::npos) << a.raw.substr(0, 300);
  }
  // The consent page names the token's user, never a claimed header.
  auto a = Serve(*app_, "GET", "/tvl/auth?token=tok-alice&deviceId=dev-1&client_id=notes&response_type=code",
                 {{"x-username", "mallory"}});
  // "alice" is what Login() returned for the token; the request itself names only "mallory".
  EXPECT_NE(a.raw.find("<div id=\"user-name\" style=\"font-weight:bold\">alice</div>"), std::string::npos);
  EXPECT_EQ(a.raw.find("mallory"), std::string::npos);
  // The app's name with each special character escaped: "<b>" becomes "&lt;b&gt;" and "&" becomes
  // "&amp;".
  EXPECT_NE(a.raw.find("&lt;b&gt;Notes&lt;/b&gt; &amp; more"), std::string::npos);
  EXPECT_NE(a.raw.find("Keeps notes"), std::string::npos);
}

TEST_F(AuthRoutes, NoLoginCheckAndPowerSave) {
  // The token routes answer the provider's own replies without any login.
  auto t = Serve(*app_, "GET", "/tvl/oauth/token?grant_type=password&username=a&password=b");
  EXPECT_EQ(t.status, 403);
  EXPECT_EQ(t.body["error"], "access_denied");
  auto cc = Serve(*app_, "GET", "/tvl/oauth/token?grant_type=client_credentials&client_id=notes&client_secret=secret-notes");
  EXPECT_EQ(cc.status, 200) << cc.raw;
  auto bad = Serve(*app_, "POST", "/tvl/oauth/authorize");
  EXPECT_EQ(bad.body["code"], "A00500");

  // In this mode the answer has to come ahead of the routes' own checks: a bare GET of /tvl/auth
  // would otherwise give the login page, as the first row of PageAnswers shows.
  mode = 99;
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", "/tvl/auth"},
                                                                            {"POST", "/tvl/oauth/authorize"},
                                                                            {"GET", "/tvl/oauth/token"},
                                                                            {"POST", "/tvl/oauth/token"}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Serve(*app_, method, path).body["code"], "A00997");
  }
  // Set back first, or A00997 would hide the refusal expected for the missing provider.
  mode = 3;
  SetAuthEnv({.provider = nullptr, .lookup_app = nullptr, .validate_login = nullptr});
  // Without a provider (no database pool here) the two endpoints refuse.
  EXPECT_EQ(Serve(*app_, "GET", "/tvl/oauth/token?grant_type=client_credentials").body["code"], "A00500");
}

TEST_F(AuthRoutes, BrowserLoginConsentAndReturn) {
  web::testing::RouteServer server(app_, {.io_threads = 2, .handler_threads = 4});
  ASSERT_GT(server.Port(), 0);

  testing::Chromium b;
  // Only Start() needs the binary, so a machine without Chromium skips the test here instead of
  // failing it.
  if (testing::Chromium::Binary().empty()) GTEST_SKIP() << "chromium is not installed";
  ASSERT_TRUE(b.Start()) << b.error;
  const std::string base = server.URL();
  const std::string redirect = base + "/tvl/faas/notes/dashboard";
  // The empty token is what brings up the login page. The redirect address is escaped because it
  // is a whole URL inside a query value.
  ASSERT_TRUE(b.Open(base + "/tvl/auth?token=&deviceId=&client_id=notes&response_type=code&scope=&state=st-42" +
                     "&redirect_uri=" + auth::QueryEscape(redirect)))
      << b.error;
  EXPECT_EQ(b.Eval("document.title"), "Login");
  auto dev = b.Eval("localStorage.getItem('deviceId')");
  ASSERT_TRUE(dev && dev->is_string()) << b.error;
  EXPECT_EQ(dev->get<std::string>().size(), 36u);

  // A wrong password keeps the page and shows the server's message.
  ASSERT_TRUE(b.Eval("document.getElementById('username').value=' alice ';"
                     "document.getElementById('password').value='nope';"
                     "document.getElementById('login').click(); true"));
  ASSERT_TRUE(b.WaitFor("document.getElementById('error').textContent === '用户名或密码错误'", 30s)) << b.error;

  ASSERT_TRUE(b.Eval("document.getElementById('password').value='pw';"
                     "document.getElementById('login').click(); true"));
  // The title can be set while the rest of the page is still being parsed; waiting for readyState
  // as well keeps the reads and the click below from meeting missing elements.
  ASSERT_TRUE(b.WaitFor("document.title === 'Authorize' && document.readyState === 'complete'", 30s))
      << b.error << " at " << b.Eval("location.href + ' ' + document.body.innerText").value_or(nullptr).dump();
  // The device id made on the login page is kept and travelled on.
  EXPECT_EQ(b.Eval("localStorage.getItem('deviceId')"), *dev);
  EXPECT_EQ(b.Eval("new URLSearchParams(location.search).get('deviceId')"), *dev);
  // Markup in the app's name shows as text.
  EXPECT_EQ(b.Eval("document.getElementById('app-name').textContent"), "<b>Notes</b> & more");
  // Had the name been inserted as HTML, this would count one b element and the text above would
  // lack its tags.
  EXPECT_EQ(b.Eval("document.querySelectorAll('#app-name b').length"), 0);
  EXPECT_EQ(b.Eval("document.getElementById('user-name').textContent"), "alice");

  auto png = b.Screenshot();
  ASSERT_TRUE(png) << b.error;
  ASSERT_GT(png->size(), 1000u);
  // A PNG file starts with the byte 0x89 followed by "PNG", hence the offset of 1.
  EXPECT_EQ(png->substr(1, 3), "PNG");
  if (const char* dir = std::getenv("TVL_SCREENSHOT_DIR")) std::ofstream(std::string(dir) + "/consent.png") << *png;

  ASSERT_TRUE(b.Eval("document.getElementById('authorize').click(); true"));
  // The path changes before the new page's body is there, so the wait asks for the app's own
  // element too.
  ASSERT_TRUE(b.WaitFor("location.pathname === '/tvl/faas/notes/dashboard' && document.getElementById('app')", 30s))
      << b.error;
  EXPECT_EQ(b.Eval("new URLSearchParams(location.search).get('state')"), "st-42");
  auto code = b.Eval("new URLSearchParams(location.search).get('code')");
  ASSERT_TRUE(code && code->is_string());

  // Redeems the code at the provider directly, with the same redirect address the authorize
  // request carried.
  auto t = provider_->Token({{"grant_type", "authorization_code"},
                             {"code", code->get<std::string>()},
                             {"redirect_uri", redirect},
                             {"client_id", "notes"},
                             {"client_secret", "secret-notes"}});
  EXPECT_EQ(t.status, 200) << t.body.dump();
  auto row = provider_->ValidateBearer("Bearer " + t.body.value("access_token", ""), "", "notes");
  ASSERT_TRUE(row);
  // Closes the chain: the user Login() gave for the browser's token is the one the access token
  // now stands for.
  EXPECT_EQ(row->UserID, "alice");
}

}  // namespace
}  // namespace tvl::core::tvlcore
