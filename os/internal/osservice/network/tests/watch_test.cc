// The link and address watcher on the virtual appliance: real rtnetlink
// announcements of the appliance's namespace, the LED handler driving the memtool
// stand-in, real pings to the local network's router, NetworkManager's restart
// through the systemctl stand-in; and the address report to the local registry.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/curlhttp/shared.h"
#include "common/led/led.h"
#include "common/sutils/cmd.h"
#include "os/internal/osservice/network/network_handler.h"
#include "os/internal/osservice/network/testing/netns.h"
#include "tarveapt/testing/kup_testing.h"

namespace tvl::osservice {
namespace {

namespace fs = std::filesystem;
using network::testing::VirtualNetwork;
using nlohmann::json;
using namespace std::chrono_literals;

// Stands in for the desktop service: RestartWeston only records its force flag, and the other
// calls do nothing or return Ok. The flags are read at the end of the watcher test, under the same
// mutex.
class DesktopStub : public SystemService {
 public:
  void Check() override {}
  Status Init() override { return Ok(); }
  Status Destroy() override { return Ok(); }
  void UdevRegister(const std::string&, const std::string&, std::function<void(const std::string&)>) override {}
  void InitWestonDaemon(const std::vector<std::string>&) override {}
  void RestartWeston(bool force) override {
    std::lock_guard lock(mu);
    restarts.push_back(force);
  }
  std::mutex mu;
  std::vector<bool> restarts;
};

// Turns a failed or over-long command into an exception, so a setup step that did not happen ends
// the scenario at once instead of surfacing later as a puzzling timeout.
void Must(const std::string& program, std::vector<std::string> args) {
  auto st = sutils::RunCmd(sutils::WithTimeout(sutils::Cmd(program, std::move(args)), std::chrono::seconds(60)));
  if (!st) throw std::runtime_error(program + ": " + st.error().msg);
}

// Asks ip for its JSON form and collects the "local" field of each IPv4 address, without the
// prefix length. Empty output is read as an empty list, so no output means no addresses, not a
// parse error.
std::vector<std::string> V4(const std::string& dev) {
  auto r = sutils::RunCmdWithRes(sutils::Cmd("ip", {"-j", "-4", "addr", "show", "dev", dev}));
  std::vector<std::string> out;
  for (const auto& l : json::parse(r.out.empty() ? "[]" : r.out)) {
    for (const auto& a : l["addr_info"]) out.push_back(a["local"]);
  }
  return out;
}

TEST(LinkWatcherOnTheVirtualAppliance, FollowsLinksAndAddressesWithTheLedAndBringsTheAddressBack) {
  auto net = VirtualNetwork::Start();
  ASSERT_TRUE(net) << net.error().msg;
  // The body reports trouble by throwing and returns its findings as one JSON string; the gtest
  // expectations run on that string afterwards, outside the lambda.
  auto out = (*net)->Run([] {
    // a board with a network LED (memtool registers 0x20 blue, 0x21 red)
    fs::create_directories(sutils::RootPath("/oem"));
    std::ofstream(sutils::RootPath("/oem/board-config")) << R"(main-board:
  name: T1
  brandName: Tarvelle
  leds:
    - label: network
      blue: {register: "0x20", "on": "1", "off": "0"}
      red: {register: "0x21", "on": "1", "off": "0"}
)";
    if (auto st = led::InitHandler(); !st) throw std::runtime_error("led: " + st.error().msg);
    // unprivileged ICMP in this namespace only, for the real probe
    std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647";
    ::setenv(std::string(kProbeHostsEnv).c_str(), "192.168.77.1,192.168.77.1", 1);
    Must("nmcli", {"connection", "add", "type", "ethernet", "con-name", "eth0", "ifname", "eth0"});
    const auto leased = V4("eth0");
    // Exactly one address is required because this whole vector is later compared with V4("eth0")
    // to decide that the same lease has returned.
    if (leased.size() != 1) throw std::runtime_error("no lease on eth0");

    // Guards handled, leds and watching, which the callbacks below fill while this thread reads
    // them. All are captured by reference, so they are declared before the handler and outlive it.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> handled, leds;
    bool watching = false;
    auto desktop = std::make_shared<DesktopStub>();
    NetworkDeps d{};
    d.system_mode = [] { return osconst::kModeNormal; };
    d.system = [desktop]() -> std::shared_ptr<SystemService> { return desktop; };
    d.sn = [] { return std::string(); };
    // Records the state under the lock, then releases it before driving the LED, so register
    // writes never hold up a waiting predicate. It does not notify cv: a wait on leds alone would
    // not be woken, which is why the settling step polls.
    d.led = [&](NetLed s) {
      {
        std::lock_guard lock(mu);
        leds.push_back(s == NetLed::Abnormal ? "abnormal" : s == NetLed::NormalLan ? "lan" : "wan");
      }
      auto& h = led::GetHandler();
      if (s == NetLed::Abnormal) h.StatusNetworkAbnormal();
      if (s == NetLed::NormalLan) h.StatusNetworkNormalLan();
      if (s == NetLed::NormalWan) h.StatusNetworkNormalWan();
    };
    // the restart's pauses pass a hundred times faster
    d.sleep = [](std::chrono::milliseconds p, std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any c;
      std::unique_lock lock(m);
      // Nothing notifies this local condition variable; it is used because its wait also ends on a
      // stop request. The predicate is constantly false, so a spurious wakeup cannot shorten the
      // pause. A 2000 ms pause lasts 20 ms, and anything under 100 ms rounds down to zero.
      c.wait_for(lock, stop, p / 100, [] { return false; });
      // True means the pause ran out, false that a stop was requested.
      return !stop.stop_requested();
    };
    d.watching = [&] {
      std::lock_guard lock(mu);
      watching = true;
      cv.notify_all();
    };
    d.handled = [&](const std::string& link) {
      std::lock_guard lock(mu);
      handled.push_back(link);
      cv.notify_all();
    };
    // Predicates run with mu already held, so they may read the shared lists directly but must not
    // lock mu again, as std::mutex is not recursive.
    auto wait_for = [&](const char* what, auto pred) {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 60s, pred)) throw std::runtime_error(std::string("timed out waiting for ") + what);
    };
    json r;
    {
      NetworkHandler h(std::move(d));
      if (!h.Init()) throw std::runtime_error("Init");
      // Links may be changed only after this point; an earlier change could be announced before
      // the watcher is listening.
      wait_for("the watcher", [&] { return watching; });
      {
        std::lock_guard lock(mu);
        // Copying and clearing under one lock splits the LED history into phases without losing a
        // state reported in between.
        r["start"] = leds;
        leds.clear();
      }
      // another link comes and goes: ignored; then eth1 loses its cable
      Must("ip", {"link", "add", "veth-ct0", "type", "veth", "peer", "name", "veth-ct1"});
      // These changes come before eth1 goes down, so a watcher that wrongly handled them would
      // leave their names in handled, which the check after the run rejects.
      Must("ip", {"link", "set", "veth-ct0", "up"});
      Must("ip", {"addr", "add", "10.7.7.7/24", "dev", "veth-ct0"});
      Must("ip", {"link", "set", "eth1", "down"});
      wait_for("eth1", [&] { return std::find(handled.begin(), handled.end(), "eth1") != handled.end(); });
      {
        std::lock_guard lock(mu);
        r["eth1"] = leds;
        leds.clear();
      }
      // eth0 loses its address: the LED turns abnormal, NetworkManager restarts and
      // the lease comes back
      Must("ip", {"-4", "addr", "flush", "dev", "eth0"});
      // handled is never cleared, so this needs just one eth0 entry anywhere in it; the loop below
      // decides when the recovery is complete.
      wait_for("eth0", [&] { return std::find(handled.begin(), handled.end(), "eth0") != handled.end(); });
      // then everything settles: no restart running, the lease back, the LED on
      // "internet" (later announcements of the returning address are handled too)
      auto deadline = std::chrono::steady_clock::now() + 60s;
      for (;;) {
        // The flags are tested first, so ip is not run while a restart is in progress. It also
        // runs before mu is taken, leaving the callbacks free to record meanwhile.
        bool settled = !h.restarting.load() && !h.restartingNetworkManager.load() && V4("eth0") == leased;
        {
          std::lock_guard lock(mu);
          // back() is undefined on an empty vector, hence the emptiness test. leds was cleared
          // after the eth1 phase, so the "wan" seen here is a newer report.
          settled = settled && !leds.empty() && leds.back() == "wan";
        }
        if (settled) break;
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("never settled");
        std::this_thread::sleep_for(20ms);
      }
      r["eth0_after"] = V4("eth0");
      {
        std::lock_guard lock(mu);
        r["eth0"] = leds;
        r["handled"] = handled;
      }
    }
    r["leased"] = leased;
    // The handler's scope has closed by now, so the desktop calls are collected after its
    // destruction.
    std::lock_guard lock(desktop->mu);
    r["desktop"] = desktop->restarts;
    auto conns = sutils::RunCmdWithRes(sutils::Cmd("nmcli", {"-t", "-f", "NAME", "connection", "show"}));
    r["connections"] = conns.out;
    auto units = sutils::RunCmdWithRes(sutils::Cmd("systemctl", {"show", "--system", "NetworkManager", "--property",
                                                                 "ActiveState"}));
    r["nm"] = units.out;
    r["registers"] = json::parse(std::ifstream(sutils::RootPath("/sim/memtool/registers.json")));
    return r.dump();
  });
  ASSERT_TRUE(out) << out.error().msg;
  json r = json::parse(*out);
  SCOPED_TRACE(r.dump(1));
  // Compares the whole list: a second report before the snapshot would fail, even if it were "wan"
  // again.
  EXPECT_EQ(r["start"], json({"wan"})) << "the router answers";
  // (the kernel may announce a lost cable more than once)
  ASSERT_FALSE(r["eth1"].empty());
  // The assertion above matters because this loop would pass without checking anything on an empty
  // list.
  for (const auto& s : r["eth1"]) EXPECT_EQ(s, "wan") << "eth0 still holds its address";
  // abnormal while the address is gone, then back to the internet state
  // (late announcements of eth1 may still show "wan" first)
  const auto eth0 = r["eth0"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(eth0.begin(), eth0.end(), "abnormal"), eth0.end());
  // Must be fatal, since back() on the next line needs at least one element.
  ASSERT_FALSE(eth0.empty());
  EXPECT_EQ(eth0.back(), "wan");
  EXPECT_EQ(r["eth0_after"], r["leased"]) << "the lease is back";
  EXPECT_EQ(r["connections"], "eth0\n") << "the restart deletes no connection";
  for (const auto& l : r["handled"]) EXPECT_TRUE(l == "eth0" || l == "eth1") << l;
  EXPECT_FALSE(r["desktop"].empty()) << "an address change refreshes the desktop";
  // Each recorded refresh must have been a forced one.
  for (const auto& f : r["desktop"]) EXPECT_EQ(f, true);
  // Blue holds its "on" value 1 and red its "off" value 0 from the board file written at the
  // start.
  EXPECT_EQ(r["registers"], json({{"0x20", "1"}, {"0x21", "0"}})) << "network LED blue, steady";
}

