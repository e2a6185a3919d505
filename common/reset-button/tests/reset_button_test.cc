/*
 * Tests the reset button from a single poll up to the whole path from board file to executed
 * commands. The fixture gives each test its own temporary root, captures the plain log, and can
 * build a Platform with a virtual clock that records commands instead of running them. Tests swap
 * the platform's go to run background tasks at once or hold them back, or leave it on real
 * threads, depending on the order they want to observe. With real threads, they wait for the
 * resetter's marks to fall, because the tasks refer to locals of the test.
 */
#include "common/reset-button/reset_button.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "common/concurrent/plain_log.h"
#include "common/sutils/root.h"

namespace tvl::resetbutton {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Commands and log lines a test saw, and a virtual clock.
struct Recorder {
  // Locked by each method below for its own access only. It is not recursive, so code that already
  // holds it must not call them.
  std::mutex mu;
  std::vector<std::string> cmds;
  std::vector<std::string> log;
  // Virtual time in milliseconds. The fake sleep adds to it, possibly on a background thread,
  // while the fake clock reads it, hence the atomic.
  std::atomic<int64_t> ms{0};

  // `v` is one of this recorder's own vectors, passed by reference so that the append happens
  // under the lock.
  void Add(std::vector<std::string>& v, std::string s) {
    std::lock_guard lk(mu);
    v.push_back(std::move(s));
  }
  // Returns a copy, so a test can walk it while background tasks go on appending.
  std::vector<std::string> Cmds() {
    std::lock_guard lk(mu);
    return cmds;
  }
  std::vector<std::string> Log() {
    std::lock_guard lk(mu);
    return log;
  }
  // Counts whole-string matches only: "清理网卡" does not count "清理网卡uuid-1". The vector comes by
  // reference so that it is read under the lock, even while tasks still write to it.
  int Count(const std::vector<std::string>& v, const std::string& s) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count(v.begin(), v.end(), s));
  }
};

// Brackets around the arguments keep an empty one visible: deleting the empty name gives "nmcli
// [connection] [delete] []".
std::string Line(const sutils::Command& c) {
  std::string s = c.program;
  for (const auto& a : c.args) s += " [" + a + "]";
  return s;
}

class ResetButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tvl-rst-XXXXXX";
    root_ = mkdtemp(tmpl);
    scoped_root_.emplace(root_);
    product::ResetCacheForTest();
    // The stand-ins (memtool, systemctl) are first on PATH: the shared test main puts them there.
    concurrent::SetPlainLogSink([this](std::string_view s) {
      std::string line(s);
      // Drops the line end so that tests can compare whole lines.
      if (!line.empty() && line.back() == '\n') line.pop_back();
      rec_.Add(rec_.log, line);
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it goes before the members it writes to are destroyed.
    concurrent::SetPlainLogSink({});
    scoped_root_.reset();
    fs::remove_all(root_);
  }

  // A platform that records commands instead of running them.
  Platform Fake(std::vector<std::string> activeStates = {"active"}) {
    // Of the default platform only `go` stays in use; a test that does not replace it gets real
    // background tasks.
    Platform p = DefaultPlatform();
    p.now = [this] { return Platform::Clock::time_point(milliseconds(rec_.ms.load())); };
    // Advances virtual time by the full wait but really sleeps 1 ms, so a 10 s retry costs almost
    // nothing and a polling loop still yields. Stop is checked on both sides of the wait, as a
    // request may arrive during it.
    p.sleep = [this](milliseconds d, std::stop_token stop) {
      if (stop.stop_requested()) return false;
      std::this_thread::sleep_for(milliseconds(1));
      rec_.ms += d.count();
      return !stop.stop_requested();
    };
    p.run = [this](sutils::Command c) -> Status {
      rec_.Add(rec_.cmds, Line(c));
      return Ok();
    };
    // The platform is copied into the resetter, and its std::function members with it. Shared
    // pointers let the copies advance one common position in the list of states.
    auto states = std::make_shared<std::vector<std::string>>(std::move(activeStates));
    auto idx = std::make_shared<size_t>(0);
    p.run_res = [this, states, idx](sutils::Command c) {
      rec_.Add(rec_.cmds, Line(c));
      sutils::CmdOutput out;
      if (c.program == "nmcli") out.out = nmcli_out_;
      if (c.program == "systemctl") {
        std::lock_guard lk(rec_.mu);
        // The last state repeats once the list is used up: with {"failed", "activating", "active"}
        // a fourth query answers "active" again. The list therefore needs at least one state.
        out.out = (*states)[std::min(*idx, states->size() - 1)] + "\n";
        ++*idx;
      }
      return out;
    };
    p.links = [] {
      return std::vector<Link>{{"lo", true},    {"wlan0", false}, {"docker0", false},
                               {"enp3s0", false}, {"eth1", false}, {"bond0", false}};
    };
    return p;
  }

  void WriteMem(uint64_t addr, uint32_t word) {
    fs::create_directories(root_ + "/dev");
    std::string p = root_ + "/dev/mem";
    // Append mode creates a missing file without emptying an existing one; the in|out open below
    // needs the file to exist.
    std::ofstream(p, std::ios::app).close();
    // Never shrinks the file. Writing at 0x1004 makes it at least 0x1008 bytes long, and that end
    // decides which later reads are out of range.
    fs::resize_file(p, std::max<uintmax_t>(fs::file_size(p), addr + 4));
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(addr));
    char b[4] = {char(word), char(word >> 8), char(word >> 16), char(word >> 24)};
    f.write(b, 4);
  }

  std::string root_;
  std::optional<::tvl::sutils::ScopedRoot> scoped_root_;
  std::string nmcli_out_;
  Recorder rec_;
};

