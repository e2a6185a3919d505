// The network handler's start-up and upkeep on doubles of the kernel, the programs,
// the settings, the LED, the pinger and the registry: the start-up check and steps,
// the connectivity probe, the network restart and NetworkManager's restart, the
// address report and the address screen's picture.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/network/network_handler.h"
#include "os/internal/osservice/network/qrcode.h"
#include "os/internal/osservice/network/testing/fakes.h"
#include "os/internal/osservice/testing/fakes.h"

namespace tvl::osservice {
namespace {

namespace fs = std::filesystem;
using network::testing::FakeKernel;
using network::testing::ScriptedRunner;
using nlohmann::json;
using namespace std::chrono_literals;

using MapSettings = fakes::MemSetting;

// Stands in for the system service and records the picture paths and restart requests it receives.
// The other calls do nothing or report success.
class SystemStub : public SystemService {
 public:
  void Check() override {}
  Status Init() override { return Ok(); }
  Status Destroy() override { return Ok(); }
  void UdevRegister(const std::string&, const std::string&, std::function<void(const std::string&)>) override {}
  void InitWestonDaemon(const std::vector<std::string>& paths) override {
    // The picture is announced from a background thread of the handler, so recording is done under
    // the lock.
    std::lock_guard lock(mu);
    desktops.push_back(paths);
  }
  void RestartWeston(bool force) override {
    std::lock_guard lock(mu);
    restarts.push_back(force);
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> desktops;
  std::vector<bool> restarts;
};

// A sandbox root of its own, a kernel with eth0 (an address), eth1 and thunderbolt0,
// scripted programs, and recording doubles of everything else.
struct Bench {
  std::string root;
  // Optional because the scope can start only once mkdtemp has produced the folder, and has to end
  // before the folder is deleted.
  std::optional<sutils::ScopedRoot> scope;
  std::shared_ptr<FakeKernel> kernel = std::make_shared<FakeKernel>();
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<MapSettings> settings = std::make_shared<MapSettings>();
  std::shared_ptr<SystemStub> system = std::make_shared<SystemStub>();
  // Held by the callbacks below while they append to the recorded lists, since the handler also
  // calls them from its own threads.
  std::mutex mu;
  std::vector<std::string> steps, pings, leds;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<tarvehttp::RegistryRequest> sent;
  std::set<std::string> answering;  // hosts that answer a ping
  std::string region;
  osconst::Mode mode = osconst::kModeNormal;
  bool qr_board = true;
  bool with_system = true;
  std::string sn = "TVL0001";
  // Called for every pause; false ends the waiting loop as a stop would.
  std::function<bool(std::chrono::milliseconds)> on_pause = [](std::chrono::milliseconds) {
    std::this_thread::sleep_for(1ms);
    return true;
  };

