// Networks, registry hosts and compose projects against the real containerd (started
// through the systemctl stand-in under a temporary root), the nerdctl stand-in, a
// local docker-registry behind the gate that can hold layer downloads, SQLite and the
// real push hub.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <tuple>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/db/crud.h"
#include "common/osentity/registry.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/sutils/testing/ports.h"
#include "os/internal/osservice/docker/containerd_handler.h"
#include "os/internal/osservice/docker/testing/appliance.h"
#include "os/internal/osservice/notify/notify_handler.h"
#include "os/internal/osservice/sqlite/sqlite_handler.h"
#include "os/internal/osservice/testing/fakes.h"
#include "os/internal/osservice/testing/online_pool.h"
#include "os/internal/osservice/websocket/testing/hub_fixture.h"
#include "os/internal/pkg/localmodel/sqlitemodel.h"

namespace tvl::osservice::docker {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::WaitFor;

using Pool = fakes::OnlinePool;

// One appliance root for the whole program: registry behind the gate, containerd,
// SQLite, hub; the runtime is emptied at the end.
class Appliance : public testing::DockerAppliance {
 public:
  Appliance()
      : DockerAppliance({.prefix = "tvl-projects",
                         .registry = testing::DockerApplianceOptions::Registry::kGated,
                         .images = {{"busybox", {}}, {"slow-deploy", {"--layers", "1", "--pad", "4096"}}},
                         .reset_at_end = true}) {}
};

template <class R>
std::string ErrKey(const R& r) {
  if (r.has_value()) return "ok";
  // Errors without a key are compared by their text, as with "exit status 1" or "ufi format
  // error".
  return r.error().i18n_key.empty() ? r.error().Text() : r.error().i18n_key;
}

// The appliance, and with it the database, the runtime and the registry host files, is shared by
// the suite; the pool double and the handler are new for each test. Project names are unique
// across spaces, so a name left in the database by one test is taken for the others.
class ProjectsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The installation's mirror token is an environment setting: set while the
    // program has no other thread yet (a later change would race every reader of
    // the environment). Without a token: config_test.
    ::setenv(std::string(kMirrorTokenEnv).c_str(), "0123456789abcdef0123456789abcdef", 1);
    app_ = new Appliance();
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(app_->ready) << "the test appliance did not come up under " << app_->root;
    pool_ = std::make_shared<Pool>();
    h_ = std::make_unique<ContainerdHandler>(Deps(pool_));
    ASSERT_TRUE(h_->Init());
    ASSERT_TRUE(h_->CheckEnabled());
    // Docker Hub's name is pulled through the gate in front of the local registry
    ASSERT_TRUE(h_->SetRegistryConfig(HubThrough(app_->gate)));
    std::error_code ec;
    // Layers flow from the start here; the cancel test writes the hold file itself. With the error
    // code overload a failed removal does not throw.
    fs::remove(app_->hold, ec);
  }
  void TearDown() override {
    // Deployments run in the background and outlive the call that began them, so they must end
    // before the handler goes away. h_ is null when SetUp stopped early.
    if (h_) h_->WaitDeployments();
  }
  // Static and apart from SetUp, so a test can build a second handler with another pool or clock
  // over the same database and hub.
  static ContainerdDeps Deps(std::shared_ptr<Pool> pool) {
    ContainerdDeps d;
    d.storage = std::move(pool);
    d.notify = app_->notify;
    d.sqlite = app_->sqlite;
    return d;
  }
  static RegistryConfig HubThrough(const std::string& mirror) {
    // nothing answers as the server: a pull works only through the mirror
    return RegistryConfig{.Host = "docker.io", .IsDefault = false, .Server = "https://127.0.0.1:1",
                          .Mirrors = {{.URL = mirror, .Capabilities = {}, .Header = {}, .SkipVerify = false}}};
  }
  // The notices a client gets until (and with) the first final one.
  static std::vector<nlohmann::json> Notices(testing::HubClient& c) {
    std::vector<nlohmann::json> got;
    for (;;) {
      // The 60 s are the limit for one notice; a deployment may take longer in total as long as
      // output keeps coming.
      auto m = c.Recv(60s);
      if (!m) {
        ADD_FAILURE() << "no final notice";
        return got;
      }
      got.push_back(nlohmann::json::parse(*m));
      // "A00102" marks output of a deployment still under way; another code ends the reading, and
      // that last notice is part of the result.
      if (got.back()["payload"]["response"]["code"] != "A00102") return got;
    }
  }
  // Reads the project's row straight from the database, past the handler, so tests can tell the
  // stored state from the one that ComposeList works out.
  static std::optional<sqlitemodel::DockerCompose> Row(uint64_t id) {
    std::optional<sqlitemodel::DockerCompose> out;
    (void)app_->sqlite->ExecRead(kDBDocker, [&](db::Handle& h) -> Status {
      auto r = db::First(h, sqlitemodel::DockerCompose::Def(), R"(WHERE "id" = ?)", {static_cast<int64_t>(id)});
      // The outer value says that the query ran, the inner one that a row was found. Without
      // either, `out` stays empty, so a deleted project and a failed read look the same to the
      // caller.
      if (r && *r) out = **r;
      return Ok();
    });
    return out;
  }
  // A project folder of a space ("/home/<user>/main/syspool/<dir>") on the host.
  static std::string HostDir(const std::string& user, const std::string& dir) {
    return sutils::RootPath("/home/" + user + "/main/syspool/" + dir);
  }
  // Builds a request whose compose text is sent along: with an empty ConfigUFI the content lands
  // in docker-compose.yaml inside the UFI's folder. The same `dir` given to HostDir names that
  // folder on the host, and an empty `dir` means the pool's own folder.
  static ComposeParam Param(const std::string& name, const std::string& dir, const std::string& content, bool start) {
    return ComposeParam{.ProjectName = name, .UFI = "/ufi/pool/syspool/" + dir, .ConfigUFI = "",
                        .ConfigContent = content, .CustomData = {{"icon", "x.png"}}, .StartAfterCreate = start};
  }
  static ComposeInfo Listed(ContainerdHandler& h, const std::string& ns, uint64_t id) {
    for (auto& i : h.ComposeList(GetNamespaceContext(ns))) {
      if (i.ProjectId == id) return i;
    }
    // An id that is not listed is recorded as a failure, and the empty record lets the caller's
    // checks go on without a crash.
    ADD_FAILURE() << "project " << id << " not listed";
    return {};
  }

  static Appliance* app_;
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<ContainerdHandler> h_;
};
Appliance* ProjectsTest::app_ = nullptr;

