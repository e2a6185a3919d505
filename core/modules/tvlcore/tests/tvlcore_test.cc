// The core module under the module server with the generated configuration: the
// services live across the core's own reloads, are shut down by any other clean-up,
// and start again at a later load.
#include <sys/stat.h>

#include <atomic>

#include <gtest/gtest.h>

#include "common/web/client.h"
#include "common/web/modserver/server.h"
#include "common/web/modserver/tests/helpers.h"
#include "core/modules/tvlcore/tvlcore.h"
#include "common/sutils/root.h"

namespace tvl::core::tvlcore {
namespace {

using nlohmann::json;
using web::modserver::testing::FreePort;
using web::modserver::testing::Get;
using web::modserver::testing::ReadFile;
using web::testing::BodyOf;
using web::testing::StatusOf;
namespace fs = std::filesystem;

struct CoreModuleTest : ::testing::Test {
  web::modserver::testing::TempDir dir;
  web::modserver::Registry reg;
  std::unique_ptr<web::modserver::ModServer> srv;
  std::unique_ptr<pkg::TvlServerHost> host;
  std::atomic<int> inits{0}, destroys{0};
  int http = FreePort(), admin = FreePort();
  std::unique_ptr<sutils::ScopedRoot> scoped_root_;

  void SetUp() override {
    scoped_root_ = std::make_unique<sutils::ScopedRoot>(dir.path);
    web::modserver::RegisterStandardModules(reg);
    Register(reg);
    RegisterGates(reg);
    SetServices({[this] { ++inits; }, [this] { ++destroys; }});
    srv = std::make_unique<web::modserver::ModServer>(reg);
    pkg::TvlServerHost::Options o;
    o.settings.http_listen = "127.0.0.1:" + std::to_string(http);
    o.settings.https_listen = "127.0.0.1:" + std::to_string(FreePort());
    o.settings.admin_listen = "127.0.0.1:" + std::to_string(admin);
    o.settings.relay_listen = "127.0.0.1:" + std::to_string(FreePort());
    o.settings.aes_key_base64 = "a2V5";
    o.loader = [this](const std::string& text) { return srv->Load(std::string_view(text)); };
    host = pkg::TvlServerHost::Init(std::move(o));
    SetHost(host.get());
  }
  void TearDown() override {
    srv->Stop();
    SetHost(nullptr);
    scoped_root_.reset();
  }
  // The start: the server loads the file the host wrote.
  void Start() { ASSERT_TRUE(srv->Load(std::string_view(ReadFile(host->ConfigFile())))); }
};

TEST_F(CoreModuleTest, GeneratedConfigurationServesItsRoutes) {
  fs::path share = dir.path / "tarvelle/app/tarvelle/tarvelle_share";
  fs::create_directories(share / "js");
  std::ofstream(share / "index.html") << "share page";
  std::ofstream(share / "js/app.js") << "js";
  Start();
  struct Case {
    std::string method, path, extra;
    int status;
    std::string body_part;
  };
  const std::vector<Case> cases = {
      {"HEAD", "/tvl/status/ready", "", 200, ""},
      {"GET", "/tvl/share", "", 200, "share page"},
      {"GET", "/tvl/js/app.js", "", 200, "js"},
      {"GET", "/tvl/js/missing.js", "", 404, ""},  // passed on; the rewritten path is no core path
      {"GET", "/tvl/no/such", "", 404, "A00404"},
      {"GET", "/tvl/faas/app1/x", "", 302, ""},  // no login: the gate sends the browser to the login
      {"GET", "/tvl/faas/app1", "", 200, "A00401"},  // no app path: the gate refuses
      {"GET", "/tvl/status/ready", "x-tvl-encrypt-req-version: v1\r\n", 403, ""},  // not signed
      {"GET", "/elsewhere", "", 404, ""},
  };
  for (const auto& c : cases) {
    std::string r = Get(http, c.path, c.method, c.extra);
    EXPECT_EQ(StatusOf(r), c.status) << c.method << " " << c.path << "\n" << r;
    EXPECT_NE(BodyOf(r).find(c.body_part), std::string::npos) << c.path << "\n" << r;
  }
}

TEST_F(CoreModuleTest, ServicesLiveAcrossReloadsUntilTheServerStops) {
  Start();
  EXPECT_EQ(inits, 1);
  pkg::Route dav{"dav-a", {pkg::Matcher{{"/dav/*"}, {}}}, {json{{"handler", "static_response"}, {"body", "dav"}}}};
  // The core's own reloads: a new application each time, the services kept.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(host->AddSubRoute({dav}));
    EXPECT_FALSE(host->ServerReloading.load()) << "the replaced module clears the flag";
  }
  EXPECT_EQ(BodyOf(Get(http, "/dav/x")), "dav");
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(destroys, 0);
  EXPECT_TRUE(ServicesRunning());
  // A removal of nothing loads nothing and leaves the flag clear.
  ASSERT_TRUE(host->DelSubRoute({pkg::Route{"absent", {}, {}}}));
  EXPECT_FALSE(host->ServerReloading.load());
  // A failed load: flag clear, old configuration serving, routes and file as before.
  std::string file_before = ReadFile(host->ConfigFile());
  pkg::Route bad{"bad", {pkg::Matcher{{"/bad"}, {}}}, {json{{"handler", "no_such_module"}}}};
  EXPECT_FALSE(host->AddSubRoute({bad}));
  EXPECT_FALSE(host->ServerReloading.load());
  EXPECT_EQ(ReadFile(host->ConfigFile()), file_before);
  EXPECT_EQ(BodyOf(Get(http, "/dav/x")), "dav");
  EXPECT_EQ(destroys, 0);