  Bench() {
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/tvl-netlife-XXXXXX";
    root = mkdtemp(tmpl);
    scope.emplace(root);
    fs::create_directories(root + "/tmp");
    // Flag bit 1 is "up" and bit 8 "loopback". The probe tests take links down by clearing the
    // first of them.
    kernel->AddLink(1, "lo", "", 1 | 8 /*IFF_LOOPBACK*/);
    // The explicit length is needed because the address contains zero bytes: built from the
    // literal alone, the string would end after its first byte.
    kernel->AddLink(2, "eth0", std::string("\x02\x00\x00\x00\x00\x10", 6));
    kernel->AddLink(3, "eth1", std::string("\x02\x00\x00\x00\x00\x11", 6));
    kernel->AddLink(4, "thunderbolt0", std::string("\x02\x00\x00\x00\x00\x12", 6));
    kernel->AddV4(2, std::string("\xc0\xa8\x4d\x66", 4), 24);
    (void)settings->SetSetting("network", "probeHosts", json::array({"192.168.77.1", "192.168.77.2"}));
  }
  ~Bench() {
    // The root override ends before its folder disappears. The error_code form of remove_all then
    // reports a failed deletion without throwing out of the destructor.
    scope.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The callbacks capture this Bench by pointer, so the handler must be destroyed first. Tests get
  // that by declaring the Bench ahead of the handler.
  std::unique_ptr<NetworkHandler> Handler() {
    NetworkDeps d{.settings = settings, .kernel = kernel, .runner = runner};
    d.system_mode = [this] { return mode; };
    d.ping = [this](const std::string& h) {
      std::lock_guard lock(mu);
      pings.push_back(h);
      return answering.count(h) > 0;
    };
    d.region = [this] { return region; };
    d.led = [this](NetLed s) {
      std::lock_guard lock(mu);
      // Whatever is neither Abnormal nor NormalLan is recorded as "wan".
      leds.push_back(s == NetLed::Abnormal ? "abnormal" : s == NetLed::NormalLan ? "lan" : "wan");
    };
    // The flag is looked at on each call, so a test can make the service appear while the handler
    // is already running.
    d.system = [this]() -> std::shared_ptr<SystemService> { return with_system ? system : nullptr; };
    d.sn = [this] { return sn; };
    d.uuid = [] { return std::string("0123456789abcdef"); };
    // The request is copied before the success reply is returned, so tests can inspect it after
    // the call is over.
    d.registry = [this](tarvehttp::RegistryRequest& r) {
      std::lock_guard lock(mu);
      sent.push_back(r);
      return restjson::Response<json>{"A00200", json(nullptr), "ok"};
    };
    // Replaces real waiting. The requested length is recorded and on_pause decides how long the
    // wait lasts and whether the loop goes on, so a 600 s back-off costs a test about a
    // millisecond.
    d.sleep = [this](std::chrono::milliseconds p, std::stop_token stop) {
      {
        // The lock covers just the recording. on_pause may block for a while, and holding the lock
        // through it would stall the other callbacks.
        std::lock_guard lock(mu);
        pauses.push_back(p);
      }
      // Stop is checked again after on_pause because the request may arrive while that call is
      // waiting.
      return !stop.stop_requested() && on_pause(p) && !stop.stop_requested();
    };
    d.qr_board = [this] { return qr_board; };
    d.trace = [this](std::string_view s) {
      std::lock_guard lock(mu);
      steps.emplace_back(s);
    };
    return std::make_unique<NetworkHandler>(std::move(d));
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& c : runner->calls) out.push_back(c);
    return out;
  }
  // Runs f with the lock held, for looking at the records while the handler is still alive.
  template <class F>
  auto Locked(F f) {
    std::lock_guard lock(mu);
    return f();
  }
};

// Reads the file unchanged in binary mode. A file that cannot be opened gives an empty string.
std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(NetworkStartUp, CheckRemovesTheAvahiHookFiles) {
  Bench b;
  for (auto p : {kAvahiIfUp, kAvahiIfDown}) {
    // The sandbox root starts out with just a tmp folder, so the parent folders have to be made
    // before the hook files can be written.
    fs::create_directories(fs::path(sutils::RootPath(p)).parent_path());
    std::ofstream(sutils::RootPath(p)) << "#!/bin/sh\n";
  }
  // A neighbouring file as a witness: Check has to remove the two hooks by name and not empty the
  // folder.
  std::ofstream(sutils::RootPath("/etc/network/if-up.d/other")) << "keep";
  b.Handler()->Check();
  EXPECT_FALSE(fs::exists(sutils::RootPath(kAvahiIfUp)));
  EXPECT_FALSE(fs::exists(sutils::RootPath(kAvahiIfDown)));
  EXPECT_TRUE(fs::exists(sutils::RootPath("/etc/network/if-up.d/other")));
}

TEST(NetworkStartUp, InitRunsItsStepsInOrderAndTheScreenOnlyInFactoryModes) {
  struct Case {
    osconst::Mode mode;
    bool board;  // the board configuration is readable and not of the excluded brand
    bool screen_step;
    bool drawn;
  };
  // The last case separates the step from its result: in factory mode without a usable board the
  // "qrcode" step is still traced, but no picture is made.
  const std::vector<Case> cases = {
      {osconst::kModeNormal, true, false, false},
      {osconst::kModeInitial, true, false, false},
      {osconst::kModeFactory, true, true, true},
      {osconst::kModeAssembly, true, true, true},
      {osconst::kModeFactory, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " board " << c.board);
    Bench b;
    b.mode = c.mode;
    b.qr_board = c.board;
    b.sn = "";  // no report
    fs::create_directories(sutils::RootPath("/etc/network"));
    // The old content is longer than the new, so writing over it without truncating would leave a
    // tail behind and fail the size check below.
    std::ofstream(sutils::RootPath(kInterfacesFile)) << "auto eth0\niface eth0 inet dhcp\n# a longer file than ours\n";
    std::latch drawn(1);
    {
      auto h = b.Handler();
      ASSERT_TRUE(h->Init());
      // The drawing happens in the background after Init returns. The loop waits for it up to 2000
      // x 5 ms, about ten seconds, and lets the expectations report a picture that did not come.
      if (c.drawn) {
        // the picture goes to the desktop once the system service is there
        for (int i = 0; i < 2000 && b.Locked([&] { return b.system->desktops.empty(); }); ++i) {
          std::this_thread::sleep_for(5ms);
        }
      }
    }
    std::vector<std::string> want = {"wol", "iptables", "frp-mdns", "report", "watcher", "interfaces"};
    // When the screen step runs it comes ahead of all the others; the rest of the sequence is the
    // same in the four modes tried.
    if (c.screen_step) want.insert(want.begin(), "qrcode");
    EXPECT_EQ(b.steps, want);
    ASSERT_EQ(b.system->desktops.empty(), !c.drawn);
    if (c.drawn) {
      // The desktop is given the path without the sandbox prefix, while the file itself is looked
      // up through RootPath.
      EXPECT_EQ(b.system->desktops.front(), std::vector<std::string>{"/tmp/backdrop_image.png"});
      EXPECT_TRUE(fs::exists(sutils::RootPath(kQrcodePicture)));
    } else {
      EXPECT_FALSE(fs::exists(sutils::RootPath(kQrcodePicture)));
    }
    std::string file = Read(sutils::RootPath(kInterfacesFile));
    EXPECT_EQ(file.size(), 66u);
    EXPECT_EQ(file, "source /etc/network/interfaces.d/*\n\nauto lo\niface lo inet loopback");
    // the firewall was built (the scripted program lists no chain)
    auto calls = b.Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "iptables -t filter -N TVL-INPUT"), calls.end());
  }
}

// The fresh sandbox has no /etc/network. The interfaces file cannot be written there, and Init
// must neither fail because of it nor create the folder.
TEST(NetworkStartUp, InitWithoutTheInterfacesFolderStillSucceeds) {
  Bench b;
  b.sn = "";
  auto h = b.Handler();
  EXPECT_TRUE(h->Init());
  EXPECT_FALSE(fs::exists(sutils::RootPath(kInterfacesFile)));
}

TEST(ConnectivityProbe, SetsTheLedAndPingsTheHostsOfTheRegion) {
  struct Case {
    const char* what;
    std::function<void(Bench&)> arrange;
    bool result;
    std::vector<std::string> pings;
    std::string led;
  };
  // Clears the "up" bit on all links but leaves eth0 its address, so this case fails on the link
  // state alone.
  auto down = [](Bench& b) {
    for (auto& l : b.kernel->links) l.flags &= ~1u;
  };
  auto no_addr = [](Bench& b) { b.kernel->addrs.clear(); };
  // The result tells whether a link that is up holds an address, not whether a host answered: with
  // no answer it is still true and the LED shows "lan". Pinging ends at the first answer, so the
  // second host is listed just where the first stayed silent.
  const std::vector<Case> cases = {
      {"no link up", down, false, {}, "abnormal"},
      {"no address", no_addr, false, {}, "abnormal"},
      {"first host answers", [](Bench& b) { b.answering = {"192.168.77.1"}; }, true, {"192.168.77.1"}, "wan"},
      {"only the second answers", [](Bench& b) { b.answering = {"192.168.77.2"}; }, true,
       {"192.168.77.1", "192.168.77.2"}, "wan"},
      {"none answers, no region", [](Bench&) {}, true, {"192.168.77.1", "192.168.77.2"}, "lan"},
      {"region CN pings the first only", [](Bench& b) {
         b.region = "CN";
         // The second host would answer here. That the LED still shows "lan" proves it was not
         // asked.
         b.answering = {"192.168.77.2"};
       }, true, {"192.168.77.1"}, "lan"},
      {"another region pings both", [](Bench& b) { b.region = "US"; }, true, {"192.168.77.1", "192.168.77.2"},
       "lan"},
      {"an address on Thunderbolt counts", [](Bench& b) {
         b.kernel->addrs.clear();
         b.kernel->AddV4(4, std::string("\xa9\xfe\x05\x07", 4), 16);
         b.answering = {"192.168.77.1"};
       }, true, {"192.168.77.1"}, "wan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    c.arrange(b);
    auto h = b.Handler();
    EXPECT_EQ(h->ifAtLeastOneIP(), c.result);
    EXPECT_EQ(b.pings, c.pings);
    // Comparing the whole list also checks that one probe sets the LED exactly once.
    EXPECT_EQ(b.leds, std::vector<std::string>{c.led});
  }
}

TEST(ConnectivityProbe, HostsComeFromTheSettingThenTheEnvironment) {
  Bench b;
  // The same handler is asked three times while the sources change, so the hosts must be looked up
  // on each call and not kept from the first.
  auto h = b.Handler();
  EXPECT_EQ(h->probeHosts(), (std::vector<std::string>{"192.168.77.1", "192.168.77.2"}));
  // Removes the hosts stored by the Bench constructor, which would otherwise take precedence over
  // the environment.
  b.settings->Clear();
  ::setenv(std::string(kProbeHostsEnv).c_str(), "10.1.1.1, 10.2.2.2", 1);
  EXPECT_EQ(h->probeHosts(), (std::vector<std::string>{"10.1.1.1", "10.2.2.2"}));
  ::setenv(std::string(kProbeHostsEnv).c_str(), "10.3.3.3", 1);
  // The list has two places, and a single host fills both of them.
  EXPECT_EQ(h->probeHosts(), (std::vector<std::string>{"10.3.3.3", "10.3.3.3"}));
  ::unsetenv(std::string(kProbeHostsEnv).c_str());
}

// Makes three calls and expects two requests: one without relay tests, one with them after the
// relay was disabled in the settings, and none once the serial is empty.
TEST(AddressReport, SendsTheRecordToTheRegistry) {
  Bench b;
  b.runner->answers["nmcli -t -f DEVICE,TYPE,STATE device"] = {"eth0:ethernet:connected\n", false};
  auto h = b.Handler();
  h->ExportSNWlanIP(false);
  (void)b.settings->SetSetting("network-frp", "disable", true);
  h->ExportSNWlanIP(true);
  b.sn = "";
  h->ExportSNWlanIP(true);
  ASSERT_EQ(b.sent.size(), 2u) << "no serial, no report";
  for (const auto& r : b.sent) {
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Path, "/user/sn/ip");
    EXPECT_EQ(r.Query, "SN=TVL0001");
    EXPECT_FALSE(r.WithToken);
  }
  json plain = *b.sent[0].Body;
  json info = json::array();
  auto links = h->GetNetworkInfo();
  ASSERT_TRUE(links.has_value());
  for (const auto& d : *links) info.push_back(d.IPv4);
  EXPECT_EQ(plain["sn"], "TVL0001");
  EXPECT_EQ(plain["uuid"], "0123456789abcdef");
  EXPECT_EQ(plain["IPs"], info);
  EXPECT_NE(std::find(info.begin(), info.end(), "192.168.77.102"), info.end()) << info.dump();
  EXPECT_EQ(plain["lastUpdateTime"], 0);
  // Without relay tests the two lists are null and not empty arrays; the probed report below
  // carries arrays.
  EXPECT_EQ(plain["frpStatus"], json({{"isOn", true}, {"frpURLStatuses", nullptr}, {"metaNodeList", nullptr}}));
  json probed = *b.sent[1].Body;
  EXPECT_EQ(probed["frpStatus"]["isOn"], false);
  EXPECT_TRUE(probed["frpStatus"]["frpURLStatuses"].is_array());
  EXPECT_TRUE(probed["frpStatus"]["metaNodeList"].is_array());
}

TEST(AddressReport, ASerialWithOtherCharactersIsEscapedInTheQuery) {
  Bench b;
  b.sn = "A B&c=1";
  b.Handler()->ExportSNWlanIP(false);
  ASSERT_EQ(b.sent.size(), 1u);
  // Left as they are, "&" and "=" would split the serial into a second query parameter. The JSON
  // body needs no such escaping and carries the serial unchanged.
  EXPECT_EQ(b.sent[0].Query, "SN=A%20B%26c%3D1");
  EXPECT_EQ((*b.sent[0].Body)["sn"], "A B&c=1");
}

// The scripted runner is keyed by the whole command line, so these strings must match what the
// handler runs, character for character.
const std::string kRestartNM = "systemctl restart --system NetworkManager";
const std::string kShowNM = "systemctl show --system NetworkManager --property ActiveState";

TEST(NetworkRestart, NeverDeletesConnectionsAndBacksOffBetweenCycles) {
  Bench b;
  b.kernel->addrs.clear();  // the address never comes back
  // NetworkManager is active at the first look, so its restart adds no polling pauses to the ones
  // counted below.
  b.runner->answers[kShowNM] = {"ActiveState=active\n", false};
  b.runner->answers["nmcli -t -f DEVICE,TYPE,STATE device"] = {"eth0:ethernet:connected\n", false};
  int cycles = 0;
  b.on_pause = [&](std::chrono::milliseconds p) {
    // Pauses of at least kRestartBackoff are the waits between cycles. The sixth returns false,
    // which ends the restart as a stop would; without that it would go on, as no address ever
    // appears.
    if (p >= kRestartBackoff) ++cycles;
    return cycles < 6;
  };
  auto h = b.Handler();
  EXPECT_TRUE(h->RestartNetWork());
  h.reset();  // waits for the NetworkManager restarts it started
  std::vector<std::chrono::milliseconds> backoffs, probes;
  for (auto p : b.pauses) (p >= kRestartBackoff ? backoffs : probes).push_back(p);
  // The wait doubles from 30 s up to 480 s. The next doubling would give 960 s and is capped at
  // 600 s.
  EXPECT_EQ(backoffs, (std::vector<std::chrono::milliseconds>{30s, 60s, 120s, 240s, 480s, 600s}));
  // Five probes have four pauses between them, so six cycles give 24.
  EXPECT_EQ(probes.size(), 6u * 4u) << "five probes 10 s apart in each cycle";
  for (auto p : probes) EXPECT_EQ(p, kProbePause);
  for (const auto& c : b.Calls()) {
    EXPECT_FALSE(c.starts_with("nmcli connection delete")) << c;
  }
  // Each of the 6 x 5 probes finds no address and sets the LED to "abnormal" once.
  EXPECT_EQ(std::count(b.leds.begin(), b.leds.end(), "abnormal"), 6 * 5);
}

// eth0 keeps its address and the first host answers, so the first probe succeeds: one LED change
// and one report. The handler is destroyed before the records are read, so its background work is
// over by then.
TEST(NetworkRestart, AnAddressEndsTheRestartAndTheReportFollows) {
  Bench b;
  b.runner->answers[kShowNM] = {"ActiveState=active\n", false};
  b.answering = {"192.168.77.1"};
  {
    auto h = b.Handler();
    EXPECT_TRUE(h->RestartNetWork());
  }
  EXPECT_EQ(b.leds, std::vector<std::string>{"wan"});
  EXPECT_EQ(b.sent.size(), 1u) << "the report with relay tests";
  auto calls = b.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "killall dhclient"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), kRestartNM), calls.end());
}

