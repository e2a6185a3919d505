// The compiled-model cache: one compilation per key, failures not cached, eviction
// by idle time on an injected clock, and the restart after the third emptying.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>

#include "ai/runtime/openvino_runtime.h"

namespace tvl::ai {
namespace {

// The injected clock counts nanoseconds, so test times are written as multiples of this.
constexpr std::int64_t kSec = 1'000'000'000;

// Each test moves a fake clock and calls the runtime directly. The runtime's callbacks reach now,
// restarts and between through the captured this, so rt is declared last: it is destroyed first,
// while everything its callbacks read still exists.
struct CacheFixture : ::testing::Test {
  // Atomic because an eviction thread can read the clock while the test moves it.
  std::atomic<std::int64_t> now{1000 * kSec};
  std::atomic<int> restarts{0};
  // Left empty, this does nothing; a test sets it to act just before an eviction pass takes its
  // write lock.
  std::function<void()> between;
  std::unique_ptr<OpenVinoRuntimeSingleton> rt;

  // Interval 0 is for tests that run the eviction passes themselves through RunEvictionPass.
  void SetUp() override { rt = Make(0); }

  std::unique_ptr<OpenVinoRuntimeSingleton> Make(std::int64_t interval) {
    OpenVinoRuntimeSingleton::Options o;
    o.now_ns = [this] { return now.load(); };
    o.restart_unit = [this] { ++restarts; };
    o.make_core = [] { return std::make_shared<infer::Core>(); };
    o.before_write_lock = [this] {
      if (between) between();
    };
    o.gc_interval_s = interval;
    return std::make_unique<OpenVinoRuntimeSingleton>(o);
  }

