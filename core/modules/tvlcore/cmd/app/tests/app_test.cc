// The app and image-search routes on a running server: the OS service played by a
// recording server, the store list and the cloud proxy by the local registry
// stand-in (HTTPS with its test CA), the clean-up event sent on a real nats-server
// to a real app consumer.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/natsasync/async.h"
#include "common/natsasync/bus.h"
#include "common/natsasync/testing/nats_server.h"
#include "common/sutils/testing/wait.h"
#include "common/web/app.h"
#include "common/web/testing/route_server.h"
#include "core/internal/tarvehttp/registry.h"
#include "core/internal/tarvehttp/testing/os_settings.h"
#include "core/internal/tarvehttp/testing/recording_server.h"
#include "core/modules/tvlcore/cmd/app/app.h"
#include "core/modules/tvlcore/pkg/coreasync/coreasync.h"
#include "tarveapt/testing/kup_testing.h"

namespace tvl::core::app {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tarvehttp::testing::Envelope;
namespace kt = tvl::kup::testing;

// No login check sits in front of these handlers: each route runs its single handler, and Call
// supplies the identity headers instead.
std::shared_ptr<web::App> AppRoutes() {
  auto app = std::make_shared<web::App>();
  app->Handle("POST", "/tvl/app/install", {InstallApp});
  app->Handle("POST", "/tvl/app/update", {UpdateApp});
  app->Handle("GET", "/tvl/app/installed/list", {GetInstalledAppList});
  app->Handle("POST", "/tvl/app/cleanup", {CleanupAppData});
  app->Handle("GET", "/tvl/docker/image/search", {SearchImages});
  app->Handle("GET", "/tvl/docker/image/tag/search", {SearchImageTags});
  return app;
}

// The values of `key` in a query text, in order.
std::vector<std::string> QueryValues(const std::string& query, const std::string& key) {
  // Values come back raw, with no percent-decoding, and parts without "=" are skipped.
  // "architecture=arm64&architecture=amd64%2C386" gives "arm64" and then "amd64%2C386".
  std::vector<std::string> out;
  size_t at = 0;
  // After a trailing "&", `at` equals the size. substr still allows that and yields an empty part,
  // and the missing next "&" then ends the loop.
  while (!query.empty() && at <= query.size()) {
    size_t amp = query.find('&', at);
    std::string kv = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    if (size_t eq = kv.find('='); eq != std::string::npos && kv.substr(0, eq) == key) out.push_back(kv.substr(eq + 1));
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return out;
}

// The registry lives for the whole suite, while the OS server, the environment overrides and the
// route server are fresh for each test. Requests recorded by the registry therefore carry over
// between tests, and a test that counts them has to call ClearRequests first.
class AppRoutesTest : public ::testing::Test {
 protected:
  // The suite owns the registry through a raw static pointer, so TearDownTestSuite must delete it.
  static void SetUpTestSuite() { reg_ = kt::LocalRegistry::Start().release(); }
  static void TearDownTestSuite() {
    delete reg_;
    reg_ = nullptr;
  }
  // Addresses and the Env are in place before the route server starts, so that no handler can run
  // against settings from outside the test.
  void SetUp() override {
    settings_.emplace(os_.Base(), std::chrono::milliseconds(10000));
    registry_env_.emplace("REGISTRY_URL_ENV", reg_->BaseURL());
    // The store list and the image searches both go through the cloud proxy address. Pointing it
    // at the registry is what makes those calls show up in reg_->Requests().
    proxy_env_.emplace(std::string(tarvehttp::kEnvCloudProxyURL), reg_->BaseURL());
    kt::UseLocalRegistryOnSharedClients(*reg_);
    Env env;
    // The callback captures this fixture and may run on a server thread while the test reads the
    // count, hence the lock. TearDown has to remove it before the fixture dies.
    env.reload_app_routes = [this] {
      std::lock_guard lk(mu_);
      ++reloads_;
    };
    SetEnv(std::move(env));
    server_.emplace(AppRoutes());
  }
  // Undoes SetUp backwards. The server goes first, so that no handler is still using the Env
  // callback or the overridden addresses when they are taken away.
  void TearDown() override {
    server_.reset();
    SetEnv({});
    proxy_env_.reset();
    registry_env_.reset();
    settings_.reset();
  }
  // The user name doubles as the group name, which is why the clean-up test expects "bob" in both
  // fields. The language picks the text of localised messages.
  web::testing::RouteServer::Reply Call(const std::string& method, const std::string& target,
                                        const std::string& lang = "en-US", const std::string& user = "bob") {
    web::ClientRequest req;
    req.method = method;
    req.url = target;
    req.headers.Set("Accept-Language", lang);
    // As the login check leaves them.
    req.headers.Set("x-username", user);
    req.headers.Set("x-group-name", user);
    req.headers.Set("x-namespace", "main");
    return server_->Send(std::move(req));
  }
  int Reloads() {
    std::lock_guard lk(mu_);
    return reloads_;
  }

  static kt::LocalRegistry* reg_;
  tarvehttp::testing::RecordingServer os_;
  std::optional<tarvehttp::testing::ScopedOSSettings> settings_;
  // Held as optionals so that TearDown can end the overrides at a chosen point, after the server
  // has stopped, rather than at member destruction.
  std::optional<kt::ScopedEnv> registry_env_, proxy_env_;
  std::optional<web::testing::RouteServer> server_;
  std::mutex mu_;
  int reloads_ = 0;
};
kt::LocalRegistry* AppRoutesTest::reg_ = nullptr;

// A refusal by the OS service is not passed on as it came: "A00500" with "image pull failed" must
// reach the caller as "A00400" with a text in the caller's language. The route reload must follow
// a success and nothing else.
TEST_F(AppRoutesTest, InstallAndUpdateNeedAnAppCodeAndReloadTheAppRoutesAfterASuccess) {
  struct Case {
    std::string name, route, query, lang;
    tarvehttp::testing::Reply os;
    std::string code, msg;
    bool os_called;
    int reloads;
  } cases[] = {
      {"install without an app code", "install", "", "en-US", Envelope("A00200", nullptr), "A00400", "Parameter error",
       false, 0},
      {"update with an empty app code", "update", "?appCode=", "zh-CN", Envelope("A00200", nullptr), "A00400",
       "参数错误", false, 0},
      {"install refused", "install", "?appCode=photos", "en-US",
       Envelope("A00500", nullptr, "image pull failed"), "A00400", "App install failed", true, 0},
      {"update refused", "update", "?appCode=photos", "de-DE", Envelope("A00400", nullptr, "already latest"), "A00400",
       "App-Installation fehlgeschlagen", true, 0},
      {"install", "install", "?appCode=photos", "en-US", Envelope("A00200", nullptr), "A00200", "ok", true, 1},
      {"update", "update", "?appCode=photos", "zh-CN", Envelope("A00200", nullptr), "A00200", "ok", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is set per route, and the recorded requests are dropped so that the count below
    // belongs to this case alone.
    os_.Set("/os/app/" + c.route, c.os);
    os_.Clear();
    // The counter runs on through the cases, so the difference is compared: the last case starts
    // at 1 and ends at 2.
    const int before = Reloads();
    auto got = Call("POST", "/tvl/app/" + c.route + c.query, c.lang);
    EXPECT_EQ(got.code(), c.code) << got.body;
    EXPECT_EQ(got.msg(), c.msg) << got.body;
    EXPECT_EQ(Reloads() - before, c.reloads);
    auto reqs = os_.Requests();
    // A missing or empty app code must be refused before the OS service is asked. The assertion
    // also guards the reqs[0] reads below.
    ASSERT_EQ(reqs.size(), c.os_called ? 1u : 0u);
    if (!c.os_called) continue;
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/os/app/" + c.route);
    EXPECT_EQ(reqs[0].raw_query, "appCode=photos");
    EXPECT_EQ(reqs[0].headers.Get("x-username"), "bob");
    EXPECT_EQ(reqs[0].headers.Get("x-namespace"), "main");
  }
}

// The two lists are joined by app code: the OS service says what is installed, the store says
// which version is newest.
TEST_F(AppRoutesTest, TheInstalledListHidesTheCoreAndTakesItsFlagsFromTheStore) {
  // The OS service claims needUpdate for every app here, so a false in the answer proves that the
  // flag was worked out again and not copied.
  auto app = [](const std::string& code, const std::string& ver) {
    return json{{"appCode", code}, {"appName", code}, {"isPreset", false}, {"appDesc", ""}, {"appVer", ver},
                {"verDesc", ""}, {"needUpdate", true}, {"latestVersion", ""}};
  };
  os_.Set("/os/app/installed/list",
          Envelope("A00200", json::array({app("tarvellecore", "0.1"), app("photos", "1.2"), app("notes", "1.2.0"),
                                          app("beta", "1.3.0-beta"), app("gone", "1.0"), app("nover", "")})));
  // Two store entries of "photos": the later one counts.
  reg_->SetMode({{"forward",
                  {{"data", json::array({app("photos", "1.0"), app("photos", "1.10"), app("notes", "1.2"),
                                         app("beta", "1.3.0"), app("nover", "2.0"), app("tarvellecore", "9.9")})}}}});
  // For "photos" 1.2, the later entry 1.10 is newer since 10 > 2, while the earlier 1.0 would give
  // false. "notes" 1.2.0 equals 1.2, "beta" is a pre-release of 1.3.0, "gone" is not in the store
  // and "nover" has no installed version.
  const std::map<std::string, bool> with_store = {{"photos", true}, {"notes", false}, {"beta", true},
                                                  {"gone", false}, {"nover", false}};
  // With no store list there is nothing to compare against, so the apps are still listed but every
  // flag is false.
  const std::map<std::string, bool> without_store = {{"photos", false}, {"notes", false}, {"beta", false},
                                                     {"gone", false}, {"nover", false}};
  struct Case {
    std::string name;
    json mode;
    const std::map<std::string, bool>& flags;
  } cases[] = {
      {"the store answers", json(), with_store},
      {"the store fails", {{"forward", {{"status", 502}, {"html", true}}}}, without_store},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null mode keeps the store list set above. The failing mode replaces it, so the order of
    // the cases matters.
    if (!c.mode.is_null()) reg_->SetMode(c.mode);
    reg_->ClearRequests();
    os_.Clear();
    auto got = Call("GET", "/tvl/app/installed/list");
    ASSERT_EQ(got.code(), "A00200") << got.body;
    // Comparing whole maps also catches a missing app or an extra one: "tarvellecore" in the
    // answer would add a key and fail the case.
    std::map<std::string, bool> flags;
    for (const auto& a : got.json["data"]) flags[a.value("appCode", "")] = a.value("needUpdate", false);
    EXPECT_EQ(flags, c.flags) << got.body;
    ASSERT_EQ(os_.Requests().size(), 1u);
    EXPECT_EQ(os_.Last().headers.Get("x-username"), "bob");
    auto seen = reg_->Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], "/tvl/faas/app/all");
    EXPECT_EQ(seen[0]["query"], "isPreset=false");
  }
  // Without the OS service's list there is no answer to build, and here its code and msg do reach
  // the caller unchanged, unlike for install and update.
  os_.Set("/os/app/installed/list", Envelope("A00500", nullptr, "database unavailable"));
  auto refused = Call("GET", "/tvl/app/installed/list");
  EXPECT_EQ(refused.code(), "A00500");
  EXPECT_EQ(refused.msg(), "database unavailable");
}

// Parts compare as numbers, so 1.10 is above 1.2, and missing parts count as zero, so 1.2.0 equals
// 1.2. A fourth part counts too, a leading "v" is accepted, and a suffix marks a pre-release with
// or without its hyphen. An empty or unreadable version such as "latest" never asks for an update.
TEST(AppVersions, AnUpdateNeedsTwoVersionsAndANewerOneInTheStore) {
  struct Case {
    const char* installed;
    const char* store;
    bool want;
  } cases[] = {
      {"1.2", "1.10", true},          {"1.2.0", "1.2", false},      {"1.3.0-beta", "1.3.0", true},
      {"1.3.0beta", "1.3.0", true},   {"1.2.3.4", "1.2.3.5", true}, {"1.2.3.4", "1.2.3", false},
      {"v1.0", "1.0.1", true},        {"2.0", "1.9.9", false},      {"", "1.0", false},
      {"1.0", "", false},             {"", "", false},              {"latest", "1.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NeedUpdate(c.installed, c.store), c.want) << c.installed << " against " << c.store;
  }
}

// The image search adds its own "amd64%2C386" value after the caller's architecture, or alone when
// the caller gave none. The tag search forwards the caller's value and adds nothing.
TEST_F(AppRoutesTest, ImageSearchesReachTheCloudProxyWithTheirQueries) {
  struct Case {
    std::string name, target, path;
    std::vector<std::string> architectures;  // as the proxy received them
    std::string q;
  } cases[] = {
      {"image search", "/tvl/docker/image/search?architecture=arm64&q=nginx", "/tvl/docker/image/search",
       {"arm64", "amd64%2C386"}, "nginx"},
      {"image search without an architecture", "/tvl/docker/image/search?q=redis", "/tvl/docker/image/search",
       {"amd64%2C386"}, "redis"},
      {"tag search", "/tvl/docker/image/tag/search?architecture=arm64&q=nginx", "/tvl/docker/image/tag/search",
       {"arm64"}, "nginx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reg_->ClearRequests();
    auto got = Call("GET", c.target);
    EXPECT_EQ(got.code(), "A00200") << got.body;
    EXPECT_EQ(got.json["data"]["path"], c.path.substr(4)) << "the proxy's envelope as it came";
    auto seen = reg_->Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], c.path);
    const std::string query = seen[0].value("query", "");
    // Both the order and the percent-encoding count here, since QueryValues does not decode.
    EXPECT_EQ(QueryValues(query, "architecture"), c.architectures) << query;
    EXPECT_EQ(QueryValues(query, "q"), std::vector<std::string>{c.q}) << query;
    EXPECT_FALSE(seen[0]["headers"].contains("x-username")) << "no identity goes to the cloud";
  }
  // A reply with a failing status: an envelope with empty code and msg.
  reg_->SetMode({{"forward", {{"status", 502}, {"html", true}}}});
  auto failed = Call("GET", "/tvl/docker/image/search?q=nginx");
  EXPECT_EQ(failed.json, (json{{"code", ""}, {"data", nullptr}, {"msg", ""}})) << failed.body;
  // Nothing answers at all.
  kt::ScopedEnv away(std::string(tarvehttp::kEnvCloudProxyURL), "https://127.0.0.1:1");
  // The override above hides the fixture's proxy address until this test returns, which is before
  // TearDown ends the outer one.
  auto unreachable = Call("GET", "/tvl/docker/image/tag/search?q=nginx");
  EXPECT_EQ(unreachable.code(), "A00600");
  // This text does not follow Accept-Language: Call sends "en-US" by default, and the Chinese
  // message is still expected.
  EXPECT_EQ(unreachable.msg(), "请求错误，请重试");
}

// Covers the whole way of the event: route, core bus, nats-server, app consumer. The consumer has
// to be subscribed before the route is called.
TEST_F(AppRoutesTest, CleanupSendsTheSpaceToTheAppsConsumerAndAnswersOkAlsoWithoutTheBus) {
  natsasync::testing::NatsServer nats;
  ASSERT_TRUE(nats.Start());
  // Two connections, as for two processes: the core's is moved into coreasync, while the app's
  // stays with this test and must outlive the handler made from it.
  auto core_conn = natsasync::Dial(nats.url(), 5s);
  auto app_conn = natsasync::Dial(nats.url(), 5s);
  ASSERT_TRUE(core_conn && app_conn);
  ASSERT_TRUE(coreasync::Init(std::move(*core_conn)));
  // Shuts the core's bus down even when an assertion returns early, and before the nats-server
  // declared above is destroyed. On the full path this is the second Shutdown, after the explicit
  // one below.
  struct Stop {
    ~Stop() { coreasync::Shutdown(); }
  } stop;
  natsasync::Options opts;
  opts.rules = natsasync::DispatchRules::kApp;
  auto photos = natsasync::AsyncHandler::Create(app_conn->Native(), opts);
  ASSERT_TRUE(photos);
  std::mutex mu;
  std::vector<json> cleaned;
  (*photos)->RegisterHandler(natsasync::kEventAppCleanup, [&](std::string_view payload) -> Status {
    std::lock_guard lk(mu);
    // Parsing without exceptions turns a broken payload into a discarded value, which then fails
    // the comparison below instead of throwing inside the consumer.
    cleaned.push_back(json::parse(payload, nullptr, false));
    return Ok();
  });
  ASSERT_TRUE((*photos)->SubscribeAsyncConsumer(natsasync::kAppConsumer, {"photos"}));

  // Sent before the good call, so that a wrongly published event would have time to show up in the
  // count below.
  EXPECT_EQ(Call("POST", "/tvl/app/cleanup", "zh-CN").code(), "A00400");
  auto got = Call("POST", "/tvl/app/cleanup?appCode=photos");
  EXPECT_EQ(got.code(), "A00200") << got.body;
  // The route's answer does not prove delivery, as the event arrives on its own time. The wait
  // ends with the first event, or fails after 30 seconds.
  ASSERT_TRUE(sutils::testing::WaitUntil(
      [&] {
        std::lock_guard lk(mu);
        return !cleaned.empty();
      },
      30s));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(cleaned.size(), 1u) << "the call without an app code sent nothing";
    EXPECT_EQ(cleaned[0], (json{{"username", "bob"}, {"groupname", "bob"}, {"namespace", "main"}}));
  }
  (*photos)->Stop();
  // The core's bus gone: the clean-up is still answered.
  coreasync::Shutdown();
  EXPECT_EQ(Call("POST", "/tvl/app/cleanup?appCode=photos").code(), "A00200");
}

}  // namespace
}  // namespace tvl::core::app
