/*
 * Drives the system handler end to end in a sandbox: device events, the desktop, time zones and
 * the power plan. The fixture hands the handler recording or fixed replacements for its
 * dependencies, while commands run as real processes whose traces the tests read back from files.
 * Because much of the work happens on other threads, a test triggers an action, waits for a
 * notice, a count or the handler's own tasks, and only then compares. Power tests also replace the
 * clock, so hours pass by one call. Handler, supervisor and sandbox must be taken down in that
 * order.
 */
#include "os/internal/osservice/system/system_handler.h"

#include <absl/time/civil_time.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/daemon/daemon.h"
#include "common/sutils/cmd.h"
#include "common/sutils/testing/descriptors.h"
#include "common/sutils/testing/processes.h"
#include "common/sutils/testing/sandbox_root.h"
#include "os/internal/osservice/system/desktop.h"
#include "os/internal/osservice/system/tests/pictures.h"
#include "os/internal/osservice/testing/fakes.h"

namespace tvl::osservice {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using osentity::kPowerOff;
using osentity::kPowerOn;

// Records what the handler sends.
class Notices : public fakes::FakeNotification {
 public:
  Notices() : FakeNotification("notify", std::make_shared<fakes::Journal>()) {}
  // A star stands for everybody, so a broadcast and a message to one user can be told apart in the
  // recorded lines.
  Status PublishToAll(const osentity::CommonNotify& n) override { return Add("*", n); }
  Status PublishToUser(const std::string& u, const osentity::CommonNotify& n) override { return Add(u, n); }
  // "to|event|payload" lines.
  std::vector<std::string> Sent() {
    std::lock_guard l(mu_);
    return sent_;
  }
  // Looks through everything recorded since the last Clear, so a notice that came before the call
  // also counts. A false result means the line did not appear within the limit.
  bool WaitFor(const std::string& line, std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return std::find(sent_.begin(), sent_.end(), line) != sent_.end(); });
  }
  size_t Count(const std::string& line) {
    std::lock_guard l(mu_);
    return std::count(sent_.begin(), sent_.end(), line);
  }
  void Clear() {
    std::lock_guard l(mu_);
    sent_.clear();
  }

 private:
  // Server notices are cut down to title and content, other events keep their whole payload as
  // JSON. A persistent notice gets the ending "|kept", so an expected line without it also states
  // that the notice was not persistent.
  Status Add(const std::string& to, const osentity::CommonNotify& n) {
    std::string what;
    if (n.EventName == "server_notice") {
      what = n.Payload.value("title", "") + "/" + n.Payload.value("content", "");
    } else {
      what = n.Payload.dump();
    }
    std::lock_guard l(mu_);
    sent_.push_back(to + "|" + n.EventName + "|" + what + (n.Persist ? "|kept" : ""));
    cv_.notify_all();
    return Ok();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
};

using fakes::MemSetting;

// Grants the USB storage permission to two users and nothing else to anyone, so a handler that
// asks for another permission reaches nobody.
class Allowed : public fakes::FakePermission {
 public:
  Allowed() : FakePermission("permission", std::make_shared<fakes::Journal>()) {}
  std::vector<std::string> GetUsersWithPermission(const std::string& m, const std::string& n) override {
    return m == "ext_storage" && n == "usb" ? std::vector<std::string>{"alice", "bob"} : std::vector<std::string>{};
  }
};

// A clock that moves only by hand; waits end when it passes their time.
class ManualClock {
 public:
  explicit ManualClock(Clock::time_point t) : now_(t) {}
  // The returned functions keep a pointer to this object, so it must outlive the handler that uses
  // them. The power fixture meets this because TearDown drops the handler before the fixture's
  // members go.
  PowerClock Power() {
    PowerClock c;
    c.now = [this] {
      std::lock_guard l(mu_);
      return now_;
    };
    // Returns true once the hand-moved time has reached t, also when it had done so before the
    // call. A stop request ends the wait early, and the result is then false if the time is still
    // ahead.
    c.wait_until = [this](Clock::time_point t, std::stop_token stop) {
      std::unique_lock l(mu_);
      {
        // Announces the new waiter before blocking, which is what WaitForWaiters listens for. The
        // lock is held until the wait itself releases it, so a waiter that has been seen cannot
        // miss a later Advance.
        ++waiters_;
        cv_.notify_all();
      }
      const bool reached = cv_.wait(l, stop, [&] { return now_ >= t; });
      --waiters_;
      return reached;
    };
    return c;
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard l(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Lets a test hold back Advance until the background task is really waiting. The limit of 10
  // seconds is real time, not the manual clock's.
  bool WaitForWaiters(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return waiters_ >= n; });
  }

