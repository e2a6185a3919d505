/*
 * Checks the LED handler against a temporary root directory and a fake machine that records
 * memtool calls and kernel entry writes and keeps virtual time. Steady states are compared as
 * exact write sequences. Blink tests poll in real time until enough has been recorded, then
 * compare order or virtual timestamps. The WZ4 tests read the trigger files back from the
 * temporary tree, and the last group writes a board configuration there and goes through the
 * process-wide handler.
 */
#include "common/led/led.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/concurrent/plain_log.h"
#include "common/sutils/cmd.h"
#include "common/sutils/root.h"

namespace tvl::led {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A virtual clock: waits advance it by their length after a short real pause
// (1/50 of it), so background loops make progress without taking real time.
struct FakeMachine {
  // Waits from all threads add to this one counter, so exact time differences can be expected only
  // while a single loop is running.
  std::atomic<int64_t> ms{0};
  // Guards memtool and writes, which blink tasks append to while the test thread reads them.
  std::mutex mu;
  std::vector<std::string> memtool;  // "ADDR=VALUE"
  struct Write {
    std::string entry;  // "sata1/trigger"
    std::string value;
    int64_t at;
  };
  std::vector<Write> writes;
  // Counts launches, not running tasks; it is never lowered.
  std::atomic<int> started{0};

