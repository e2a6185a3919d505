// The relay client of the network handler with real frpc stand-ins as children of a
// supervisor of its own (health check by hand, a hand-moved clock), a registry double
// with a node table, and a liveness probe that the tests switch: the strategy modes,
// the tried-node memory over automatic restarts, the meta node's stop, the switches,
// the first-success report, the start-up, dynamic DNS and the peer-to-peer switches.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/sutils/root.h"
#include "os/internal/osservice/network/network_handler.h"
#include "os/internal/osservice/network/testing/fakes.h"
#include "os/internal/osservice/setting_keys.h"
#include "os/internal/osservice/testing/fakes.h"
#include "tarveapt/testing/kup_testing.h"

namespace tvl::osservice {
namespace {

namespace fs = std::filesystem;
namespace kt = ::tvl::kup::testing;
using nlohmann::json;
using namespace std::chrono_literals;

// Shows up in the generated configurations as proxy name and subdomain, and in the relay URLs as
// the first path segment.
constexpr char kUUID[] = "0123456789abcdef0123456789abcdef";

// The relay's settings group read and written by key.
class MapSettings : public fakes::MemSetting {
 public:
  // A key that was never stored reads as JSON null, which the tests use to show that nothing was
  // written.
  nlohmann::json Get(const std::string& k) { return Value("network-frp", k); }
  void Put(const std::string& k, nlohmann::json v) { (void)SetSetting("network-frp", k, std::move(v)); }
};

// Decodes percent escapes: in "a%2Cb" the digits 2C give 44, a comma, and the index skips them, so
// the result is "a,b". A percent sign with fewer than two characters after it is kept as it is,
// and a plus sign is not turned into a space. Two characters that do follow have to be hex digits,
// as stoi throws on others.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at '&' and then at the first '='. "type=1&excludes=" gives type "1" and an empty
// excludes; a part without '=' becomes a key with an empty value, and the last of two equal keys
// wins. Only values are unescaped.
std::map<std::string, std::string> ParseQuery(const std::string& q) {
  std::map<std::string, std::string> out;
  std::stringstream ss(q);
  std::string part;
  while (std::getline(ss, part, '&')) {
    auto eq = part.find('=');
    out[part.substr(0, eq)] = eq == std::string::npos ? "" : Unescape(part.substr(eq + 1));
  }
  return out;
}

// The registry's relay routes over a node table, as the local stand-in plays them:
// the optimal node is the first of its kind not excluded; when all are excluded, the
// first one with refreshFailedCluster.
class FakeRegistry {
 public:
  // The routes can be called while a test is looking at the double, so they and the helper methods
  // take this lock; Reports() hands out a copy for the same reason.
  std::mutex mu;
  std::vector<json> nodes;
  // The bind route gives out this one port whatever domain is asked for, which is why the OpenVPN
  // test sets it as well. Zero makes the binding fail.
  int64_t rtsp_port = 41554;
  std::string fail_code;  // every frp route answers this code
  std::vector<std::pair<std::string, std::string>> calls;
  std::vector<json> reports;  // bodies of "/user/sn/ip"

  // The order of the calls matters: the optimal route offers the nodes in the order they were
  // added.
  void Add(std::string address, int type, int64_t speed = 10) {
    std::lock_guard l(mu);
    nodes.push_back(json{{"address", address}, {"type", type}, {"port", 7000}, {"webPort", 443},
                         {"speedLimit", speed}, {"token", "tok-" + address}});
  }
  // One entry for each optimal request of that type, in the order they came, so the length also
  // counts how often a node was asked for. A request without exclusions gives an empty string.
  std::vector<std::string> Excludes(int type) {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& [p, q] : calls) {
      auto m = ParseQuery(q);
      if (p == "/frp/device/cluster/optimal" && m["type"] == std::to_string(type)) out.push_back(m["excludes"]);
    }
    return out;
  }
  std::vector<json> Reports() {
    std::lock_guard l(mu);
    return reports;
  }

