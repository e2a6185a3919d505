// The relay client against the local registry stand-in over HTTPS: the node routes
// with the device token, the relay nodes that answer while their frpc stand-in runs,
// the address report with tested URLs, the move to an untried node when one fails;
// and the frpc stand-in's refusal of configurations it cannot use.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "common/curlhttp/shared.h"
#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/network/network_handler.h"
#include "os/internal/osservice/network/testing/fakes.h"
#include "os/internal/osservice/testing/fakes.h"
#include "tarveapt/testing/kup_testing.h"

namespace tvl::osservice {
namespace {

namespace fs = std::filesystem;
namespace kt = ::tvl::kup::testing;
using nlohmann::json;
using namespace std::chrono_literals;

// Given both to the HTTP layer and to the handler, because the device appears under this value in
// the relay URLs that URL() builds.
constexpr char kUUID[] = "0123456789abcdef0123456789abcdef";

using MapSettings = fakes::MemSetting;

// The function from Fn() holds its own share of the counter, so it stays valid wherever it is
// copied, and the counter is atomic because other threads may read it. Time stands still until
// Advance: after Advance(31s) the clock reads 31000 ms.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);
  std::function<std::chrono::steady_clock::time_point()> Fn() const {
    auto p = ms;
    return [p] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(p->load())); };
  }
  void Advance(std::chrono::milliseconds d) { *ms += d.count(); }
};

void CopyFrpc(const kt::TempRoot& root) {
  fs::create_directories(root.Path() + "/tarvelle/app/frp");
  fs::copy_file(std::string(std::getenv("TARVELLE_SOURCE_DIR")) + "/platform/sim/frpc",
                root.Path() + "/tarvelle/app/frp/frpc", fs::copy_options::overwrite_existing);
}

class RelayOnTheLocalRegistry : public ::testing::Test {
 protected:
  // The order matters: the registry has to run before its URL and CA file can be handed out, and
  // the clients, the device UUID and the supervisor have to be in place before the handler is
  // built on them.
  void SetUp() override {
    reg_ = kt::LocalRegistry::Start();
    // Held in an optional because the URL is known only once the registry runs; the variable then
    // lasts as long as the fixture.
    url_.emplace("REGISTRY_URL_ENV", reg_->BaseURL());
    curlhttp::ClientConfig c = curlhttp::DefaultClientConfig();
    c.ca_file = reg_->CAFile();
    c.connect_timeout = 5s;
    c.timeout = 20s;
    curlhttp::SetClientsForTesting(c, c);
    tarvehttp::SetDeviceUUIDSourceForTesting([] { return std::string(kUUID); });
    CopyFrpc(root_);
    root_.Write("/oem/tarvelle-sn", "SN-RELAY-1\n");
    daemon::Supervisor::Config cfg;
    // No health check runs on its own, so a child is probed only when Check() asks for it and the
    // tests decide when a node counts as failed.
    cfg.run_health_check = false;
    cfg.stop_wait = 100ms;
    cfg.now = clock_.Fn();
    sup_ = std::make_unique<daemon::Supervisor>(cfg);
    NetworkDeps d;
    d.settings = settings_;
    d.kernel = std::make_shared<network::testing::FakeKernel>();
    d.runner = std::make_shared<network::testing::ScriptedRunner>();
    d.system_mode = [] { return osconst::kModeNormal; };
    d.uuid = [] { return std::string(kUUID); };
    d.supervisor = sup_.get();
    d.channel = [] { return std::string("sim"); };
    // Does nothing here, so when the test switches the relay off, the nodes do not fall silent
    // because of this hook.
    d.kill_frpc = [] {};
    h_ = std::make_unique<NetworkHandler>(std::move(d));
  }
  // Pending starts are settled first, so that StopFrps does not meet a child that is halfway up.
  // The handler keeps a plain pointer to the supervisor and therefore goes first. The last two
  // calls undo process-wide settings that would otherwise reach later tests.
  void TearDown() override {
    sup_->Settle();
    h_->StopFrps();
    sup_->Settle();
    (void)sup_->StopAll();
    h_.reset();
    sup_.reset();
    tarvehttp::SetDeviceUUIDSourceForTesting(nullptr);
    curlhttp::SetClientsForTesting(curlhttp::DefaultClientConfig(), curlhttp::DefaultClientConfig());
  }