  // The lambdas capture `this`, so the machine must outlive the handlers built from its platform.
  // Tests therefore declare it before the handler or use the fixture's member.
  Platform Make() {
    Platform p = DefaultPlatform();
    p.memtool = [this](const std::vector<std::string>& args) {
      std::lock_guard lk(mu);
      // args[0] is the memtool subcommand; the register and the value follow it.
      memtool.push_back(args.at(1) + "=" + args.at(2));
    };
    p.now = [this] { return Platform::Clock::time_point(milliseconds(ms.load())); };
    auto realSleep = p.sleep;
    p.sleep = [this, realSleep](milliseconds d, std::stop_token stop) {
      if (stop.stop_requested()) return false;
      // A 500 ms wait pauses for 10 ms and a 100 ms wait for 2 ms, with 1 ms as the floor. A wait
      // stopped during the pause returns false and leaves the clock where it was.
      if (!realSleep(std::max(milliseconds(1), d / 50), stop)) return false;
      ms += d.count();
      return true;
    };
    auto go = p.go;
    p.go = [this, go](std::function<void()> t) {
      ++started;
      go(std::move(t));
    };
    auto write = p.write_entry;
    p.write_entry = [this, write](const std::string& path, std::string_view value) {
      fs::path fp(path);
      {
        std::lock_guard lk(mu);
        // Keeps the last directory and the file name, so the temporary root does not show up in
        // expectations. The entry is recorded before the write is tried, so failed writes are
        // listed too.
        writes.push_back({fp.parent_path().filename().string() + "/" + fp.filename().string(), std::string(value),
                          ms.load()});
      }
      // The real write still happens because IsLedHijacked reads the trigger files back.
      return write(path, value);
    };
    return p;
  }
  std::vector<std::string> Memtool() {
    std::lock_guard lk(mu);
    return memtool;
  }
  void Clear() {
    std::lock_guard lk(mu);
    memtool.clear();
    writes.clear();
  }
};

// On is "1" and Off is "0" for both elements, so "0x10=1" in a record means that the blue element
// of the system LED was lit.
product::Led MakeLed(std::string label, std::string blueReg, std::string redReg) {
  product::Led l;
  l.Label = std::move(label);
  l.Blue = {"", blueReg, "1", "0", ""};
  l.Red = {"", redReg, "1", "0", ""};
  return l;
}

// The brand differs from the controller brand, so the handler picks the memory driver. Without the
// system LED, the status calls have to fall back to the network LED.
std::shared_ptr<product::MainBoard> Board(bool withSystem = true) {
  auto b = std::make_shared<product::MainBoard>();
  b->Name = "T1";
  b->BrandName = "Tarvelle";
  if (withSystem) b->Leds.push_back(MakeLed("system", "0x10", "0x11"));
  b->Leds.push_back(MakeLed("network", "0x20", "0x21"));
  b->Leds.push_back(MakeLed("hctl:4:0:0:0", "0x30", "0x31"));
  b->Leds.push_back(MakeLed("nvme:n1", "0x40", "0x41"));
  return b;
}

class LedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/tvl-led-XXXXXX";
    root_ = mkdtemp(tmpl);
    scoped_root_.emplace(root_);
    product::ResetCacheForTest();
    // The stand-ins (memtool, systemctl) are first on PATH: the shared test main puts them there.
  }
  void TearDown() override {
    // Sinks set by the tests capture locals of the test body, so the sink must be gone before
    // anything else logs.
    concurrent::SetPlainLogSink({});
    scoped_root_.reset();
    fs::remove_all(root_);
  }
  void KernelLeds() {
    for (int n : {1, 2}) {
      fs::path d = root_ + "/sys/class/leds/sata" + std::to_string(n);
      fs::create_directories(d);
      // The brackets mark sata1 or sata2 as the active trigger, so the LEDs start out as not taken
      // over. A later write truncates the file and leaves just the new value.
      std::ofstream(d / "trigger") << "none [sata" << n << "] disk-activity";
      std::ofstream(d / "brightness") << "0";
    }
  }
  std::string Read(const std::string& p) {
    std::ifstream in(root_ + p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string root_;
  std::optional<::tvl::sutils::ScopedRoot> scoped_root_;
  FakeMachine m_;
};

TEST_F(LedTest, SteadyStatesWriteOffThenOn) {
  struct Case {
    const char* what;
    bool withSystem;
    std::function<void(Handler&)> op;
    std::vector<std::string> want;
  } cases[] = {
      {"normal on system", true, [](Handler& h) { h.StatusNormal(); }, {"0x10=0", "0x11=0", "0x10=1"}},
      {"normal falls back to network", false, [](Handler& h) { h.StatusNormal(); }, {"0x20=0", "0x21=0", "0x20=1"}},
      {"degraded lights both", true, [](Handler& h) { h.StatusDegraded(); },
       {"0x10=0", "0x11=0", "0x11=1", "0x10=1"}},
      {"unregister is red", true, [](Handler& h) { h.StatusUnregister(); }, {"0x10=0", "0x11=0", "0x11=1"}},
      {"wan is network blue", true, [](Handler& h) { h.StatusNetworkNormalWan(); }, {"0x20=0", "0x21=0", "0x20=1"}},
      {"bay red on", true, [](Handler& h) { h.BlockSetLED("hctl", "4:0:0:0", {kRed}, kStateOn); },
       {"0x30=0", "0x31=0", "0x31=1"}},
      {"bay colour named twice counts once", true,
       [](Handler& h) { h.BlockSetLED("hctl", "4:0:0:0", {kRed, kRed, 7}, kStateOn); },
       {"0x30=0", "0x31=0", "0x31=1", "0x30=1"}},
      {"state off", true, [](Handler& h) { h.BlockSetLED("nvme", "n1", {kBlue}, kStateOff); },
       {"0x40=0", "0x41=0", "0x40=0"}},
      {"power off", true, [](Handler& h) { h.BlockSetLED("nvme", "n1", {kBlue}, kStatePowerOff); },
       {"0x40=0", "0x41=0"}},
      {"empty id", true, [](Handler& h) { h.BlockSetLED("hctl", "", {kRed}, kStateOn); }, {}},
      {"unknown bay", true, [](Handler& h) { h.BlockSetLED("hctl", "9:0:0:0", {kRed}, kStateOn); }, {}},
      {"all bays off", true, [](Handler& h) { h.BlockPowerOffAll(); }, {"0x30=0", "0x31=0", "0x40=0", "0x41=0"}},
  };
  for (const auto& c : cases) {
    // A fresh machine and handler per case keep earlier writes out of the comparison, which covers
    // order as well as content. The two leading "=0" entries come from switching both elements off
    // first.
    FakeMachine m;
    Handler h(Board(c.withSystem), m.Make());
    c.op(h);
    EXPECT_EQ(m.Memtool(), c.want) << c.what;
  }
}

TEST_F(LedTest, UnknownStateSwitchesOffAndSaysSo) {
  Handler h(Board(), m_.Make());
  testing::internal::CaptureStdout();
  h.BlockSetLED("hctl", "4:0:0:0", {kBlue}, 7);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown state for LED hctl:4:0:0:0\n");
  // The two Off writes come before the state is examined, so an unknown state leaves the LED dark.
  EXPECT_EQ(m_.Memtool(), (std::vector<std::string>{"0x30=0", "0x31=0"}));
}

TEST_F(LedTest, BlinkAlternatesAndANewRequestCancelsItFirst) {
  Handler h(Board(), m_.Make());
  h.StatusConnecting();  // blue slow blink
  std::vector<std::string> blinking;
  // Polls for up to about 3 seconds of real time. Six entries are the two Off writes of the
  // request plus On, Off, On, Off from the loop.
  for (int i = 0; i < 300 && blinking.size() < 6; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    blinking = m_.Memtool();
  }
  ASSERT_GE(blinking.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(blinking.begin(), blinking.begin() + 6),
            (std::vector<std::string>{"0x10=0", "0x11=0", "0x10=1", "0x10=0", "0x10=1", "0x10=0"}));

  int64_t before = m_.ms.load();
  m_.Clear();
  h.StatusAbnormal();  // cancels, waits 500 ms, both off, then red blinks
  // The settle wait after the cancel adds 500 ms on its own; the old loop may have added more
  // before it stopped.
  EXPECT_GE(m_.ms.load() - before, 500);
  std::this_thread::sleep_for(milliseconds(100));
  auto after = m_.Memtool();
  // The blue loop wrote its last "off" when cancelled and never lights blue again.
  auto lastBlue = std::find(after.rbegin(), after.rend(), "0x10=1");
  // The first "0x11=0" after Clear comes from the new request, since the blue loop does not touch
  // the red register. It separates the old blink from the new one.
  auto offs = std::find(after.begin(), after.end(), "0x11=0");
  ASSERT_NE(offs, after.end());
  // base() points one past the last blue On, so a value up to offs places that On before the new
  // request's red Off.
  EXPECT_TRUE(lastBlue == after.rend() || lastBlue.base() <= offs);
  EXPECT_NE(std::find(offs, after.end(), "0x11=1"), after.end()) << "red blinks";
}

TEST_F(LedTest, BlinkTimingOnVirtualClock) {
  // On for two periods first, then off and on one period each.
  FakeMachine m;
  std::vector<std::pair<std::string, int64_t>> seen;
  std::mutex mu;
  Platform p = m.Make();
  // Replaces the recorder of the machine with one that also stores the virtual time of each write.
  p.memtool = [&](const std::vector<std::string>& args) {
    std::lock_guard lk(mu);
    seen.emplace_back(args[1] + "=" + args[2], m.ms.load());
  };
  {
    Handler h(Board(), p);
    h.StatusUpdating();  // blue, 100 ms
    for (int i = 0; i < 300; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
      std::lock_guard lk(mu);
      if (seen.size() >= 7) break;
    }
  }  // the destructor cancels and waits
  std::lock_guard lk(mu);
  // Seven entries are the two Off writes followed by On, Off, On, Off, On. Timing is measured from
  // index 2, the first On.
  ASSERT_GE(seen.size(), 7u);
  int64_t t0 = seen[2].second;
  EXPECT_EQ(seen[2].first, "0x10=1");
  // The first tick comes at +100 and the sleep after it ends at +200.
  EXPECT_EQ(seen[3], std::make_pair(std::string("0x10=0"), t0 + 200));
  EXPECT_EQ(seen[4], std::make_pair(std::string("0x10=1"), t0 + 300));
  // At +300 the tick due at +200 is already waiting, so the loop goes straight to its 100 ms sleep
  // and writes Off at +400.
  EXPECT_EQ(seen[5], std::make_pair(std::string("0x10=0"), t0 + 400));
  EXPECT_EQ(seen.back().first, "0x10=0") << "cancelled blink ends off";
}

TEST_F(LedTest, ControllerDriverNeverRunsMemtool) {
  auto b = Board();
  b->BrandName = "VANTERHOLM";
  Handler h(b, m_.Make());
  EXPECT_EQ(h.Driver(), kDriverEC);
  h.StatusNormal();
  h.StatusAbnormal();
  h.BlockSetLED("hctl", "4:0:0:0", {kRed}, kStateOn);
  h.BlockPowerOffAll();
  // StatusAbnormal starts a blink loop under this driver as well; the pause gives it time to reach
  // ControlRegister, which drops the writes.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(m_.Memtool().empty());
}

TEST_F(LedTest, NoBoardDoesNothing) {
  Handler h(nullptr, m_.Make());
  h.StatusNormal();
  h.StatusNetworkAbnormal();
  h.BlockPowerOffAll();
  EXPECT_TRUE(m_.Memtool().empty());
  EXPECT_EQ(m_.started.load(), 0);
}

TEST_F(LedTest, WZ4NetworkAbnormalStartsOneCodeAndWanReleases) {
  KernelLeds();
  auto b = std::make_shared<product::MainBoard>();
  b->Name = "WZ4";
  Handler h(b, m_.Make());
  EXPECT_FALSE(h.IsLedHijacked());
  h.StatusNormal();  // nothing on this board
  h.BlockSetLED("hctl", "4:0:0:0", {kRed}, kStateOn);
  EXPECT_TRUE(m_.Memtool().empty());

  h.StatusNetworkAbnormal();
  h.StatusNetworkAbnormal();
  // The second call finds both triggers at none and returns without starting another task.
  EXPECT_EQ(m_.started.load(), 1);
  EXPECT_TRUE(h.IsLedHijacked());
  EXPECT_EQ(Read("/sys/class/leds/sata1/trigger"), "none");

  // The first tick, 500 ms of virtual time, takes about 10 ms, so the code is normally being shown
  // when the release arrives.
  std::this_thread::sleep_for(milliseconds(100));
  int64_t before = m_.ms.load();
  h.StatusNetworkNormalWan();
  // The settle wait in ReleaseLeds alone moves the clock by 1000 ms.
  EXPECT_GE(m_.ms.load() - before, 1000);
  EXPECT_EQ(Read("/sys/class/leds/sata1/trigger"), "sata1");
  EXPECT_EQ(Read("/sys/class/leds/sata2/trigger"), "sata2");
  EXPECT_FALSE(h.IsLedHijacked());
}

TEST_F(LedTest, WZ4BlinkCodeShowsLongShortLong) {
  KernelLeds();
  auto b = std::make_shared<product::MainBoard>();
  b->Name = "WZ4";
  std::vector<std::string> log;
  // The sink runs on the blink task's thread while the test polls, so log needs a lock. Both are
  // declared before the handler and so outlive its tasks.
  std::mutex logMu;
  concurrent::SetPlainLogSink([&](std::string_view s) {
    std::lock_guard lk(logMu);
    log.emplace_back(s);
  });
  Handler h(b, m_.Make());
  ASSERT_TRUE(h.WZ4BlinkInfo(5, 1).has_value());
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    std::lock_guard lk(logMu);
    if (!log.empty() && log.back().starts_with("停止LED闪烁")) break;
  }
  // Brightness of sata1 over virtual time: on 300, off 50, on 100, off 50, on 300, off.
  std::vector<std::pair<std::string, int64_t>> sata1;
  {
    std::lock_guard lk(m_.mu);
    for (const auto& w : m_.writes)
      if (w.entry == "sata1/brightness") sata1.emplace_back(w.value, w.at);
  }
  // Code 5 has three digits, and each one writes brightness twice, on and off.
  ASSERT_EQ(sata1.size(), 6u);
  std::vector<std::pair<std::string, int64_t>> rel;
  // Times are taken relative to the first flash, because the loop waits for a tick before it
  // starts.
  for (const auto& [v, t] : sata1) rel.emplace_back(v, t - sata1[0].second);
  EXPECT_EQ(rel, (std::vector<std::pair<std::string, int64_t>>{
                     {"1", 0}, {"0", 300}, {"1", 350}, {"0", 450}, {"1", 500}, {"0", 800}}));
  EXPECT_EQ(Read("/sys/class/leds/sata2/brightness"), "0");
  std::lock_guard lk(logMu);
  EXPECT_NE(std::find(log.begin(), log.end(), "开始LED闪烁\n"), log.end());
  EXPECT_EQ(log.back(), "停止LED闪烁,闪烁次数达到上限1\n");
  EXPECT_TRUE(h.IsLedHijacked()) << "the LEDs stay taken over after a counted code";
}