 private:
  std::mutex mu_;
  // The plain condition variable has no wait that takes a stop token, hence the _any kind.
  std::condition_variable_any cv_;
  Clock::time_point now_;
  int waiters_ = 0;
};

absl::TimeZone Berlin() {
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone("Europe/Berlin", &tz));
  return tz;
}

// Gives the same Berlin wall-clock time as a system clock value, the type the handler's clock
// works with.
Clock::time_point Local(int y, int mo, int d, int h, int mi, int s = 0) {
  return absl::ToChronoTime(absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), Berlin()));
}

int64_t Unix(Clock::time_point t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// Only lines marked KERNEL count; the UDEV line for the same kind of event is ignored. Disks are
// taken for add and remove, display cards only for change, and a display event carries no path.
// The bus in the path decides the kind, so a loop device with no known bus yields nothing.
TEST(UdevLines, ParsedAsTheKernelWritesThem) {
  struct Case {
    std::string line, action, kind, path;
  } cases[] = {
      {"KERNEL[12.512345] add      /devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sdb (block)",
       "add", "sata", "/devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sdb"},
      {"KERNEL[1.0] remove   /devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sde (block)",
       "remove", "usb", "/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sde"},
      {"KERNEL[2.0] add      /devices/pci0000:00/0000:00:1c.4/0000:04:00.0/nvme/nvme0/nvme0n1 (block)", "add", "nvme",
       "/devices/pci0000:00/0000:00:1c.4/0000:04:00.0/nvme/nvme0/nvme0n1"},
      {"KERNEL[9.25] change   /devices/pci0000:00/0000:00:02.0/drm/card0 (drm)", "change", "drm", ""},
      {"KERNEL[2.0] change   /devices/pci0000:00/0000:00:17.0/ata3/block/sdc (block)", "", "", ""},
      {"KERNEL[2.0] add      /devices/pci0000:00/0000:00:02.0/drm/card0 (drm)", "", "", ""},
      {"KERNEL[2.0] move     /devices/pci0000:00/0000:00:17.0/ata3/block/sdc (block)", "", "", ""},
      {"KERNEL[2.0] bind     /devices/pci0000:00/0000:00:17.0/ata3/block/sdc (block)", "", "", ""},
      {"UDEV  [2.0] add      /devices/pci0000:00/0000:00:17.0/ata3/block/sdc (block)", "", "", ""},
      {"KERNEL[2.0] add      /devices/virtual/block/loop0 (block)", "", "", ""},
      {"KERNEL[2] add /devices/pci0000:00/ata3/block/sdc (block)", "", "", ""},
      {"monitor will print the received events for:", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    auto ev = ParseUdevLine(c.line);
    // A line that is not an event is expected as three empty strings, so one table covers accepted
    // and ignored lines.
    EXPECT_EQ(ev ? ev->action : "", c.action) << c.line;
    EXPECT_EQ(ev ? ev->kind : "", c.kind) << c.line;
    EXPECT_EQ(ev ? ev->devpath : "", c.path) << c.line;
  }
}

// The address is the third part from the end: in ".../1:0:0:0/block/sdb" that is 1:0:0:0.
// Splitting "/a/b/c" gives an empty part and then a, b, c, which is enough; "a/b/c" has only three
// parts and gives an empty result.
TEST(UdevLines, HctlFromTheDevicePath) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sdb", "1:0:0:0"},
      {"/a/b", ""},
      {"a/b/c", ""},
      {"/a/b/c", "a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHCTLByDevPath(c.path), c.want) << c.path;
}

class SystemTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    SandboxRootTest::SetUp();
    notices_ = std::make_shared<Notices>();
    setting_ = std::make_shared<MemSetting>();
  }
  // The handler holds a plain pointer to the supervisor and may still use it while it shuts down,
  // so it goes first. Member destruction alone would run the other way, as sup_ is declared after
  // h_. Simulated programs are stopped before the base class takes the sandbox away.
  void TearDown() override {
    if (h_) h_->Destroy();
    h_.reset();
    if (sup_) (void)sup_->StopAll();
    sup_.reset();
    (void)sutils::RunCmd(sutils::Cmd("simctl", {"stop-all"}));
    SandboxRootTest::TearDown();
  }
  // Builds the common set of dependencies; a test changes single fields before it creates the
  // handler. The functions capture the fixture, which therefore has to outlive the handler.
  SystemDeps Deps() {
    SystemDeps d;
    d.setting = setting_;
    d.notify = notices_;
    d.permission = std::make_shared<Allowed>();
    // May be called from a handler thread, hence the lock. Only the first colour is recorded, and
    // an empty colour list would throw.
    d.led = [this](const std::string& type, const std::string& id, const std::vector<int>& colors, int state) {
      std::lock_guard l(mu_);
      leds_.push_back(type + ":" + id + " colour " + std::to_string(colors.at(0)) + " state " + std::to_string(state));
    };
    // Keeps the part of the key after its last dot and appends the arguments, so expected notices
    // read like "power_plan_shutdown_content 2026-12-17 22:00:00" in any language. A key without a
    // dot stays whole, because npos plus one is zero.
    d.translate = [](std::string_view key, const std::vector<std::string>& args) {
      std::string s(key.substr(key.rfind('.') + 1));
      for (const auto& a : args) s += " " + a;
      return s;
    };
    d.zone = Berlin();
    // Read again at every call, so a test can change the machine's address while the handler runs.
    d.addresses = [this] {
      std::lock_guard l(mu_);
      return addresses_;
    };
    d.system_mode = [] { return int64_t{3}; };
    d.version = [] { return std::string("2.1"); };
    // Neither the desktop nor a stored plan starts by itself on Init; tests start them explicitly
    // and know when the first effect is due.
    d.start_desktop = false;
    d.load_power_plan = false;
    // A short pause between monitor starts keeps the restart test quick.
    d.udev_backoff = 20ms;
    return d;
  }
  std::vector<std::string> Leds() {
    std::lock_guard l(mu_);
    return leds_;
  }
  // Polls every 10 milliseconds, about 10 seconds at most. The condition runs on the test's own
  // thread without mu_ held, so it may take that lock itself.
  bool WaitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string PlanArgs() {
    auto r = sutils::RunCmdWithRes(sutils::Cmd("cat", {root_ + "/sim/shutdown.json"}));
    if (!r.ok()) return "<none>";
    auto j = nlohmann::json::parse(r.out);
    std::string s;
    for (const auto& a : j["args"]) s += (s.empty() ? "" : " ") + a.get<std::string>();
    return s;
  }

  std::shared_ptr<Notices> notices_;
  std::shared_ptr<MemSetting> setting_;
  std::unique_ptr<SystemHandler> h_;
  std::unique_ptr<daemon::Supervisor> sup_;
  // Guards leds_ and addresses_, which the test and the handler's threads share.
  std::mutex mu_;
  std::vector<std::string> leds_;
  std::vector<std::string> addresses_{"192.168.77.10"};
};

