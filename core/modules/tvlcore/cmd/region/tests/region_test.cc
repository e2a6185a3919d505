// The registry region routes on a running server, with the OS service played by a
// recording server and the probe by the test: the host comes from the region settings
// only, a manual choice is stored, announced and makes the relay client rebuild.
#include "core/modules/tvlcore/cmd/region/region.h"

#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sutils/testing/sandbox_root.h"
#include "common/sutils/testing/wait.h"
#include "common/web/app.h"
#include "common/web/client.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/tarvehttp/testing/recording_server.h"
#include "common/web/testing/route_server.h"
#include "core/internal/tarvehttp/testing/os_settings.h"

namespace tvl::core::region {
namespace {

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  // The old value is copied into saved_ before setenv, because the pointer from getenv may not
  // survive the change.
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) saved_ = v;
    // Tells a variable that was unset from one set to empty text; saved_ is empty in both cases,
    // but the destructor must unset the first and restore the second.
    had_ = std::getenv(name_.c_str()) != nullptr;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_.c_str(), saved_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_, saved_;
  bool had_ = false;
};

// Serves the three handlers under their real paths and replaces the ping with a lambda that
// records each host and answers reachable_. The requests the handlers send to the OS service are
// read back from os_.
class RegionRoutesTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    SandboxRootTest::SetUp();
    settings_.emplace(os_.Base(), std::chrono::milliseconds(10000));
    // Each setting has its own address and port, so an answer shows which one was used. The last
    // is a bracketed IPv6 address, which takes the other branch of ProbeHost.
    env_.emplace_back("REGISTRY_HOST_DEFAULT", "127.0.0.1:4431");
    env_.emplace_back("REGISTRY_HOST_CN", "127.0.0.2:4432");
    env_.emplace_back("REGISTRY_HOST_EU", "registry-eu.localhost:4433");
    env_.emplace_back("REGISTRY_HOST_SEA", "[::1]:4434");
    Env env;
    // The lambda captures the fixture and runs on the server's threads, hence the lock. TearDown
    // has to replace it before the fixture is gone.
    env.ping = [this](const std::string& host) {
      std::lock_guard lk(mu_);
      pinged_.push_back(host);
      return reachable_;
    };
    SetEnv(std::move(env));
    auto app = std::make_shared<web::App>();
    app->Handle("GET", "/tvl/v2/registry/region", {GetRegistryRegionInfo});
    app->Handle("POST", "/tvl/v2/registry/region", {SetRegistryRegion});
    app->Handle("GET", "/tvl/v2/registry/region/selected", {GetCurrentRegistryRegionInfo});
    server_.emplace(app);
  }
  void TearDown() override {
    // The background relay refresh of a choice is over before the OS stand-in goes.
    sutils::testing::WaitUntil([&] { return refreshes_expected_ <= Refreshes(); }, std::chrono::seconds(10));
    // The server goes before the Env, the OS settings and the variables, so that requests are not
    // handled while these are being taken away.
    server_.reset();
    SetEnv({});
    settings_.reset();
    env_.clear();
    SandboxRootTest::TearDown();
  }
  // Gives a null JSON value when the request fails or the answer is not JSON. Looking up "code" in
  // it yields null again, so the caller's EXPECT fails instead of the test crashing.
  nlohmann::json Call(const std::string& method, const std::string& target) {
    web::ClientRequest req;
    req.method = method;
    req.url = server_->URL(target);
    // The language is fixed because the tests compare translated text such as "Parameter error".
    req.headers.Set("Accept-Language", "en-US");
    if (method == "POST") req.body = "";
    auto r = client_.Do(std::move(req));
    if (!r) return nullptr;
    auto j = (*r)->JSON();
    return j ? *j : nlohmann::json();
  }
  std::vector<std::string> Pinged() {
    std::lock_guard lk(mu_);
    return pinged_;
  }
  size_t Refreshes() {
    size_t n = 0;
    for (const auto& r : os_.Requests()) n += r.path == "/os/ethernet/frp/refresh";
    return n;
  }

  tarvehttp::testing::RecordingServer os_;
  std::optional<tarvehttp::testing::ScopedOSSettings> settings_;
  std::optional<web::testing::RouteServer> server_;
  // A list, since its elements stay in place as it grows. A growing vector would copy the
  // ScopedEnv objects and destroy the old ones, whose destructors would put the variables back too
  // early.
  std::list<ScopedEnv> env_;
  web::Client client_;
  // Guards pinged_ and reachable_, which the test thread and the server's handler threads both
  // use.
  std::mutex mu_;
  std::vector<std::string> pinged_;
  bool reachable_ = true;
  // How many relay refreshes TearDown waits for. At 0 the wait is over at once; a test that makes
  // a successful choice has to raise it.
  size_t refreshes_expected_ = 0;
};

