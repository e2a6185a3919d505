// The application layer's start: only in normal mode, once until destroyed, the user
// list asked again while the OS service does not answer, and a destroy that stops a
// start still waiting so nothing opens after the services closed.
#include <gtest/gtest.h>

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
    e.init_mounts = [this](const std::vector<UGN>& spaces) {
      std::lock_guard lk(mu);
      mounted.push_back(spaces);
      cv.notify_all();
    };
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
  ASSERT_TRUE(r.WaitFor([&] { return !r.opened.empty(); }));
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

}  // namespace
}  // namespace tvl::core::application