TEST_F(SystemTest, OwnDeviceCallbacksNoticesAndBayLeds) {
  auto d = Deps();
  // Runs background work at once on the calling thread, so notices and lamp changes are complete
  // when Dispatch returns and can be compared without waiting.
  d.go = [](std::function<void()> fn) { fn(); };
  h_ = std::make_unique<SystemHandler>(d);
  ASSERT_TRUE(h_->Init());
  std::vector<std::string> nvme;
  h_->UdevRegister("nvme", "add", [&](const std::string& p) { nvme.push_back(p); });
  const std::string sata = "/devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sdb";
  const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sde";
  // SATA events go to everyone and set the bay lamp, state 3 on add and 1 on remove. USB events go
  // only to the permitted users and touch no lamp. The path "/ata/sdx" is too short for a bay
  // address, so it gives a notice but no lamp. NVMe events reach just the registered callback.
  struct Case {
    UdevEvent ev;
    std::vector<std::string> notices;
    std::vector<std::string> leds;
  } cases[] = {
      {{"add", sata, "sata"},
       {R"(*|server_dev_event|{"devPath":"sdb","eventType":"add","type":"sata"})"},
       {"hctl:1:0:0:0 colour 1 state 3"}},
      {{"remove", sata, "sata"},
       {R"(*|server_dev_event|{"devPath":"sdb","eventType":"remove","type":"sata"})"},
       {"hctl:1:0:0:0 colour 1 state 1"}},
      {{"add", "/ata/sdx", "sata"}, {R"(*|server_dev_event|{"devPath":"sdx","eventType":"add","type":"sata"})"}, {}},
      {{"add", usb, "usb"},
       {R"(alice|server_dev_event|{"devPath":"sde","eventType":"add","type":"usb"})",
        R"(bob|server_dev_event|{"devPath":"sde","eventType":"add","type":"usb"})"},
       {}},
      {{"remove", usb, "usb"},
       {R"(alice|server_dev_event|{"devPath":"sde","eventType":"remove","type":"usb"})",
        R"(bob|server_dev_event|{"devPath":"sde","eventType":"remove","type":"usb"})"},
       {}},
      {{"add", "/devices/nvme/nvme0/nvme0n1", "nvme"}, {}, {}},
  };
  for (const auto& c : cases) {
    // Both records start empty for each case, so the comparison also catches notices or lamps that
    // should not be there.
    notices_->Clear();
    {
      std::lock_guard l(mu_);
      leds_.clear();
    }
    h_->Dispatch(c.ev);
    EXPECT_EQ(notices_->Sent(), c.notices) << c.ev.kind << " " << c.ev.action << " " << c.ev.devpath;
    EXPECT_EQ(Leds(), c.leds) << c.ev.kind << " " << c.ev.action << " " << c.ev.devpath;
  }
  EXPECT_EQ(nvme, std::vector<std::string>{"/devices/nvme/nvme0/nvme0n1"});
}