  restjson::Response<json> operator()(tarvehttp::RegistryRequest& r) {
    std::lock_guard l(mu);
    // Recorded before any route is chosen, so calls that are refused or unknown can be found
    // afterwards too.
    calls.emplace_back(r.Path, r.Query);
    if (r.Path == "/user/sn/ip") {
      reports.push_back(r.Body ? *r.Body : json());
      return {"A00200", std::nullopt, "ok"};
    }
    // Comes after the address report, which keeps working while the relay routes fail.
    if (!fail_code.empty()) return {fail_code, std::nullopt, "registry says no"};
    auto q = ParseQuery(r.Query);
    if (r.Path == "/frp/device/cluster/optimal") {
      int type = std::stoi(q["type"]);
      std::set<std::string> ex;
      std::stringstream ss(q["excludes"]);
      std::string e;
      while (std::getline(ss, e, ',')) ex.insert(e);
      std::vector<json> same;
      for (auto& n : nodes) {
        if (n["type"] == type) same.push_back(n);
      }
      // A success with an empty address means that the registry has no node of this kind. That
      // differs from an error code: the meta child can be stopped on this answer, but merely waits
      // after a failure.
      if (same.empty()) return {"A00200", json{{"address", ""}}, "ok"};
      // With the nodes a, b and c and "a,b" excluded, c is returned.
      for (auto& n : same) {
        if (!ex.contains(n["address"].get<std::string>())) return {"A00200", n, "ok"};
      }
      // Works on a copy, so that the flag does not stay in the node table and reach later answers.
      json first = same[0];
      first["refreshFailedCluster"] = true;
      return {"A00200", first, "ok"};
    }
    if (r.Path == "/frp/device/cluster/particular") {
      for (auto& n : nodes) {
        if (n["address"] == q["address"]) return {"A00200", n, "ok"};
      }
      // The message means "the node does not exist".
      return {"A00500", std::nullopt, "节点不存在"};
    }
    if (r.Path == "/frp/device/cluster/list") {
      json out = json::array();
      for (auto& n : nodes) {
        // The type arrives as text in the query, so the number in the table is turned into text
        // for the comparison.
        if (std::to_string(n["type"].get<int>()) == q["type"]) out.push_back(n);
      }
      return {"A00200", out, "ok"};
    }
    if (r.Path == "/frp/bind/port") {
      if (rtsp_port == 0) return {"A00500", std::nullopt, "no port"};
      return {"A00200", json{{"id", 1}, {"assignPort", rtsp_port}}, "ok"};
    }
    // The unbind request of the OpenVPN test ends here as well. It is already in calls by then,
    // and switching the proxy off still succeeds on this answer.
    return {"A00404", std::nullopt, "not found"};
  }
};

// The supervisor takes its time from Fn(), so a child grows older only through Advance, not
// through the time a test takes.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);
  std::function<std::chrono::steady_clock::time_point()> Fn() const {
    auto p = ms;
    return [p] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(p->load())); };
  }
  void Advance(std::chrono::milliseconds d) { *ms += d.count(); }
};

// A sandbox root with the frpc stand-in at the program path, a supervisor of its own
// and the handler on doubles.
struct Relay {
  // Declared first and therefore destroyed last: the directory outlives the handler, the
  // supervisor and the children that write into it.
  kt::TempRoot root;
  FakeClock clock;
  std::unique_ptr<daemon::Supervisor> sup;
  std::shared_ptr<MapSettings> settings = std::make_shared<MapSettings>();
  std::shared_ptr<FakeRegistry> reg = std::make_shared<FakeRegistry>();
  std::shared_ptr<network::testing::ScriptedRunner> runner = std::make_shared<network::testing::ScriptedRunner>();
  // Starts as false, so until a test sets it, a health check finds the nodes dead. It is shared
  // with the probe functions and read afresh on each call.
  std::shared_ptr<std::atomic<bool>> probe_ok = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> kills = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> region_calls = std::make_shared<std::atomic<int>>(0);
  // The mode and the brand flag are read through this object when the handler asks, so a test can
  // set them after construction but before InitFrp. The object has to stay where it was built.
  osconst::Mode mode = osconst::kModeNormal;
  bool off_brand = false;
  std::unique_ptr<NetworkHandler> h;

  // adjust runs after the defaults are filled in and before the handler takes them, so a test can
  // replace any dependency. A replacement for the runner or the kernel has to be made here;
  // changing the member later does not reach the handler.
  explicit Relay(std::function<void(NetworkDeps&)> adjust = {}) {
    fs::create_directories(root.Path() + "/tarvelle/app/frp");
    fs::copy_file(std::string(std::getenv("TARVELLE_SOURCE_DIR")) + "/platform/sim/frpc",
                  root.Path() + "/tarvelle/app/frp/frpc", fs::copy_options::overwrite_existing);
    daemon::Supervisor::Config cfg;
    cfg.run_health_check = false;
    cfg.stop_wait = 100ms;
    cfg.now = clock.Fn();
    sup = std::make_unique<daemon::Supervisor>(cfg);
    NetworkDeps d;
    d.settings = settings;
    d.kernel = std::make_shared<network::testing::FakeKernel>();
    d.runner = runner;
    d.system_mode = [this] { return mode; };
    d.sn = [] { return std::string("TVLSN1"); };
    d.uuid = [] { return std::string(kUUID); };
    // Captures the shared pointer rather than the struct, so the double lives as long as a
    // function that may still call it.
    d.registry = [r = reg](tarvehttp::RegistryRequest& q) { return (*r)(q); };
    // Both probes follow the same flag, so a test switches them together.
    d.url_probe = [p = probe_ok](const std::string&) { return p->load(); };
    d.frp_probe = [p = probe_ok](const std::string&) { return p->load(); };
    d.supervisor = sup.get();
    d.channel = [] { return std::string("ch1"); };
    d.relay_off_brand = [this] { return off_brand; };
    d.init_region = [c = region_calls] { ++*c; };
    d.kill_frpc = [k = kills] { ++*k; };
    // Waits 5 ms whatever time is asked for, which lets the start-up loop go round many times
    // within a test. False tells the caller that a stop was requested.
    d.sleep = [](std::chrono::milliseconds, std::stop_token st) {
      std::this_thread::sleep_for(5ms);
      return !st.stop_requested();
    };
    if (adjust) adjust(d);
    h = std::make_unique<NetworkHandler>(std::move(d));
  }
  // Settles before and after StopFrps, so that no start is still under way when the children are
  // stopped. The handler holds a plain pointer to the supervisor and has to be gone before it.
  ~Relay() {
    sup->Settle();
    h->StopFrps();
    sup->Settle();
    (void)sup->StopAll();
    h.reset();
    sup.reset();
  }

