/*
 * Checks the typed in-memory cache: lifetimes, exact type matching, conditional stores, removals,
 * sweeping and use from many threads. Most expiry tests give the cache a manual clock and step it
 * to the exact millisecond an entry ends, so they need not wait. The sweeper tests combine both
 * kinds of time: the manual clock decides what has expired, while real time decides when the
 * thread wakes, so they poll. Tests that do not depend on expiry use a default cache.
 */
#include "common/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tvl::cache {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the test moves it.
struct ManualClock {
  // Atomic because a cache's sweeping thread may read it while the test moves it.
  std::atomic<int64_t> now{1'000'000};
  // The returned function keeps a pointer to this clock, so the clock must outlive the cache. The
  // tests declare it first, which destroys it last.
  Clock fn() {
    return [this] { return now.load(); };
  }
  void Advance(std::chrono::milliseconds d) { now += d.count(); }
};

// The default clock is not behind the system clock, so that a wall time compared
// with it (a token's end) is not passed late, and runs ahead by a few ticks at most.
// (A virtual machine whose host holds up the processor that keeps time can hold the
// kernel's ticks up too: then it may fall behind by that much, rarely.)
TEST(Cache, TheDefaultClockIsNotBehindTheSystemClock) {
  auto system_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  int behind = 0;
  for (int i = 0; i < 100000; ++i) {
    // Reading the system clock on both sides brackets ours: a thread held up between the readings
    // only widens the allowed range and cannot fail the test.
    const int64_t before = system_ms();
    const int64_t ours = SystemNowMs();
    const int64_t after = system_ms();
    ASSERT_GE(ours, before - 500) << i;
    ASSERT_LE(ours, after + 100) << i;
    if (ours < before) ++behind;
    if (i % 10000 == 0) std::this_thread::sleep_for(3ms);  // across ticks, and after a sleep
  }
  // The hard limits above allow 500 ms behind and 100 ms ahead; being behind at all is tolerated
  // in fewer than 1000 of the 100000 readings, that is under 1%.
  EXPECT_LT(behind, 1000);
}

TEST(Cache, TypedLookupAndExpiry) {
  ManualClock clock;
  Cache c({.now = clock.fn()});
  c.Set<std::string>("forever", "a");
  c.Set<int>("short", 7, 10s);
  EXPECT_EQ(c.Get<std::string>("forever"), "a");
  EXPECT_FALSE(c.Get<int>("forever")) << "a value of another type is not found";
  EXPECT_FALSE(c.Get<std::string>("missing"));
  EXPECT_EQ(c.Get<int>("short"), 7);
  // The entry was stored at 1,000,000 with 10,000 ms, so it ends at 1,010,000, exactly the time
  // now. An entry is live only while its end is greater than now.
  clock.Advance(10s);
  EXPECT_FALSE(c.Get<int>("short")) << "expired entries are never returned, swept or not";
  EXPECT_EQ(c.Size(), 2u);
  c.Sweep();
  EXPECT_EQ(c.Size(), 1u);
  EXPECT_EQ(c.Get<std::string>("forever"), "a");
}

TEST(Cache, EntriesExpireAtTheirMillisecondAndTheSweepFreesThem) {
  ManualClock clk;
  Cache c({.now = clk.fn()});
  c.Set("ttl", std::string("v"), 900s);
  c.Set("forever", std::string("f"));
  // The time is now 1,899,999 and the entry ends at 1,900,000: one millisecond of life is left,
  // and the next step uses it up.
  clk.now += 899'999;
  EXPECT_EQ(c.Get<std::string>("ttl"), "v");
  clk.now += 1;
  EXPECT_FALSE(c.Get<std::string>("ttl").has_value());
  EXPECT_FALSE(c.Has("ttl"));
  EXPECT_EQ(c.Size(), 2u);  // still held until the sweep
  EXPECT_EQ(c.Sweep(), 1u);
  EXPECT_EQ(c.Size(), 1u);
  clk.now += 365LL * 24 * 3600 * 1000;
  EXPECT_EQ(c.Get<std::string>("forever"), "f");
}