TEST_F(SystemTest, ListenerFollowsTheMonitorAndStartsItAgainWhenItEnds) {
  // No virtual appliance yet: the monitor ends at once, and is started again.
  h_ = std::make_unique<SystemHandler>(Deps());
  // The callback runs on the listener's thread, so the list it fills needs its own lock.
  std::mutex m;
  std::vector<std::string> seen;
  h_->UdevRegister("sata", "add", [&](const std::string& p) {
    std::lock_guard l(m);
    seen.push_back(p);
  });
  ASSERT_TRUE(h_->Init());
  // With a pause of 20 milliseconds between starts, this leaves time for several failed attempts
  // before the appliance appears.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("simctl", {"init"})));
  // The restarted monitor prints events made after it started: add disks until one
  // is seen.
  bool got = false;
  // A disk added while no monitor is running is never reported, so one attempt is not enough.
  for (int i = 0; i < 40 && !got; ++i) {
    auto r = sutils::RunCmdWithRes(sutils::Cmd("simctl", {"disk", "add", "--transport", "sata"}));
    ASSERT_TRUE(r.ok()) << r.err;
    got = WaitFor([&] {
      std::lock_guard l(m);
      return !seen.empty();
    });
  }
  ASSERT_TRUE(got);
  std::lock_guard l(m);
  // The device name is random to the test, so it is taken from the path seen: the notice must
  // carry the part after the last slash.
  EXPECT_NE(seen.front().find("/block/sd"), std::string::npos) << seen.front();
  EXPECT_TRUE(notices_->WaitFor(R"(*|server_dev_event|{"devPath":")" + seen.front().substr(seen.front().rfind('/') + 1) +
                                R"(","eventType":"add","type":"sata"})"));
}

// The monitor's follower is the service's own fork: it gets its output pipe and nothing
// else of the service, so a listening socket of the service that is not close-on-exec
// (a library's, or the API's port) is not kept open by a monitor that outlives it.
TEST_F(SystemTest, TheMonitorHoldsNoneOfTheServicesSockets) {
  // Opened before Init, so that the socket already exists when the monitor is forked and could be
  // inherited.
  sutils::testing::InheritableListener listener;
  ASSERT_TRUE(listener.ok());
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("simctl", {"init"})));
  h_ = std::make_unique<SystemHandler>(Deps());
  ASSERT_TRUE(h_->Init());
  pid_t monitor = 0;
  // The process takes the name udevadm only when it executes the tool. Waiting for the name
  // therefore also skips the moment after the fork, when the child still carries the descriptors
  // of the test.
  ASSERT_TRUE(WaitFor([&] {
    for (pid_t p : sutils::testing::Descendants(::getpid())) {
      std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
      std::string name;
      comm >> name;
      if (name == "udevadm") monitor = p;
    }
    return monitor > 0;
  }));
  EXPECT_EQ(sutils::testing::SocketsOf(monitor), std::vector<std::string>{});
}