TEST(NetworkRestart, TwoRestartsAtOnce) {
  Bench b;
  b.kernel->addrs.clear();
  b.runner->answers[kShowNM] = {"ActiveState=active\n", false};
  // "inside" tells the test that the first restart has reached a pause, and "release" keeps it
  // there. The overlap is thus forced and does not depend on timing.
  std::latch inside(1), release(1);
  std::atomic<bool> first{true};
  b.on_pause = [&](std::chrono::milliseconds) {
    // The exchange lets just the first pause block. Later ones, from whichever thread, return
    // false at once.
    if (first.exchange(false)) {
      inside.count_down();
      release.wait();
    }
    return false;  // then the restart ends as on a stop
  };
  auto h = b.Handler();
  std::thread t([&] { EXPECT_TRUE(h->RestartNetWork()); });
  inside.wait();
  EXPECT_TRUE(h->restarting.load());
  // The first restart is still held by the latch here, so a second call that waited for it would
  // hang the test.
  EXPECT_TRUE(h->RestartNetWork()) << "the second caller returns at once";
  release.count_down();
  t.join();
  EXPECT_FALSE(h->restarting.load());
  // Background restarts have to be finished before the calls are counted.
  h.reset();
  auto calls = b.Calls();
  EXPECT_LE(std::count(calls.begin(), calls.end(), kRestartNM), 1) << "one NetworkManager restart";
}