  // A load from outside the core (the admin endpoint): the services stay for the new
  // instance.
  json outside = json::parse(file_before);
  outside["servers"]["srv0"]["routes"][0]["handle"][0]["routes"].push_back(
      {{"group", "extra"}, {"match", {{{"path", {"/extra"}}}}}, {"handle", {{{"handler", "static_response"}}}}});
  web::Client client;
  // One that fails leaves them to the running configuration.
  json broken = outside;
  broken["servers"]["srv0"]["routes"][0]["handle"][0]["routes"].push_back(
      {{"group", "broken"}, {"handle", {{{"handler", "no_such_module"}}}}});
  auto bad_reply = client.PostJSON("http://127.0.0.1:" + std::to_string(admin) + "/load", broken);
  ASSERT_TRUE(bad_reply);
  EXPECT_EQ(bad_reply->status, 400);
  EXPECT_EQ(destroys, 0);
  EXPECT_TRUE(ServicesRunning());
  auto r = client.PostJSON("http://127.0.0.1:" + std::to_string(admin) + "/load", outside);
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body.dump() : r.error().msg);
  EXPECT_EQ(destroys, 0);
  EXPECT_EQ(inits, 1);
  EXPECT_TRUE(ServicesRunning());
  EXPECT_EQ(StatusOf(Get(http, "/tvl/status/ready", "HEAD")), 200);
  // The shutdown of the server.
  srv->Stop();
  EXPECT_EQ(destroys, 1);
  EXPECT_FALSE(ServicesRunning());
  // A later load starts them again.
  Start();
  EXPECT_EQ(inits, 2);
}

TEST_F(CoreModuleTest, AConcurrentReloadAndRequestsLoseNothing) {
  Start();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, done{0};
  std::thread client([&] {
    web::Client c;
    for (int i = 0; i < 3000 && !stop; ++i) {
      web::ClientRequest req;
      req.method = "HEAD";
      req.url = "http://127.0.0.1:" + std::to_string(http) + "/tvl/status/ready";
      auto r = c.Do(req);
      if (!r || (*r)->Status() != 200) ++failures;
      ++done;
    }
  });
  for (int i = 0; i < 20; ++i) {
    pkg::Route dav{"dav-" + std::to_string(i % 3), {pkg::Matcher{{"/dav/*"}, {}}},
                   {json{{"handler", "static_response"}, {"body", std::to_string(i)}}}};
    ASSERT_TRUE(host->AddSubRoute({dav}));
  }
  stop = true;
  client.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(done, 0);
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(destroys, 0);
}

}  // namespace
}  // namespace tvl::core::tvlcore
