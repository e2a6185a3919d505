#include "common/concurrent/spin_lock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tvl::concurrent {
namespace {

TEST(SpinLockTest, TryLockTakesOnlyAFreeLock) {
  SpinLock mu;
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

// More threads than the machine may have CPUs, so that holders are preempted and
// takers reach the yield: every change made under the lock is kept, and two holders
// are never inside at once.
TEST(SpinLockTest, ThreadsMeetingOnItKeepEveryChange) {
  SpinLock mu;
  uint64_t count = 0;
  int inside = 0;
  bool overlapped = false;
  constexpr int kThreads = 24, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        std::lock_guard lk(mu);
        if (++inside != 1) overlapped = true;
        ++count;
        --inside;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(count, uint64_t(kThreads) * kEach);
}

}  // namespace
}  // namespace tvl::concurrent