// Two services that stop at once on SIGTERM.
constexpr const char* kTwoServices = R"(services:
  web:
    image: busybox
    command: ["sh", "-c", "trap 'exit 0' TERM; while :; do /bin/busybox sleep 1; done"]
    volumes:
      - ./data:/data
  worker:
    image: busybox
    command: ["sh", "-c", "trap 'exit 0' TERM; while :; do /bin/busybox sleep 1; done"]
)";

TEST_F(ProjectsTest, EveryGuardedOperationAnswersNotReadyWithoutThePool) {
  auto pool = std::make_shared<Pool>();
  pool->online = false;
  ContainerdHandler h(Deps(pool));
  // Init succeeds without the pool; the refusal comes later, from the operations themselves.
  ASSERT_TRUE(h.Init());
  const OpContext ctx = GetNamespaceContext("alice-main");
  // The return types differ, so each call is boiled down to its error key. Project 1 need not
  // exist, because readiness is checked before the id is looked up.
  const std::vector<std::pair<const char*, std::function<std::string()>>> ops = {
      {"GetNetworkList", [&] { return ErrKey(h.GetNetworkList()); }},
      {"CreateNetwork", [&] { return ErrKey(h.CreateNetwork({"n1", "", "", "", ""})); }},
      {"RemoveNetwork", [&] { return ErrKey(h.RemoveNetwork("n1")); }},
      {"ComposeCreate", [&] { return ErrKey(h.ComposeCreate(ctx, Param("nr", "nr", kTwoServices, false))); }},
      {"ComposeRecreate", [&] { return ErrKey(h.ComposeRecreate(ctx, 1)); }},
      {"ComposeCancel", [&] { return ErrKey(h.ComposeCancel(ctx, 1)); }},
      {"ComposeStart", [&] { return ErrKey(h.ComposeStart(ctx, 1)); }},
      {"ComposeStop", [&] { return ErrKey(h.ComposeStop(ctx, 1)); }},
      {"ComposeRestart", [&] { return ErrKey(h.ComposeRestart(ctx, 1)); }},
      {"ComposeDelete", [&] { return ErrKey(h.ComposeDelete(ctx, 1, true)); }},
  };
  for (const auto& [name, op] : ops) EXPECT_EQ(op(), "error.docker.service_not_ready") << name;
  // ComposeCreate must be refused before it touches the disk. On a ready handler the file is
  // written first, even when the project is then refused.
  EXPECT_FALSE(fs::exists(HostDir("alice", "nr")));
  // registry hosts need no runtime
  EXPECT_TRUE(h.SetRegistryConfig({.Host = "nr.example", .IsDefault = false, .Server = "https://nr.example", .Mirrors = {}}));
  EXPECT_TRUE(h.DeleteRegistryConfig("nr.example"));
}