  json Node(const std::string& address, int type) {
    return json{{"id", 1}, {"name", address}, {"address", address}, {"webPort", reg_->Port()}, {"type", type},
                {"port", 7000}, {"speedLimit", 4}, {"token", "tok-" + address}};
  }
  // Rewrites the whole file. Keys in extra replace or join the top-level ones, so a "down" or
  // "code" entry lasts only until the next call: a plain Table() removes it again.
  void Table(json extra = json::object()) {
    json t{{"nodes", {Node("a.relay.localhost", 1), Node("b.relay.localhost", 1), Node("m.relay.localhost", 2)}},
           {"nodesDir", root_.Path() + "/sim/frp/nodes"},
           {"ports", {{"rtsp", 41554}}}};
    t.update(extra);
    std::ofstream(reg_->DataDir() + "/frp.json") << t.dump();
  }
  bool Connected(const std::string& address) {
    return fs::exists(root_.Path() + "/sim/frp/nodes/" + address + ".json");
  }
  // The first Settle lets the children finish starting before the clock jumps past the age at
  // which they are probed; the second waits for restarts that the check has set off.
  void Check() {
    sup_->Settle();
    clock_.Advance(31s);
    sup_->HealthCheckOnce();
    sup_->Settle();
  }
  std::vector<json> Requests(const std::string& path) {
    std::vector<json> out;
    for (auto& r : reg_->Requests()) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }
  // The port is written out because the registry listens on a port of its own.
  std::string URL(const std::string& address) {
    return "https://" + address + ":" + std::to_string(reg_->Port()) + "/" + kUUID + "/tvl";
  }

  kt::TempRoot root_;
  std::unique_ptr<kt::LocalRegistry> reg_;
  std::optional<kt::ScopedEnv> url_;
  FakeClock clock_;
  std::unique_ptr<daemon::Supervisor> sup_;
  std::shared_ptr<MapSettings> settings_ = std::make_shared<MapSettings>();
  std::unique_ptr<NetworkHandler> h_;
};

TEST_F(RelayOnTheLocalRegistry, ChildrenConnectReportTestedURLsAndMoveOnWhenANodeFails) {
  Table();
  ASSERT_TRUE(h_->RestartFrp(false));
  ASSERT_TRUE(kt::WaitFor([&] { return Connected("a.relay.localhost") && Connected("m.relay.localhost"); }));
  // the registry was asked with the device token, the port bound for the data node
  auto bind = Requests("/tvl/frp/bind/port");
  // One request for two children: the data node asks for an RTSP port, the meta node does not.
  ASSERT_EQ(bind.size(), 1u);
  EXPECT_EQ(bind[0]["query"], "domain=rtsp&address=a.relay.localhost");
  EXPECT_TRUE(bind[0]["headers"]["authorization"].get<std::string>().starts_with("Bearer "));
  EXPECT_NE(root_.Read("/tarvelle/app/frp/frpc-a.relay.localhost.toml").find("remotePort = 41554"), std::string::npos);

  // the nodes answer: the first good probe reports the tested URLs
  reg_->ClearRequests();
  Check();
  json tested;
  ASSERT_TRUE(kt::WaitFor(
      [&] {
        // The reports sent at a start carry no tested lists, so only a report with both arrays is
        // taken.
        for (auto& r : Requests("/tvl/user/sn/ip")) {
          json b = json::parse(r["body"].get<std::string>());
          if (b["frpStatus"]["frpURLStatuses"].is_array() && b["frpStatus"]["metaNodeList"].is_array()) tested = b;
        }
        return !tested.is_null();
      },
      20s));
  EXPECT_EQ(tested["sn"], "SN-RELAY-1");
  EXPECT_EQ(tested["frpStatus"]["frpURLStatuses"],
            json::array({{{"isAccessible", true}, {"url", URL("a.relay.localhost")}}}));
  EXPECT_EQ(tested["frpStatus"]["metaNodeList"],
            json::array({{{"isAccessible", true}, {"url", URL("m.relay.localhost")}}}));
  EXPECT_TRUE(Requests("/tvl/frp/device/cluster/optimal").empty()) << "nothing restarted";

  // node a fails: the next check moves the automatic child to the untried node b
  Table(json{{"down", {"a.relay.localhost"}}});
  Check();
  ASSERT_TRUE(kt::WaitFor([&] { return Connected("b.relay.localhost"); }));
  // A request that gets no answer gives -1, which keeps a failed connection apart from a node that
  // answers 502.
  auto status = [&](const std::string& address) {
    curlhttp::Request head;
    head.method = "HEAD";
    head.url = URL(address) + "/status/ready";
    auto res = curlhttp::ShortClient().Do(head);
    return res ? res->status : -1;
  };
  EXPECT_EQ(status("b.relay.localhost"), 200);
  EXPECT_EQ(status("a.relay.localhost"), 502);
  auto asks = Requests("/tvl/frp/device/cluster/optimal");
  // A single request of type 1 also shows that the meta child was not restarted.
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0]["query"], "channel=sim&type=1&excludes=a.relay.localhost");
  std::set<std::string> urls;
  for (auto& u : h_->GetFrpURLs()) urls.insert(u.URL);
  EXPECT_EQ(urls, (std::set<std::string>{URL("b.relay.localhost"), URL("m.relay.localhost")}));
  // The automatic child writes the node it moved to back into the stored strategy.
  EXPECT_EQ(settings_->Value("network-frp", "qovr-strategy")["address"], "b.relay.localhost");

  // switched off: the children end and the nodes no longer answer for the device
  ASSERT_TRUE(h_->DisableFrp());
  // Checked without waiting: when DisableFrp returns, the child has already gone.
  EXPECT_FALSE(Connected("b.relay.localhost"));
  EXPECT_EQ(status("b.relay.localhost"), 502);
  EXPECT_EQ(status("m.relay.localhost"), 502);
}