TEST_F(ResetButtonTest, PressLengthDecidesResets) {
  // Polls fall on whole seconds, so n pressed polls span n - 1 seconds. Six polls span 5 s, which
  // is not more than the hold time; the seventh, at 6 s, is the first that can fire. Fifteen polls
  // span 14 s, room for two firings.
  struct Case {
    const char* what;
    int pressedPolls;  // consecutive polls, one a second, that find the button pressed
    bool firstResetFinishes;
    int wantLogs;
    int wantResets;
  } cases[] = {
      {"3 s press", 4, true, 0, 0},
      {"5 s press is not more than 5 s", 6, true, 0, 0},
      {"7 s press", 8, true, 1, 1},
      {"14 s press, first reset done", 15, true, 2, 2},
      {"14 s press, first reset still running", 15, false, 2, 1},
  };
  for (const auto& c : cases) {
    rec_.log.clear();
    Platform p = Fake();
    int started = 0;
    std::vector<std::function<void()>> held;
    // Running the task inline ends the reset before Poll returns. Holding it back leaves the
    // "already running" mark set, so the next long press finds a reset in progress.
    p.go = [&](std::function<void()> t) {
      ++started;
      if (c.firstResetFinishes) {
        t();
      } else {
        held.push_back(std::move(t));
      }
    };
    NetworkResetter r(p);
    int pressed = c.pressedPolls;
    int calls = 0;
    Watcher w([&] { return pressed-- > 0 ? kPressed : kReleased; }, [&] { ++calls; }, r);
    auto t = Platform::Clock::time_point(seconds(100));
    int resets = 0;
    // The two extra polls find the button released and must add no reset.
    for (int i = 0; i < c.pressedPolls + 2; ++i) resets += w.Poll(t + seconds(i)) ? 1 : 0;
    // The log line is written for each press that lasts long enough, also when the reset is
    // refused. That is why the last case expects two lines but one reset.
    EXPECT_EQ(rec_.Count(rec_.log, "正在执行重置网络操作"), c.wantLogs) << c.what;
    EXPECT_EQ(resets, c.wantResets) << c.what;
    if (c.firstResetFinishes) { EXPECT_EQ(calls, c.wantResets) << c.what; }
    for (auto& h : held) h();  // let held tasks end so nothing outlives the case
  }
}