TEST_F(ProjectsTest, NetworksAreListedByTheirPluginsCreatedWithOptionsAndRemoved) {
  auto names = [&] {
    std::vector<std::string> out;
    auto list = h_->GetNetworkList();
    // A failed listing becomes a one-element list with the error's text, so a comparison that
    // fails prints the reason.
    if (!list) return std::vector<std::string>{list.error().Text()};
    for (auto& n : *list) out.push_back(n.Name);
    return out;
  };
  // a fresh appliance: only the closing "host" entry, all configurations null
  auto fresh = h_->GetNetworkList();
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ(jsonrec::ToJson(fresh->back()),
            nlohmann::json::parse(R"({"name":"host","driverConfig":null,"portMapConfig":null,
                                      "firewallConfig":null,"tuningConfig":null})"));

  ASSERT_TRUE(h_->CreateNetwork({"web", "", "", "", ""}));
  // The values after the name are driver, subnet, gateway and address range. An empty driver gives
  // a bridge, and empty addresses are left to nerdctl.
  ASSERT_TRUE(h_->CreateNetwork({"lan", "", "10.9.0.0/24", "10.9.0.254", "10.9.0.128/25"}));
  // a plain configuration written by hand: one plugin, a later one of a role wins
  const std::string dir = sutils::RootPath(kCNIConfDir);
  std::ofstream(dir + "/90-hand.conf") << R"({"cniVersion":"1.0.0","name":"hand","type":"macvlan","master":"eth0"})";
  // Both bridge and ipvlan fill the driver role. The later one, ipvlan, is expected in
  // DriverConfig below.
  std::ofstream(dir + "/99-two.conflist")
      << R"({"cniVersion":"1.0.0","name":"two","plugins":[{"type":"bridge","bridge":"a"},{"type":"ipvlan"},{"type":"loopback"}]})";
  // A file in the folder that is no network configuration must be passed over without an error.
  std::ofstream(dir + "/README") << "not a configuration";

  auto list = h_->GetNetworkList();
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  // The files are taken in name order: "90-hand.conf", "99-two.conflist", then the
  // nerdctl-*.conflist files, as digits sort before letters. "host" has no file and is put at the
  // end.
  EXPECT_EQ(names(), (std::vector<std::string>{"hand", "two", "lan", "web", "host"}));  // by file name
  std::map<std::string, NetworkInfo> by;
  for (auto& n : *list) by[n.Name] = n;
  EXPECT_EQ(by["web"].DriverConfig["type"], "bridge");
  EXPECT_EQ(by["web"].PortMapConfig["type"], "portmap");
  EXPECT_EQ(by["web"].FirewallConfig["type"], "firewall");
  EXPECT_EQ(by["web"].TuningConfig["type"], "tuning");
  EXPECT_EQ(by["lan"].DriverConfig["ipam"]["ranges"][0][0],
            nlohmann::json::parse(R"({"gateway":"10.9.0.254","subnet":"10.9.0.0/24",
                                      "rangeStart":"10.9.0.129","rangeEnd":"10.9.0.254"})"));
  EXPECT_EQ(by["hand"].DriverConfig["type"], "macvlan");
  EXPECT_TRUE(by["hand"].PortMapConfig.is_null());
  EXPECT_EQ(by["two"].DriverConfig["type"], "ipvlan");
  EXPECT_TRUE(by["two"].TuningConfig.is_null());

  // nerdctl's refusals come back with its text; bad values never reach it
  auto dup = h_->CreateNetwork({"web", "", "", "", ""});
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().Text().find("already exists"), std::string::npos) << dup.error().Text();
  auto nodriver = h_->CreateNetwork({"odd", "overlay", "", "", ""});
  ASSERT_FALSE(nodriver.has_value());
  EXPECT_NE(nodriver.error().Text().find("unsupported cni driver"), std::string::npos) << nodriver.error().Text();
  // The blank and the extra "x" make this subnet invalid.
  EXPECT_FALSE(h_->CreateNetwork({"bad", "", "10.9.1.0/24 x", "", ""}));
  // A name that begins with "-" would be read by nerdctl as an option.
  EXPECT_FALSE(h_->CreateNetwork({"-d", "", "", "", ""}));
  // The refused request left no file behind, where nerdctl would have put its configuration for
  // "bad".
  EXPECT_FALSE(fs::exists(dir + "/nerdctl-bad.conflist"));

  ASSERT_TRUE(h_->RemoveNetwork("web"));
  ASSERT_TRUE(h_->RemoveNetwork("lan"));
  auto missing = h_->RemoveNetwork("web");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "exit status 1");  // the run error, not nerdctl's text
  // The appliance is shared, so the files written by hand are removed here; otherwise they would
  // show up in later listings.
  fs::remove(dir + "/90-hand.conf");
  fs::remove(dir + "/99-two.conflist");
  fs::remove(dir + "/README");
  EXPECT_EQ(names(), std::vector<std::string>{"host"});
}