TEST_F(RelayOnTheLocalRegistry, WithoutTheTokenOrWithAnErrorNoNodeStarts) {
  // The table now makes the relay routes answer with this error code; the message means "under
  // maintenance".
  Table(json{{"code", "A00500"}, {"msg", "维护中"}});
  ASSERT_TRUE(h_->RestartFrp(false));
  sup_->Settle();
  // No process runs, yet the child stays registered, so a later check can try again. RestartFrp
  // itself still succeeds.
  EXPECT_FALSE(sup_->Pid("frpc-qovr-auto"));
  EXPECT_TRUE(sup_->Exist("frpc-qovr-auto"));
  EXPECT_TRUE(h_->GetFrpNodeList().empty());
  // a call without the device token is refused by the registry
  tarvehttp::RegistryRequest r;
  r.Method = "POST";
  r.Path = "/frp/device/cluster/list";
  r.Query = "channel=sim&type=1";
  // The table still says A00500 at this point, so the answer A00401 also shows that the token is
  // checked before the table's own error is given.
  EXPECT_EQ(tarvehttp::RegistryForwardJSON(r).Code, "A00401");
  // the table back: the list holds the data nodes only
  Table();
  auto list = h_->GetFrpNodeList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Address, "a.relay.localhost");
  EXPECT_EQ(list[1].WebPort, reg_->Port());
}

TEST(FrpcStandIn, RefusesConfigurationsItCannotUse) {
  kt::TempRoot root;
  CopyFrpc(root);
  // A valid head that ends in a blank line, so the cases that append proxies fail on the proxy
  // alone.
  const std::string good = "serverAddr = \"a.relay.localhost\"\nserverPort = 7000\n\n";
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"not TOML", "serverAddr = \"a\nserverPort = 7000\n", "toml"},
      {"no server address", "serverPort = 7000\n", "serverAddr"},
      {"a port that is not one", "serverAddr = \"a\"\nserverPort = \"x\"\n", "serverPort"},
      {"a proxy without a type", good + "[[proxies]]\nname = \"p\"\nlocalPort = 1\n", "unknown type"},
      {"a web proxy without a domain", good + "[[proxies]]\nname = \"p\"\ntype = \"http\"\nlocalPort = 1\n",
       "subdomain"},
      {"two proxies of one name",
       good + "[[proxies]]\nname = \"p\"\ntype = \"tcp\"\n\n[[proxies]]\nname = \"p\"\ntype = \"tcp\"\n", "duplicated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.Write("/conf.toml", c.text);
    auto res = sutils::RunCmdWithRes(sutils::WithTimeout(
        sutils::Cmd(root.Path() + "/tarvelle/app/frp/frpc", {"-c", root.Path() + "/conf.toml"}), 20s));
    EXPECT_FALSE(res.ok());
    // The text is checked too, since a failed run alone does not tell which rule refused the file.
    EXPECT_NE(res.err.find(c.message), std::string::npos) << res.err;
  }
  // A refused configuration leaves no trace of a connection, not even the directory.
  EXPECT_FALSE(fs::exists(root.Path() + "/sim/frp/nodes"));
  auto missing = sutils::RunCmdWithRes(sutils::WithTimeout(
      sutils::Cmd(root.Path() + "/tarvelle/app/frp/frpc", {"-c", root.Path() + "/none.toml"}), 20s));
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.err.find("no such file"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace tvl::osservice