TEST_F(RegionRoutesTest, ProbeTakesTheHostOfTheCodesSetting) {
  struct Case {
    std::string code, host, probed;
    bool reachable;
  } cases[] = {
      {"CN", "127.0.0.2:4432", "127.0.0.2", true},
      {"cn", "127.0.0.1:4431", "127.0.0.1", true},  // not a code: the default host, the code as asked
      {"EU", "registry-eu.localhost:4433", "registry-eu.localhost", false},
      {"SEA", "[::1]:4434", "::1", true},
      {"US-WEST", "registry-us-west.tarvelle.com", "registry-us-west.tarvelle.com", false},  // its built-in default
      {"10.1.2.3", "127.0.0.1:4431", "127.0.0.1", true},  // an address is no code either
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    {
      // The block ends the lock before Call. The ping lambda takes the same mutex on a handler
      // thread while Call waits for the answer, so holding it longer would deadlock.
      std::lock_guard lk(mu_);
      pinged_.clear();
      reachable_ = c.reachable;
    }
    auto got = Call("GET", "/tvl/v2/registry/region?region=" + c.code);
    EXPECT_EQ(got["code"], "A00200");
    EXPECT_EQ(got["data"], (nlohmann::json{{"name", c.code}, {"host", c.host}, {"isAccessible", c.reachable}}));
    // Comparing the whole list also shows that one request probes exactly once.
    EXPECT_EQ(Pinged(), std::vector<std::string>{c.probed});
  }
  auto missing = Call("GET", "/tvl/v2/registry/region");
  EXPECT_EQ(missing["code"], "A00400");
  EXPECT_EQ(missing["msg"], "Parameter error");
}

TEST_F(RegionRoutesTest, AChoiceIsStoredAnnouncedAndRebuildsTheRelayClient) {
  // Set before the request, so that TearDown still waits for the background refresh when an ASSERT
  // ends the test early.
  refreshes_expected_ = 1;
  auto got = Call("POST", "/tvl/v2/registry/region?region=EU");
  EXPECT_EQ(got, (nlohmann::json{{"code", "A00200"}, {"data", nullptr}, {"msg", "ok"}}));
  EXPECT_EQ(nlohmann::json::parse(Read("/tarvelle/app/registry-region.json")),
            (nlohmann::json{{"isManual", true},
                            {"selection", "EU"},
                            {"selectRegistryRegion",
                             {{"name", "EU"}, {"host", "registry-eu.localhost:4433"}, {"isAccessible", false}}}}));
  // The stored isAccessible of false is a fixed value and not the result of a probe: choosing a
  // region pings nothing.
  EXPECT_TRUE(Pinged().empty());
  // The notice to everybody, in the device's default language.
  std::optional<nlohmann::json> notice;
  for (const auto& r : os_.Requests()) {
    // Parsing without exceptions turns a malformed body into a discarded value, so the checks
    // below fail instead of the parser throwing.
    if (r.path == "/os/notify/publish/to/all") notice = nlohmann::json::parse(r.body, nullptr, false);
  }
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ((*notice)["eventName"], "server_notice");
  EXPECT_EQ((*notice)["persist"], true);
  const auto& p = (*notice)["payload"];
  EXPECT_EQ(p["type"], "custom");
  EXPECT_EQ(p["bizFunc"], "service_zone_changed");
  EXPECT_EQ(p["bizArgs"], "EU");
  EXPECT_EQ(p["title"], i18n::TrDefault("message.notify.service_zone_changed_title"));
  EXPECT_EQ(p["content"], i18n::TrDefault("message.notify.service_zone_changed_content"));
  // If a key without a text came back as itself, both sides of the title comparison above would
  // still be equal; this line rules that out.
  EXPECT_NE(p["title"], "message.notify.service_zone_changed_title");
  // The relay client, rebuilt in the background with a forced automatic node choice.
  ASSERT_TRUE(sutils::testing::WaitUntil([&] { return Refreshes() == 1; }, std::chrono::seconds(10)));
  for (const auto& r : os_.Requests()) {
    if (r.path != "/os/ethernet/frp/refresh") continue;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.raw_query, "forceAuto=true");
  }
}