TEST_F(ProjectsTest, RegistryHostsAreSetListedAndDeletedAsOneTable) {
  const std::string certs = sutils::RootPath(kRegistryHostsDir);
  // Sets the appliance's region, which decides whether the built-in mirror list may be used. The
  // region lives outside the handler and stays set until it is changed again.
  auto region = [](const char* r) {
    osentity::RegistryRegionConf c;
    c.Region.Name = r;
    ASSERT_TRUE(osentity::SetRegistry(c, true));
  };
  // Writes the table as one line: hosts parted by blanks, "*" after a host on its built-in list,
  // "|" before each mirror, and "<empty>" for a record without a host. "docker.io*" shows no
  // mirrors because the built-in ones are not reported, though the file does hold them.
  auto listed = [&] {
    std::string out;
    for (auto& c : h_->GetRegistryConfig()) {
      if (c.Host == "docker.io" && !c.IsDefault && c.Mirrors.size() == 1 && c.Mirrors[0].URL == app_->gate) continue;
      out += (out.empty() ? "" : " ") + (c.Host.empty() ? "<empty>" : c.Host) + (c.IsDefault ? "*" : "");
      for (auto& m : c.Mirrors) out += "|" + m.URL;
    }
    return out;
  };
  const RegistryMirror m1{.URL = "https://m1.example", .Capabilities = {}, .Header = {}, .SkipVerify = false};
  struct Step {
    const char* name;
    std::function<Status()> act;
    std::string ok;      // "ok" or the error's text part
    std::string listed;  // the table afterwards
  };
  const std::vector<Step> steps = {
      {"a mirror of a registry", [&] { return h_->SetRegistryConfig({"reg.example", false, "https://reg.example", {m1}}); },
       "ok", "reg.example|https://m1.example"},
      {"Docker Hub's built-in list outside CN removes the host",
       [&] {
         // Outside CN there is no built-in list, so asking for it takes away the record of
         // reg.example that the first step stored.
         region("EU");
         return h_->SetRegistryConfig({"reg.example", true, "", {}});
       },
       "ok", ""},
      {"Docker Hub's built-in list in CN",
       [&] {
         region("CN");
         return h_->SetRegistryConfig({"docker.io", true, "", {}});
       },
       "ok", "docker.io*"},
      {"another host's built-in list in CN removes it",
       [&] {
         (void)h_->SetRegistryConfig({"reg.example", false, "", {m1}});
         // The line before stores a record first, so that the request for the built-in list has
         // something to remove.
         return h_->SetRegistryConfig({"reg.example", true, "", {}});
       },
       "ok", "docker.io*"},
      {"a stored list after the built-in one drops the flag",
       [&] { return h_->SetRegistryConfig({"docker.io", false, "https://127.0.0.1:1", {m1}}); }, "ok",
       "docker.io|https://m1.example"},
      {"a folder without hosts.toml is an empty record at its place",
       [&] {
         // The folder is made on disk, past the handler. It comes before docker.io in the table
         // because "b.example" sorts first.
         fs::create_directories(certs + "/b.example");
         return Ok();
       },
       "ok", "<empty> docker.io|https://m1.example"},
      {"a hosts.toml that does not decode is an empty record too",
       [&] {
         // The unclosed array makes the TOML invalid. One broken file must not hide the other
         // hosts, so it is listed as an empty record.
         std::ofstream(certs + "/c.example/hosts.toml") << "server = [";
         return Ok();
       },
       "ok", "<empty> <empty> docker.io|https://m1.example"},
      {"deleting", [&] { return h_->DeleteRegistryConfig("b.example"); }, "ok", "<empty> docker.io|https://m1.example"},
      {"a host with a separator", [&] { return h_->SetRegistryConfig({"../x", false, "", {m1}}); }, "invalid registry host",
       "<empty> docker.io|https://m1.example"},
      {"dot-dot", [&] { return h_->DeleteRegistryConfig(".."); }, "invalid registry host",
       "<empty> docker.io|https://m1.example"},
      {"empty", [&] { return h_->DeleteRegistryConfig(""); }, "invalid registry host",
       "<empty> docker.io|https://m1.example"},
  };
  // A host folder made by hand, which the deletes below take away again together with the
  // fixture's docker.io record. The first step can then expect a table with reg.example alone.
  fs::create_directories(certs + "/c.example");
  std::ofstream(certs + "/c.example/hosts.toml") << "server = \"https://c.example\"\n";
  (void)h_->DeleteRegistryConfig("docker.io");
  (void)h_->DeleteRegistryConfig("c.example");
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Made just before its step, since the tables expected in the earlier steps have no entry for
    // this folder.
    if (std::string(s.name).starts_with("a hosts.toml")) fs::create_directories(certs + "/c.example");
    auto st = s.act();
    if (s.ok == "ok") {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().Text().find(s.ok), std::string::npos) << st.error().Text();
    }
    EXPECT_EQ(listed(), s.listed);
    // Looked at inside the loop because the next step but one replaces this file with a stored
    // list.
    if (std::string(s.name) == "Docker Hub's built-in list in CN") {
      // the built-in list: two mirrors, the makers' with its token; that file is root's
      auto text = sutils::ReadFile(certs + "/docker.io/hosts.toml");
      ASSERT_TRUE(text.has_value());
      auto c = DecodeHostsToml(*text);
      ASSERT_TRUE(c.has_value());
      EXPECT_EQ(c->Server, kDefaultHubServer);
      ASSERT_EQ(c->Mirrors.size(), 2u);
      std::map<std::string, RegistryMirror> by;
      for (auto& m : c->Mirrors) by[m.URL] = m;
      // The header value is the token that SetUpTestSuite put into the environment, so it must be
      // set before the handler writes this list.
      EXPECT_EQ(by[std::string(kDefaultMakersMirror)].Header.at("x-tvl"), "0123456789abcdef0123456789abcdef");
      EXPECT_EQ(by[std::string(kDefaultPublicMirror)].Capabilities, (std::vector<std::string>{"pull", "resolve"}));
      struct stat st{};
      ASSERT_EQ(stat((certs + "/docker.io/hosts.toml").c_str(), &st), 0);
      // The file holds the token, so no one but its owner may read or write it.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // This marker file goes with the "*" in the listing.
      EXPECT_TRUE(fs::exists(certs + "/docker.io/default.flag"));
    }
  }
  // "../x" taken as a folder name would have led out of the hosts folder to this path.
  EXPECT_FALSE(fs::exists(sutils::RootPath("/etc/containerd/x")));
  // Puts the region back, as a region of CN left behind would change what later tests get from the
  // built-in list.
  region("");
  (void)h_->DeleteRegistryConfig("c.example");
}

TEST_F(ProjectsTest, PullsGoThroughTheMirrorAsWritten) {
  const OpContext ctx = GetNamespaceContext("carol-main");
  // the server does not answer: only the mirror can give the image
  ASSERT_TRUE(h_->PullImage(ctx, "r1", "busybox", "latest"));
  ASSERT_TRUE(h_->GetImage(ctx, "busybox", "latest").has_value());
  // a mirror that does not answer: the next pull fails
  const int closed = sutils::testing::FreeServerPort();
  // Replaces the record while containerd runs; the next pull must follow it without a restart.
  ASSERT_TRUE(h_->SetRegistryConfig(HubThrough("http://127.0.0.1:" + std::to_string(closed))));
  // Pulled into another space, because carol-main has the image already and a pull of a present
  // image asks no registry.
  EXPECT_FALSE(h_->PullImage(GetNamespaceContext("carol-private"), "r2", "busybox", "latest"));
  EXPECT_FALSE(h_->GetImage(GetNamespaceContext("carol-private"), "busybox", "latest").has_value());
}

