/*
 * Checks ProcessCache's expiry, typed reads, suppliers, deletion by value, threading and
 * background cleaning. Where lifetimes matter, the cache gets a clock that moves only when the
 * test adds to it, so expiry can be tested at the exact millisecond without waiting. Expired
 * entries vanish from reads at once but stay in memory until a sweep, which is why the tests look
 * at both lookups and SizeForTest.
 */
#include "core/internal/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tvl::core::cache {
namespace {

using namespace std::chrono_literals;

// The function from fn() keeps a pointer to this object, so the clock must be declared before the
// cache that uses it and outlive it. The counter is atomic because a cleaner thread may read it
// while the test moves it.
struct ManualClock {
  std::atomic<int64_t> now{1'000'000};
  Clock fn() {
    return [this] { return now.load(); };
  }
};

TEST(ProcessCache, EntriesExpireAtTheirMillisecondAndTheSweepFreesThem) {
  ManualClock clk;
  ProcessCache c(clk.fn());
  c.Set("ttl", std::string("v"), 900s);
  c.Set("forever", std::string("f"));
  // 900 s is 900'000 ms, so this stops one millisecond short and the value is still readable. The
  // next step lands exactly on the expiry time, which already counts as expired.
  clk.now += 899'999;
  EXPECT_EQ(c.Get<std::string>("ttl"), "v");
  clk.now += 1;
  EXPECT_FALSE(c.Get<std::string>("ttl").has_value());
  EXPECT_FALSE(c.Has("ttl"));
  EXPECT_EQ(c.SizeForTest(), 2u);  // still held until the sweep
  EXPECT_EQ(c.Sweep(), 1u);
  EXPECT_EQ(c.SizeForTest(), 1u);
  clk.now += 365LL * 24 * 3600 * 1000;
  EXPECT_EQ(c.Get<std::string>("forever"), "f");
}

// Replace stores only over a live entry: a deleted or expired key stays away.
TEST(ProcessCache, ReplaceStoresOnlyOverALiveEntry) {
  ManualClock clk;
  ProcessCache c(clk.fn());
  EXPECT_FALSE(c.Replace("none", 1, 10s));
  EXPECT_FALSE(c.Has("none"));
  c.Set("k", 1, 10s);
  EXPECT_TRUE(c.Replace("k", 2, 20s));
  // 15 s is past the first lifetime of 10 s but within the new 20 s, so a hit proves that Replace
  // renewed the lifetime as well as the value.
  clk.now += 15'000;
  EXPECT_EQ(c.Get<int>("k"), 2) << "with the new lifetime";
  c.Delete("k");
  EXPECT_FALSE(c.Replace("k", 3, 10s));
  EXPECT_FALSE(c.Has("k"));
  c.Set("old", 1, 1s);
  // No sweep has run, so "old" is expired but not yet cleared out. Replace has to judge by the
  // clock, not by mere presence.
  clk.now += 1'000;
  EXPECT_FALSE(c.Replace("old", 2, 10s));
  EXPECT_FALSE(c.Has("old"));
}

TEST(ProcessCache, TypedReadsFindOnlyTheStoredType) {
  ProcessCache c;
  c.Set("s", std::string("x"));
  c.Set("m", Marker{});
  c.Set("p", uint8_t{3});
  EXPECT_FALSE(c.Get<int>("s").has_value());
  // A stored uint8_t is not widened to int: the read must name the exact stored type.
  EXPECT_FALSE(c.Get<int>("p").has_value());
  EXPECT_EQ(c.Get<uint8_t>("p"), uint8_t{3});
  EXPECT_TRUE(c.Get<Marker>("m").has_value());
  EXPECT_TRUE(c.Has("s"));
  c.Set("s", 5);  // a store replaces value and type
  EXPECT_FALSE(c.Get<std::string>("s").has_value());
  EXPECT_EQ(c.Get<int>("s"), 5);
  c.Delete("s");
  EXPECT_FALSE(c.Has("s"));
}

TEST(ProcessCache, SupplierStoresOnlyWhatItKeeps) {
  ManualClock clk;
  ProcessCache c(clk.fn());
  int calls = 0;
  // A supplier returns the value, whether to keep it, and its lifetime. The refused 0 still
  // reaches the caller but is not stored, so the next call has to ask again.
  auto refuse = [&] { ++calls; return std::tuple<int, bool, std::chrono::milliseconds>{0, false, 1800s}; };
  auto give = [&] { ++calls; return std::tuple<int, bool, std::chrono::milliseconds>{7, true, 1800s}; };
  EXPECT_EQ(c.GetWithSupply<int>("k", refuse), std::make_pair(0, false));
  EXPECT_EQ(c.GetWithSupply<int>("k", give), std::make_pair(7, true));
  EXPECT_EQ(c.GetWithSupply<int>("k", give), std::make_pair(7, true));
  // The refusal and the first give made two calls; the third lookup was a hit. After 1800 s the
  // entry has expired and the supplier runs once more.
  EXPECT_EQ(calls, 2);
  clk.now += 1800'000;
  EXPECT_EQ(c.GetWithSupply<int>("k", give), std::make_pair(7, true));
  EXPECT_EQ(calls, 3);
}

TEST(ProcessCache, DeleteByValueSeesOnlyLiveEntries) {
  ManualClock clk;
  ProcessCache c(clk.fn());
  c.Set("a", std::string("alice"));
  c.Set("b", std::string("bob"));
  c.Set("a2", std::string("alice"));
  c.Set("old", std::string("alice"), 1s);
  c.Set("n", 1);
  clk.now += 1000;
  int examined = 0;
  c.DeleteByValue([&](const std::any& v) {
    ++examined;
    // The pointer form of any_cast yields null for the int under "n", where the value form would
    // throw.
    const auto* s = std::any_cast<std::string>(&v);
    return s && *s == "alice";
  });
  EXPECT_EQ(examined, 4);  // the expired entry is not part of the snapshot
  EXPECT_FALSE(c.Has("a"));
  EXPECT_FALSE(c.Has("a2"));
  EXPECT_TRUE(c.Has("b"));
  EXPECT_TRUE(c.Has("n"));
}

TEST(ProcessCache, ConcurrentWritersAndReaders) {
  ProcessCache c;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // All eight threads share the same 50 keys, so they contend for the same entries and 50 is
        // the final count.
        std::string k = "k" + std::to_string(i % 50);
        c.Set(k, t, 10s);
        (void)c.Get<int>(k);
        if (i % 100 == 0) c.Sweep();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(c.SizeForTest(), 50u);
}

TEST(ProcessCache, CleanerSweepsInTheBackgroundAndStopsWithTheCache) {
  ManualClock clk;
  auto c = std::make_unique<ProcessCache>(clk.fn());
  c->Set("k", 1, 1ms);
  clk.now += 1;
  c->StartCleaner(5ms);
  // The wait is bounded, so a cleaner that never sweeps fails the next check instead of hanging
  // the test.
  for (int i = 0; i < 2000 && c->SizeForTest() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(c->SizeForTest(), 0u);
  c.reset();  // joins the cleaner
}

}  // namespace
}  // namespace tvl::core::cache
