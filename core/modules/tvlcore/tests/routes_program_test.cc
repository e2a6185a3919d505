// The route groups through the real tarvellecore program as the run script starts it
// (its own sandbox root, free ports), with the OS service played by a recording
// server: one request per group, and the relayed listener that is never local.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sutils/testing/ports.h"
#include "common/sutils/testing/processes.h"
#include "common/sutils/testing/stand_ins.h"
#include "common/web/client.h"
#include "core/internal/tarvehttp/request.h"
#include "core/internal/tarvehttp/testing/recording_server.h"
#include "core/modules/tvlcore/routes.h"
#include "core/modules/tvlcore/tests/space_levels.h"

extern char** environ;

namespace tvl::core::tvlcore {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using tarvehttp::testing::Envelope;

class RoutesProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/core-routes.XXXXXX";
    root_ = ::mkdtemp(t);
    os_.Set("/os/user/token/validate",
            Envelope("A00200", {{"username", "alice"}, {"token", "tok"}, {"expireAt", 4102444800000}}));
    os_.Set("/os/user/search/user", Envelope("A00200", {{"username", "alice"}, {"admin", true}}));
    http_ = sutils::testing::FreeServerPort();
    relay_ = sutils::testing::FreeServerPort();
    admin_ = sutils::testing::FreeServerPort();
    Start();
  }
  void Start() {
    const char* build = std::getenv("TARVELLE_BUILD_DIR");
    std::string bin = std::string(build ? build : ".") + "/bin/tarvellecore";
    std::vector<std::string> argv_s{bin, "run"}, env_s;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (kv.starts_with("TARVELLE_ROOT=") || kv.starts_with("TVL_CORE_") || kv.starts_with("DBUS_") ||
          kv.starts_with("PGBOUNCER_"))
        continue;
      env_s.push_back(kv);
    }
    env_s.push_back("TARVELLE_ROOT=" + root_.string());
    env_s.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root_ / "no-bus").string());
    env_s.push_back("TVL_CORE_HTTP_LISTEN=127.0.0.1:" + std::to_string(http_));
    env_s.push_back("TVL_CORE_HTTPS_LISTEN=127.0.0.1:" + std::to_string(sutils::testing::FreeServerPort()));
    env_s.push_back("TVL_CORE_ADMIN_LISTEN=127.0.0.1:" + std::to_string(admin_));
    env_s.push_back("TVL_CORE_RELAY_LISTEN=127.0.0.1:" + std::to_string(relay_));
    env_s.push_back("TVL_CORE_SFTP_LISTEN=127.0.0.1:" + std::to_string(sutils::testing::FreeServerPort()));
    env_s.push_back("TVL_CORE_OS_URL=" + os_.Base());
    // No database here: its port is one nothing listens on, so a look-up fails at once.
    env_s.push_back("PGBOUNCER_HOST=127.0.0.1");
    env_s.push_back("PGBOUNCER_PORT=" + std::to_string(sutils::testing::FreeServerPort()));
    sutils::testing::AddStandInEndpoints(env_s, root_.string());
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (root_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (root_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    ASSERT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      auto r = Call("HEAD", http_, "/tvl/status/ready", false);
      if (r.status == 200) return;
      std::this_thread::sleep_for(50ms);
    }
    std::ifstream err(root_ / "stderr.txt");
    std::string text((std::istreambuf_iterator<char>(err)), {});
    FAIL() << "tarvellecore did not become ready; its standard error ends:\n"
           << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      for (int i = 0; i < 300 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    sutils::testing::EndProcessesOfRoot(root_.string());  // its stand-ins among them
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  struct Got {
    int status = 0;
    std::string body;
    nlohmann::json json;
  };
  Got Call(const std::string& method, int port, const std::string& target, bool login,
           std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "{}") {
    web::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + target;
    if (login) {
      req.headers.Set("x-token", "tok");
      req.headers.Set("x-device-id", "dev1");
    }
    for (const auto& [k, v] : headers) req.headers.Add(k, v);
    if (method == "POST" || method == "PUT") {
      req.headers.Set("Content-Type", "application/json");
      req.body = body;
    }
    auto r = client_.Do(std::move(req));
    Got g;
    if (!r) return g;
    g.status = (*r)->Status();
    auto all = (*r)->ReadAll();
    g.body = all ? *all : "";
    g.json = nlohmann::json::parse(g.body, nullptr, false);
    return g;
  }

  stdfs::path root_;
  pid_t pid_ = -1;
  int http_ = 0, relay_ = 0, admin_ = 0;
  tarvehttp::testing::RecordingServer os_;
  web::Client client_;
};

// One route of each group: without a token it is refused; with the administrator's
// token a forward reaches its OS route with the verified identity, and a route whose
// handler is not in this build answers "not found" behind its checks.
TEST_F(RoutesProgramTest, EachGroupAnswersWithItsChecksAndForwardsReachTheOSService) {
  static const std::string kOwn = "(own handler)";
  struct Case {
    std::string method, path, os_path;  // os_path "": not built; kOwn: the core's own handler
  } cases[] = {
      {"GET", "/tvl/fs/use/status", "/os/fs/use/status"},
      {"POST", "/tvl/msg/session/revoke", kOwn},
      {"GET", "/tvl/tarvelle/status/load/misc", ""},
      {"POST", "/tvl/fs/snapshot/rollback", "/os/fs/snapshot/rollback"},
      {"POST", "/tvl/fs/vod/hdmi/out", "/os/codec/hdmi/out"},
      {"GET", "/tvl/event/file/list", "/os/fs/file/event/list"},
      {"POST", "/tvl/disk/pool/vdev/attach", "/os/disk/pool/vdev/attach"},
      {"GET", "/tvl/sync/space/trace/list", "/os/sync/space/trace/list"},
      {"POST", "/tvl/zvol/create", "/os/zvol/create"},
      {"POST", "/tvl/net/vpn/user/session/add", "/os/ethernet/vpn/add/user"},
      {"PUT", "/tvl/net/dns/change", kOwn},
      {"POST", "/tvl/docker/compose/recreate", "/os/docker/compose/recreate"},
      {"GET", "/tvl/download/active", kOwn},
      {"GET", "/tvl/app/installed/list", kOwn},
      {"GET", "/tvl/kv/values", kOwn},
      {"GET", "/tvl/app/config", "/os/app/event/config"},
      {"GET", "/tvl/nvr/onvif/streaming", kOwn},
      {"GET", "/tvl/tarvelle/status/mem/swap", ""},
      {"POST", "/tvl/task/retry", "/os/task/retry"},
      {"GET", "/tvl/prometheus/rules", "/os/prometheus/rules"},
      {"GET", "/tvl/v2/registry/region/selected", kOwn},
      {"GET", "/tvl/v2/fs/helper/samba/namespaces", kOwn},
      {"GET", "/tvl/tarvelle/status/cpu/times", ""},
      {"GET", "/tvl/tarvelle/status/cpu/info", ""},
      {"GET", "/tvl/v2/fs/group/space/perms", "/os/fs/group/space/perms"},
      {"GET", "/tvl/tarvelle/status/cpu/percent", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    os_.Clear();
    auto refused = Call(c.method, http_, c.path, false);
    EXPECT_EQ(refused.json["code"], "A00401") << refused.body;
    os_.Clear();
    auto got = Call(c.method, http_, c.path + "?q=1", true, {{"x-username", "mallory"}});
    if (c.os_path == kOwn) {
      EXPECT_EQ(got.status, 200) << got.body;
      EXPECT_NE(got.json["code"], "A00404") << got.body;
      EXPECT_NE(got.json["code"], "A00401") << got.body;
      continue;
    }
    if (c.os_path.empty()) {
      EXPECT_EQ(got.status, 404) << got.body;
      EXPECT_EQ(got.json["code"], "A00404") << got.body;
      continue;
    }
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.json["code"], "A00200") << got.body;
    bool reached = false;
    for (const auto& r : os_.Requests()) {
      if (r.path != c.os_path) continue;
      reached = true;
      EXPECT_EQ(r.method, c.method);
      EXPECT_EQ(r.raw_query, "q=1");
      EXPECT_EQ(r.headers.Get("x-username"), "alice");
    }
    EXPECT_TRUE(reached) << c.os_path;
  }
}

// The app group and the visitor checks ask for no login: each is judged by its own
// check; the tunnel signalling asks for one. A request on the relayed listener comes from
// 127.0.0.1 but is never local, so the app gate does not even answer it.
TEST_F(RoutesProgramTest, PublicGroupsAnswerByTheirOwnChecksAndTheRelayedListenerIsNeverLocal) {
  struct Case {
    std::string method, path;
    int port;
    int status;
    std::string code, msg;  // code "": no body
  } cases[] = {
      {"GET", "/tvl/v2/app/file/stat", http_, 200, "A00401", ""},
      {"POST", "/tvl/v2/app/kv/put", http_, 200, "A00401", ""},
      {"POST", "/tvl/v2/app/msg/session/send", http_, 200, "A00401", ""},
      {"POST", "/tvl/v2/app/schedule/cron/update", http_, 200, "A00401", ""},
      {"GET", "/tvl/v2/app/file/stat", relay_, 200, "", ""},
      {"POST", "/tvl/v2/app/schedule/once/create", relay_, 200, "", ""},
      {"GET", "/tvl/v2/fs/share/object/list", http_, 200, "A00400", ""},
      {"GET", "/tvl/v2/fs/share/object/list?shareCode=abc", http_, 200, "A00500", "Share code is incorrect"},
      {"GET", "/tvl/v2/fs/share/code/info?shareCode=abc", relay_, 200, "A00500", "Share code is incorrect"},
      {"GET", "/tvl/v2/fs/share/once/object/report.pdf?token=t1", http_, 200, "A00500",
       "Failed to retrieve shared files"},
      {"POST", "/tvl/webrtc/candidate", http_, 200, "A00401", ""},
      {"GET", "/tvl/net/tarve/devices", relay_, 200, "A00200", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " on " + (c.port == relay_ ? "the relayed listener" : "the web port"));
    auto got = Call(c.method, c.port, c.path, false, {{"Accept-Language", "en-US"}});
    EXPECT_EQ(got.status, c.status) << got.body;
    if (c.code.empty()) {
      EXPECT_EQ(got.body, "");
      continue;
    }
    EXPECT_EQ(got.json["code"], c.code) << got.body;
    if (!c.msg.empty()) {
      EXPECT_EQ(got.json["msg"], c.msg) << got.body;
    }
  }
}

// The group-space routes the core serves itself: the administrator adds a space under
// the namespace the OS service chose and sets permissions; anyone else is refused
// before the OS service hears of it.
TEST_F(RoutesProgramTest, GroupSpaceAddAndPermsAreTheAdministrators) {
  os_.Set("/os/fs/group/space/add", Envelope("A00200", "g-1a2b"));
  auto add = Call("POST", http_, "/tvl/v2/fs/group/space/add", true, {},
                  R"({"namespaceAlias":" Family ","poolName":"syspool"})");
  EXPECT_EQ(add.json["code"], "A00200") << add.body;
  bool reached = false;
  for (const auto& r : os_.Requests()) {
    if (r.path != "/os/fs/group/space/add") continue;
    reached = true;
    EXPECT_EQ(nlohmann::json::parse(r.body)["namespaceAlias"], "Family");
  }
  EXPECT_TRUE(reached);
  auto perms = Call("POST", http_, "/tvl/v2/fs/group/space/perms?namespace=g-1a2b", true, {},
                    R"([{"username":"bob","perm":1}])");
  EXPECT_EQ(perms.json["code"], "A00200") << perms.body;

  // Another user's token: refused as not the administrator.
  os_.Set("/os/user/token/validate",
          Envelope("A00200", {{"username", "bob"}, {"token", "tok-bob"}, {"expireAt", 4102444800000}}));
  os_.Clear();
  for (const std::string path : {"/tvl/v2/fs/group/space/add", "/tvl/v2/fs/group/space/perms?namespace=g-1a2b"}) {
    auto r = Call("POST", http_, path, false, {{"x-token", "tok-bob"}, {"x-device-id", "dev1"}},
                  R"([{"username":"bob","perm":7}])");
    EXPECT_EQ(r.json["code"], "A00500") << path << r.body;
  }
  for (const auto& r : os_.Requests()) EXPECT_FALSE(r.path.starts_with("/os/fs/group/space")) << r.path;
}

// The scanner rows are served behind the login: without a database here the list
// reads as empty and a run fails on the missing pool.
TEST_F(RoutesProgramTest, ScannerRoutesAnswerBehindTheLogin) {
  EXPECT_EQ(Call("GET", http_, "/tvl/v2/fs/scanner/list", false).json["code"], "A00401");
  auto list = Call("GET", http_, "/tvl/v2/fs/scanner/list?appCode=photos", true);
  EXPECT_EQ(list.json["code"], "A00200") << list.body;
  EXPECT_TRUE(list.json["data"].is_null());
  auto run = Call("POST", http_, "/tvl/v2/fs/scanner/trigger?scannerId=1", true);
  EXPECT_EQ(run.json["code"], "A00500") << run.body;
  EXPECT_NE(run.json["msg"], "") << run.body;
}

// Every row that takes the caller's space from "x-namespace", through the program, for
// members who hold no right, read, or read and write on the group space they name: a
// right too small is answered "A00403" before any handler or forward, and a forward
// with enough reaches its OS route with the space the member named.
TEST_F(RoutesProgramTest, GroupSpaceRowsNeedTheMembersRightsThroughTheProgram) {
  const std::map<std::string, int> perms = {{"carol", 0}, {"dave", 1}, {"erin", 3}};
  os_.SetAnswer("/os/user/token/validate", [](const tarvehttp::testing::Recorded& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    std::string token = body.is_object() ? body.value("token", "") : "";
    if (!token.starts_with("tok-")) return Envelope("A00500", nullptr, "token invalid");
    return Envelope("A00200", {{"username", token.substr(4)}, {"token", token}, {"expireAt", 4102444800000}});
  });
  os_.SetAnswer("/os/fs/group/space/perm", [perms](const tarvehttp::testing::Recorded& r) {
    auto it = perms.find(r.headers.Get("x-username"));
    const bool group = r.headers.Get("x-group-name") == "group" && r.headers.Get("x-namespace") == "space_1a2";
    return Envelope("A00200", it != perms.end() && group ? it->second : 0);
  });
  int refused = 0, forwarded = 0;
  for (const Row& row : RouteTable()) {
    if (!RowNeedsLogin(row) || RowNeedsAdmin(row)) continue;
    const std::string key = std::string(row.method) + " " + std::string(row.path);
    const int need = testing::SpaceLevel(key);
    for (const auto& [user, perm] : perms) {
      const bool allowed = (perm & need) != 0;
      // A request that passes is sent only where it goes no further than the recording
      // OS service: a forward.
      if (allowed && row.os_path.empty()) continue;
      SCOPED_TRACE(key + " for " + user);
      os_.Clear();
      auto got = Call(std::string(row.method), http_, testing::ConcretePath(row.path) + "?q=1", false,
                      {{"x-token", "tok-" + user}, {"x-device-id", "dev1"}, {"x-namespace", "space_1a2"}});
      if (!allowed) {
        ++refused;
        EXPECT_EQ(got.json["code"], "A00403") << got.body;
        for (const auto& r : os_.Requests()) EXPECT_NE(r.path, row.os_path) << "the refusal reached the OS route";
        continue;
      }
      ++forwarded;
      EXPECT_EQ(got.json["code"], "A00200") << got.body;
      bool reached = false;
      for (const auto& r : os_.Requests()) {
        if (r.path != tarvehttp::CleanPath(row.os_path)) continue;
        reached = true;
        EXPECT_EQ(r.headers.Get("x-username"), user);
        EXPECT_EQ(r.headers.Get("x-group-name"), "group");
        EXPECT_EQ(r.headers.Get("x-namespace"), "space_1a2");
      }
      EXPECT_TRUE(reached) << row.os_path;
    }
  }
  EXPECT_GT(refused, 200);
  EXPECT_GT(forwarded, 50);
}

// The app and network rows the core answers itself, through the program: an app
// install is the administrator's and, once done, the app's proxy route is in the
// running configuration; the network rows make their OS calls and answer with their
// own envelopes; the image search reaches the root's registry stand-in as the cloud
// proxy.
TEST_F(RoutesProgramTest, AppAndNetworkRowsAnswerWithTheirOwnEnvelopes) {
  os_.SetAnswer("/os/user/token/validate", [](const tarvehttp::testing::Recorded& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    const std::string user = body.is_object() && body.value("token", "") == "tok-bob" ? "bob" : "alice";
    return Envelope("A00200", {{"username", user}, {"token", "tok"}, {"expireAt", 4102444800000}});
  });
  // Known from now on: the app the install brings, with its address.
  const nlohmann::json photos = {{"appCode", "photos"}, {"appName", "Photos"}, {"isPreset", false},
                                 {"appAddr", "127.0.0.1:45123"}, {"appDesc", ""}, {"appVer", "1.0"}, {"verDesc", ""}};
  os_.Set("/os/app/normal/list", Envelope("A00200", nlohmann::json::array({photos})));
  auto config = [&] {
    web::ClientRequest req;
    req.method = "GET";
    req.url = "http://127.0.0.1:" + std::to_string(admin_) + "/config/";
    auto r = client_.Do(std::move(req));
    return r ? (*r)->ReadAll().value_or("") : std::string();
  };
  const std::string proxy_route = "/tvl/faas/photos/*";
  ASSERT_EQ(config().find(proxy_route), std::string::npos);

  // A member may not install or update; nothing reaches the OS service.
  os_.Clear();
  for (const std::string path : {"/tvl/app/install?appCode=photos", "/tvl/app/update?appCode=photos"}) {
    auto r = Call("POST", http_, path, false, {{"x-token", "tok-bob"}, {"x-device-id", "dev2"}, {"Accept-Language", "en-US"}});
    EXPECT_EQ(r.json["code"], "A00500") << path << r.body;
    EXPECT_EQ(r.json["msg"], "Not an administrator user") << path << r.body;
  }
  for (const auto& r : os_.Requests()) EXPECT_FALSE(r.path.starts_with("/os/app/install")) << r.path;
  EXPECT_EQ(config().find(proxy_route), std::string::npos);

  auto installed = Call("POST", http_, "/tvl/app/install?appCode=photos", true);
  EXPECT_EQ(installed.json["code"], "A00200") << installed.body;
  EXPECT_NE(config().find(proxy_route), std::string::npos) << "the app's route is loaded";

  struct Case {
    std::string method, target, body;
    std::string code;
    std::vector<std::string> os_paths;  // reached, in order
  } cases[] = {
      {"PUT", "/tvl/net/dns/change", R"(["1.1.1.1"])", "A00200", {"/os/ethernet/dns/config"}},
      {"PUT", "/tvl/net/dns/change", R"({"servers":1})", "A00400", {}},
      {"POST", "/tvl/net/set/hostname?name=" + std::string(256, 'h'), "{}", "A00400", {}},
      {"GET", "/tvl/net/vpn/status", "", "A00500", {"/os/ethernet/vpn/status"}},  // no boolean from the stand-in
      {"GET", "/tvl/net/frp/status", "", "A00200", {"/os/ethernet/frp/status"}},
      {"POST", "/tvl/net/port/disable", "[1]", "A00500", {}},
      {"GET", "/tvl/disk/info", "", "A00200", {"/os/disk/info"}},
      {"POST", "/tvl/app/cleanup?appCode=photos", "{}", "A00200", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    os_.Clear();
    auto got = Call(c.method, http_, c.target, true, {}, c.body);
    EXPECT_EQ(got.json["code"], c.code) << got.body;
    std::vector<std::string> reached;
    for (const auto& r : os_.Requests()) {
      if (r.path.starts_with("/os/ethernet") || r.path.starts_with("/os/disk") || r.path.starts_with("/os/mdns"))
        reached.push_back(r.path);
    }
    EXPECT_EQ(reached, c.os_paths);
  }

  // The image search at the root's registry stand-in, with the architectures added.
  auto search = Call("GET", http_, "/tvl/docker/image/search?q=nginx", true);
  EXPECT_EQ(search.json["code"], "A00200") << search.body;
  std::ifstream seen(root_ / "sim/registry/data/requests.jsonl");
  bool reached = false;
  for (std::string line; std::getline(seen, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("path", "") != "/tvl/docker/image/search") continue;
    reached = true;
    EXPECT_NE(j.value("query", "").find("architecture=amd64%2C386"), std::string::npos) << line;
  }
  EXPECT_TRUE(reached);
}

}  // namespace
}  // namespace tvl::core::tvlcore