TEST_F(ProjectsTest, CreateDeploysWithAndWithoutStartAndNamesAreUniqueAcrossSpaces) {
  auto alice = app_->hub->Join("alice", "alice", "main", "d1");
  ASSERT_TRUE(alice);
  const OpContext ctx = GetNamespaceContext("alice-main");
  for (bool start : {false, true}) {
    SCOPED_TRACE(start ? "with start" : "without start");
    const std::string name = start ? " Run App " : " My App ";
    const std::string want = start ? "run-app" : "my-app";
    // The name is trimmed, put in lower case, and its inner blank becomes "-": " My App " is
    // stored as "my-app". ComposeCreate returns the id once the project is stored, while the
    // deployment goes on in the background.
    auto id = h_->ComposeCreate(ctx, Param(name, want, kTwoServices, start));
    ASSERT_TRUE(id.has_value()) << ErrKey(id);
    auto got = Notices(*alice);
    ASSERT_GE(got.size(), 2u);
    std::string progress;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i]["eventName"], "server_business_operation");
      EXPECT_EQ(got[i]["payload"]["method"], "docker.ComposeCreate");
      const auto& resp = got[i]["payload"]["response"];
      // The id ties the notices to the project, as the deployment outlives the request that began
      // it.
      EXPECT_EQ(resp["data"]["projectId"], *id);
      EXPECT_EQ(resp["data"]["projectName"], want);
      // The last notice carries the result text, so it is left out of the collected output.
      if (i + 1 < got.size()) progress += resp["data"]["output"].get<std::string>();
    }
    const auto& last = got.back()["payload"]["response"];
    EXPECT_EQ(last["code"], "A00200") << progress;
    EXPECT_EQ(last["msg"], "ok");
    // The result text begins with a line break, which sets it apart from the output before it.
    EXPECT_EQ(last["data"]["output"], std::string("\n") + (start ? "Successfully deployed project: " : "Successfully created project: ") + want);
    // Container names are built from project, service and a number, e.g. "my-app-web-1".
    EXPECT_NE(progress.find("Creating container " + want + "-web-1"), std::string::npos) << progress;
    // Waits for the background work to end before the row is read, and does not take the final
    // notice as proof of that.
    h_->WaitDeployments();
    auto row = Row(*id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->ProjectName, want);
    // Stored states: 0 for a project created but not started, 1 for a running one.
    EXPECT_EQ(row->Status, start ? 1 : 0);
    EXPECT_EQ(row->UFI.value_or(""), "/ufi/pool/syspool/" + want + "/docker-compose.yaml");
    // Both services count even when nothing was started; how many run is known only to the listing
    // below.
    EXPECT_EQ(row->TotalContainers, 2);
    EXPECT_EQ(row->CustomData, nlohmann::json({{"icon", "x.png"}}));
    auto info = Listed(*h_, "alice-main", *id);
    EXPECT_EQ(info.Status, start ? 1 : 0);
    EXPECT_EQ(info.RunningContainers, start ? 2 : 0);
    // "./data" in the compose file is relative to the project folder, so the bind source is made
    // there.
    EXPECT_TRUE(fs::is_directory(HostDir("alice", want) + "/data"));  // the bind source
  }
  // the name is taken in every space; the file is written all the same
  auto dup = h_->ComposeCreate(GetNamespaceContext("bob-main"), Param("MY APP", "again", kTwoServices, false));
  EXPECT_EQ(ErrKey(dup), "error.docker.project_name_exist");
  EXPECT_TRUE(fs::exists(HostDir("bob", "again") + "/docker-compose.yaml"));
  EXPECT_TRUE(h_->ComposeList(GetNamespaceContext("bob-main")).empty());
}

