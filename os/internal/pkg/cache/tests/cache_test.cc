/*
 * Checks the cache's typed lookup, expiry, supplier, predicate delete, sweeping and concurrent
 * use. Expiry is driven by injected clocks that the tests move themselves, so a 600 s lifetime
 * passes without waiting. Just the sweeping test depends on a real background period.
 */
#include "os/internal/pkg/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace tvl::oscache {
namespace {

using namespace std::chrono_literals;

// Fn captures this object by address, so the clock must stay in place and outlive the cache that
// reads it.
struct ManualClock {
  Clock::time_point t = Clock::time_point{} + 1h;
  std::function<Clock::time_point()> Fn() {
    return [this] { return t; };
  }
};

TEST(Cache, TypedLookupAndExpiry) {
  ManualClock clock;
  Cache c({.now = clock.Fn()});
  c.Set<std::string>("forever", "a");
  c.Set<int>("short", 7, 10s);
  EXPECT_EQ(c.Get<std::string>("forever"), "a");
  EXPECT_FALSE(c.Get<int>("forever")) << "a value of another type is not found";
  EXPECT_FALSE(c.Get<std::string>("missing"));
  EXPECT_EQ(c.Get<int>("short"), 7);
  // Lands exactly on the expiry time: an entry set with 10 s is gone at 10 s, not just after it.
  clock.t += 10s;
  EXPECT_FALSE(c.Get<int>("short")) << "expired entries are never returned, swept or not";
  EXPECT_EQ(c.Size(), 2u);
  c.Sweep();
  EXPECT_EQ(c.Size(), 1u);
  EXPECT_EQ(c.Get<std::string>("forever"), "a");
}

TEST(Cache, GetWithSupplyStoresOnlyValidValues) {
  ManualClock clock;
  Cache c({.now = clock.Fn()});
  int calls = 0;
  auto failing = [&] { ++calls; return Supplied<std::vector<std::string>>{{"x"}, false, 600s}; };
  auto [v1, ok1] = c.GetWithSupply<std::vector<std::string>>("k", failing);
  EXPECT_FALSE(ok1);
  EXPECT_EQ(v1, std::vector<std::string>{"x"}) << "the supplier's value comes back even on failure";
  (void)c.GetWithSupply<std::vector<std::string>>("k", failing);
  EXPECT_EQ(calls, 2) << "a failed supply stores nothing";

  auto good = [&] { ++calls; return Supplied<std::vector<std::string>>{{"/a", "/b"}, true, 600s}; };
  auto [v2, ok2] = c.GetWithSupply<std::vector<std::string>>("k", good);
  EXPECT_TRUE(ok2);
  auto [v3, ok3] = c.GetWithSupply<std::vector<std::string>>("k", good);
  EXPECT_TRUE(ok3);
  EXPECT_EQ(v3, (std::vector<std::string>{"/a", "/b"}));
  // Two failed supplies and one good one make three; the repeated good lookup adds none.
  EXPECT_EQ(calls, 3) << "the second lookup is answered from the cache";
  clock.t += 600s;
  (void)c.GetWithSupply<std::vector<std::string>>("k", good);
  EXPECT_EQ(calls, 4) << "an expired entry is supplied again";
}

TEST(Cache, DeleteByKeyPredicate) {
  Cache c;
  // "appUser_anna" also begins with "appUser_ann", so the prefix delete takes both users' keys and
  // leaves two.
  for (const char* k : {"appUser_ann-mainx", "appUser_anna-mainx", "appUser_bob-mainx", "other"}) c.Set<int>(k, 1);
  c.DeleteByKey([](std::string_view k) { return k.starts_with("appUser_ann"); });
  EXPECT_FALSE(c.Get<int>("appUser_ann-mainx"));
  EXPECT_FALSE(c.Get<int>("appUser_anna-mainx"));
  EXPECT_TRUE(c.Get<int>("appUser_bob-mainx"));
  EXPECT_TRUE(c.Get<int>("other"));
}

TEST(Cache, SweepingTaskDropsExpiredEntries) {
  std::atomic<int64_t> offset{0};
  const auto base = Clock::now();
  // The sweeping thread reads offset while the test changes it, hence the atomic, declared before
  // the cache so that it outlives that thread.
  Cache c({.now = [&] { return base + std::chrono::seconds(offset.load()); }, .sweep_period = 5ms});
  c.Set<int>("gone", 1, 1s);
  c.Set<int>("kept", 2);
  offset = 2;
  // Size counts expired entries until they are swept, so reaching 1 shows that the thread ran. The
  // loop gives up after 2000 polls.
  for (int i = 0; i < 2000 && c.Size() != 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(c.Size(), 1u);
  EXPECT_EQ(c.Get<int>("kept"), 2);
}

TEST(Cache, ConcurrentUse) {
  Cache c;
  // Declared after the cache, so the threads are joined before the cache is destroyed.
  std::vector<std::jthread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&c, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string k = "k" + std::to_string(i % 20);
        auto [v, ok] = c.GetWithSupply<int>(k, [&] { return Supplied<int>{i % 20, true, 0ms}; });
        EXPECT_TRUE(ok);
        // Every thread supplies the same value for a key, so the result holds whichever thread
        // stored it and whenever a delete comes between.
        EXPECT_EQ(v, i % 20);
        if (i % 50 == t) c.DeleteByKey([&](std::string_view key) { return key == k; });
      }
    });
  }
}

}  // namespace
}  // namespace tvl::oscache
