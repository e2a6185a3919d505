// The coarse steady clock against the steady clock itself.
#include "common/concurrent/coarse_clock.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tvl::concurrent {
namespace {

// Deadlines are set from the coarse clock with its slack: the steady clock of the
// last tick, never ahead of a steady reading taken after it and, on a machine that
// keeps its ticks, never further behind than the slack. (A virtual machine whose
// host holds up the processor that keeps time can hold the ticks up too; the
// bound below leaves room for that, and such a deadline then comes as late as the
// tick.)
TEST(CoarseClock, LagsTheSteadyClockByTicks) {
  const auto slack = CoarseSlack();
  EXPECT_GT(slack, std::chrono::steady_clock::duration::zero());
  EXPECT_LE(slack, std::chrono::milliseconds(50));
  int beyond_slack = 0;
  for (int i = 0; i < 200000; ++i) {
    const auto before = std::chrono::steady_clock::now();
    const auto coarse = CoarseNow();
    const auto after = std::chrono::steady_clock::now();
    ASSERT_LE(coarse, after) << i;
    ASSERT_GE(coarse + slack + std::chrono::milliseconds(500), before) << i;
    if (coarse + slack < before) ++beyond_slack;
    if (i % 20000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));  // across ticks, and after a sleep
  }
  EXPECT_LT(beyond_slack, 2000);  // held-up ticks are rare
}

}  // namespace
}  // namespace tvl::concurrent
