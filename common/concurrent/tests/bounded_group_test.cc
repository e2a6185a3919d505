/*
 * Checks that BoundedGroup keeps to its limit and which status Wait hands back. The first test
 * holds tasks inside a Gate, so the test thread decides when each slot frees up and can compare
 * exact counts. The second runs short task lists through a group with a limit of one.
 */
#include "common/concurrent/bounded_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tvl::concurrent {
namespace {

// Tasks that hold until the test lets a number of them go; counts what runs.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, started = 0, peak = 0, permits = 0;
  void Enter() {
    std::unique_lock lk(mu);
    ++running;
    ++started;
    peak = std::max(peak, running);
    cv.notify_all();
    // Each permit lets exactly one task out; until then the task stays counted in running and
    // keeps its slot of the group.
    cv.wait(lk, [&] { return permits > 0; });
    --permits;
    --running;
    cv.notify_all();
  }
  void Let(int n) {
    std::lock_guard lk(mu);
    permits += n;
    cv.notify_all();
  }
  // Waits (bounded) until `started` tasks have begun and `running` run.
  bool Reach(int s, int r) {
    std::unique_lock lk(mu);
    // Compares for equality, so a task too many fails the check just as a missing one does.
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return started == s && running == r; });
  }
};

// With a limit of 4, started is the number of tasks that left plus 4, up to 9. Four permits thus
// give 8 started and 4 running; four more give 9 started and 1 running. It does not matter which
// tasks take the permits. Go blocks its caller, so the group lives on a thread of its own.
TEST(BoundedGroupTest, NineTasksRunFourFourAndOneAtATime) {
  Gate gate;
  std::thread owner;
  std::atomic<bool> waited{false};
  Status result;
  owner = std::thread([&] {
    BoundedGroup g(4);
    for (int i = 0; i < 9; ++i) g.Go([&] {
        gate.Enter();
        return Ok();
      });
    result = g.Wait();
    waited = true;
  });
  ASSERT_TRUE(gate.Reach(4, 4));
  // Gives a wrongly admitted fifth task time to show up, since the counts already match at this
  // point.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(gate.Reach(4, 4)) << "a fifth waits while four run";
  gate.Let(4);
  ASSERT_TRUE(gate.Reach(8, 4));
  gate.Let(4);
  ASSERT_TRUE(gate.Reach(9, 1));
  EXPECT_FALSE(waited) << "Wait returns only after every task ended";
  gate.Let(1);
  owner.join();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(result);
  EXPECT_EQ(gate.peak, 4);
}

TEST(BoundedGroupTest, WaitGivesTheFirstFailureInTheOrderALimitOfOneImposes) {
  struct Case {
    std::string name;
    std::vector<std::function<Status()>> tasks;
    std::string error;  // empty: success
  } cases[] = {
      {"none", {}, ""},
      {"all fine", {[] { return Ok(); }, [] { return Ok(); }}, ""},
      {"one fails", {[] { return Ok(); }, [] { return Status(Err("second")); }}, "second"},
      {"a crash is reported and counts as no error",
       {[]() -> Status { throw std::runtime_error("boom"); }, [] { return Ok(); }}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedGroup g(1);  // one at a time: "first" is the order of the list
    for (auto& t : c.tasks) g.Go(t);
    auto st = g.Wait();
    if (c.error.empty()) {
      EXPECT_TRUE(st);
    } else {
      // Must stop the test here: error() may be read only when the status holds one.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().msg, c.error);
    }
  }
  BoundedGroup first(1);
  first.Go([] { return Status(Err("one")); });
  first.Go([] { return Status(Err("two")); });
  EXPECT_EQ(first.Wait().error().msg, "one");
}

}  // namespace
}  // namespace tvl::concurrent