TEST(WakeOnLanOnTheVirtualAppliance, RefusalsOfTheLinksAreIgnoredAndThisMachineIsLeftAlone) {
  auto net = VirtualNetwork::Start();
  ASSERT_TRUE(net) << net.error().msg;
  // veth links refuse the ethtool request: the start goes on
  auto out = (*net)->Run([] {
    // Only system_mode is supplied; the other dependencies keep their defaults, and
    // InitNetInterfaces is called without Init.
    NetworkHandler h(NetworkDeps{.system_mode = [] { return osconst::kModeNormal; }});
    auto st = h.InitNetInterfaces();
    // Carries the error text out, so a failed comparison shows the reason.
    return std::string(st ? "ok" : st.error().msg);
  });
  ASSERT_TRUE(out) << out.error().msg;
  EXPECT_EQ(*out, "ok");
  // outside the appliance's namespace nothing is asked of this machine's links
  NetworkHandler h(NetworkDeps{.system_mode = [] { return osconst::kModeNormal; }});
  auto st = h.InitNetInterfaces();
  network::RtnlKernel own;
  // A machine without wired links has nothing to refuse, so the result is judged only when at
  // least one is found.
  if (!GetWireNetworkInterfaces(own).empty()) {
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().msg.find("not on the appliance's network namespace"), std::string::npos);
  }
}