TEST_F(ResetButtonTest, ReleaseStartsTheCountAgain) {
  NetworkResetter r(Fake());
  // Without the release at 4 s clearing the start, the poll at 6 s would already see a press older
  // than 5 s and fire.
  std::vector<int> script = {kPressed, kPressed, kPressed, kPressed, kReleased, kPressed, kPressed,
                             kPressed, kPressed, kPressed, kPressed};
  size_t i = 0;
  Watcher w([&] { return script[std::min(i++, script.size() - 1)]; }, nullptr, r);
  bool any = false;
  for (size_t s = 0; s < script.size(); ++s) any |= w.Poll(Platform::Clock::time_point(seconds(s)));
  EXPECT_FALSE(any);  // 4 s, release, then 6 polls = 5 s
}

TEST_F(ResetButtonTest, NetworkResetDeletesConnectsAndRestarts) {
  nmcli_out_ = "uuid-1\nuuid-2\n";
  // One answer per state query: "failed" calls for another restart, "activating" only for another
  // wait, and "active" ends the loop.
  Platform p = Fake({"failed", "activating", "active"});
  std::vector<std::function<void()>> tasks;
  // Tasks are only queued, so the test can look at the state between ResetNetwork returning and
  // the restart loop running.
  p.go = [&](std::function<void()> t) { tasks.push_back(std::move(t)); };
  NetworkResetter r(p);
  r.ResetNetwork();
  ASSERT_EQ(tasks.size(), 1u);  // the NetworkManager restart loop
  // The mark is already set although the loop has not begun; this is what keeps the second reset
  // from queueing another.
  EXPECT_TRUE(r.RestartRunning());
  r.ResetNetwork();  // a second reset while the loop runs starts no second loop
  EXPECT_EQ(tasks.size(), 1u);
  tasks[0]();
  EXPECT_FALSE(r.RestartRunning());

  // Each of the two resets records eight commands and the loop, run last, five. The first eight
  // and the last five therefore belong to the first reset and the loop.
  auto cmds = rec_.Cmds();
  std::vector<std::string> first(cmds.begin(), cmds.begin() + 8);
  EXPECT_EQ(first, (std::vector<std::string>{
                       "nmcli [-f] [UUID] [-t] [connection] [show]", "nmcli [connection] [delete] [uuid-1]",
                       "nmcli [connection] [delete] [uuid-2]", "nmcli [connection] [delete] []",
                       "nmcli [dev] [connect] [enp3s0]", "nmcli [dev] [connect] [eth1]",
                       "nmcli [dev] [connect] [bond0]", "killall [dhclient]"}));
  std::vector<std::string> loop(cmds.end() - 5, cmds.end());
  EXPECT_EQ(loop, (std::vector<std::string>{
                      "systemctl [restart] [NetworkManager]",
                      "systemctl [show] [-p] [ActiveState] [--value] [NetworkManager]",  // failed: restart again
                      "systemctl [restart] [NetworkManager]",
                      "systemctl [show] [-p] [ActiveState] [--value] [NetworkManager]",  // activating: wait only
                      "systemctl [show] [-p] [ActiveState] [--value] [NetworkManager]"}));
  EXPECT_EQ(rec_.Count(rec_.log, "清理网卡"), 2);  // the empty piece after the last line end, per reset
  EXPECT_EQ(rec_.Count(rec_.log, "清理网卡uuid-1"), 2);
  EXPECT_EQ(rec_.Count(rec_.log, "网络重启完成"), 1);
  EXPECT_GE(rec_.ms.load(), 20000);  // two 10 s waits
}

TEST_F(ResetButtonTest, ResetMarkClearedWhenCallbackCrashes) {
  Platform p = Fake();
  NetworkResetter r(p);  // default go: SafeGo catches the crash
  ASSERT_TRUE(r.StartReset([] { throw std::runtime_error("boom"); }));
  // Waits up to about 2 s. Both marks matter, because a reset hands the restart to a second
  // background task. The reset mark is read first: the restart mark is set before the reset mark
  // falls, so the handover is not missed.
  auto idle = [&] {
    for (int i = 0; i < 1000 && (r.ResetRunning() || r.RestartRunning()); ++i)
      std::this_thread::sleep_for(milliseconds(2));
    return !r.ResetRunning() && !r.RestartRunning();
  };
  EXPECT_TRUE(idle());
  // Accepted only if the crash above cleared the mark; an empty callback is allowed.
  EXPECT_TRUE(r.StartReset(nullptr));
  EXPECT_TRUE(idle());  // nothing may outlive the resetter
}