  // Waits for every pending start, then reports whether each named child runs.
  std::set<std::string> Running() {
    sup->Settle();
    std::set<std::string> out;
    // Only these names are looked at. A child under another name would not show up in the result,
    // so tests that fear one ask Exist for it directly.
    for (const char* n : {"frpc-qovr-auto", "frpc-meta", "frpc-qovr-a.relay.localhost", "frpc-qovr-b.relay.localhost",
                          "frpc-qovr-c.relay.localhost"}) {
      if (sup->Pid(n)) out.insert(n);
    }
    return out;
  }
  // One health-check round once every child is old enough.
  void Check() {
    // Children still starting would be too young for the check, so they are settled before the
    // clock moves. The Settle at the end waits for the restarts that the check causes, so a test
    // can look at the result at once.
    sup->Settle();
    clock.Advance(31s);
    sup->HealthCheckOnce();
    sup->Settle();
  }
  std::string Conf(const std::string& address) { return root.Read("/tarvelle/app/frp/frpc-" + address + ".toml"); }
};

using Names = std::set<std::string>;

TEST(RelayModes, EachModeStartsItsChildren) {
  struct Case {
    const char* name;
    json strategy;
    Names want;
  } cases[] = {
      {"no strategy: automatic", json(), Names{"frpc-qovr-auto", "frpc-meta"}},
      {"specified", json{{"mode", 2}, {"address", "b.relay.localhost"}},
       Names{"frpc-qovr-b.relay.localhost", "frpc-meta"}},
      {"single-node backup", json{{"mode", 3}}, Names{"frpc-meta"}},
      {"several", json{{"mode", 4}, {"address", "a.relay.localhost,b.relay.localhost"}},
       Names{"frpc-qovr-a.relay.localhost", "frpc-qovr-b.relay.localhost", "frpc-meta"}},
      {"unreadable strategy: automatic", json("not a strategy"), Names{"frpc-qovr-auto", "frpc-meta"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each case, so neither children nor tried nodes carry over.
    Relay r;
    r.reg->Add("a.relay.localhost", 1);
    r.reg->Add("b.relay.localhost", 1);
    r.reg->Add("m.relay.localhost", 2);
    // For the null case the key is left out altogether, as on a device where no strategy was ever
    // stored.
    if (!c.strategy.is_null()) r.settings->Put("qovr-strategy", c.strategy);
    ASSERT_TRUE(r.h->RestartFrp(false));
    // The sets are compared whole: a child left out or one too many both fail, as in the backup
    // mode, where only the meta child may run.
    EXPECT_EQ(r.Running(), c.want);
  }
}

TEST(RelayModes, SeveralNodesWriteOneFileEachAndReportTheirURLs) {
  Relay r;
  // Speed 0 stands for a node without a limit of its own; the bandwidth checks below depend on it.
  r.reg->Add("a.relay.localhost", 1, 0);
  r.reg->Add("b.relay.localhost", 1, 5);
  r.reg->Add("m.relay.localhost", 2);
  r.reg->rtsp_port = 0;  // the binding fails: no RTSP proxy, the child starts anyway
  r.settings->Put("qovr-strategy", json{{"mode", 4}, {"address", "a.relay.localhost,b.relay.localhost"}});
  ASSERT_TRUE(r.h->RestartFrp(false));
  // Called for its wait: the configuration files are written while the children start.
  r.Running();
  for (const char* a : {"a.relay.localhost", "b.relay.localhost", "m.relay.localhost"}) {
    std::string path = r.root.Path() + "/tarvelle/app/frp/frpc-" + a + ".toml";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << a;
    // The mask includes the set-id and sticky bits, so exactly 0600 is required. The file holds
    // the node's token.
    EXPECT_EQ(st.st_mode & 07777, 0600) << a;
    EXPECT_NE(r.Conf(a).find("auth.token = \"tok-" + std::string(a) + "\""), std::string::npos);
    EXPECT_EQ(r.Conf(a).find("-rtsp"), std::string::npos);
  }
  // A data node with speed 0 gets 2MB. The meta node was added with the default speed 10 and still
  // gets 256KB, so its limit does not come from the table.
  EXPECT_NE(r.Conf("a.relay.localhost").find("transport.bandwidthLimit = \"2MB\""), std::string::npos);
  EXPECT_NE(r.Conf("m.relay.localhost").find("transport.bandwidthLimit = \"256KB\""), std::string::npos);
  // A multiset, so that a URL listed twice would be noticed. The web port 443 is left out of the
  // URLs.
  std::multiset<std::string> urls;
  for (const auto& u : r.h->GetFrpURLs()) urls.insert(std::to_string(u.Type) + " " + u.URL);
  EXPECT_EQ(urls, (std::multiset<std::string>{"1 https://a.relay.localhost/" + std::string(kUUID) + "/tvl",
                                              "1 https://b.relay.localhost/" + std::string(kUUID) + "/tvl",
                                              "2 https://m.relay.localhost/" + std::string(kUUID) + "/tvl"}));
  // each start reports the untested addresses
  ASSERT_TRUE(kt::WaitFor([&] { return r.reg->Reports().size() >= 3; }));
  for (const auto& b : r.reg->Reports()) EXPECT_TRUE(b["frpStatus"]["frpURLStatuses"].is_null());
  // the stand-in was started on the file written for it
  const std::string want = r.root.Path() + "/tarvelle/app/frp/frpc-a.relay.localhost.toml";
  EXPECT_TRUE(kt::WaitFor([&] {
    std::ifstream log(r.root.Path() + "/sim/frpc.log");
    std::string line;
    while (std::getline(log, line)) {
      auto j = json::parse(line, nullptr, false);
      if (!j.is_discarded() && j["event"] == "start" && j["config"] == want) return true;
    }
    return false;
  }));
}

TEST(RelayModes, AutomaticNodeConfigurationWithTheRegistrysRTSPPort) {
  Relay r;
  r.reg->Add("a.relay.localhost", 1, 10);
  // Left to itself, this mode would start the meta child alone; the forced restart has to override
  // it.
  r.settings->Put("qovr-strategy", json{{"mode", 3}});
  ASSERT_TRUE(r.h->RestartFrp(true));  // forced: automatic
  r.Running();
  // The text is compared whole, so order and blank lines count. Speed 10 appears as 10MB in both
  // sections, and the remote port is the one the bind route gave.
  EXPECT_EQ(r.Conf("a.relay.localhost"),
            "serverAddr = \"a.relay.localhost\"\n"
            "serverPort = 7000\n"
            "auth.token = \"tok-a.relay.localhost\"\n"
            "transport.protocol = \"tcp\"\n"
            "transport.poolCount = 50\n"
            "\n"
            "[[proxies]]\n"
            "name = \"0123456789abcdef0123456789abcdef\"\n"
            "type = \"http\"\n"
            "localPort = 40101\n"
            "subdomain = \"0123456789abcdef0123456789abcdef\"\n"
            "transport.bandwidthLimit = \"10MB\"\n"
            "\n"
            "[[proxies]]\n"
            "name = \"0123456789abcdef0123456789abcdef-rtsp\"\n"
            "type = \"tcp\"\n"
            "localIP = \"127.0.0.1\"\n"
            "localPort = 8554\n"
            "remotePort = 41554\n"
            "transport.bandwidthLimit = \"10MB\"\n"
            "\n");
}

TEST(RelayModes, AnUnknownModeFailsAfterStoppingTheDataChildrenAndLeavesTheMetaNode) {
  Relay r;
  r.reg->Add("a.relay.localhost", 1);
  r.reg->Add("m.relay.localhost", 2);
  ASSERT_TRUE(r.h->RestartFrp(false));
  ASSERT_EQ(r.Running(), (Names{"frpc-qovr-auto", "frpc-meta"}));
  // The process number is kept to show below that the meta child is the same process and was not
  // started again.
  auto meta = r.sup->Pid("frpc-meta");
  r.settings->Put("qovr-strategy", json{{"mode", 7}});
  auto st = r.h->RestartFrp(false);
  ASSERT_FALSE(st);
  // The message means "unknown node mode".
  EXPECT_EQ(st.error().msg, "未知的节点模式");
  EXPECT_EQ(r.Running(), (Names{"frpc-meta"}));
  EXPECT_EQ(r.sup->Pid("frpc-meta"), meta);
  // EnableFrp passes the restart's message on, while SetFrpNodeStrategy below replaces it with its
  // own, "setting the strategy failed, please try again later".
  auto en = r.h->EnableFrp();
  ASSERT_FALSE(en);
  EXPECT_EQ(en.error().msg, "未知的节点模式");
  auto set = r.h->SetFrpNodeStrategy(osentity::DeviceClusterStrategy{.Mode = 7}, true);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().msg, "策略设置失败,请稍后重试");
  EXPECT_EQ(r.settings->Get("qovr-strategy")["mode"], 7) << "the strategy stays stored";
}

TEST(RelayModes, ForcedAutomaticWritesItsNodeBackKeepingTheCluster) {
  Relay r;
  r.reg->Add("a.relay.localhost", 1);
  r.reg->Add("b.relay.localhost", 1);
  // The stored node is b, so finding a afterwards shows that the address was written back and not
  // just left alone.
  r.settings->Put("qovr-strategy",
                  json{{"mode", 2}, {"address", "b.relay.localhost"}, {"cluster", {{"name", "kept"}, {"id", 9}}}});
  ASSERT_TRUE(r.h->RefreshFrp(true));
  // Also settles the start, which has to be over before the strategy is read: the node is known
  // only once the registry has answered.
  EXPECT_TRUE(r.Running().contains("frpc-qovr-auto"));
  json s = r.settings->Get("qovr-strategy");
  // Mode 2 has become 1 and the address is the first data node of the table; the cluster part is
  // carried over unchanged.
  EXPECT_EQ(s["mode"], 1);
  EXPECT_EQ(s["address"], "a.relay.localhost");
  EXPECT_EQ(s["cluster"]["name"], "kept");
  EXPECT_EQ(s["cluster"]["id"], 9);
  // a specified node is left as stored
  r.settings->Put("qovr-strategy", json{{"mode", 2}, {"address", "b.relay.localhost"}});
  ASSERT_TRUE(r.h->SetFrpNodeStrategy(osentity::DeviceClusterStrategy{.Mode = 2, .Address = "b.relay.localhost"}, true));
  EXPECT_TRUE(r.Running().contains("frpc-qovr-b.relay.localhost"));
  // Changing from automatic to a specified node removes the automatic child's registration, not
  // just its process.
  EXPECT_FALSE(r.sup->Exist("frpc-qovr-auto"));
  EXPECT_EQ(r.settings->Get("qovr-strategy")["address"], "b.relay.localhost");
  // Setting a strategy with the second argument true also stores the relay as switched on.
  EXPECT_EQ(r.settings->Get("disable"), false);
}

TEST(RelayNodes, AutomaticRestartsMoveToUntriedNodesUntilTheRegistryResets) {
  Relay r;
  for (const char* a : {"a.relay.localhost", "b.relay.localhost", "c.relay.localhost"}) r.reg->Add(a, 1);
  r.settings->Put("qovr-strategy", json{{"mode", 3}});
  ASSERT_TRUE(r.h->RestartFrp(true));
  r.Running();
  // the probe fails: every check restarts the child on a node not tried yet
  for (int i = 0; i < 4; ++i) r.Check();
  EXPECT_EQ(r.reg->Excludes(1), (std::vector<std::string>{
                                    "",
                                    "a.relay.localhost",
                                    "a.relay.localhost,b.relay.localhost",
                                    "a.relay.localhost,b.relay.localhost,c.relay.localhost",
                                    "a.relay.localhost",
                                }));
  EXPECT_EQ(r.settings->Get("qovr-strategy")["address"], "b.relay.localhost");
  EXPECT_EQ(r.h->getTriedDataNodeAddress(), (std::vector<std::string>{"a.relay.localhost", "b.relay.localhost"}));
  EXPECT_TRUE(r.Running().contains("frpc-qovr-auto"));
}

TEST(RelayNodes, NodeAddressesThatAreNotHostNamesNeverBecomeFilesOrChildren) {
  Relay r;
  r.reg->Add("../../escape", 1);
  r.reg->Add("m.relay.localhost", 2);
  ASSERT_TRUE(r.h->RestartFrp(false));
  // A data address that cannot be used does not hold up the meta child.
  EXPECT_EQ(r.Running(), (Names{"frpc-meta"}));
  EXPECT_TRUE(r.sup->Exist("frpc-qovr-auto")) << "registered, waiting for a usable node";
  EXPECT_FALSE(fs::exists(r.root.Path() + "/tarvelle/escape.toml"));
  // A refused address is not remembered as tried.
  EXPECT_TRUE(r.h->getTriedDataNodeAddress().empty());
  // stored addresses: only the valid parts get a child
  r.settings->Put("qovr-strategy", json{{"mode", 4}, {"address", "a.relay.localhost,../x, b.relay.localhost,.*"}});
  r.reg->Add("a.relay.localhost", 1);
  ASSERT_TRUE(r.h->RestartFrp(false));
  EXPECT_EQ(r.Running(), (Names{"frpc-qovr-a.relay.localhost", "frpc-meta"}));
  EXPECT_FALSE(r.sup->Exist("frpc-qovr-../x"));
  EXPECT_FALSE(r.sup->Exist("frpc-qovr- b.relay.localhost"));
}

TEST(RelayNodes, WithoutAnyMetaNodeTheMetaChildStopsUntilTheNextRestart) {
  Relay r;
  r.reg->Add("a.relay.localhost", 1);
  ASSERT_TRUE(r.h->RestartFrp(false));
  EXPECT_EQ(r.Running(), (Names{"frpc-qovr-auto"}));
  // The registration is gone too, so a health check has nothing to bring back; only a new restart
  // adds the child again.
  EXPECT_FALSE(r.sup->Exist("frpc-meta"));
  // the next restart asks again
  r.reg->Add("m.relay.localhost", 2);
  ASSERT_TRUE(r.h->RestartFrp(false));
  EXPECT_EQ(r.Running(), (Names{"frpc-qovr-auto", "frpc-meta"}));
  // once a meta node has been tried, an empty answer is only a missing node: the
  // child stays registered and is retried
  {
    // The children may be asking the registry at this moment, so the table is changed under its
    // lock.
    std::lock_guard l(r.reg->mu);
    // The meta node was added last, so this removes it and leaves the data node.
    r.reg->nodes.pop_back();
  }
  // The probe still fails, so the check restarts the meta child, which now finds no node.
  r.Check();
  EXPECT_TRUE(r.sup->Exist("frpc-meta"));
  EXPECT_FALSE(r.sup->Pid("frpc-meta"));
}

TEST(RelayNodes, AnUnreachableRegistryLeavesTheChildrenWaiting) {
  Relay r;
  r.reg->fail_code = "A00600";
  // The restart succeeds although no node can be had: it registers the children, and getting a
  // node is left to their starts.
  ASSERT_TRUE(r.h->RestartFrp(false));
  EXPECT_EQ(r.Running(), Names{});
  EXPECT_TRUE(r.sup->Exist("frpc-qovr-auto"));
  EXPECT_TRUE(r.sup->Exist("frpc-meta"));
  EXPECT_TRUE(r.h->GetFrpNodeList().empty());
  // the registry comes back: the next check starts them
  r.reg->fail_code.clear();
  r.reg->Add("a.relay.localhost", 1);
  r.reg->Add("m.relay.localhost", 2);
  // Both children are registered without a process, and the check is enough to start them; no
  // further restart is called.
  r.Check();
  EXPECT_EQ(r.Running(), (Names{"frpc-qovr-auto", "frpc-meta"}));
  auto list = r.h->GetFrpNodeList();
  ASSERT_EQ(list.size(), 1u) << "data nodes only";
  EXPECT_EQ(list[0].Address, "a.relay.localhost");
}

TEST(RelaySwitches, DisableEnableAndRefresh) {
  Relay r;
  r.reg->Add("a.relay.localhost", 1);
  r.reg->Add("m.relay.localhost", 2);
  ASSERT_TRUE(r.h->EnableFrp());
  EXPECT_EQ(r.Running(), (Names{"frpc-qovr-auto", "frpc-meta"}));
  EXPECT_TRUE(r.h->StatusFrp());
  ASSERT_TRUE(r.h->DisableFrp());
  EXPECT_EQ(r.settings->Get("disable"), true);
  EXPECT_EQ(r.Running(), Names{});
  EXPECT_FALSE(r.sup->Exist("frpc-qovr-auto"));
  EXPECT_FALSE(r.sup->Exist("frpc-meta"));
  // Switching off also calls the hook for frpc processes, once.
  EXPECT_EQ(r.kills->load(), 1);
  EXPECT_TRUE(r.h->GetFrpURLs().empty());
  EXPECT_FALSE(r.h->StatusFrp());
  EXPECT_FALSE(r.h->IfFrpEnabled());
  // The tried nodes are still remembered after the relay is switched off.
  EXPECT_EQ(r.h->getTriedDataNodeAddress(), std::vector<std::string>{"a.relay.localhost"});
  EXPECT_EQ(r.h->getTriedMetaNodeAddress(), std::vector<std::string>{"m.relay.localhost"});
  // Each kind has a single node, and the registry double offers it again even if it is excluded,
  // so both children come back.
  ASSERT_TRUE(r.h->EnableFrp());
  EXPECT_EQ(r.settings->Get("disable"), false);
  EXPECT_EQ(r.Running(), (Names{"frpc-qovr-auto", "frpc-meta"}));
  auto meta = r.sup->Pid("frpc-meta");
  ASSERT_TRUE(r.h->RefreshFrp(false));
  EXPECT_EQ(r.Running(), (Names{"frpc-qovr-auto", "frpc-meta"}));
  // Unlike the restart with an unknown mode, which leaves the meta process alone, a refresh
  // replaces it.
  EXPECT_NE(r.sup->Pid("frpc-meta"), meta) << "the meta child is started again";
}

TEST(RelaySwitches, TheFirstSuccessfulProbeReportsTestedURLsOnce) {
  Relay r;
  r.reg->Add("a.relay.localhost", 1);
  r.settings->Put("qovr-strategy", json{{"mode", 3}});
  ASSERT_TRUE(r.h->RestartFrp(true));
  r.Running();
  r.probe_ok->store(true);
  r.Check();
  // The second passing check is the one that must not send another tested report.
  r.Check();
  auto tested = [&] {
    int n = 0;
    // Reports of untested addresses carry null here, so counting arrays counts only the tested
    // ones.
    for (const auto& b : r.reg->Reports()) n += b["frpStatus"]["frpURLStatuses"].is_array() ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(kt::WaitFor([&] { return tested() >= 1; }));
  // Reports arrive on their own time, so a wrong second one is given a moment to show up before
  // the count is taken.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tested(), 1);
  json last;
  for (const auto& b : r.reg->Reports()) {
    if (b["frpStatus"]["frpURLStatuses"].is_array()) last = b;
  }
  EXPECT_EQ(last["frpStatus"]["frpURLStatuses"],
            json::array({{{"isAccessible", true}, {"url", "https://a.relay.localhost/" + std::string(kUUID) + "/tvl"}}}));
  EXPECT_EQ(r.reg->Excludes(1).size(), 1u) << "a passing probe restarts nothing";
}

TEST(RelayStart, InitFrpByModeBrandAndSwitch) {
  {
    SCOPED_TRACE("factory and assembly modes start nothing");
    for (auto m : {osconst::kModeFactory, osconst::kModeAssembly}) {
      // The mode is set after construction and is read when InitFrp asks for it.
      Relay r;
      r.mode = m;
      ASSERT_TRUE(r.h->InitFrp());
      // Nothing can be waited for when nothing should happen. With the 5 ms sleep of the double, a
      // loop started by mistake would have called the region hook by now.
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(r.region_calls->load(), 0);
      // Null means that the switch was not touched, neither on nor off.
      EXPECT_EQ(r.settings->Get("disable"), json());
    }
  }
  {
    SCOPED_TRACE("the brand's new appliance switches the relay off");
    Relay r;
    r.mode = osconst::kModeInitial;
    r.off_brand = true;
    ASSERT_TRUE(r.h->InitFrp());
    // The choice is stored, so it holds for later starts as well.
    EXPECT_EQ(r.settings->Get("disable"), true);
    EXPECT_EQ(r.kills->load(), 1);
  }
  {
    SCOPED_TRACE("switched off: nothing starts");
    Relay r;
    r.settings->Put("disable", true);
    ASSERT_TRUE(r.h->InitFrp());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(r.region_calls->load(), 0);
    EXPECT_TRUE(r.h->GetFrpURLs().empty());
    EXPECT_FALSE(r.sup->Exist("frpc-meta"));
  }
  {
    SCOPED_TRACE("waits for the registry region, then starts");
    Relay r;
    r.reg->Add("a.relay.localhost", 1);
    r.reg->Add("m.relay.localhost", 2);
    ASSERT_TRUE(r.h->InitFrp());
    // Three calls show that the region is asked for again and again while its file is missing, not
    // just once.
    ASSERT_TRUE(kt::WaitFor([&] { return r.region_calls->load() >= 3; }));
    EXPECT_FALSE(r.sup->Exist("frpc-meta"));
    // An empty object is enough to end the wait.
    r.root.Write("/tarvelle/app/registry-region.json", "{}");
    // InitFrp returned long before, so the registration is waited for; Running() then settles the
    // starts.
    ASSERT_TRUE(kt::WaitFor([&] { return r.sup->Exist("frpc-meta"); }));
    EXPECT_EQ(r.Running(), (Names{"frpc-qovr-auto", "frpc-meta"}));
  }
}

TEST(RelayStrategy, DefaultAndStoredStrategies) {
  Relay r;
  auto s = r.h->GetFrpNodeStrategy();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Mode, 1);
  EXPECT_EQ(s->Address, "");
  EXPECT_EQ(s->Cluster.Address, "");
  EXPECT_TRUE(r.settings->Empty()) << "reading never writes the default back";
  // A mode of the wrong type makes the strategy unreadable, and reading falls back to mode 1 as if
  // nothing were stored.
  r.settings->Put("qovr-strategy", json{{"mode", "two"}});
  EXPECT_EQ(r.h->GetFrpNodeStrategy()->Mode, 1);
  // With false the strategy is only stored, so the addresses need not belong to any node and come
  // back as they were given.
  ASSERT_TRUE(r.h->SetFrpNodeStrategy(osentity::DeviceClusterStrategy{.Mode = 4, .Address = "a,b"}, false));
  EXPECT_EQ(r.h->GetFrpNodeStrategy()->Address, "a,b");
  EXPECT_FALSE(r.sup->Exist("frpc-meta")) << "without enable nothing restarts";
}

TEST(RelayP2P, SwitchesStoreTheSettingAndRestartTheRelay) {
  Relay r;
  r.reg->Add("a.relay.localhost", 1);
  r.reg->Add("m.relay.localhost", 2);
  EXPECT_FALSE(r.h->StatusFrpP2P());
  // the relay is not running yet
  auto st = r.h->EnableFrpP2P();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "未开启外网访问");
  EXPECT_EQ(r.settings->Get("p2p-enable"), json());
  // switched off, disabling still stores false and restarts
  r.settings->Put("disable", true);
  ASSERT_TRUE(r.h->DisableFrpP2P());
  EXPECT_EQ(r.settings->Get("p2p-enable"), false);
  // Both children run although "disable" is still true: this switch restarts the relay without
  // looking at it.
  EXPECT_EQ(r.Running(), (Names{"frpc-qovr-auto", "frpc-meta"}));
  r.settings->Put("disable", false);
  auto meta = r.sup->Pid("frpc-meta");
  ASSERT_TRUE(r.h->EnableFrpP2P());
  EXPECT_TRUE(r.h->StatusFrpP2P());
  EXPECT_EQ(r.Running(), (Names{"frpc-qovr-auto", "frpc-meta"}));
  EXPECT_NE(r.sup->Pid("frpc-meta"), meta);
  // a failing restart is the switch's own message
  r.settings->Put("qovr-strategy", json{{"mode", 9}});
  st = r.h->DisableFrpP2P();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "关闭点对点失败");
  st = r.h->EnableFrpP2P();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "开启点对点失败");
}