// Follows one desktop through address and display changes. The number of compositor starts in the
// log tells whether a restart took place, and the picture and configuration tell with which data.
TEST_F(SystemTest, DesktopFollowsAddressesAndDisplays) {
  daemon::Supervisor::Config cfg;
  cfg.run_health_check = false;
  sup_ = std::make_unique<daemon::Supervisor>(cfg);
  auto d = Deps();
  d.supervisor = sup_.get();
  // Plugged in before Init, so the handler knows the display from the start and the next event is
  // not a change.
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("simctl", {"display", "plug", "HDMI-A-1"})));
  // The system's own picture as the programs' installation carries it.
  const char* build = std::getenv("TARVELLE_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  fs::create_directories(root_ + "/root/.config");
  fs::copy_file(std::string(build) + "/share/tarvelle1920x1080.png", root_ + std::string(kSystemBackground));
  h_ = std::make_unique<SystemHandler>(d);
  ASSERT_TRUE(h_->Init());
  EXPECT_EQ(h_->ConnectedMonitors(), std::set<std::string>{"card0-HDMI-A-1"});
  h_->InitWestonDaemon();
  // A failed decode is recorded and gives an empty picture, so the width check that follows stops
  // the test before pixels are read.
  auto shown = [this] {
    auto p = DecodePicture(root_ + std::string(kAnnotatedBackground));
    EXPECT_TRUE(p);
    return p ? *p : Picture{};
  };
  {
    const Picture p = shown();
    ASSERT_EQ(p.width, 1920);
    // The text has 17 characters of 7 pixels, so on a 1920 pixel wide picture it starts at 1920 -
    // 119 - 10 = 1791, with its baseline at 23. The version sits one line, 16 pixels, lower.
    pictures::ExpectLine(p, 0, "IP: 192.168.77.10");
    pictures::ExpectLine(p, 1, "Ver: 2.1");
  }
  // Counts the log lines that name the compositor. grep fails when nothing matches or the file is
  // not there yet, and both mean zero starts.
  auto starts = [this] {
    auto r = sutils::RunCmdWithRes(sutils::Cmd("grep", {"-c", "weston", root_ + "/sim/weston.log"}));
    return r.ok() ? std::stoi(r.out) : 0;
  };
  ASSERT_TRUE(WaitFor([&] { return starts() == 1; }));
  sup_->Settle();
  EXPECT_EQ(Read("/root/.config/weston.ini"),
            WestonIni(root_ + "/tmp/backdrop_image.jpg", {"card0-HDMI-A-1"}));
  // Configuration: written by its owner, read by all (the compositor runs as root).
  EXPECT_EQ(fs::status(root_ + "/root/.config/weston.ini").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_NE(Read("/sim/weston.log").find("-B drm-backend.so --tty=1 --idle-time=0 -c " + root_ +
                                         "/root/.config/weston.ini -S wayland-0"),
            std::string::npos);

  // The steps build on each other and starts_after is the running total. Force overrides a held
  // display but does not restart without a change, as the first step shows. A change ignored while
  // the display is held is not lost: the last step changes nothing itself, yet brings the fourth
  // start because the unplugging is still pending.
  struct Step {
    std::string name;
    std::function<void()> change;
    bool hijacked, force;
    int starts_after;
  } steps[] = {
      {"nothing changed, forced", [] {}, false, true, 1},
      {"new address while the player holds the display, unforced", [this] {
         std::lock_guard l(mu_);
         addresses_ = {"192.168.77.11"};
       }, true, false, 1},
      {"same address change, forced by the network handler", [] {}, true, true, 2},
      {"display plugged in, addresses unchanged, forced", [] {
         ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("simctl", {"display", "plug", "DP-1"})));
       }, false, true, 3},
      {"display unplugged, unforced while held", [] {
         ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("simctl", {"display", "unplug", "DP-1"})));
       }, true, false, 3},
      {"display unplugged, released and unforced", [] {}, false, false, 4},
  };
  for (const auto& s : steps) {
    s.change();
    // The hold has to be set before the restart request, which decides by it.
    if (s.hijacked) h_->HijackWeston(); else h_->ReleaseWeston();
    h_->RestartWeston(s.force);
    sup_->Settle();
    // Waiting for at least the expected number covers a slow start. The pause and the exact
    // comparison after it then catch one start too many.
    ASSERT_TRUE(WaitFor([&] { return starts() >= s.starts_after; })) << s.name;
    std::this_thread::sleep_for(50ms);
    sup_->Settle();
    EXPECT_EQ(starts(), s.starts_after) << s.name;
  }
  // DP-1 came and went, so the final configuration must name the first display alone.
  EXPECT_EQ(Read("/root/.config/weston.ini"), WestonIni(root_ + "/tmp/backdrop_image.jpg", {"card0-HDMI-A-1"}));
  // The picture was drawn again with the new address.
  pictures::ExpectLine(shown(), 0, "IP: 192.168.77.11");
}