TEST(NetworkManagerRestart, PollsUntilActiveAndRestartsAgainOnFailure) {
  Bench b;
  // The states reported by successive looks at NetworkManager; after the last entry it stays
  // active.
  std::vector<std::string> states = {"ActiveState=failed\n", "ActiveState=activating\n", "ActiveState=active\n"};
  std::atomic<size_t> shown{0};
  b.runner->answers[kShowNM] = {states[0], false};
  // Runs ahead of each scripted command and swaps the answer for the show command, so one key can
  // give a different reply each time.
  b.runner->before = [&](const network::Call& c) {
    if (c.String() == kShowNM) {
      // The index is held at the last entry, so further looks keep reading "active" and do not run
      // past the end.
      size_t i = std::min(shown.fetch_add(1), states.size() - 1);
      b.runner->answers[kShowNM] = {states[i], false};
    }
  };
  std::latch second(1);
  b.on_pause = [&](std::chrono::milliseconds) {
    second.wait();  // the first restart is still running when the second reset comes
    return true;
  };
  {
    auto h = b.Handler();
    EXPECT_TRUE(h->ResetNetwork(false));
    EXPECT_TRUE(h->ResetNetwork(true)) << "a second reset cleans but starts no second restart";
    // Lets the first restart out of its pause, now that the second reset has come and gone while
    // it was running.
    second.count_down();
    for (int i = 0; i < 2000 && h->restartingNetworkManager.load(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(h->restartingNetworkManager.load());
  }
  std::vector<std::string> nm;
  for (const auto& c : b.Calls()) {
    if (c.starts_with("systemctl") || c.starts_with("killall")) nm.push_back(c);
  }
  // The first look says failed, which causes a second restart. The next says activating, which is
  // only waited out, and the third says active and ends the loop. Three looks have two pauses
  // between them.
  EXPECT_EQ(nm, (std::vector<std::string>{"killall dhclient", kRestartNM, kShowNM, kRestartNM, kShowNM, kShowNM}));
  auto pauses = b.pauses;
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{kNMPollPause, kNMPollPause}));
}