TEST_F(LedTest, WZ4OnTheStandInLedTree) {
  // The LED tree comes from the simleds command here instead of KernelLeds, and the final trigger
  // is read back through the same tool.
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("simleds", {"init"})).has_value());
  auto b = std::make_shared<product::MainBoard>();
  b->Name = "WZ4";
  Handler h(b, m_.Make());
  EXPECT_FALSE(h.IsLedHijacked());
  ASSERT_TRUE(h.HijackLeds().has_value());
  EXPECT_TRUE(h.IsLedHijacked());
  h.ReleaseLeds();
  auto shown = sutils::RunCmdWithRes(sutils::Cmd("simleds", {"show"}));
  ASSERT_TRUE(shown.ok()) << shown.err;
  EXPECT_EQ(nlohmann::json::parse(shown.out)["sata2"]["trigger"], "sata2");
}

TEST_F(LedTest, WZ4HijackFailsWithoutKernelLeds) {
  auto b = std::make_shared<product::MainBoard>();
  b->Name = "WZ4";
  Handler h(b, m_.Make());
  // Entries are opened without being created, so taking over the LEDs fails in an empty root and
  // the call returns before a task is started.
  EXPECT_FALSE(h.WZ4BlinkInfo(2, 0).has_value());
  EXPECT_EQ(m_.started.load(), 0);
  h.StatusNetworkAbnormal();  // ignores the failure
  h.ReleaseLeds();            // not taken over: nothing
}