// The picture given at setup must be remembered: a later restart passes no path, and falling back
// to the usual choice would show the wrong screen.
TEST_F(SystemTest, AnAddressChangeRedrawsTheCustomPictureTheDesktopWasSetUpWith) {
  daemon::Supervisor::Config cfg;
  cfg.run_health_check = false;
  sup_ = std::make_unique<daemon::Supervisor>(cfg);
  auto d = Deps();
  d.supervisor = sup_.get();
  // The factory screen's picture, and an OEM picture that must not take its place.
  pictures::WritePng(root_ + "/tmp/qr.png", pictures::Solid(300, 100, 10, 10, 40));
  // The two pictures differ in width, 300 against 320, so the width of the result tells which one
  // was used.
  pictures::WritePng(root_ + std::string(kOemBackground), pictures::Solid(320, 120, 90, 10, 10));
  h_ = std::make_unique<SystemHandler>(d);
  ASSERT_TRUE(h_->Init());
  h_->InitWestonDaemon({root_ + "/tmp/qr.png"});
  sup_->Settle();
  // The configuration names the annotated copy and not the source picture, so a redraw needs no
  // new path.
  EXPECT_NE(Read("/root/.config/weston.ini").find("background-image=" + root_ + "/tmp/backdrop_image.jpg\n"),
            std::string::npos);
  {
    std::lock_guard l(mu_);
    addresses_ = {"10.9.8.7"};
  }
  h_->RestartWeston(true);
  sup_->Settle();
  auto p = DecodePicture(root_ + std::string(kAnnotatedBackground));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 300);
  pictures::ExpectLine(*p, 0, "IP: 10.9.8.7");
}

// Plugging in a display needs a new configuration and a restart. Unplugging one only updates the
// known set, and the count of starts must stay at two.
TEST_F(SystemTest, DisplayChangeEventRestartsTheDesktopOnlyForANewDisplay) {
  daemon::Supervisor::Config cfg;
  cfg.run_health_check = false;
  sup_ = std::make_unique<daemon::Supervisor>(cfg);
  auto d = Deps();
  d.supervisor = sup_.get();
  // The event is handled inside Dispatch, so the restart has been requested by the time Settle is
  // called.
  d.go = [](std::function<void()> fn) { fn(); };
  h_ = std::make_unique<SystemHandler>(d);
  ASSERT_TRUE(h_->Init());
  h_->InitWestonDaemon();
  sup_->Settle();
  auto starts = [this] {
    auto r = sutils::RunCmdWithRes(sutils::Cmd("grep", {"-c", "weston", root_ + "/sim/weston.log"}));
    return r.ok() ? std::stoi(r.out) : 0;
  };
  ASSERT_TRUE(WaitFor([&] { return starts() == 1; }));
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("simctl", {"display", "plug", "HDMI-A-1"})));
  h_->Dispatch({"change", "", "drm"});
  sup_->Settle();
  ASSERT_TRUE(WaitFor([&] { return starts() == 2; }));
  EXPECT_EQ(h_->ConnectedMonitors(), std::set<std::string>{"card0-HDMI-A-1"});
  EXPECT_NE(Read("/root/.config/weston.ini").find("name=card0-HDMI-A-1"), std::string::npos);
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("simctl", {"display", "unplug", "HDMI-A-1"})));
  h_->Dispatch({"change", "", "drm"});
  sup_->Settle();
  // The absence of a start cannot be waited for, so a late one gets a short time to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(starts(), 2);
  EXPECT_TRUE(h_->ConnectedMonitors().empty());
}

// Names that look like options must reach the tool as zone names and fail like any unknown zone;
// read as an option, "--help" would succeed without setting anything. The failed attempts come
// first, and the valid one at the end shows that they did no lasting harm.
TEST_F(SystemTest, TimeZonesThroughTheZoneTool) {
  h_ = std::make_unique<SystemHandler>(Deps());
  const auto zones = h_->ListTimezones();
  EXPECT_NE(std::find(zones.begin(), zones.end(), "Europe/Berlin"), zones.end());
  EXPECT_NE(std::find(zones.begin(), zones.end(), "Asia/Shanghai"), zones.end());
  EXPECT_EQ(h_->GetTimezone(), "UTC");
  struct Case {
    std::string zone, err;
  } cases[] = {
      {"Mars/Olympus", "Failed to set time zone: Invalid or unknown time zone"},
      {"--help", "Failed to set time zone: Invalid or unknown time zone"},
      {"-h", "Failed to set time zone: Invalid or unknown time zone"},
      {"Asia/Shanghai", ""},
  };
  for (const auto& c : cases) {
    auto st = h_->SetTimezone(c.zone);
    EXPECT_EQ(st ? "" : st.error().msg, c.err) << c.zone;
  }
  EXPECT_EQ(h_->GetTimezone(), "Asia/Shanghai");
  // The handler was given Berlin as its zone, so this shows that setting the system zone also
  // changes the one it calculates with.
  EXPECT_EQ(h_->Zone().name(), "Asia/Shanghai");
}