// Replace stores only over a live entry: a deleted or expired key stays away.
TEST(Cache, ReplaceStoresOnlyOverALiveEntry) {
  ManualClock clk;
  Cache c({.now = clk.fn()});
  EXPECT_FALSE(c.Replace("none", 1, 10s));
  EXPECT_FALSE(c.Has("none"));
  c.Set("k", 1, 10s);
  EXPECT_TRUE(c.Replace("k", 2, 20s));
  // At 1,015,000 the first lifetime, ending at 1,010,000, would be over; the replaced entry ends
  // at 1,020,000.
  clk.now += 15'000;
  EXPECT_EQ(c.Get<int>("k"), 2) << "with the new lifetime";
  c.Delete("k");
  EXPECT_FALSE(c.Replace("k", 3, 10s));
  EXPECT_FALSE(c.Has("k"));
  c.Set("old", 1, 1s);
  // The entry ends at this very millisecond but is still in the map, as nothing has swept it.
  // Replace must therefore refuse it for its age, not for its absence.
  clk.now += 1'000;
  EXPECT_FALSE(c.Replace("old", 2, 10s));
  EXPECT_FALSE(c.Has("old"));
}

TEST(Cache, TypedReadsFindOnlyTheStoredType) {
  Cache c;
  c.Set("s", std::string("x"));
  c.Set("m", Marker{});
  // The cache compares types exactly and converts nothing, so a uint8_t is not found as an int
  // although its value would fit.
  c.Set("p", uint8_t{3});
  EXPECT_FALSE(c.Get<int>("s").has_value());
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

TEST(Cache, GetWithSupplyStoresOnlyValidValues) {
  ManualClock clock;
  Cache c({.now = clock.fn()});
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
  EXPECT_EQ(calls, 3) << "the second lookup is answered from the cache";
  // The kept value was stored for 600 s and the clock has not moved since, so this step lands
  // exactly on its end.
  clock.Advance(600s);
  (void)c.GetWithSupply<std::vector<std::string>>("k", good);
  EXPECT_EQ(calls, 4) << "an expired entry is supplied again";
}

TEST(Cache, SupplierStoresOnlyWhatItKeeps) {
  ManualClock clk;
  Cache c({.now = clk.fn()});
  int calls = 0;
  auto refuse = [&] { ++calls; return Supplied<int>{0, false, 1800s}; };
  auto give = [&] { ++calls; return Supplied<int>{7, true, 1800s}; };
  EXPECT_EQ(c.GetWithSupply<int>("k", refuse), std::make_pair(0, false));
  EXPECT_EQ(c.GetWithSupply<int>("k", give), std::make_pair(7, true));
  // Answered from the entry the call before stored, so the supplier does not run and calls stays
  // at 2.
  EXPECT_EQ(c.GetWithSupply<int>("k", give), std::make_pair(7, true));
  EXPECT_EQ(calls, 2);
  clk.now += 1800'000;
  EXPECT_EQ(c.GetWithSupply<int>("k", give), std::make_pair(7, true));
  EXPECT_EQ(calls, 3);
}

// A supplier reads its source, the source changes and the change's removal comes,
// then the supplier would store: what it read is stale and must not be kept.
TEST(Cache, ASupplyThatARemovalCrossesIsAnsweredButNotKept) {
  struct Case {
    const char* name;
    std::function<void(Cache&)> remove;
  };
  // None of these removals finds an entry to remove, since k is not stored yet. What stops the
  // store is that a removal call was made, not what it removed.
  const std::vector<Case> cases = {
      {"Delete of the key", [](Cache& c) { c.Delete("k"); }},
      {"Delete that finds nothing", [](Cache& c) { c.Delete("other"); }},
      {"DeleteByKey", [](Cache& c) { c.DeleteByKey([](std::string_view k) { return k == "none"; }); }},
      {"DeleteByValue", [](Cache& c) { c.DeleteByValue([](const std::any&) { return false; }); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Cache c;
    // Gives the two predicates an entry to look at; in an empty cache they would not run.
    c.Set("unrelated", 1);
    int calls = 0;
    auto stale = [&] {
      ++calls;
      // Calling back into the cache from a supplier works only because GetWithSupply holds no lock
      // while it supplies.
      tc.remove(c);
      return Supplied<int>{1, true, 600s};
    };
    EXPECT_EQ(c.GetWithSupply<int>("k", stale), std::make_pair(1, true));
    EXPECT_FALSE(c.Has("k"));
    auto fresh = [&] {
      ++calls;
      return Supplied<int>{2, true, 600s};
    };
    // The removal count is read afresh on each miss, so the earlier removal does not count against
    // this supply. It is stored, and the next call finds it without running fresh.
    EXPECT_EQ(c.GetWithSupply<int>("k", fresh), std::make_pair(2, true));
    EXPECT_EQ(c.GetWithSupply<int>("k", fresh), std::make_pair(2, true));
    EXPECT_EQ(calls, 2) << "a supply no removal crossed is kept";
  }
}

TEST(Cache, SetIfStoresOnlyWhileItsConditionHolds) {
  Cache c;
  bool keep = false;
  EXPECT_FALSE(c.SetIf("k", std::string("v"), kNoExpiry, [&] { return keep; }));
  EXPECT_FALSE(c.Has("k"));
  keep = true;
  EXPECT_TRUE(c.SetIf("k", std::string("v"), kNoExpiry, [&] { return keep; }));
  EXPECT_EQ(c.Get<std::string>("k"), "v");
}

TEST(Cache, DeleteByKeyPredicate) {
  Cache c;
  for (const char* k : {"appUser_ann-mainx", "appUser_anna-mainx", "appUser_bob-mainx", "other"}) c.Set<int>(k, 1);
  // A prefix knows no end of a name: appUser_ann also takes the entry of appUser_anna, as the
  // checks below expect.
  c.DeleteByKey([](std::string_view k) { return k.starts_with("appUser_ann"); });
  EXPECT_FALSE(c.Get<int>("appUser_ann-mainx"));
  EXPECT_FALSE(c.Get<int>("appUser_anna-mainx"));
  EXPECT_TRUE(c.Get<int>("appUser_bob-mainx"));
  EXPECT_TRUE(c.Get<int>("other"));
}

TEST(Cache, DeleteByValueSeesOnlyLiveEntries) {
  ManualClock clk;
  Cache c({.now = clk.fn()});
  c.Set("a", std::string("alice"));
  c.Set("b", std::string("bob"));
  c.Set("a2", std::string("alice"));
  c.Set("old", std::string("alice"), 1s);
  c.Set("n", 1);
  clk.now += 1000;
  int examined = 0;
  c.DeleteByValue([&](const std::any& v) {
    ++examined;
    // The pointer form of any_cast gives null for another type instead of throwing, so the int
    // under n is examined and simply not accepted.
    const auto* s = std::any_cast<std::string>(&v);
    return s && *s == "alice";
  });
  EXPECT_EQ(examined, 4);  // the expired entry is not part of the snapshot
  EXPECT_FALSE(c.Has("a"));
  EXPECT_FALSE(c.Has("a2"));
  EXPECT_TRUE(c.Has("b"));
  EXPECT_TRUE(c.Has("n"));
}

TEST(Cache, SweepingTaskDropsExpiredEntries) {
  ManualClock clk;
  Cache c({.now = clk.fn(), .sweep_period = 5ms});
  c.Set<int>("gone", 1, 1s);
  c.Set<int>("kept", 2);
  clk.Advance(2s);
  // Waits for the sweeper for about two seconds at least before giving up, and stops as soon as it
  // has run. Size is polled because it counts expired entries until they are freed, whereas Get
  // would hide them at once.
  for (int i = 0; i < 2000 && c.Size() != 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(c.Size(), 1u);
  EXPECT_EQ(c.Get<int>("kept"), 2);
}

TEST(Cache, SweeperSweepsInTheBackgroundAndStopsWithTheCache) {
  ManualClock clk;
  auto c = std::make_unique<Cache>(Cache::Options{.now = clk.fn(), .sweep_period = 5ms});
  c->Set("k", 1, 1ms);
  clk.now += 1;
  for (int i = 0; i < 2000 && c->Size() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(c->Size(), 0u);
  // The destructor asks the thread to stop and waits for it, so a sweeper that ignored the request
  // would hang the test here.
  c.reset();  // joins the sweeper
}

TEST(Cache, ConcurrentUse) {
  Cache c;
  // Declared after the cache, so the threads are joined by the vector's destructor before the
  // cache goes.
  std::vector<std::jthread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&c, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string k = "k" + std::to_string(i % 20);
        // The value depends on the key alone, so the checks hold whichever thread supplied it. A
        // supply crossed by another thread's DeleteByKey is not stored, yet still returns its
        // value with true.
        auto [v, ok] = c.GetWithSupply<int>(k, [&] { return Supplied<int>{i % 20, true, kNoExpiry}; });
        EXPECT_TRUE(ok);
        EXPECT_EQ(v, i % 20);
        if (i % 50 == t) c.DeleteByKey([&](std::string_view key) { return key == k; });
      }
    });
  }
}

TEST(Cache, ConcurrentWritersAndReaders) {
  Cache c;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string k = "k" + std::to_string(i % 50);
        c.Set(k, t, 10s);
        (void)c.Get<int>(k);
        if (i % 100 == 0) c.Sweep();
      }
    });
  }
  for (auto& t : ts) t.join();
  // The 2000 rounds of each thread cover all 50 keys, and with 10 s to live none should expire
  // before this count, so the sweeps in between have nothing to free.
  EXPECT_EQ(c.Size(), 50u);
}

}  // namespace
}  // namespace tvl::cache
