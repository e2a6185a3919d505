// The update service's start-up checks on a test clock: the health check and its
// repairs, the completion notice, the over-the-air hand-over. The registry, installs,
// reboots and probes are recorded fakes; files live in a sandbox root.
#include "tarveapt/server/service.h"

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "common/osentity/system_mode.h"
#include "common/sutils/root.h"
#include "tarveapt/testing/kup_testing.h"

namespace tvl::kup::server {
namespace {

namespace fs = std::filesystem;
using tarvelle::DiffCheck;

// Names the package files: the bare hash is an unfinished download, hash + "ok" a complete one,
// hash + "install" the marker of an install.
constexpr const char* kHash = "0123456789abcdef0123456789abcdef";

// A service with fake deps. The clock moves only when the service sleeps.
class ServiceFixture : public ::testing::Test {
 public:
  // `ready_at_probe` is the number of the probe from which the OS service answers, counted from 1;
  // 0 means it never does. Mode 3 is neither factory nor assembly, so repairs are allowed. Calling
  // Make again plays a restart: a new Service over the same files, clock and probe count.
  void Make(int ready_at_probe, long mode = 3) {
    ServiceDeps d;
    d.tarvelle_enabled = [] { return true; };
    d.os_ready = [this, ready_at_probe] {
      std::lock_guard l(mu_);
      ++probes_;
      return ready_at_probe > 0 && probes_ >= ready_at_probe;
    };
    d.system_mode = [mode] { return mode; };
    // check_ and check_error_ are read when the check runs, so a test may still change them after
    // Make.
    d.check_tarvelle = [this]() -> Result<DiffCheck> {
      if (!check_error_.empty()) return Err(check_error_);
      return check_;
    };
    d.diff = [this](const std::string& m, const std::string& s) -> Result<DiffCheck> {
      Rec("diff " + m + " " + s);
      DiffCheck full;
      full.NeedUpdate = true;
      full.Ready = true;
      return full;
    };
    d.install = [this](const DiffCheck&, const std::string& pkg) {
      Rec("install " + fs::path(pkg).filename().string());
      return install_result_;
    };
    d.diff_install = [this](const DiffCheck&, const std::string& m, const std::string& s) {
      Rec("reinstall " + m + " " + s);
      return Status(Ok());
    };
    d.reboot = [this] { Rec("reboot"); };
    // The sandbox root is cut off, so that tests compare plain appliance paths.
    d.run_ota = [this](const std::string& image) { Rec("ota " + image.substr(root_.Path().size())); };
    d.publish_upgrade_notice = [this] { Rec("notice"); };
    // Moves the clock instead of waiting and ignores the stop token, so the 60 s of polling pass
    // at once and every wait counts as completed.
    d.sleep = [this](std::chrono::milliseconds dur, std::stop_token) {
      std::lock_guard l(mu_);
      now_ += dur;
      return true;
    };
    d.now = [this] {
      std::lock_guard l(mu_);
      return now_;
    };
    // The old Service is destroyed by the assignment, and its destructor waits for its tasks.
    svc_ = std::make_unique<Service>(d);
  }
  void Rec(std::string s) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(s));
  }
  // Settles first, so that notices and hand-overs made on background tasks are included. The lock
  // is taken after that, because those tasks need mu_ to record their calls and would block Settle
  // if it were held.
  std::vector<std::string> Calls() {
    svc_->Settle();
    std::lock_guard l(mu_);
    return calls_;
  }
  // The size matters more than the content: CheckOSHealthy compares it with check_.Size, which is
  // 100 by default.
  void Package(const std::string& suffix, size_t size) {
    root_.Write(std::string(kPreDownloadTarvelle) + "/" + kHash + suffix, std::string(size, 'x'));
  }
  bool PreDownloadFolder() { return fs::exists(root_.Path() + kPreDownloadTarvelle); }

  testing::TempRoot root_;
  std::unique_ptr<Service> svc_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point now_{};
  int probes_ = 0;
  std::vector<std::string> calls_;
  DiffCheck check_{.NeedUpdate = true, .Size = 100, .HashMD5 = kHash, .Ready = true};
  std::string check_error_;
  Status install_result_ = Ok();
};

// The count starts at 1 to show that a ready service removes the file instead of leaving it.
// Readiness at the third probe comes 15 s after the start, well within the limit.
TEST_F(ServiceFixture, ReadyInTimeSendsOneNoticeAcrossRestarts) {
  root_.Write(kRepairCountFile, "1");
  Make(3);
  EXPECT_EQ(svc_->CheckOSHealthy(), Health::kReady);
  EXPECT_EQ(probes_, 3);
  EXPECT_EQ(Calls(), std::vector<std::string>{"notice"});
  EXPECT_TRUE(fs::exists(root_.Path() + kUpdateNotifyMarker));
  EXPECT_FALSE(fs::exists(root_.Path() + kRepairCountFile)) << "a healthy start clears the repair count";
  // The next start of the service: the marker holds the notice back.
  calls_.clear();
  // probes_ goes on from 3, so the fourth probe already satisfies a threshold of 1.
  Make(1);
  EXPECT_EQ(svc_->CheckOSHealthy(), Health::kReady);
  EXPECT_TRUE(Calls().empty());
}

// The repair that follows is not examined here, just the number of probes: 60 s divided by 5 s,
// with the tick at 65 s no longer probing.
TEST_F(ServiceFixture, ProbesEveryTickUntilTheLimit) {
  Make(0);
  check_.NeedUpdate = false;
  svc_->CheckOSHealthy();
  // First probe 5 s after the start, the last at 60 s.
  EXPECT_EQ(probes_, 12);
}