TEST_F(ResetButtonTest, MemoryCheckerReadsTheRegisterWord) {
  WriteMem(0x1004, 0x0000ABCD);  // not page aligned
  struct Case {
    std::string reg, on;
    int want;
  } cases[] = {
      {"0x1004", "0x0000ABCD", kPressed},
      {"0x1004", "0000abcd", kPressed},      // upper-cased before the compare
      {"4100", "XX0000ABCD", kPressed},       // decimal address, anything before the digits
      {"010004", "0000ABCD", kPressed},       // leading 0: octal
      {"0x1004", "ABCD", kReleased},          // shorter than 8 characters
      {"0x1004", "0x0000ABCE", kReleased},
      {"0x2000", "0x0000ABCD", kReleased},    // beyond the stand-in file: read fails
  };
  for (const auto& c : cases) {
    auto chk = InitMemAddrChecker({"", c.reg, c.on, "", ""});
    ASSERT_TRUE(chk.has_value()) << c.reg;
    EXPECT_EQ((*chk)(), c.want) << c.reg << " " << c.on;
  }
}

TEST_F(ResetButtonTest, MemoryCheckerAndReadErrors) {
  // An empty switch has an empty register, which is refused before any address is parsed.
  EXPECT_EQ(InitMemAddrChecker({}).error().msg, "未配置重置按钮地址");
  auto bad = InitMemAddrChecker({"", "0xZZ", "1", "", ""});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().msg.starts_with("invalid address format: ")) << bad.error().msg;
  EXPECT_FALSE(InitMemAddrChecker({"", "09", "1", "", ""}).has_value());  // not octal

  auto missing = ReadMemAddr(0x10, root_ + "/dev/mem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().msg.starts_with("failed to open /dev/mem")) << missing.error().msg;
  // The "on" value is all zeros on purpose: a failed read must not pass for a word of zero.
  auto chk = InitMemAddrChecker({"", "0x10", "00000000", "", ""});
  EXPECT_EQ((*chk)(), kReleased);  // a failed read never presses

  WriteMem(0x10, 0xDEADBEEF);
  EXPECT_EQ(*ReadMemAddr(0x10, root_ + "/dev/mem"), "DEADBEEF");
  // The file is 0x14 bytes long and a word at 0x11 would end at 0x15, one byte past it.
  EXPECT_EQ(ReadMemAddr(0x11, root_ + "/dev/mem").error().msg, "address out of mapped range");
}

TEST_F(ResetButtonTest, GpioLineThatDoesNotExist) {
  auto chk = InitGPIOChecker({"", "", "", "", "RESET_KEY"});
  ASSERT_FALSE(chk.has_value());
  EXPECT_EQ(chk.error().msg, "未找到对应GPIO: RESET_KEY");
}

void WriteBoard(const std::string& root, const std::string& yaml) {
  fs::create_directories(root + "/oem");
  std::ofstream(root + "/oem/board-config") << yaml;
}

TEST_F(ResetButtonTest, UnwatchedButtonLogsWhy) {
  struct Case {
    const char* yaml;
    std::string want;
  } cases[] = {
      {"main-board: [broken\n", "载入板载配置失败,不执行重置按钮检测"},
      {"main-board:\n  name: T\n", "初始化GPIO失败: 未配置重置按钮地址"},
      {"main-board:\n  resetBtn: {num: RESET_KEY}\n", "初始化GPIO失败: 未找到对应GPIO: RESET_KEY"},
  };
  for (const auto& c : cases) {
    // Each case writes a different board file, so the configuration loaded for the case before
    // must be dropped first.
    product::ResetCacheForTest();
    WriteBoard(root_, c.yaml);
    {
      // The lock ends with this block. Held any longer, it would deadlock with the log sink, which
      // takes the same mutex during registration.
      std::lock_guard lk(rec_.mu);
      rec_.log.clear();
    }
    Platform p = Fake();
    // Runs tasks inline, so their log lines are there before the comparison. A watcher that did
    // start would not return, as the empty stop token is never triggered.
    p.go = [](std::function<void()> t) { t(); };
    NetworkResetter r(p);
    RegisterRSTBtnCheckerWith(nullptr, r, {});
    EXPECT_EQ(rec_.Log(), std::vector<std::string>{c.want}) << c.yaml;
  }
}