// Checks the picture by reading it back with the zbarimg program, which has to be installed where
// the test runs.
TEST(AddressScreen, ThePictureDecodesToTheText) {
  Bench b;
  for (std::string text : {std::string("192.168.77.102,10.0.0.5"), std::string("192.168.77.102")}) {
    SCOPED_TRACE(text);
    auto png = network::QrcodePNG(text, 300, 1920, 1080);
    ASSERT_TRUE(png) << png.error().msg;
    std::string path = b.root + "/qr.png";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the decoder opens it.
    std::ofstream(path, std::ios::binary) << *png;
    auto r = sutils::RunCmdWithRes(sutils::Cmd("zbarimg", {"--raw", "-q", path}));
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.out, text + "\n");
    // 1920 x 1080 (PNG header: width and height big-endian at bytes 16 and 20)
    auto be = [&](size_t at) {
      // The casts prevent sign extension. 1920 is 0x0780, and where char is signed its byte 0x80
      // would turn negative and set all the higher bits of the result.
      return (static_cast<unsigned char>((*png)[at]) << 24) | (static_cast<unsigned char>((*png)[at + 1]) << 16) |
             (static_cast<unsigned char>((*png)[at + 2]) << 8) | static_cast<unsigned char>((*png)[at + 3]);
    };
    EXPECT_EQ(be(16), 1920u);
    EXPECT_EQ(be(20), 1080u);
  }
}