TEST_F(ProjectsTest, CreateRefusesBadFilesAndBindsOutsideTheSpace) {
  const OpContext ctx = GetNamespaceContext("alice-main");
  fs::create_directories(HostDir("alice", "links"));
  // The link lies inside alice's space but points into bob's, so a check of the path's text alone
  // would let it pass.
  fs::create_symlink("/home/bob/main/syspool", HostDir("alice", "links") + "/bob");
  // In the ".." row the project folder is /home/alice/main/syspool/refused3. Four steps up lead to
  // /home, so "../../../../bob" ends at /home/bob, outside the space. The link row has a path that
  // looks like alice's own and leads out only once the link is followed.
  struct Case {
    const char* name;
    std::string content;
    std::string key;
  } cases[] = {
      {"not a compose file", "services: [", "error.docker.project_content_err"},
      {"no image", "services:\n  a:\n    command: ls\n", "error.docker.project_content_err"},
      {"another owner's folder", "services:\n  a:\n    image: busybox\n    volumes: [\"/home/bob/main/syspool:/b\"]\n",
       "error.docker.volume_invalid"},
      {"out through ..", "services:\n  a:\n    image: busybox\n    volumes: [\"../../../../bob:/b\"]\n",
       "error.docker.volume_invalid"},
      {"a link leading out", "services:\n  a:\n    image: busybox\n    volumes: [\"/home/alice/main/syspool/links/bob:/b\"]\n",
       "error.docker.volume_invalid"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each row, so the file check below cannot meet the content of an earlier row.
    const std::string dir = "refused" + std::to_string(n++);
    EXPECT_EQ(ErrKey(h_->ComposeCreate(ctx, Param(dir, dir, c.content, false))), c.key);
    // The content is written before it is checked, so a refused project leaves the user's text in
    // the folder just as it was sent.
    EXPECT_EQ(sutils::ReadFile(HostDir("alice", dir) + "/docker-compose.yaml").value_or(""), c.content);
  }
  EXPECT_TRUE(h_->ComposeList(ctx).empty());
  // a project folder that is a link out of the space, and bad identifiers
  fs::create_symlink("/home/bob/main/syspool", HostDir("alice", "outdir"));
  EXPECT_EQ(ErrKey(h_->ComposeCreate(ctx, Param("o", "outdir", kTwoServices, false))), "error.common.param_err");
  // A folder that leads out of the space must be refused before the file is written, or the text
  // would land in bob's folder.
  EXPECT_FALSE(fs::exists(sutils::RootPath("/home/bob/main/syspool/docker-compose.yaml")));
  auto p = Param("u", "u", kTwoServices, false);
  p.UFI = "not-a-ufi";
  EXPECT_EQ(ErrKey(h_->ComposeCreate(ctx, p)), "ufi format error");
  p.UFI = "/ufi/pool/syspool/u";
  // Names an existing compose file to use, but there is none at that place.
  p.ConfigUFI = "/ufi/pool/syspool/none.yaml";
  EXPECT_EQ(ErrKey(h_->ComposeCreate(ctx, p)), "error.common.param_err");
}

TEST_F(ProjectsTest, ListingFollowsRunningContainersAndTheLifeCycleKeepsRowsTrue) {
  const OpContext ctx = GetNamespaceContext("alice-main");
  auto id = h_->ComposeCreate(ctx, Param("life", "life", kTwoServices, true));
  ASSERT_TRUE(id.has_value()) << ErrKey(id);
  // ComposeCreate returns before the containers run, so the row's status is reliable only after
  // this.
  h_->WaitDeployments();
  ASSERT_EQ(Row(*id)->Status, 1);
  struct Step {
    const char* name;
    std::function<Status()> act;
    // `stored` is the status in the row, `listed` the one ComposeList reports, and `running` the
    // count of live containers.
    int stored, listed, running;
    std::string err_msg;
  };
  // Each step starts from what the one before left. The killed worker shows the difference: the
  // row keeps 1, because no operation of the handler changed it, while the listing counts one live
  // container out of two and reports 4. Stop writes 3 and its reason, and start clears the reason
  // again.
  const std::vector<Step> steps = {
      {"both run", [] { return Ok(); }, 1, 1, 2, ""},
      {"one killed behind the system's back",
       [&] { return app_->Ctr("alice-main", {"tasks", "kill", "-s", "SIGKILL", app_->IdOf("alice-main", "life-worker-1")}); }, 1, 4, 1, ""},
      {"stop", [&] { return h_->ComposeStop(ctx, *id); }, 3, 3, 0, "Stopped by user"},
      {"start", [&] { return h_->ComposeStart(ctx, *id); }, 1, 1, 2, ""},
      {"restart", [&] { return h_->ComposeRestart(ctx, *id); }, 1, 1, 2, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.act());
    ComposeInfo info;
    // a killed task needs a moment to be seen as stopped
    EXPECT_TRUE(WaitFor([&] {
      info = Listed(*h_, "alice-main", *id);
      return info.Status == s.listed && info.RunningContainers == s.running;
    })) << info.Status << " " << info.RunningContainers;
    EXPECT_EQ(info.TotalContainers, 2);
    EXPECT_EQ(Row(*id)->Status, s.stored);
    EXPECT_EQ(Row(*id)->ErrMsg, s.err_msg);
  }
  // another space sees nothing; unknown ids
  EXPECT_TRUE(h_->ComposeList(GetNamespaceContext("bob-main")).empty());
  // To another space the project does not exist: the answer is the same as for an unknown id, so
  // it does not give away that the id is in use.
  EXPECT_EQ(ErrKey(h_->ComposeStop(GetNamespaceContext("bob-main"), *id)), "error.docker.project_not_exist");
  EXPECT_EQ(ErrKey(h_->ComposeStart(ctx, 999999)), "error.docker.project_not_exist");

  // commands that fail report it and leave the row as it was
  const std::string file = HostDir("alice", "life") + "/docker-compose.yaml";
  // Without the compose file nerdctl cannot work on the project, so the commands below fail.
  fs::rename(file, file + ".away");
  // Taken before the failing calls, to show that not even the time stamp is written.
  const int64_t updated = Row(*id)->UpdatedAt;
  EXPECT_FALSE(h_->ComposeStop(ctx, *id));
  EXPECT_FALSE(h_->ComposeStart(ctx, *id));
  EXPECT_FALSE(h_->ComposeDelete(ctx, *id, true));
  auto kept = Row(*id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Status, 1);
  EXPECT_EQ(kept->UpdatedAt, updated);
  // The containers run on as well, so the row and the runtime still agree after the failed
  // commands.
  EXPECT_EQ(Listed(*h_, "alice-main", *id).RunningContainers, 2);
  fs::rename(file + ".away", file);

  // Shows that the container exists before the delete, so the empty ids afterwards do mean that it
  // was removed.
  ASSERT_NE(app_->IdOf("alice-main", "life-web-1"), "");
  // a clean delete takes the containers, the file it wrote, and nothing of the user's
  std::ofstream(HostDir("alice", "life") + "/notes.txt") << "mine";
  // The flag asks for the compose file to be deleted as well. The folder stays, since notes.txt
  // and data are still in it.
  ASSERT_TRUE(h_->ComposeDelete(ctx, *id, true));
  EXPECT_FALSE(Row(*id));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(sutils::ReadFile(HostDir("alice", "life") + "/notes.txt").value_or(""), "mine");
  EXPECT_TRUE(fs::is_directory(HostDir("alice", "life") + "/data"));
  EXPECT_EQ(app_->IdOf("alice-main", "life-web-1"), "");
  EXPECT_EQ(app_->IdOf("alice-main", "life-worker-1"), "");

  // a folder that held only the compose file goes with it; the pool's folder never
  for (const std::string dir : {"lone", ""}) {
    SCOPED_TRACE("folder '" + dir + "'");
    // The two rounds give the names "lonelonex" and "lonex", which keeps them apart.
    auto p = Param("lone" + dir + "x", dir, "services:\n  a:\n    image: busybox\n    command: [\"true\"]\n", false);
    auto lone = h_->ComposeCreate(ctx, p);
    ASSERT_TRUE(lone.has_value()) << ErrKey(lone);
    h_->WaitDeployments();
    ASSERT_TRUE(h_->ComposeDelete(ctx, *lone, true));
    EXPECT_FALSE(fs::exists(HostDir("alice", dir) + "/docker-compose.yaml"));
    // "lone" must be gone because nothing else was in it; for "" the folder is the pool's and must
    // still be there.
    EXPECT_EQ(fs::exists(HostDir("alice", dir)), dir.empty());
  }
}

TEST_F(ProjectsTest, CancelRecreateAndOneDeploymentAtATime) {
  auto carol = app_->hub->Join("carol", "carol", "main", "d3");
  ASSERT_TRUE(carol);
  const OpContext ctx = GetNamespaceContext("carol-main");
  EXPECT_TRUE(h_->ComposeCancel(ctx, 424242));  // nothing runs: fine

  // a deployment held in its image download
  std::ofstream(app_->hold) << "";
  auto id = h_->ComposeCreate(ctx, Param("slow", "slow", "services:\n  a:\n    image: slow-deploy\n", true));
  ASSERT_TRUE(id.has_value()) << ErrKey(id);
  // The deployment begins in the background, so its start has to be awaited before the checks that
  // need it running.
  ASSERT_TRUE(WaitFor([&] { return h_->Deploying(*id); }));
  auto first = carol->Recv(60s);  // progress is on its way
  ASSERT_TRUE(first);
  EXPECT_EQ(nlohmann::json::parse(*first)["payload"]["response"]["code"], "A00102");
  // a second deployment of the project is refused while this one runs
  auto again = h_->ComposeRecreate(ctx, *id);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().Text().find("is being deployed"), std::string::npos);
  // another space cannot cancel it
  EXPECT_TRUE(h_->ComposeCancel(GetNamespaceContext("bob-main"), *id));
  EXPECT_TRUE(h_->Deploying(*id));
  ASSERT_TRUE(h_->ComposeCancel(ctx, *id));
  auto got = Notices(*carol);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back()["payload"]["response"]["code"], "A00500");
  EXPECT_EQ(got.back()["payload"]["response"]["data"]["output"], "Canceled by user");
  // The final notice is for the client; the row is read once the deployment has ended.
  h_->WaitDeployments();
  EXPECT_FALSE(h_->Deploying(*id));
  // Status 2 marks a failed deployment. A cancelled one counts as failed and is told apart by its
  // message.
  EXPECT_EQ(Row(*id)->Status, 2);
  EXPECT_EQ(Row(*id)->ErrMsg, "Canceled by user");
  auto failed = Listed(*h_, "carol-main", *id);
  EXPECT_EQ(failed.Status, 2);
  EXPECT_EQ(failed.RunningContainers, 0);

  // a recreate sets the creation time at its deploy, also when that fails
  std::error_code ec;
  // The recreate needs the same layer, so without this removal it would hang like the first
  // deployment.
  fs::remove(app_->hold, ec);
  const int64_t before = Row(*id)->CreatedAt;
  // No content is passed: the compose file in the project folder is used again, which is why
  // rewriting that file below changes the next deployment.
  ASSERT_TRUE(h_->ComposeRecreate(ctx, *id));
  auto done = Notices(*carol);
  EXPECT_EQ(done.back()["payload"]["response"]["code"], "A00200");
  h_->WaitDeployments();
  auto row = Row(*id);
  EXPECT_GT(row->CreatedAt, before);
  EXPECT_EQ(row->Status, 1);
  // A successful deployment clears the message left by the cancel.
  EXPECT_EQ(row->ErrMsg, "");
  // an image that does not exist: the deploy fails with nerdctl's exit status
  std::ofstream(HostDir("carol", "slow") + "/docker-compose.yaml") << "services:\n  a:\n    image: no-such-image\n";
  const int64_t second = row->CreatedAt;
  ASSERT_TRUE(h_->ComposeRecreate(ctx, *id));
  auto bad = Notices(*carol);
  EXPECT_EQ(bad.back()["payload"]["response"]["code"], "A00500");
  EXPECT_EQ(bad.back()["payload"]["response"]["data"]["output"], "exit status 1");
  h_->WaitDeployments();
  // The creation time moves on although this deployment failed.
  EXPECT_GT(Row(*id)->CreatedAt, second);
  EXPECT_EQ(Row(*id)->Status, 2);
  EXPECT_EQ(Row(*id)->ErrMsg, "exit status 1");
  // With the flag false the project goes but its compose file stays with the user.
  ASSERT_TRUE(h_->ComposeDelete(ctx, *id, false));
  EXPECT_TRUE(fs::exists(HostDir("carol", "slow") + "/docker-compose.yaml"));
}