TEST(BlinkDigits, Base2) {
  EXPECT_EQ(*BlinkDigits(5), (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(*BlinkDigits(2), (std::vector<int>{1, 0}));
  EXPECT_EQ(*BlinkDigits(1), (std::vector<int>{1}));
  EXPECT_TRUE(BlinkDigits(0)->empty());
  EXPECT_FALSE(BlinkDigits(-3).has_value());
}

TEST_F(LedTest, InitHandlerReadsBoardAndDrivesTheMemtoolStandIn) {
  fs::create_directories(root_ + "/oem");
  std::ofstream(root_ + "/oem/board-config") << R"(main-board:
  name: T1
  brandName: Tarvelle
  leds:
    - label: system
      blue: {register: "0x10", "on": "1", "off": "0"}
      red: {register: "0x11", "on": "1", "off": "0"}
)";
  // Uses the default platform, so memtool really runs as a command, with no fake recorder in
  // between.
  ASSERT_TRUE(InitHandler().has_value());
  GetHandler().StatusNormal();
  auto regs = nlohmann::json::parse(std::ifstream(root_ + "/sim/memtool/registers.json"));
  // The register file holds final values, while the write log below also proves the order: blue
  // goes off first and on last.
  EXPECT_EQ(regs, nlohmann::json::parse(R"({"0x10":"1","0x11":"0"})"));
  EXPECT_EQ(Read("/sim/memtool/writes.log"), "mw 0x10 0\nmw 0x11 0\nmw 0x10 1\n");
}

TEST_F(LedTest, InitHandlerWithControllerBrandOpensPort) {
  std::vector<std::string> log;
  // No lock is needed around log: these calls start no blink task, so the messages arrive on the
  // test thread.
  concurrent::SetPlainLogSink([&](std::string_view s) { log.emplace_back(s); });
  fs::create_directories(root_ + "/oem");
  std::ofstream(root_ + "/oem/board-config") << "main-board:\n  brandName: VANTERHOLM\n";
  // Opening the port fails, yet the call succeeds and driver 2 is chosen, because the driver
  // depends on the brand alone.
  ASSERT_TRUE(InitHandlerWith(m_.Make()).has_value());
  EXPECT_EQ(GetHandler().Driver(), kDriverEC);
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back().starts_with("初始化失败:")) << log.back();  // no port file here
}

