/*
 * Checks TvlServerHost against a configuration file in a temporary root and a loader that records
 * instead of serving. The fixture's loader appends each text to `loads` and answers with
 * `next_load`, so a test can count loads or make one fail. Changes are then seen from several
 * sides: the list from Routes(), the JSON on disk and the ServerReloading flag. Init has already
 * written the file when a test begins, so it starts with the six built-in routes and an empty
 * `loads`. The last test covers the JSON form of a route without the fixture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "core/modules/pkg/server_host.h"

namespace tvl::core::pkg {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> Groups(const std::vector<Route>& rs) {
  std::vector<std::string> g;
  for (const auto& r : rs) g.push_back(r.group);
  return g;
}

// A minimal route with one path matcher and one handler. Tests vary the group, which decides what
// is replaced, removed or refused, and the path to tell two routes of the same group apart.
Route Dav(std::string group, std::string path = "/dav/*") {
  return Route{std::move(group), {Matcher{{std::move(path)}, {}}}, {json{{"handler", "file_server"}}}};
}

// Each test runs in its own sandbox root with a recording loader.
struct HostFixture : ::testing::Test {
  fs::path root;
  std::vector<std::string> loads;
  // Returned by each load until a test changes it; an error here makes the following loads fail.
  Status next_load = Ok();
  // Read through the lister at each rebuild, so a test can change it after SetUp and see the
  // change on the next ReloadAppSubRoute.
  std::vector<AppEntry> apps;
  std::unique_ptr<TvlServerHost> host;
  std::optional<sutils::ScopedRoot> scoped_root;

  void SetUp() override {
    char t[] = "/tmp/corepkg.XXXXXX";
    root = ::mkdtemp(t);
    // Must be in place before Init, which resolves the path of the configuration file under this
    // root.
    scoped_root.emplace(root);
    TvlServerHost::Options o;
    o.settings.aes_key_base64 = "a2V5";
    o.loader = [this](const std::string& cfg) {
      loads.push_back(cfg);
      return next_load;
    };
    o.apps = [this] { return apps; };
    Status st = Ok();
    host = TvlServerHost::Init(std::move(o), &st);
    // A fatal failure in SetUp keeps the test body from running against a host whose file was not
    // written.
    ASSERT_TRUE(st) << st.error().msg;
  }
  void TearDown() override {
    scoped_root.reset();
    fs::remove_all(root);
  }
  // Reads the disk afresh on each call, so a copy taken before a change can be compared with the
  // file after it.
  std::string File() { return *sutils::ReadFile(host->ConfigFile()); }
  // The route list of the "tvl" group as written in the file.
  json FileRoutes() { return json::parse(File())["servers"]["srv0"]["routes"][0]["handle"][0]["routes"]; }
};

TEST_F(HostFixture, InitWritesBuiltInRoutesInOrderWithoutLoading) {
  EXPECT_TRUE(loads.empty());
  EXPECT_EQ(host->ConfigFile(), root.string() + "/tarvelle/app/tvlserver/tvlserver.json");
  struct stat st{};
  ASSERT_EQ(::stat(host->ConfigFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "holds the request key";
  const std::vector<std::string> want = {"tvl-sub-v1-request-decoder", "tvl-sub-v1-response-encoder",
                                         "tvl-sub-static-index",       "tvl-sub-static-resource",
                                         "tvl-sub-miniapp",            "tvl-sub-core"};
  EXPECT_EQ(Groups(host->Routes()), want);
  json rs = FileRoutes();
  // Stops here on a wrong count, since the cases below index the list up to 5.
  ASSERT_EQ(rs.size(), 6u);
  struct Case {
    // Position in the file's route list, counted from 0.
    size_t i;
    json match;
    std::vector<std::string> handlers;
    bool terminal;
  };
  const std::vector<Case> cases = {
      {0, json::parse(R"([{"header":{"x-tvl-encrypt-req-version":["v1"]}}])"), {"tvl_encrypt_request_decoder_v1"}, false},
      {1, json::parse(R"([{"header":{"x-tvl-encrypt-resp-version":["v1"]}}])"), {"tvl_encrypt_response_encoder_v1"}, false},
      {2, json::parse(R"([{"path":["/tvl/share"]}])"), {"rewrite", "file_server"}, false},
      {3, json::parse(R"([{"path":["/tvl/js/*"]},{"path":["/tvl/css/*"]},{"path":["/tvl/tvl_font/*"]},{"path":["/tvl/img/*"]}])"),
       {"rewrite", "file_server"}, false},
      {4, json::parse(R"([{"path":["/tvl/faas/*"]}])"), {"app_verifier", "subroute"}, false},
      {5, json::parse(R"([{"path":["/tvl/*"]}])"), {"tvl_core"}, true},
  };
  for (const auto& c : cases) {
    const json& r = rs[c.i];
    EXPECT_EQ(r["match"], c.match) << r["group"];
    std::vector<std::string> hs;
    for (const auto& h : r["handle"]) hs.push_back(h["handler"]);
    EXPECT_EQ(hs, c.handlers) << r["group"];
    // A route that leaves "terminal" out counts as false, so the file may omit the key.
    EXPECT_EQ(r.value("terminal", false), c.terminal) << r["group"];
  }
  EXPECT_EQ(rs[0]["handle"][0]["EncodingAESKey"], "a2V5");
  EXPECT_EQ(rs[2]["handle"][0]["strip_path_prefix"], "/tvl/share");
  EXPECT_EQ(rs[3]["handle"][0]["strip_path_prefix"], "/tvl");
  EXPECT_EQ(rs[3]["handle"][1]["root"], root.string() + "/tarvelle/app/tarvelle/tarvelle_share/");
  EXPECT_EQ(rs[3]["handle"][1]["pass_through"], true);
}

// Covers the parts around the "tvl" group: the three listeners with their defaults, the
// certificate, the logs and the redaction lists. The relay listener carries "relayed", which the
// other two entries must not have, as the arrays are compared whole.
TEST_F(HostFixture, WholeConfigurationAroundTheRoutes) {
  json c = json::parse(File());
  EXPECT_EQ(c["admin"]["listen"], "127.0.0.1:2019");
  const json& srv = c["servers"]["srv0"];
  EXPECT_EQ(srv["listen"], json::parse(R"([{"address":":40100","tls":false},
                                           {"address":":40443","tls":true,"certificate":"default"},
                                           {"address":"127.0.0.1:40101","tls":false,"relayed":true}])"));
  EXPECT_EQ(srv["routes"].size(), 1u);
  EXPECT_EQ(srv["routes"][0]["group"], "tvl");
  EXPECT_EQ(srv["routes"][0]["match"], json::parse(R"([{"path":["*"]}])"));
  EXPECT_EQ(srv["routes"][0]["terminal"], true);
  EXPECT_EQ(c["tls"]["certificates"][0]["cert_file"], root.string() + "/userdata/tarvelle/.secret/tvl.cert");
  EXPECT_EQ(c["tls"]["ocsp_stapling"], false);
  EXPECT_EQ(c["logs"]["default"]["file"], root.string() + "/tarvelle/log/tvlserver.log");
  // Looks up each name on its own, so the lists may grow or change order without breaking the
  // test; dropping one of these names fails it.
  for (const char* q : {"token", "verifyCode", "eToken", "eDeviceId", "code", "refresh_token", "access_token", "password"})
    EXPECT_NE(std::find(srv["access_log"]["redact_query"].begin(), srv["access_log"]["redact_query"].end(), q),
              srv["access_log"]["redact_query"].end())
        << q;
  for (const char* h : {"authorization", "cookie", "x-token"})
    EXPECT_NE(std::find(srv["access_log"]["redact_headers"].begin(), srv["access_log"]["redact_headers"].end(), h),
              srv["access_log"]["redact_headers"].end())
        << h;
}

TEST_F(HostFixture, CoreGroupsAreRefusedAndNothingChanges) {
  std::string before = File();
  auto routes = host->Routes();
  // Runs the same refusal through both operations by member pointer, as they share a signature.
  for (auto op : {&TvlServerHost::AddSubRoute, &TvlServerHost::DelSubRoute}) {
    // The permitted group stands first on purpose: if the check ran route by route during the
    // change, "dav-ok" would already be in the list when "tvl-sub-x" is refused.
    auto st = (host.get()->*op)({Dav("dav-ok"), Dav("tvl-sub-x")});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, "规则错误,不执行操作:无法修改主程序路由");
  }
  EXPECT_EQ(host->Routes(), routes);
  EXPECT_EQ(File(), before);
  EXPECT_TRUE(loads.empty());
  EXPECT_FALSE(host->ServerReloading.load());
}

// Follows one group through three calls. After "dav-a" and "dav-b" the list has 6 + 2 = 8 entries;
// adding "dav-a" again drops the old entry and appends the new one, so the count stays 8, "dav-b"
// slides to index 6 and "dav-a" takes index 7 with the new path.
TEST_F(HostFixture, AddingAGroupAgainReplacesItAndMovesItToTheEnd) {
  ASSERT_TRUE(host->AddSubRoute({Dav("dav-a", "/a/*")}));
  ASSERT_TRUE(host->AddSubRoute({Dav("dav-b")}));
  ASSERT_TRUE(host->AddSubRoute({Dav("dav-a", "/a2/*")}));
  auto g = Groups(host->Routes());
  ASSERT_EQ(g.size(), 8u);
  EXPECT_EQ(g[6], "dav-b");
  EXPECT_EQ(g[7], "dav-a");
  EXPECT_EQ(host->Routes()[7].match[0].path[0], "/a2/*");
  EXPECT_EQ(FileRoutes()[7]["match"][0]["path"][0], "/a2/*");
  // Each of the three calls changed the configuration, the last one by path and order, so none was
  // skipped as unchanged.
  EXPECT_EQ(loads.size(), 3u);
  EXPECT_TRUE(host->ServerReloading.load()) << "set for the module clean-up to clear";
  // Routes without a group name replace each other.
  ASSERT_TRUE(host->AddSubRoute({Dav("", "/x/*")}));
  ASSERT_TRUE(host->AddSubRoute({Dav("", "/y/*")}));
  EXPECT_EQ(Groups(host->Routes()).size(), 9u);
  ASSERT_TRUE(host->DelSubRoute({Dav("")}));
  EXPECT_EQ(Groups(host->Routes()).size(), 8u);
}

// Removing an unknown group leaves the list as it was, so the configuration equals the one Init
// wrote and the loader is not called, although nothing has been loaded yet.
TEST_F(HostFixture, UnchangedConfigurationIsNotLoadedAndLeavesTheFlagClear) {
  ASSERT_TRUE(host->DelSubRoute({Dav("no-such-group")}));
  EXPECT_TRUE(loads.empty());
  EXPECT_FALSE(host->ServerReloading.load());
}

TEST_F(HostFixture, FailedLoadRollsBackRoutesFileAndFlag) {
  ASSERT_TRUE(host->AddSubRoute({Dav("dav-a")}));
  host->ServerReloading.store(false);  // as the module clean-up would
  // Taken after the first successful change, so the rollback has to return to a state that
  // contains "dav-a", not merely to the built-in routes.
  std::string before = File();
  auto routes = host->Routes();
  next_load = Err("listen tcp :40100: address already in use");
  auto st = host->AddSubRoute({Dav("dav-b")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "listen tcp :40100: address already in use");
  EXPECT_EQ(host->Routes(), routes);
  EXPECT_EQ(File(), before);
  EXPECT_FALSE(host->ServerReloading.load());
  // The same change loads once the server can take it.
  next_load = Ok();
  // The failed call left no trace of "dav-b", so this one starts from the same list and appends it
  // at the end.
  ASSERT_TRUE(host->AddSubRoute({Dav("dav-b")}));
  EXPECT_EQ(Groups(host->Routes()).back(), "dav-b");
}

TEST_F(HostFixture, AppRoutesOncePerAppWithAnAddress) {
  // Four entries give two routes: "empty" has no address, and the second "notes" loses to the
  // first, so port 9001 is expected and 9999 must not appear.
  apps = {{"notes", "127.0.0.1:9001"}, {"empty", ""}, {"notes", "127.0.0.1:9999"}, {"clip", "127.0.0.1:9002"}};
  host->ReloadAppSubRoute(false);
  ASSERT_EQ(loads.size(), 1u);
  // Index 4 is "tvl-sub-miniapp" in the built-in order.
  json mini = FileRoutes()[4];
  // The verifier stays ahead of the sub-route, so a request meets it before an app's proxy.
  ASSERT_EQ(mini["handle"].size(), 2u);
  EXPECT_EQ(mini["handle"][0]["handler"], "app_verifier");
  json app_routes = mini["handle"][1]["routes"];
  ASSERT_EQ(app_routes.size(), 2u);
  EXPECT_EQ(app_routes[0], json::parse(R"({"group":"tvl-sub-notes","match":[{"path":["/tvl/faas/notes/*"]}],
      "handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"127.0.0.1:9001"}],"flush_interval":-1,
                 "strip_path_prefix":"/tvl/faas/notes"}]})"));
  EXPECT_EQ(app_routes[1]["group"], "tvl-sub-clip");
  // A second rebuild replaces the sub-route rather than adding to it.
  apps = {{"clip", "127.0.0.1:9003"}};
  host->ReloadAppSubRoute(false);
  mini = FileRoutes()[4];
  // Still two handlers: a rebuild that appended would leave a third, with the stale "notes" route
  // in the older one.
  ASSERT_EQ(mini["handle"].size(), 2u);
  ASSERT_EQ(mini["handle"][1]["routes"].size(), 1u);
  EXPECT_EQ(mini["handle"][1]["routes"][0]["handle"][0]["upstreams"][0]["dial"], "127.0.0.1:9003");
  // No apps known: nothing changes and nothing loads.
  apps.clear();
  host->ReloadAppSubRoute(false);
  // The two loads are those of the rebuilds above; the empty list added none.
  EXPECT_EQ(loads.size(), 2u);
}

TEST(RouteJson, RoundTripAndBadInput) {
  Route r = Dav("g");
  // The second matcher has headers and no path, the reverse of the first, so both the filled and
  // the empty form of each field pass through the JSON.
  r.match.push_back(Matcher{{}, {{"x-h", {"1", "2"}}}});
  r.terminal = true;
  auto back = RouteFromJson(ToJson(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  // One wrong shape each: an array instead of an object, "match" as an object, a handler without
  // "handler", a numeric group, and a path given as a string instead of a list.
  const std::vector<std::string> bad = {R"([])", R"({"match":{}})", R"({"handle":[{"x":1}]})",
                                        R"({"group":3})", R"({"match":[{"path":"notalist"}]})"};
  for (const auto& b : bad) EXPECT_FALSE(RouteFromJson(json::parse(b))) << b;
}

}  // namespace
}  // namespace tvl::core::pkg