  // Fetches key through a factory that counts its calls.
  std::shared_ptr<infer::CompiledModel> Get(ModelKey key, int* calls = nullptr) {
    // The factory returns an empty CompiledModel, so these tests need no model file on disk. A
    // null calls just skips the counting.
    return rt->getCompiledModel(key, [calls] {
      if (calls) ++*calls;
      return infer::CompiledModel();
    });
  }
};

TEST_F(CacheFixture, FactoryRunsOnlyOnMissAndPerKey) {
  int face = 0, embed = 0;
  auto a = Get(RETINA_FACE_320, &face);
  auto b = Get(RETINA_FACE_320, &face);
  Get(WEBFACE_R50, &embed);
  EXPECT_EQ(face, 1);
  EXPECT_EQ(embed, 1);
  // The same address shows that a hit hands out the cached object, not a second one.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(rt->CachedCount(), 2u);
}

TEST_F(CacheFixture, ThrowingFactoryLeavesKeyAbsentAndIsCalledAgain) {
  int calls = 0;
  auto failing = [&]() -> infer::CompiledModel {
    ++calls;
    throw std::runtime_error("cannot read model");
  };
  EXPECT_THROW(rt->getCompiledModel(IMAGE_CLASSIFICATION, failing), std::runtime_error);
  EXPECT_FALSE(rt->Contains(IMAGE_CLASSIFICATION));
  // The second call must reach the factory again; a remembered failure would leave calls at 1.
  EXPECT_THROW(rt->getCompiledModel(IMAGE_CLASSIFICATION, failing), std::runtime_error);
  EXPECT_EQ(calls, 2);
}

TEST_F(CacheFixture, ConcurrentMissesCompileOnce) {
  std::atomic<int> calls{0};
  std::latch started(1);
  std::thread first([&] {
    rt->getCompiledModel(IMG_CLIP_RN50, [&] {
      ++calls;
      // The latch opens from inside the first factory, so the main thread asks for the key while
      // that compilation is still running. The sleep keeps it running long enough for the two
      // calls to overlap.
      started.count_down();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return infer::CompiledModel();
    });
  });
  started.wait();
  rt->getCompiledModel(IMG_CLIP_RN50, [&] {
    ++calls;
    return infer::CompiledModel();
  });
  first.join();
  EXPECT_EQ(calls.load(), 1);
}

// Idle time is compared in whole seconds and must exceed the interval: 300.5 s becomes 300, which
// is not more than 300, so the model stays, while 301 goes.
TEST_F(CacheFixture, EvictsOnlyModelsIdleForMoreThanTheInterval) {
  struct Case {
    const char* name;
    std::int64_t idle_ns;
    bool evicted;
  } cases[] = {
      {"300 s", 300 * kSec, false},
      {"300.5 s truncates to 300", 300 * kSec + kSec / 2, false},
      {"301 s", 301 * kSec, true},
  };
  for (const auto& c : cases) {
    // A new runtime per case starts with an empty cache and an emptying count of zero, although
    // the clock runs on from the case before.
    rt = Make(0);
    Get(TEXT_CLIP_RN50);
    Get(CLIP_TOKENIZER);  // kept fresh so the cache never empties here
    now += c.idle_ns;
    Get(CLIP_TOKENIZER);
    rt->RunEvictionPass(300);
    EXPECT_EQ(rt->Contains(TEXT_CLIP_RN50), !c.evicted) << c.name;
    EXPECT_TRUE(rt->Contains(CLIP_TOKENIZER)) << c.name;
    EXPECT_EQ(rt->EmptyCount(), 0u) << c.name;
  }
}

TEST_F(CacheFixture, ModelUsedBetweenLookAndEraseStays) {
  Get(RETINA_FACE_320);
  now += 400 * kSec;
  // The pass first sees the model idle for 400 s, then this hook fetches it and renews its last
  // use. The erase step has to check the idle time again, or it would drop a model that was just
  // used.
  between = [&] { Get(RETINA_FACE_320); };
  EXPECT_EQ(rt->RunEvictionPass(300), 0u);
  EXPECT_TRUE(rt->Contains(RETINA_FACE_320));
  EXPECT_EQ(rt->EmptyCount(), 0u);
}

TEST_F(CacheFixture, HolderKeepsEvictedModelAndNextCallCompilesAgain) {
  int calls = 0;
  auto held = Get(WEBFACE_R50, &calls);
  now += 400 * kSec;
  rt->RunEvictionPass(300);
  EXPECT_FALSE(rt->Contains(WEBFACE_R50));
  // A count of 1 means the cache has let go of its reference; held alone keeps the model alive.
  EXPECT_EQ(held.use_count(), 1);  // still valid, now owned by the caller alone
  Get(WEBFACE_R50, &calls);
  EXPECT_EQ(calls, 2);
}

TEST_F(CacheFixture, ThirdEmptyingRestartsTheUnitAndLaterOnesAgain) {
  for (int round = 1; round <= 4; ++round) {
    Get(RETINA_FACE_320);
    now += 400 * kSec;
    rt->RunEvictionPass(300);
    EXPECT_EQ(rt->EmptyCount(), static_cast<std::uint64_t>(round));
    // Rounds 1 and 2 expect no restart, round 3 expects one and round 4 two, so the emptying count
    // is not reset by a restart.
    EXPECT_EQ(restarts.load(), round < 3 ? 0 : round - 2) << "round " << round;
  }
  // A pass that finds nothing to evict does not count.
  rt->RunEvictionPass(300);
  EXPECT_EQ(rt->EmptyCount(), 4u);
}

TEST_F(CacheFixture, EvictionThreadDropsIdleModels) {
  // This runtime evicts on its own thread. Being local, it is destroyed before the fixture members
  // its callbacks use.
  auto threaded = Make(1);
  threaded->getCompiledModel(IMG_CLIP_RN50, [] { return infer::CompiledModel(); });
  now += 10 * kSec;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The model's idle time follows the fake clock but the thread wakes in real time, so the test
  // polls, giving up after ten real seconds.
  while (threaded->Contains(IMG_CLIP_RN50) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(threaded->Contains(IMG_CLIP_RN50));
}

}  // namespace
}  // namespace tvl::ai