class PowerTest : public SystemTest {
 protected:
  // The clock must exist before the handler, which takes its functions from it. The wake alarm
  // file is written before Init and stands for a machine that can power itself on; without it,
  // plans with a power-on are refused.
  void Start(Clock::time_point now, bool alarm = true) {
    clock_ = std::make_unique<ManualClock>(now);
    if (alarm) Write(std::string(kWakeAlarmFile), "");
    auto d = Deps();
    d.clock = clock_->Power();
    h_ = std::make_unique<SystemHandler>(d);
    ASSERT_TRUE(h_->Init());
  }
  // The rules are taken in the order given; sorting them is left to the handler.
  static osentity::PowerSchedule Daily(osentity::PowerDaySchedule rules) {
    osentity::PowerSchedule p{};
    p.Mode = osentity::kPowerScheduleDaily;
    p.DaySchedule = std::move(rules);
    return p;
  }
  static osentity::PowerRule R(int h, int m, int64_t op) {
    osentity::PowerRule r;
    r.Hour = h, r.Minute = m, r.Second = 0, r.Operation = op;
    return r;
  }
  std::unique_ptr<ManualClock> clock_;
};

TEST_F(PowerTest, DailyPlanSchedulesShutdownWakeAlarmAndNotices) {
  // The scheduler keeps the same zone as the handler.
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("timedatectl", {"set-timezone", "Europe/Berlin"})));
  Start(Local(2026, 12, 17, 20, 0));
  // With nothing stored, the answer is an empty plan of mode 0 and not an error.
  EXPECT_EQ(PowerScheduleJson(*h_->GetPowerSchedule()).dump(), R"({"daySchedule":null,"mode":0,"weekSchedule":null})");
  ASSERT_TRUE(h_->SetPowerSchedule(Daily({R(22, 0, kPowerOff), R(7, 0, kPowerOn)})));
  // Scheduling goes on in the background after the plan is accepted, so the command and alarm
  // files may be read only after this wait.
  h_->WaitPowerTasks();
  auto stored = h_->GetPowerSchedule();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->DaySchedule.size(), 2u);
  // Stored in time order: the 07:00 rule comes first although it was given second.
  EXPECT_EQ(stored->DaySchedule[0].Hour, 7);
  EXPECT_EQ(PlanArgs(), "-h 22:00");
  // The alarm takes seconds since the epoch. At 20:00 the 07:00 rule of today is past, so the
  // value is that of the next morning.
  EXPECT_EQ(Read(std::string(kWakeAlarmFile)), std::to_string(Unix(Local(2026, 12, 18, 7, 0))));
  EXPECT_TRUE(notices_->WaitFor("*|server_notice|power_plan_shutdown_title/power_plan_shutdown_content 2026-12-17 22:00:00"));
  EXPECT_TRUE(notices_->WaitFor("*|server_notice|power_plan_startup_title/power_plan_startup_content 2026-12-18 07:00:00"));
  // The stand-in answers with the zone's abbreviation; the handler reads it back.
  auto show = h_->GetShutdownSchedule();
  ASSERT_TRUE(show) << show.error().msg;
  EXPECT_GT(*show, 0);
  // Only the time of day is compared, in the handler's zone; the date of the answer is left open.
  EXPECT_EQ(absl::FormatTime("%H:%M:%S", absl::FromUnixSeconds(*show), Berlin()), "22:00:00");

  // One minute before: the countdown notice.
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  // From 20:00 this leads to 21:59:00, exactly one minute before the shutdown.
  clock_->Advance(2h - 60s);
  EXPECT_TRUE(notices_->WaitFor("*|server_notice|power_plan_shutdown_title/power_plan_shutdown_after1_content"));
}