// One case for each way through the repair, with the calls expected in order. `folder_left` tells
// whether the pre-download folder survives: it does when the complete package was used, even if
// its install failed, and it is dropped when the package was unusable or the version check gave no
// reason to keep it.
TEST_F(ServiceFixture, Repairs) {
  struct Case {
    std::string name;
    std::function<void(ServiceFixture&)> setup;
    Health want;
    std::vector<std::string> calls;
    bool folder_left;
  } cases[] = {
      {"complete package of the right size is installed",
       [](ServiceFixture& f) { f.Package("ok", 100); }, Health::kRepairedByPackage,
       {std::string("install ") + kHash + "ok", "reboot"}, true},
      {"an interrupted install is cleared and installed again",
       [](ServiceFixture& f) {
         f.Package("ok", 100);
         f.Package("install", 1);
       },
       Health::kRepairedByPackage, {std::string("install ") + kHash + "ok", "reboot"}, true},
      {"wrong size: full reinstall",
       [](ServiceFixture& f) { f.Package("ok", 99); }, Health::kReinstalled,
       {"diff tarvelle 0.1.0", "reinstall tarvelle 0.1.0", "reboot"}, false},
      {"only an unfinished download: full reinstall",
       [](ServiceFixture& f) { f.Package("", 10); }, Health::kReinstalled,
       {"diff tarvelle 0.1.0", "reinstall tarvelle 0.1.0", "reboot"}, false},
      {"no update needed: old packages dropped, full reinstall",
       [](ServiceFixture& f) {
         f.check_.NeedUpdate = false;
         f.Package("ok", 100);
       },
       Health::kReinstalled, {"diff tarvelle 0.1.0", "reinstall tarvelle 0.1.0", "reboot"}, false},
      {"failed package install falls through to the reinstall",
       [](ServiceFixture& f) {
         f.Package("ok", 100);
         f.install_result_ = Err("script failed");
       },
       Health::kReinstalled,
       {std::string("install ") + kHash + "ok", "diff tarvelle 0.1.0", "reinstall tarvelle 0.1.0", "reboot"}, true},
      {"version check fails: nothing installed",
       [](ServiceFixture& f) {
         f.check_error_ = "registry down";
         f.Package("ok", 100);
       },
       Health::kRepairFailed, {}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This also removes the repair count. Without it, the third case would find a count of 2 and
    // be refused before reaching its branch.
    fs::remove_all(root_.Path() + "/userdata");
    calls_.clear();
    probes_ = 0;
    check_ = DiffCheck{.NeedUpdate = true, .Size = 100, .HashMD5 = kHash, .Ready = true};
    check_error_.clear();
    install_result_ = Ok();
    Make(0);
    // The files are laid out after Make and before the check; building the Service does not look
    // at them.
    c.setup(*this);
    EXPECT_EQ(svc_->CheckOSHealthy(), c.want);
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(PreDownloadFolder(), c.folder_left);
    // Holds for every case: either the marker was never there or it was cleared before the
    // install.
    EXPECT_FALSE(fs::exists(root_.Path() + kPreDownloadTarvelle + "/" + kHash + "install"));
  }
}

// The count goes from 0 to 1 and from 1 to 2 over the first two starts, and the third reads 2 and
// stops. No package is present, so each repair is a full reinstall.
TEST_F(ServiceFixture, RepairNeverLoops) {
  // Each failed start counts one repair; at the limit the service stops repairing.
  for (int start = 0; start < kMaxRepairs; ++start) {
    calls_.clear();
    Make(0);
    EXPECT_EQ(svc_->CheckOSHealthy(), Health::kReinstalled) << start;
  }
  calls_.clear();
  Make(0);
  EXPECT_EQ(svc_->CheckOSHealthy(), Health::kNotRepaired);
  EXPECT_TRUE(Calls().empty());
}

// Without a package a normal mode would reinstall, so the empty call list shows that the mode is
// tested before anything is fetched or installed.
TEST_F(ServiceFixture, FactoryAndAssemblyModesAreNeverRepaired) {
  for (long mode : {osconst::kModeFactory, osconst::kModeAssembly}) {
    calls_.clear();
    Make(0, mode);
    EXPECT_EQ(svc_->CheckOSHealthy(), Health::kNotRepaired) << mode;
    EXPECT_TRUE(Calls().empty()) << mode;
  }
}

TEST_F(ServiceFixture, OverTheAirImageIsHandedOverOnce) {
  Make(1);
  root_.Write(kUpdateImage, "");
  svc_->CheckIfNeedUpdate();
  // Calls settles the tasks, so a hand-over begun by mistake would have been recorded by now.
  EXPECT_TRUE(Calls().empty()) << "an empty image starts nothing";
  root_.Write(kUpdateImage, "image bytes");
  svc_->CheckIfNeedUpdate();
  EXPECT_EQ(Calls(), std::vector<std::string>{std::string("ota ") + kUpdateImageHanded});
  EXPECT_FALSE(fs::exists(root_.Path() + kUpdateImage));
  EXPECT_EQ(root_.Read(kUpdateImageHanded), "image bytes");
  // The next start finds no image waiting.
  Make(1);
  svc_->CheckIfNeedUpdate();
  // calls_ was not cleared, so the single entry is the hand-over from before.
  EXPECT_TRUE(Calls().size() == 1);
}

}  // namespace
}  // namespace tvl::kup::server
