// The application layer's start: only in normal mode, once until destroyed, the user
// list asked again while the OS service does not answer, and a destroy that stops a
// start still waiting so nothing opens after the services closed.
#include <gtest/gtest.h>

#include <algorithm>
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
  int asked_groups = 0;
  std::vector<std::string> groups;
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
    e.list_group_spaces = [this] {
      std::lock_guard lk(mu);
      ++asked_groups;
      return groups;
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
  void SetUp() override { BusUp(false); }
  void TearDown() override {
    DestroyApplication();
    BusUp(false);
  }
};

TEST(SpacesOf, EachUsersMainAndPrivateThenEveryGroupSpace) {
  struct Case {
    std::vector<std::string> users, groups;
    std::vector<UGN> want;
  } cases[] = {
      {{"alice", "bob"},
       {},
       {{"alice", "alice", "main"}, {"alice", "alice", "private"}, {"bob", "bob", "main"}, {"bob", "bob", "private"}}},
      {{"alice"},
       {"common", "space_7f"},
       {{"alice", "alice", "main"},
        {"alice", "alice", "private"},
        {"group", "group", "common"},
        {"group", "group", "space_7f"}}},
      {{}, {"common"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SpacesOf(c.users, c.groups), c.want) << c.users.size();
}

// The group spaces join the list after the users'; with no users there is nothing to
// prepare and the group spaces are not even asked for.
TEST_F(ApplicationTest, GroupSpacesAreAskedOnlyWhenThereAreUsers) {
  struct Case {
    std::vector<std::string> users;
    int asked_groups;
    std::vector<UGN> want;
  } cases[] = {
      {{"alice"}, 1, {{"alice", "alice", "main"}, {"alice", "alice", "private"}, {"group", "group", "common"},
                      {"group", "group", "g_2"}}},
      {{}, 0, {}},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.groups = {"common", "g_2"};
    Env e = r.MakeEnv(osconst::kModeNormal);
    e.list_usernames = [users = c.users]() -> Result<std::vector<std::string>> { return users; };
    InitApplication(std::move(e));
    ASSERT_TRUE(r.WaitFor([&] { return !r.opened.empty() && !r.mounted.empty(); }));
    DestroyApplication();
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.asked_groups, c.asked_groups) << c.users.size();
    EXPECT_EQ(r.opened[0], c.want);
    EXPECT_EQ(r.mounted[0], c.want);
  }
}

// The background entries start in their order, empty slots skipped; none outside
// normal mode.
TEST_F(ApplicationTest, BackgroundEntriesStartInTheirOrderAndNoneInModeTwo) {
  for (osconst::Mode m : {osconst::kModeNormal, osconst::kModeInitial}) {
    Recorder r;
    Env e = r.MakeEnv(m);
    e.background.clear();
    std::vector<std::string> started;
    const char* names[] = {"mounts", "", "shares", "", "cron", "powersave"};
    static_assert(std::size(names) == kBackgroundSlots);
    for (const char* n : names) {
      if (*n == '\0') {
        e.background.push_back(nullptr);
        continue;
      }
      e.background.push_back([&r, &started, n](const std::vector<UGN>&) {
        std::lock_guard lk(r.mu);
        started.push_back(n);
        r.cv.notify_all();
      });
    }
    InitApplication(std::move(e));
    if (m == osconst::kModeNormal) {
      ASSERT_TRUE(r.WaitFor([&] { return started.size() == 4; }));
      std::lock_guard lk(r.mu);
      // Each runs on a task of its own: all of them, whatever order they end in.
      std::sort(started.begin(), started.end());
      EXPECT_EQ(started, (std::vector<std::string>{"cron", "mounts", "powersave", "shares"}));
    }
    DestroyApplication();
    std::lock_guard lk(r.mu);
    if (m != osconst::kModeNormal) { EXPECT_TRUE(started.empty()); }
  }
}

// The core's app identity: made once a start, whether the bus came up before the start
// or after it, never without the bus, and destroyed by DestroyApplication.
TEST_F(ApplicationTest, CoreAppIsMadeOnceWithTheBusUpBeforeOrAfterTheStart) {
  for (bool bus_first : {true, false}) {
    SCOPED_TRACE(bus_first ? "bus before the start" : "bus after the start");
    BusUp(false);
    Recorder r;
    std::atomic<int> made{0}, destroyed{0};
    Env e = r.MakeEnv(osconst::kModeNormal);
    e.core_app = [&] {
      std::lock_guard lk(r.mu);
      ++made;
      r.cv.notify_all();
    };
    e.destroy.push_back([&] { ++destroyed; });
    if (bus_first) BusUp();
    InitApplication(std::move(e));
    ASSERT_TRUE(r.WaitFor([&] { return !r.opened.empty() && !r.mounted.empty(); }));
    if (!bus_first) {
      EXPECT_EQ(made.load(), 0) << "no app identity without the bus";
      BusUp();
    }
    BusUp();  // told again: still once
    ASSERT_TRUE(r.WaitFor([&] { return made.load() >= 1; }));
    EXPECT_EQ(destroyed.load(), 0);
    DestroyApplication();
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(destroyed.load(), 1);
    DestroyApplication();  // nothing started: nothing destroyed again
    EXPECT_EQ(destroyed.load(), 1);
  }
  // Outside normal mode no app identity is made, bus or not.
  Recorder r;
  std::atomic<int> made{0}, destroyed{0};
  Env e = r.MakeEnv(osconst::kModeInitial);
  e.core_app = [&] { ++made; };
  e.destroy.push_back([&] { ++destroyed; });
  BusUp();
  InitApplication(std::move(e));
  DestroyApplication();
  EXPECT_EQ(made.load(), 0);
  EXPECT_EQ(destroyed.load(), 0);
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