// Has to run after the test without a port file: once opened, the port descriptor is kept for the
// process, and a later initialisation neither opens the port nor logs an outcome.
TEST_F(LedTest, InitHandlerWithControllerBrandAndPortFile) {
  std::vector<std::string> log;
  concurrent::SetPlainLogSink([&](std::string_view s) { log.emplace_back(s); });
  fs::create_directories(root_ + "/oem");
  fs::create_directories(root_ + "/dev");
  std::ofstream(root_ + "/dev/port").close();
  std::ofstream(root_ + "/oem/board-config") << "main-board:\n  brandName: VANTERHOLM\n";
  // The installed handler keeps lambdas that point into m_, so it must not be used for LED
  // requests once this test has ended.
  ASSERT_TRUE(InitHandlerWith(m_.Make()).has_value());
  EXPECT_EQ(GetHandler().Driver(), kDriverEC);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "EC初始化成功\n");
}

TEST_F(LedTest, InitHandlerWithBrokenConfigKeepsNoLeds) {
  std::vector<std::string> log;
  concurrent::SetPlainLogSink([&](std::string_view s) { log.emplace_back(s); });
  fs::create_directories(root_ + "/oem");
  std::ofstream(root_ + "/oem/board-config") << "main-board: [unclosed\n";
  EXPECT_FALSE(InitHandlerWith(m_.Make()).has_value());
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back().starts_with("载入板载配置失败: error unmarshaling YAML")) << log.back();
  // The handler installed after the error has no board, so the request returns before any register
  // write.
  GetHandler().StatusNormal();
  EXPECT_TRUE(m_.Memtool().empty());
}

}  // namespace
}  // namespace tvl::led