TEST(RelayOpenvpnProxy, BindsAPortThatTheDataNodeForwardsUntilSwitchedOff) {
  auto kernel = std::make_shared<network::testing::FakeKernel>();
  // The lengths are given because the hardware addresses contain zero bytes, at which a plain C
  // string would end.
  kernel->AddLink(2, "eth0", std::string("\x02\x00\x00\x00\x00\x10", 6));
  kernel->AddLink(3, "eth1", std::string("\x02\x00\x00\x00\x00\x11", 6));
  kernel->AddV4(3, std::string("\xc0\xa8\x4d\x42", 4), 24);
  // The kernel double has to be put in through adjust, before the handler is built.
  Relay r([&](NetworkDeps& d) { d.kernel = kernel; });
  r.runner->answers["systemctl is-active --system openvpn-server@server"] = {"active\n", false};
  r.reg->Add("a.relay.localhost", 1, 10);
  r.reg->Add("m.relay.localhost", 2);
  // The bind route returns this port for the OpenVPN domain, and it is the remotePort expected
  // below.
  r.reg->rtsp_port = 41194;
  // No restart has happened yet, so the proxy is refused although the OpenVPN server is active.
  auto st = r.h->EnableFrpOpenvpnProxy();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "未开启外网访问");

  ASSERT_TRUE(r.h->RestartFrp(false));
  // (every start settled before the next restart: a restart of a child whose start is
  // still pending leaves the first process behind)
  r.Running();
  EXPECT_FALSE(r.Conf("a.relay.localhost").contains("-openvpn")) << "switched off: no section";
  ASSERT_TRUE(r.h->EnableFrpOpenvpnProxy());
  EXPECT_TRUE(r.h->StatusFrpOpenvpnProxy());
  // Stored as text, not as a number.
  EXPECT_EQ(r.settings->Get("openvpn-server-port"), "41194");
  // The switch restarts the relay, and the new configuration is complete only when that start has
  // settled.
  r.Running();
  // the first listed link with an address (eth0 has none) and the server's port
  EXPECT_TRUE(r.Conf("a.relay.localhost")
                  .contains("[[proxies]]\n"
                            "name = \"0123456789abcdef0123456789abcdef-openvpn\"\n"
                            "type = \"tcp\"\n"
                            "localIP = \"192.168.77.66\"\n"
                            "localPort = 1194\n"
                            "remotePort = 41194\n"
                            "transport.bandwidthLimit = \"10MB\"\n"))
      << r.Conf("a.relay.localhost");
  EXPECT_FALSE(r.Conf("m.relay.localhost").contains("-openvpn")) << "the meta node forwards no OpenVPN";

  ASSERT_TRUE(r.h->DisableFrpOpenvpnProxy());
  EXPECT_FALSE(r.h->StatusFrpOpenvpnProxy());
  EXPECT_EQ(r.settings->Get("openvpn-server-port"), "41194") << "the port is kept";
  r.Running();
  // The section disappears with the switch even though the port stays stored, so it is the switch
  // and not the port that decides.
  EXPECT_FALSE(r.Conf("a.relay.localhost").contains("-openvpn"));
  // Gathered over the whole call list, as other requests surround the unbinding.
  bool unbound = false;
  for (auto& [path, query] : r.reg->calls) unbound = unbound || (path == "/frp/unbind/port" && query == "domain=openvpn");
  EXPECT_TRUE(unbound);

  // the server stopped: refused before anything is stored
  r.runner->answers["systemctl is-active --system openvpn-server@server"] = {"inactive\n", true};
  // The message means "openvpn is not enabled". The switch was off before the call and has to be
  // off after it.
  st = r.h->EnableFrpOpenvpnProxy();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "未开启openvpn");
  EXPECT_FALSE(r.h->StatusFrpOpenvpnProxy());
}