// Two services that print their name every 0.1 s and stop at once on SIGTERM.
constexpr const char* kTalkers = R"(services:
  web:
    image: busybox
    command: ["sh", "-c", "trap 'exit 0' TERM; while :; do echo web tick; /bin/busybox sleep 0.1; done"]
  worker:
    image: busybox
    command: ["sh", "-c", "trap 'exit 0' TERM; while :; do echo worker tick; /bin/busybox sleep 0.1; done"]
)";

// Reads a stream until every needle has shown up (false at its end); bounded by the
// stream's own end or by the needles arriving.
bool ReadUntilAll(ExecReader& r, const std::vector<std::string>& needles, std::string* seen) {
  // The search runs over the whole text gathered so far, so a needle split between two reads is
  // still found. It stops as soon as the last one has shown up and leaves the rest of the stream
  // unread; text already in `seen` counts too.
  char buf[4096];
  for (ssize_t n; (n = r.Read(buf, sizeof buf)) > 0;) {
    seen->append(buf, static_cast<size_t>(n));
    bool all = true;
    for (const auto& w : needles) all = all && seen->find(w) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// Reads a stream to its end (at most 30 s, else fails).
std::string Drain(std::shared_ptr<ExecReader> r) {
  // The reading thread holds its own reference to the reader, so the stream lives for as long as
  // it is being read.
  auto f = std::async(std::launch::async, [r] {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = r->Read(buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    return all;
  });
  if (f.wait_for(30s) != std::future_status::ready) {
    // f.get() below waits for the reading thread, so the stream is closed first to end its Read;
    // without that a stream that does not end would hang the test after the failure was recorded.
    r->Close();
    ADD_FAILURE() << "the stream did not end";
  }
  return f.get();
}

TEST_F(ProjectsTest, ProjectContainersAndLogsOfEveryServiceUntilClosedStoppedOrCapped) {
  // A clock moved by hand lets the test reach the 15-minute cap without waiting. The fixture's
  // handler has no such clock, so the test builds its own.
  auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::now());
  ContainerdDeps d = Deps(pool_);
  d.clock = clock;
  ContainerdHandler h(std::move(d));
  ASSERT_TRUE(h.Init());
  const OpContext ctx = GetNamespaceContext("bob-main");
  const OpContext other = GetNamespaceContext("alice-main");
  auto id = h.ComposeCreate(ctx, Param("talk", "talk", kTalkers, true));
  ASSERT_TRUE(id.has_value()) << ErrKey(id);
  h.WaitDeployments();
  ASSERT_EQ(Row(*id)->Status, 1) << Row(*id)->ErrMsg;

  // the project's containers, and none for another space or an unknown id
  auto list = h.ComposeContainerList(ctx, *id);
  ASSERT_TRUE(list.has_value());
  std::set<std::string> names;
  for (const auto& c : *list) {
    names.insert(c.Name);
    EXPECT_EQ(c.ComposeProject, "talk");
    EXPECT_EQ(c.Status, "Up");
  }
  EXPECT_EQ(names, (std::set<std::string>{"talk-web-1", "talk-worker-1"}));
  // a container of another project beside it is not listed
  auto lone = h.ComposeCreate(ctx, Param("talk2", "talk2", "services:\n  a:\n    image: busybox\n    command: [\"true\"]\n", false));
  ASSERT_TRUE(lone.has_value()) << ErrKey(lone);
  h.WaitDeployments();
  EXPECT_EQ(h.ComposeContainerList(ctx, *id).value_or(std::vector<ContainerInfo>{}).size(), 2u);
  for (const auto& [name, c, pid] : std::vector<std::tuple<const char*, OpContext, uint64_t>>{
           {"another space", other, *id}, {"unknown id", ctx, 999999}}) {
    // Both cases give a successful empty list, unlike the missing runtime further down, where
    // there is no list at all.
    auto none = h.ComposeContainerList(c, pid);
    ASSERT_TRUE(none.has_value()) << name;
    EXPECT_TRUE(none->empty()) << name;
  }

  // every service's lines after its container's name, until closed; the table is
  // shared with the container log streams, and another space's close reaches nothing
  auto log = h.ComposeLogs(ctx, "c1", *id);
  ASSERT_TRUE(log.has_value()) << ErrKey(log);
  EXPECT_EQ(log->project_name, "talk");
  std::string seen;
  // Names are filled up to the longest one: "talk-worker-1" has 13 characters and "talk-web-1" has
  // 10, so three more blanks stand before its "|".
  EXPECT_TRUE(ReadUntilAll(*log->reader, {"talk-web-1    | web tick", "talk-worker-1 | worker tick"}, &seen))
      << seen;
  // Succeeds without closing anything: the same client id and project in another space are a
  // different entry, so one stream is still open.
  ASSERT_TRUE(h.ComposeCloseLogs(other, "c1", *id));
  EXPECT_EQ(h.OpenLogStreams(), 1u);
  // Closes the project's stream through the container call, which works because both kinds of
  // stream share one table and "c1" with this space finds the entry.
  ASSERT_TRUE(h.CloseLogsContainer(ctx, "c1", ""));
  Drain(log->reader);
  ASSERT_TRUE(h.ComposeCloseLogs(ctx, "c1", *id));  // nothing left: success all the same

  // the cap ends a stream while lines still arrive
  auto capped = h.ComposeLogs(ctx, "c2", *id);
  ASSERT_TRUE(capped.has_value()) << ErrKey(capped);
  // Without this the old text would already contain "tick", and the check would prove nothing
  // about the new stream.
  seen.clear();
  EXPECT_TRUE(ReadUntilAll(*capped->reader, {"tick"}, &seen)) << seen;
  // The services go on printing, so only the cap can end this stream.
  clock->Advance(std::chrono::minutes(15));
  Drain(capped->reader);
  // The table entry may go a moment after the reader has met the end, so the count is polled.
  EXPECT_TRUE(WaitFor([&] { return h.OpenLogStreams() == 0; }));

  // a stream of a project that stops ends by itself
  auto ending = h.ComposeLogs(ctx, "c3", *id);
  ASSERT_TRUE(ending.has_value()) << ErrKey(ending);
  // With both services stopped there is nothing left to follow, so the stream ends without a
  // close.
  ASSERT_TRUE(h.ComposeStop(ctx, *id));
  Drain(ending->reader);
  EXPECT_TRUE(WaitFor([&] { return h.OpenLogStreams() == 0; }));

  EXPECT_EQ(ErrKey(h.ComposeLogs(ctx, "c4", 999999)), "error.docker.project_not_exist");
  EXPECT_EQ(ErrKey(h.ComposeLogs(other, "c4", *id)), "error.docker.project_not_exist");
  // A refused request must not leave an entry in the table.
  EXPECT_EQ(h.OpenLogStreams(), 0u);

  // without the runtime: no list (null), no stream, and a close still succeeds
  auto offline = std::make_shared<Pool>();
  offline->online = false;
  // Works on the same database, so the project is known to this handler too; what it lacks is the
  // pool.
  ContainerdHandler down(Deps(offline));
  ASSERT_TRUE(down.Init());
  EXPECT_FALSE(down.ComposeContainerList(ctx, *id).has_value());
  EXPECT_EQ(ErrKey(down.ComposeLogs(ctx, "c5", *id)), "error.docker.service_not_ready");
  EXPECT_TRUE(down.ComposeCloseLogs(ctx, "c5", *id));

  ASSERT_TRUE(h.ComposeDelete(ctx, *id, true));
  // Both projects are removed with their files, which frees their names in the shared database.
  ASSERT_TRUE(h.ComposeDelete(ctx, *lone, true));
}

}  // namespace
}  // namespace tvl::osservice::docker