// The whole path: board file, the /dev/mem stand-in, the watcher on a virtual clock,
// and nmcli/killall stand-ins written by the test that record their arguments.
TEST_F(ResetButtonTest, LongPressResetsThroughTheStandIns) {
  std::string bin = root_ + "/bin";
  fs::create_directories(bin);
  for (const char* prog : {"nmcli", "killall", "systemctl"}) {
    std::ofstream f(bin + "/" + prog);
    // Appends the program name and its arguments to calls.log under $TARVELLE_ROOT, which has to
    // be this test's root for the read below to find it.
    f << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"$TARVELLE_ROOT/calls.log\"\n";
    // Only the listing call, whose first argument is -f, prints names; delete and connect print
    // nothing.
    if (std::string(prog) == "nmcli") f << "[ \"$1\" = -f ] && printf 'c1\\nc2\\n'\n";
    // Reports active at once, so the restart loop ends after its first query.
    if (std::string(prog) == "systemctl") f << "[ \"$1\" = show ] && echo active\n";
    f << "exit 0\n";
    f.close();
    fs::permissions(bin + "/" + prog, fs::perms::owner_all);
  }
  setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
  WriteBoard(root_, "main-board:\n  resetBtn: {register: \"0x100\", \"on\": \"0x00000001\"}\n");
  // Reads as "00000001", the end of the configured "on" value, so the button counts as pressed
  // from the first poll.
  WriteMem(0x100, 1);  // held down

  // Commands and background tasks stay real here; just the clock, the waits and the links are
  // replaced.
  Platform p = DefaultPlatform();
  p.now = [this] { return Platform::Clock::time_point(milliseconds(rec_.ms.load())); };
  p.sleep = [this](milliseconds d, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    std::this_thread::sleep_for(milliseconds(2));
    rec_.ms += d.count();
    return !stop.stop_requested();
  };
  p.links = [] { return std::vector<Link>{{"lo", true}, {"eth0", false}}; };
  NetworkResetter r(p);
  std::stop_source stop;
  std::atomic<int> notices{0};
  RegisterRSTBtnCheckerWith(
      [&] {
        ++notices;
        // Left pressed, the button would pass the hold time again after about six more polls, some
        // 12 ms of real time, and could cause a second notice.
        WriteMem(0x100, 0);  // let go once the reset begins
      },
      r, stop.get_token());

  auto calls = [&] {
    std::ifstream in(root_ + "/calls.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // The completion line is the end of the whole chain, so it is the signal to wait for, up to
  // about 5 s.
  for (int i = 0; i < 1000 && rec_.Count(rec_.log, "网络重启完成") == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  // Stopping comes before waiting for the marks, so that the watcher does not go on polling. The
  // pause at the end is needed because nothing joins the watcher, which refers to `r`.
  stop.request_stop();
  for (int i = 0; i < 500 && (r.ResetRunning() || r.RestartRunning()); ++i) std::this_thread::sleep_for(milliseconds(5));
  std::this_thread::sleep_for(milliseconds(50));  // the watcher sees the stop at its next wait

  EXPECT_EQ(notices.load(), 1);
  // The empty name after the last line end of the listing shows up as a delete with a trailing
  // blank.
  std::string log = calls();
  EXPECT_TRUE(log.starts_with("nmcli -f UUID -t connection show\nnmcli connection delete c1\n"
                              "nmcli connection delete c2\nnmcli connection delete \nnmcli dev connect eth0\n"
                              "killall dhclient\nsystemctl restart NetworkManager\n"))
      << log;
  EXPECT_NE(log.find("systemctl show -p ActiveState --value NetworkManager\n"), std::string::npos) << log;
  auto lines = rec_.Log();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "开启GPIO轮询监听: 原始值: 1"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "正在执行重置网络操作"), lines.end());
}

}  // namespace
}  // namespace tvl::resetbutton
