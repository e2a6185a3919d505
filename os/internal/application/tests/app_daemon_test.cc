/*
 * Runs the app daemon against a real supervisor and a fake mini-app handler, and checks which
 * processes exist afterwards. The handler's InstallApp records the spaces it was given and starts
 * a sleep process under the app code, so a process id in the supervisor proves that the app was
 * installed and started. The readiness probe is a counter, which shows how often the daemon asked
 * before it went on or gave up. Settle is called before process ids are read.
 */
#include "os/internal/application/app_daemon.h"

#include <gtest/gtest.h>

#include <mutex>

#include "common/osentity/system_mode.h"
#include "os/internal/osservice/testing/fakes.h"

namespace tvl::application {
namespace {

namespace fakes = osservice::fakes;
using namespace std::chrono_literals;
using UGN = osentity::UserGroupNamespace;

TEST(SpaceListTest, GroupSpaceThenEachUsersMainAndPrivate) {
  // Without users the list is empty: the group space is not listed alone.
  EXPECT_TRUE(SpaceList({}).empty());
  const std::vector<UGN> want = {{"group", "group", "common"}, {"ann", "ann", "main"}, {"ann", "ann", "private"},
                                 {"bob", "bob", "main"},       {"bob", "bob", "private"}};
  EXPECT_EQ(SpaceList({"ann", "bob"}), want);
}

// A mini-app handler whose InstallApp starts a small test program under the
// supervisor, named by the app code, as the real handler does.
class Apps : public fakes::FakeMiniApp {
 public:
  // sup is not owned and must outlive this object; the tests declare the supervisor before the
  // service container.
  Apps(daemon::Supervisor* sup, std::shared_ptr<fakes::Journal> j) : FakeMiniApp("mini_app", std::move(j)), sup_(sup) {}
  std::vector<osentity::AppInfo> GetPresetAppList() override { return {App(kCoreServerAppCode)}; }
  std::vector<osentity::AppInfo> GetNormalAppList() override { return {App("clipfeed"), App("broken")}; }
  Status InstallApp(const osentity::AppInfo& app, bool start) override {
    {
      std::lock_guard l(mu);
      // Recorded before the failure below, so the spaces of a damaged package are noted too.
      spaces[app.AppCode] = app.UGNList;
    }
    // Returned before anything is started, so this app never gets a process.
    if (app.AppCode == "broken") return Err("package damaged");
    if (start) {
      return sup_->Start(app.AppCode, [] { return Result<daemon::Command>(daemon::Command{.program = "/bin/sleep", .args = {"30"}}); });
    }
    return Ok();
  }
  std::mutex mu;
  std::map<std::string, std::vector<UGN>> spaces;

 private:
  static osentity::AppInfo App(std::string code) {
    osentity::AppInfo a;
    a.AppCode = std::move(code);
    return a;
  }
  daemon::Supervisor* sup_;
};

// Turns the health check off and limits the stop wait to 50 ms, so that the tests end quickly.
daemon::Supervisor::Config QuietSupervisor() {
  daemon::Supervisor::Config c;
  c.run_health_check = false;
  c.stop_wait = 50ms;
  return c;
}

TEST(AppDaemonTest, StartsTheRegisteredAppsOfTheModeForEverySpace) {
  struct Case {
    int mode;
    std::vector<std::string> running;
  };
  // Mode 3 runs the normal apps beside the core server; in the other modes listed, 99 among them,
  // the core server runs alone.
  const Case cases[] = {
      {3, {"clipfeed", "tarvellecore"}},
      {2, {"tarvellecore"}},
      {10, {"tarvellecore"}},
      {99, {"tarvellecore"}},
  };
  for (const auto& c : cases) {
    auto j = std::make_shared<fakes::Journal>();
    daemon::Supervisor sup(QuietSupervisor());
    auto users = std::make_shared<fakes::UserList>();
    users->names = {"ann"};
    auto apps = std::make_shared<Apps>(&sup, j);
    osservice::TvlService svc;
    svc.user = users;
    svc.mini_app = apps;
    int polls = 0;
    RunAppDaemon(false, svc,
                 {.supervisor = &sup,
                  .mode = [&] { return c.mode; },
                  .api_ready = [&] { return ++polls >= 3; },
                  .poll_pause = 1ms});
    sup.Settle();
    EXPECT_EQ(polls, 3) << "waits until the OS API answers";
    for (const char* code : {"tarvellecore", "clipfeed"}) {
      bool want = std::find(c.running.begin(), c.running.end(), code) != c.running.end();
      EXPECT_EQ(sup.Pid(code).has_value(), want) << "mode " << c.mode << " app " << code;
      if (want) {
        std::lock_guard l(apps->mu);
        // One user gives three spaces: the group space, ann's main and ann's private.
        EXPECT_EQ(apps->spaces[code].size(), 3u) << code;
      }
    }
    (void)sup.StopAll();
  }
}

// In both rounds the core server must end up with a new process id. What differs is the old
// process: with keep false it must be gone, with keep true the test makes no claim about it and
// kills it itself.
TEST(AppDaemonTest, StopsTheOldProcessBeforeInstallingUnlessAskedToKeepIt) {
  for (bool keep : {false, true}) {
    auto j = std::make_shared<fakes::Journal>();
    daemon::Supervisor sup(QuietSupervisor());
    osservice::TvlService svc;
    svc.mini_app = std::make_shared<Apps>(&sup, j);
    // An older core server still running under the supervisor, which ignores SIGINT
    // only if nobody stops it.
    ASSERT_TRUE(sup.Start(kCoreServerAppCode, [] {
      return Result<daemon::Command>(daemon::Command{.program = "/bin/sleep", .args = {"30"}});
    }));
    sup.Settle();
    auto old_pid = sup.Pid(kCoreServerAppCode);
    ASSERT_TRUE(old_pid);
    RunAppDaemon(keep, svc, {.supervisor = &sup, .mode = [] { return 2; }, .api_ready = [] { return true; }});
    sup.Settle();
    auto new_pid = sup.Pid(kCoreServerAppCode);
    ASSERT_TRUE(new_pid) << keep;
    EXPECT_NE(*new_pid, *old_pid) << keep;
    if (!keep) {
      // Signal 0 delivers nothing and only asks whether the process exists; a nonzero result means
      // it can no longer be signalled.
      EXPECT_NE(::kill(*old_pid, 0), 0) << "the old process was stopped before the install";
    } else {
      (void)::kill(*old_pid, SIGKILL);
    }
    (void)sup.StopAll();
  }
}

// The stop is requested before the call and the API never becomes ready, so only the token can end
// the wait. One poll is still made, and the default pause applies because none is set.
TEST(AppDaemonTest, EndsTheWaitWhenStopped) {
  std::stop_source stop;
  stop.request_stop();
  daemon::Supervisor sup(QuietSupervisor());
  osservice::TvlService svc;
  int polls = 0;
  RunAppDaemon(false, svc, {.supervisor = &sup, .api_ready = [&] { ++polls; return false; }, .stop = stop.get_token()});
  EXPECT_EQ(polls, 1);
}

}  // namespace
}  // namespace tvl::application