TEST_F(RegionRoutesTest, AChoiceThatCannotBeStoredIsRefused) {
  auto missing = Call("POST", "/tvl/v2/registry/region");
  EXPECT_EQ(missing["code"], "A00400");
  // A file in the folder's place.
  Write("/tarvelle/app", "not a folder");
  // Storing fails because the folder's path is taken by a plain file. The handler then returns
  // before the notice and the refresh, which is why refreshes_expected_ stays 0 here.
  auto got = Call("POST", "/tvl/v2/registry/region?region=EU");
  EXPECT_EQ(got["code"], "A00400");
  EXPECT_EQ(got["msg"], "Parameter error");
  EXPECT_TRUE(os_.Requests().empty()) << "nothing announced";
}

TEST_F(RegionRoutesTest, TheStoredChoiceIsProbedOnlyWhenAsked) {
  // What the route answers before any choice has been stored: a full record with empty texts, not
  // null.
  const nlohmann::json empty{{"isManual", false},
                             {"selection", ""},
                             {"selectRegistryRegion", {{"name", ""}, {"host", ""}, {"isAccessible", false}}}};
  auto got = Call("GET", "/tvl/v2/registry/region/selected");
  EXPECT_EQ(got["code"], "A00200");
  EXPECT_EQ(got["data"], empty);
  got = Call("GET", "/tvl/v2/registry/region/selected?ping=true");
  EXPECT_EQ(got["data"], empty) << "no host, nothing probed";
  EXPECT_TRUE(Pinged().empty());

  // Stored as not accessible while the fixture's reachable_ stays true, so a true in the answer
  // can only come from a probe made for that request.
  const std::string stored =
      R"({"isManual":false,"selection":"CN","selectRegistryRegion":{"name":"CN","host":"127.0.0.2:4432","isAccessible":false}})";
  Write("/tarvelle/app/registry-region.json", stored);
  struct Case {
    std::string query;
    bool probed;
  } cases[] = {{"", false}, {"?ping=false", false}, {"?ping=yes", false}, {"?ping=true", true}, {"?ping=1", true}};
  // "yes" is not among the words QueryBool accepts, so it counts as false just like a missing
  // value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    {
      std::lock_guard lk(mu_);
      pinged_.clear();
    }
    got = Call("GET", "/tvl/v2/registry/region/selected" + c.query);
    EXPECT_EQ(got["data"]["selection"], "CN");
    EXPECT_EQ(got["data"]["selectRegistryRegion"]["isAccessible"], c.probed);
    EXPECT_EQ(Pinged(), c.probed ? std::vector<std::string>{"127.0.0.2"} : std::vector<std::string>{});
    EXPECT_EQ(Read("/tarvelle/app/registry-region.json"), stored) << "the file is not rewritten";
  }
}

TEST(ProbeHostTest, ThePortIsNotPartOfTheHost) {
  struct Case {
    std::string setting, host;
  } cases[] = {{"127.0.0.1:8443", "127.0.0.1"},     {"registry.tarvelle.com", "registry.tarvelle.com"},
               {"r.example:443", "r.example"},       {"[::1]:8443", "::1"},
               {"fe80::1", "fe80::1"},               {"", ""}};
  // "r.example:443" has its single colon at index 9 and is cut there, while "fe80::1" has two
  // colons and is kept whole.
  for (const auto& c : cases) EXPECT_EQ(ProbeHost(c.setting), c.host) << c.setting;
}

}  // namespace
}  // namespace tvl::core::region