TEST(RelayDDNS, TheContractOperationsAndThePhddnsStandIn) {
  Relay r([](NetworkDeps& d) { d.runner = std::make_shared<network::ExecRunner>(); });
  EXPECT_TRUE(r.h->InitDDNS());
  EXPECT_EQ(r.h->DDNSStatus(), (std::pair<bool, std::string>{false, ""}));
  // An empty user and a named one get the same answer: success with an empty configuration.
  for (auto [user, session] : {std::pair{"", ""}, std::pair{"alice", "s-1"}}) {
    auto conf = r.h->GetDDNSOpenvpnUserConf(user, session);
    ASSERT_TRUE(conf);
    EXPECT_EQ(*conf, "");
  }
  // the client's serial number is the third word of its sixth status line
  r.root.Write("/sim/phddns.json", R"({"sn": "PH123456"})");
  auto sn = r.h->HskDDNSGetSN();
  ASSERT_TRUE(sn) << sn.error().msg;
  EXPECT_EQ(*sn, "PH123456");
  // With five lines there is no sixth to read the number from, so the call fails instead of
  // returning an empty number.
  r.root.Write("/sim/phddns.json", R"({"sn": "PH123456", "lines": 5})");
  EXPECT_FALSE(r.h->HskDDNSGetSN());
  ASSERT_TRUE(r.h->HskDDNSEnable());
  EXPECT_NE(r.root.Read("/sim/phddns.json").find("\"enabled\": true"), std::string::npos);
  // Makes the enable command fail; the handler answers with its own message, "switching on the
  // Phddns service failed".
  r.root.Write("/sim/phddns.json", R"({"fail": "enable"})");
  auto st = r.h->HskDDNSEnable();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "开启花生壳服务失败");
}

}  // namespace
}  // namespace tvl::osservice