// An empty text is not an error: a PNG still comes back, and the decoder, which exits with a
// failure when it finds no code, shows that none was drawn.
TEST(AddressScreen, NoAddressGivesAnEmptyPicture) {
  Bench b;
  auto png = network::QrcodePNG("", 300, 1920, 1080);
  ASSERT_TRUE(png) << png.error().msg;
  std::string path = b.root + "/empty.png";
  std::ofstream(path, std::ios::binary) << *png;
  auto r = sutils::RunCmdWithRes(sutils::Cmd("zbarimg", {"--raw", "-q", path}));
  EXPECT_FALSE(r.ok()) << "no code to read: " << r.out;
}

TEST(AddressScreen, TheLoopDrawsTheJoinedAddressesAndWaitsForTheDesktop) {
  Bench b;
  b.mode = osconst::kModeFactory;
  b.sn = "";
  b.kernel->AddV4(3, std::string("\x0a\x00\x00\x05", 4), 8);
  b.with_system = false;  // the container is not published yet
  std::atomic<int> waits{0};
  b.on_pause = [&](std::chrono::milliseconds p) {
    // Only pauses of one second are counted, which leaves the loop's other waits out. At the third
    // the system service appears, and the picture that is waiting can be handed over.
    if (p == 1s && ++waits == 3) b.with_system = true;
    std::this_thread::sleep_for(1ms);
    return true;
  };
  {
    auto h = b.Handler();
    ASSERT_TRUE(h->Init());
    for (int i = 0; i < 2000 && b.Locked([&] { return b.system->desktops.empty(); }); ++i) {
      std::this_thread::sleep_for(5ms);
    }
  }
  // The addresses stay the same during the whole test, so the picture must be handed over once and
  // not on each turn of the loop.
  ASSERT_EQ(b.system->desktops.size(), 1u) << "the set did not change again";
  EXPECT_GE(waits.load(), 3);
  auto r = sutils::RunCmdWithRes(sutils::Cmd("zbarimg", {"--raw", "-q", sutils::RootPath(kQrcodePicture)}));
  ASSERT_TRUE(r.ok()) << r.err;
  // Both orders are accepted, because the test does not depend on the sequence in which the
  // interfaces are listed.
  EXPECT_TRUE(r.out == "192.168.77.102,10.0.0.5\n" || r.out == "10.0.0.5,192.168.77.102\n") << r.out;
}

}  // namespace
}  // namespace tvl::osservice
