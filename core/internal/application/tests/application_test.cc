// The application layer's start: only in normal mode, once until destroyed, the user
// list asked again while the OS service does not answer, and a destroy that stops a
// start still waiting so nothing opens after the services closed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/internal/application/application.h"

namespace tvl::core::application {
namespace {

using namespace std::chrono_literals;

// Records what a start did; the user list fails `failures` times, then answers.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0;
  int failures = 0;
  std::vector<std::vector<UGN>> opened;
  std::vector<std::vector<UGN>> mounted;

  Env MakeEnv(osconst::Mode mode) {
    Env e;
    e.mode = [mode] { return mode; };
    e.retry = 1ms;
    e.list_usernames = [this]() -> Result<std::vector<std::string>> {
      std::lock_guard lk(mu);
      ++asked;
      cv.notify_all();
      if (asked <= failures) return Err("connection refused");
      return std::vector<std::string>{"alice", "bob"};
    };
    e.init_pool = [this](const std::vector<UGN>& spaces) {
      std::lock_guard lk(mu);
      opened.push_back(spaces);
      cv.notify_all();
    };
    e.background.push_back([this](const std::vector<UGN>& spaces) {
      std::lock_guard lk(mu);
      mounted.push_back(spaces);
      cv.notify_all();
    });
    return e;
  }
  // Waits (bounded) until `pred` holds under the lock.
  template <class P>
  bool WaitFor(P pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, pred);
  }
};

struct ApplicationTest : ::testing::Test {
  void TearDown() override { DestroyApplication(); }
};

TEST(SpacesOf, CommonGroupThenEachUsersMainAndPrivate) {
  auto s = SpacesOf({"alice", "bob"});
  std::vector<UGN> want = {{"group", "group", "common"}, {"alice", "alice", "main"}, {"alice", "alice", "private"},
                           {"bob", "bob", "main"},       {"bob", "bob", "private"}};
  EXPECT_EQ(s, want);
  EXPECT_EQ(SpacesOf({}), std::vector<UGN>{UGN("group", "group", "common")});
}

TEST_F(ApplicationTest, ActsOnlyInNormalMode) {
  for (osconst::Mode m : {osconst::kModeInitial, osconst::kModePowerSave, osconst::kModeAbnormal}) {
    Recorder r;
    InitApplication(r.MakeEnv(m));
    EXPECT_FALSE(ApplicationStarted()) << m;
    DestroyApplication();
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.asked, 0) << m;
    EXPECT_TRUE(r.opened.empty()) << m;
  }
}

// A new appliance's core starts outside normal mode; its first pool moves the system
// to mode 3 and starts the layer with the start's own Env and the names it was given.
TEST_F(ApplicationTest, StartForTheFirstPoolUsesTheKeptEnvAndTheGivenUsers) {
  Recorder r;
  std::atomic<osconst::Mode> mode{osconst::kModeInitial};
  Env e = r.MakeEnv(osconst::kModeInitial);
  e.mode = [&mode] { return mode.load(); };
  InitApplication(std::move(e));
  EXPECT_FALSE(ApplicationStarted());
  StartApplicationFor({"carol"});  // the mode has not changed yet
  EXPECT_FALSE(ApplicationStarted());
  mode = osconst::kModeNormal;
  StartApplicationFor({"carol"});
  EXPECT_TRUE(ApplicationStarted());
  ASSERT_TRUE(r.WaitFor([&] { return !r.opened.empty() && !r.mounted.empty(); }));
  StartApplicationFor({"dave"});  // once until destroyed
  DestroyApplication();
  StartApplicationFor({"dave"});  // nothing kept after the services closed
  EXPECT_FALSE(ApplicationStarted());
  std::lock_guard lk(r.mu);
  EXPECT_EQ(r.asked, 0) << "the given names, not the OS service's list";
  ASSERT_EQ(r.opened.size(), 1u);
  EXPECT_EQ(r.opened[0], SpacesOf({"carol"}));
  ASSERT_EQ(r.mounted.size(), 1u);
  EXPECT_EQ(r.mounted[0], SpacesOf({"carol"}));
}

TEST_F(ApplicationTest, UserListAskedAgainUntilItAnswersThenThePoolOpensOnce) {
  Recorder r;
  r.failures = 3;
  InitApplication(r.MakeEnv(osconst::kModeNormal));
  EXPECT_TRUE(ApplicationStarted());
  InitApplication(r.MakeEnv(osconst::kModeNormal));  // a second start while running does nothing
  ASSERT_TRUE(r.WaitFor([&] { return !r.opened.empty() && !r.mounted.empty(); }));
  DestroyApplication();
  std::lock_guard lk(r.mu);
  EXPECT_EQ(r.asked, 4);
  ASSERT_EQ(r.opened.size(), 1u);
  EXPECT_EQ(r.opened[0], SpacesOf({"alice", "bob"}));
  // The stored mounts of the same spaces are mounted again, once.
  ASSERT_EQ(r.mounted.size(), 1u);
  EXPECT_EQ(r.mounted[0], SpacesOf({"alice", "bob"}));
}

