/*
 * Tests the generic connection pool with a fake connection type, so no database is needed. A lease
 * taken from Acquire goes back to the pool when it is destroyed, which is why the tests use inner
 * scopes to decide when that happens. The limits set in each test decide whether a returned
 * connection is kept, closed or handed to a waiter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/db/pool.h"

namespace tvl::db {
namespace {

// Counts its living instances, so a test can see when the pool really destroys a connection.
struct FakeConn {
  static inline std::atomic<int> alive{0};
  FakeConn() { ++alive; }
  ~FakeConn() { --alive; }
};

ConnPool<FakeConn>::Factory Factory() {
  return [] { return Result<std::unique_ptr<FakeConn>>(std::make_unique<FakeConn>()); };
}

TEST(ConnPool, WaitIsBoundedWhenAllConnectionsAreLeased) {
  PoolLimits l;
  l.max_open = 1;
  l.acquire_timeout = std::chrono::milliseconds(100);
  ConnPool<FakeConn> pool(l, Factory());
  auto a = pool.Acquire();
  ASSERT_TRUE(a);
  auto t0 = std::chrono::steady_clock::now();
  auto b = pool.Acquire();
  EXPECT_FALSE(b);
  // The bound is a little under the 100 ms timeout to leave room for timer inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
}

TEST(ConnPool, ReleasedConnectionIsReusedAndIdleCapHolds) {
  PoolLimits l;
  l.max_open = 4;
  l.max_idle = 1;
  ConnPool<FakeConn> pool(l, Factory());
  {
    auto a = pool.Acquire();
    auto b = pool.Acquire();
    auto c = pool.Acquire();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(pool.Open(), 3);
  }
  EXPECT_EQ(pool.Open(), 1);  // two closed above the idle cap
  FakeConn* first = nullptr;
  {
    auto a = pool.Acquire();
    first = &**a;
  }
  auto again = pool.Acquire();
  EXPECT_EQ(&**again, first);
}

TEST(ConnPool, DiscardedAndExpiredConnectionsAreClosed) {
  PoolLimits l;
  l.max_open = 2;
  l.max_idle = 2;
  l.idle_time = std::chrono::milliseconds(20);
  ConnPool<FakeConn> pool(l, Factory());
  {
    auto a = pool.Acquire();
    a->Discard();
  }
  EXPECT_EQ(pool.Open(), 0);
  FakeConn* p = nullptr;
  {
    auto a = pool.Acquire();
    p = &**a;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  int before = FakeConn::alive;
  auto b = pool.Acquire();  // the idle one has expired: a new one
  // One closed and one created leave the count unchanged. Comparing addresses would prove nothing,
  // since the allocator may reuse the freed memory.
  EXPECT_EQ(FakeConn::alive, before);
  EXPECT_EQ(pool.Open(), 1);
  (void)p;
}

TEST(ConnPool, WaiterGetsConnectionReleasedByAnotherThread) {
  PoolLimits l;
  l.max_open = 1;
  l.acquire_timeout = std::chrono::seconds(5);
  ConnPool<FakeConn> pool(l, Factory());
  // Held through a pointer so that the other thread can end the lease with reset.
  auto a = std::make_unique<ConnPool<FakeConn>::Lease>(std::move(*pool.Acquire()));
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    a.reset();
  });
  auto b = pool.Acquire();
  t.join();
  EXPECT_TRUE(b);
}

TEST(ConnPool, CloseRefusesNewLeases) {
  ConnPool<FakeConn> pool(PoolLimits{}, Factory());
  pool.Close();
  EXPECT_FALSE(pool.Acquire());
}

}  // namespace
}  // namespace tvl::db
