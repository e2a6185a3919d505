/*
 * Checks the boolean parser and the digest helper against fixed values, and the task threads by
 * running real ones. Each Tasks test builds its own instance and picks the idle time it needs,
 * long to keep threads waiting and short to see them leave. A task's flag is set while its thread
 * still counts as busy, so the tests poll Waiting() and Busy() instead of reading them once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <set>
#include <thread>

#include "common/concurrent/plain_log.h"
#include "common/sutils/testing/wait.h"
#include "sdk/utils/tasks.h"
#include "sdk/utils/utils.h"

namespace tvl::sdk::utils {
namespace {

using namespace std::chrono_literals;
using sutils::testing::WaitUntil;

// Matching is exact: "tRUE" and " true" are refused, so case is not folded and spaces are not
// trimmed. Other text gives no value, which callers can tell from false.
TEST(ParseBool, OnlyTheTwelveFormsAreBooleans) {
  struct Case {
    std::string_view text;
    std::optional<bool> want;
  } cases[] = {
      {"1", true},       {"t", true},        {"T", true},     {"true", true},  {"TRUE", true},   {"True", true},
      {"0", false},      {"f", false},       {"F", false},    {"false", false}, {"FALSE", false}, {"False", false},
      {"yes", std::nullopt}, {"", std::nullopt}, {"tRUE", std::nullopt}, {" true", std::nullopt},
      {"2", std::nullopt},   {"on", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseBool(c.text), c.want) << "\"" << c.text << "\"";
}

TEST(MD5Hex, LowerCaseHexOfTheDigest) {
  EXPECT_EQ(MD5Hex("notes1video"), "170934466ea9923abe337165e756a000");
  // Empty input is valid and gives the digest of zero bytes.
  EXPECT_EQ(MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

// However many tasks run already, a new one starts at once: each of these waits
// until all of them have begun, which never happens behind a bounded set of workers.
TEST(Tasks, EveryTaskStartsAtOnceWithoutABound) {
  Tasks tasks(200ms);
  constexpr int kMany = 64;
  // With a limit of 63 threads, 63 tasks would block here and the last could not start to release
  // them.
  std::latch all_began(kMany);
  std::atomic<int> finished{0};
  for (int i = 0; i < kMany; ++i) {
    tasks.Go([&] {
      all_began.arrive_and_wait();
      ++finished;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return finished.load() == kMany; }, 20s));
}

// Threads that ended a task take the next ones: sequential tasks after a burst start
// no new threads.
TEST(Tasks, WaitingThreadsTakeLaterTasks) {
  // An idle time far beyond the test's length, so neither thread leaves while the later tasks run.
  Tasks tasks(60s);
  // Makes the first two tasks overlap, which forces two threads.
  std::latch both(2);
  tasks.Go([&] { both.arrive_and_wait(); });
  tasks.Go([&] { both.arrive_and_wait(); });
  ASSERT_TRUE(WaitUntil([&] { return tasks.Waiting() == 2 && tasks.Busy() == 0; }, 10s));
  std::mutex mu;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> done{false};
    tasks.Go([&] {
      std::lock_guard lk(mu);
      ids.insert(std::this_thread::get_id());
      done = true;
    });
    // Waiting for Busy() to reach zero as well keeps the tasks strictly one after another.
    ASSERT_TRUE(WaitUntil([&] { return done.load() && tasks.Busy() == 0; }, 10s));
  }
  // One thread may happen to take all twenty, so two is the upper limit and not the expected
  // count.
  EXPECT_LE(ids.size(), 2u) << "a task started a thread while two waited";
  EXPECT_EQ(tasks.Waiting(), 2u);
}

TEST(Tasks, WaitingThreadsEndAfterTheirIdleTime) {
  Tasks tasks(100ms);
  std::atomic<bool> done{false};
  tasks.Go([&] { done = true; });
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return tasks.Waiting() == 0 && tasks.Busy() == 0; }, 10s));
}

TEST(Tasks, ACrashIsReportedAndTheThreadGoesOn) {
  std::mutex mu;
  std::string logged;
  concurrent::SetPlainLogSink([&](std::string_view m) {
    std::lock_guard lk(mu);
    logged += m;
  });
  {
    Tasks tasks(5s);
    tasks.Go([] { throw std::runtime_error("boom in a task"); });
    // The thread counts as waiting only after its guarded call has returned, so this shows that it
    // survived the exception. The next task is then handed to it.
    ASSERT_TRUE(WaitUntil([&] { return tasks.Waiting() == 1; }, 10s));
    std::atomic<bool> ran{false};
    tasks.Go([&] { ran = true; });
    EXPECT_TRUE(WaitUntil([&] { return ran.load(); }, 10s));
  }  // the destructor ends the waiting thread
  // Done after the inner scope, when the destructor has seen the thread leave and nothing of this
  // instance can still write to the sink.
  concurrent::SetPlainLogSink(nullptr);
  std::lock_guard lk(mu);
  EXPECT_NE(logged.find("[PANIC] Recovered from panic: boom in a task"), std::string::npos) << logged;
}

TEST(Tasks, DestructionWaitsForRunningTasks) {
  std::atomic<bool> finished{false};
  {
    Tasks tasks(5s);
    std::latch began(1);
    tasks.Go([&] {
      began.count_down();
      std::this_thread::sleep_for(200ms);
      finished = true;
    });
    // Makes sure destruction begins while the task is running, with its sleep still ahead or under
    // way.
    began.wait();
  }
  // Declared outside the scope so that it can be read after destruction, which returns only when
  // no thread is busy or waiting.
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace tvl::sdk::utils