TEST_F(ApplicationTest, DestroyStopsAWaitingStartAndALaterStartRunsAgain) {
  Recorder r;
  r.failures = 1 << 30;  // the OS service never answers
  InitApplication(r.MakeEnv(osconst::kModeNormal));
  ASSERT_TRUE(r.WaitFor([&] { return r.asked >= 2; }));
  DestroyApplication();  // returns once the waiting start has ended
  EXPECT_FALSE(ApplicationStarted());
  {
    std::lock_guard lk(r.mu);
    EXPECT_TRUE(r.opened.empty());
    EXPECT_TRUE(r.mounted.empty());
    r.failures = 0;
  }
  InitApplication(r.MakeEnv(osconst::kModeNormal));
  // The background task runs after the pool opens: wait for it too, so that it never
  // outlives the recorder.
  ASSERT_TRUE(r.WaitFor([&] { return !r.opened.empty() && !r.mounted.empty(); }));
  std::lock_guard lk(r.mu);
  EXPECT_EQ(r.opened.size(), 1u);
}

TEST_F(ApplicationTest, ACrashInTheStartIsCaughtAndTheProcessGoesOn) {
  Recorder r;
  Env e = r.MakeEnv(osconst::kModeNormal);
  e.init_pool = [&r](const std::vector<UGN>& spaces) {
    {
      std::lock_guard lk(r.mu);
      r.opened.push_back(spaces);
      r.cv.notify_all();
    }
    throw std::runtime_error("pool exploded");
  };
  InitApplication(std::move(e));
  ASSERT_TRUE(r.WaitFor([&] { return !r.opened.empty(); }));
  DestroyApplication();  // joins the start, which ended by its crash
  EXPECT_FALSE(ApplicationStarted());
}

TEST_F(ApplicationTest, BackgroundTasksGetTheSpacesOnceThePoolIsOpen) {
  Recorder r;
  Env e = r.MakeEnv(osconst::kModeNormal);
  std::vector<std::vector<UGN>> mounted;
  bool pool_open_first = false;
  e.background.push_back([&](const std::vector<UGN>& spaces) {
    std::lock_guard lk(r.mu);
    pool_open_first = !r.opened.empty();
    mounted.push_back(spaces);
    r.cv.notify_all();
  });
  e.background.push_back(nullptr);  // an unset task is skipped
  InitApplication(std::move(e));
  // The recorder's own task runs too: wait for both.
  ASSERT_TRUE(r.WaitFor([&] { return !mounted.empty() && !r.mounted.empty(); }));
  std::lock_guard lk(r.mu);
  EXPECT_TRUE(pool_open_first);
  ASSERT_EQ(mounted.size(), 1u);
  EXPECT_EQ(mounted[0], SpacesOf({"alice", "bob"}));
}

// Preparing new spaces: tables first, then one enrolment of every preset app for every
// space (apps outer, spaces inner), then the migration event to every app but the core.
struct NewSpaceRecorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> steps;
  std::vector<osentity::AppUserInfo> enrolled;
  std::vector<std::string> published;  // "app/user/namespace"
  Status enrol_result = Ok();

  NewSpaceEnv Env() {
    NewSpaceEnv e;
    e.migrate = [this](const std::vector<UGN>& s) {
      std::lock_guard lk(mu);
      steps.push_back("migrate " + std::to_string(s.size()));
    };
    e.preset_apps = [this] {
      std::lock_guard lk(mu);
      steps.push_back("apps");
      std::vector<osentity::AppInfo> apps(3);
      apps[0].AppCode = "pagewell";
      apps[1].AppCode = "clipfeed";
      apps[2].AppCode = "tarvellecore";
      return apps;
    };
    e.add_app_user = [this](const std::vector<osentity::AppUserInfo>& u) {
      std::lock_guard lk(mu);
      steps.push_back("enrol");
      enrolled = u;
      return enrol_result;
    };
    e.publish_migration = [this](const std::string& app, const UGN& s) {
      std::lock_guard lk(mu);
      published.push_back(app + "/" + s.Username + "/" + s.Namespace);
      cv.notify_all();
    };
    return e;
  }
};

TEST(InitNewUGNData, EnrolsEveryPresetAppThenTellsTheOthers) {
  NewSpaceRecorder r;
  std::vector<UGN> spaces = {{"dan", "dan", "main"}, {"dan", "dan", "private"}};
  ASSERT_TRUE(InitNewUGNData(spaces, r.Env()));
  std::unique_lock lk(r.mu);
  ASSERT_TRUE(r.cv.wait_for(lk, 20s, [&] { return r.published.size() == 4; }));
  EXPECT_EQ(r.steps, (std::vector<std::string>{"migrate 2", "apps", "enrol"}));
  std::vector<std::string> enrolled;
  for (const auto& u : r.enrolled) enrolled.push_back(u.AppCode + "/" + u.Username + "/" + u.Namespace);
  EXPECT_EQ(enrolled, (std::vector<std::string>{"pagewell/dan/main", "pagewell/dan/private", "clipfeed/dan/main",
                                                "clipfeed/dan/private", "tarvellecore/dan/main",
                                                "tarvellecore/dan/private"}));
  EXPECT_EQ(r.published, (std::vector<std::string>{"pagewell/dan/main", "pagewell/dan/private", "clipfeed/dan/main",
                                                   "clipfeed/dan/private"}));
}

TEST(InitNewUGNData, AFailedEnrolmentIsReturnedAndNoAppIsTold) {
  NewSpaceRecorder r;
  r.enrol_result = Err("os down");
  auto st = InitNewUGNData({{"group", "group", "g1"}}, r.Env());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "os down");
  std::lock_guard lk(r.mu);
  EXPECT_EQ(r.steps, (std::vector<std::string>{"migrate 1", "apps", "enrol"}));
  EXPECT_TRUE(r.published.empty());
}

}  // namespace
}  // namespace tvl::core::application