TEST(AddressReportToTheRegistry, TheLocalRegistryReceivesTheRecord) {
  namespace kt = ::tvl::kup::testing;
  auto reg = kt::LocalRegistry::Start();
  kt::ScopedEnv url("REGISTRY_URL_ENV", reg->BaseURL());
  curlhttp::ClientConfig c = curlhttp::DefaultClientConfig();
  c.ca_file = reg->CAFile();
  c.connect_timeout = 5s;
  c.timeout = 20s;
  curlhttp::SetClientsForTesting(c, c);
  // Drops whatever the registry has logged so far, so the count of one below covers the report
  // alone.
  reg->ClearRequests();
  NetworkDeps d{};
  d.sn = [] { return std::string("TVLSN42"); };
  d.uuid = [] { return std::string("0123456789abcdef0123456789abcdef"); };
  d.system_mode = [] { return osconst::kModeNormal; };
  NetworkHandler h(std::move(d));
  // False leaves out the probing of the relay nodes. The requests are read straight after the call
  // with no wait, so the report has to be sent before it returns.
  h.ExportSNWlanIP(false);
  auto reqs = reg->Requests();
  // Fatal, because reqs[0] is used next; it also rules out a repeated report.
  ASSERT_EQ(reqs.size(), 1u);
  const json& q = reqs[0];
  EXPECT_EQ(q["path"], "/tvl/user/sn/ip");
  EXPECT_EQ(q["query"], "SN=TVLSN42");
  // The logged body is a string inside the request record, so it needs a second parse.
  json body = json::parse(q["body"].get<std::string>());
  EXPECT_EQ(body["sn"], "TVLSN42");
  EXPECT_EQ(body["uuid"], "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(body["IPs"].is_array());
  EXPECT_EQ(body["lastUpdateTime"], 0);
  EXPECT_EQ(body["frpStatus"]["isOn"], true);
  // The lists must be null here; an empty array would fail.
  EXPECT_TRUE(body["frpStatus"]["frpURLStatuses"].is_null());
  EXPECT_TRUE(body["frpStatus"]["metaNodeList"].is_null());
}

}  // namespace
}  // namespace tvl::osservice