// Cancelling drops just the coming shutdown. The clock still stands at 20:00, so planning again
// from the current time alone would pick the same evening; the expected notice names the 18th
// instead.
TEST_F(PowerTest, UserCancelAnnouncesAndPlansTheNextDayWithoutTouchingTheAlarm) {
  Start(Local(2026, 12, 17, 20, 0));
  ASSERT_TRUE(h_->SetPowerSchedule(Daily({R(22, 0, kPowerOff), R(7, 0, kPowerOn)})));
  h_->WaitPowerTasks();
  ASSERT_TRUE(notices_->WaitFor("*|server_notice|power_plan_shutdown_title/power_plan_shutdown_content 2026-12-17 22:00:00"));
  // A value no plan would write, so that any write to the alarm during the cancel shows up below.
  Write(std::string(kWakeAlarmFile), "12345");
  ASSERT_TRUE(h_->CancelShutdownSchedule());
  ASSERT_TRUE(notices_->WaitFor("*|server_notice|power_plan_cancel_title/power_plan_cancel_content"));
  ASSERT_TRUE(notices_->WaitFor("*|server_notice|power_plan_shutdown_title/power_plan_shutdown_content 2026-12-18 22:00:00"));
  h_->WaitPowerTasks();
  // 26 hours ahead: more than the time of day can say.
  EXPECT_EQ(PlanArgs(), "-h +1560");
  EXPECT_EQ(Read(std::string(kWakeAlarmFile)), "12345");
  // The reload's own cancel is quiet: one cancel notice only.
  EXPECT_EQ(notices_->Count("*|server_notice|power_plan_cancel_title/power_plan_cancel_content"), 1u);
  // A plan change cancels without a cancel notice.
  ASSERT_TRUE(h_->SetPowerSchedule(Daily({R(23, 0, kPowerOff)})));
  h_->WaitPowerTasks();
  EXPECT_EQ(PlanArgs(), "-h 23:00");
  EXPECT_EQ(notices_->Count("*|server_notice|power_plan_cancel_title/power_plan_cancel_content"), 1u);
  // No power-on rule any more: the alarm is cleared.
  EXPECT_EQ(Read(std::string(kWakeAlarmFile)), "0");
}

// At 21:59:30 the shutdown is 30 seconds away, too late for the one-minute countdown. A separate
// notice is sent instead, and the command is still given the time of day.
TEST_F(PowerTest, ShutdownWithinAMinuteAndPlansWithoutShutdowns) {
  Start(Local(2026, 12, 17, 21, 59, 30));
  ASSERT_TRUE(h_->SetPowerSchedule(Daily({R(22, 0, kPowerOff)})));
  h_->WaitPowerTasks();
  EXPECT_TRUE(notices_->WaitFor("*|server_notice|power_plan_shutdown_title/power_plan_shutdown_within1_content"));
  EXPECT_EQ(PlanArgs(), "-h 22:00");
  // No plan: nothing pending, nothing scheduled.
  ASSERT_TRUE(h_->SetPowerSchedule(osentity::PowerSchedule{}));
  h_->WaitPowerTasks();
  EXPECT_EQ(PlanArgs(), "<none>");
  auto show = h_->GetShutdownSchedule();
  ASSERT_TRUE(show);
  EXPECT_EQ(*show, 0);
}

// A plan that fails validation must not replace the stored one. The first plan is accepted without
// an alarm because it holds no power-on rule.
TEST_F(PowerTest, ValidationFailuresLeaveTheStoredPlan) {
  Start(Local(2026, 12, 17, 20, 0), /*alarm=*/false);
  ASSERT_TRUE(h_->SetPowerSchedule(Daily({R(22, 0, kPowerOff)})));
  h_->WaitPowerTasks();
  struct Case {
    osentity::PowerSchedule plan;
    std::string err;
  } cases[] = {
      {Daily({R(8, 0, kPowerOff), R(9, 0, kPowerOff)}), "存在连续的相同操作"},
      {Daily({R(8, 0, kPowerOff), R(9, 0, kPowerOn)}), "设备无法定时开机"},
  };
  for (const auto& c : cases) {
    auto st = h_->SetPowerSchedule(c.plan);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, c.err);
  }
  auto stored = h_->GetPowerSchedule();
  ASSERT_TRUE(stored);
  // One rule at 22:00 can only be the first plan, as the refused ones have two rules each.
  ASSERT_EQ(stored->DaySchedule.size(), 1u);
  EXPECT_EQ(stored->DaySchedule[0].Hour, 22);
}

TEST_F(PowerTest, UnreadableStoredPlanIsAReadError) {
  Start(Local(2026, 12, 17, 20, 0));
  // Written past the handler straight into the settings, since SetPowerSchedule would not store
  // text that is no plan.
  ASSERT_TRUE(setting_->SetSetting("power_schedule", "power_schedule", "not json"));
  auto st = h_->LoadPowerDaySchedule(0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "解析策略失败");
  // The error must come before anything is announced, so users hear nothing of a plan that could
  // not be read.
  EXPECT_TRUE(notices_->Sent().empty());
}

}  // namespace
}  // namespace tvl::osservice
