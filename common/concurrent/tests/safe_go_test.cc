/*
 * Checks crash reporting and waiting for SafeGo, TaskGroup and ErrGroup. Most tests install a
 * PlainLogRecorder before starting tasks, so a report arrives as one recorded message. Detached
 * tasks cannot be joined, so their tests wait on the recorder, a latch or a bounded poll; the
 * group tests rely on Wait or the destructor instead.
 */
#include "common/concurrent/safe_go.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>

#include "common/concurrent/crash_trace.h"
#include "common/concurrent/tests/capture.h"

// External linkage, so that its name shows in the trace.
[[gnu::noinline]] void ThrowFromDeepInside(const char* what) { throw std::runtime_error(what); }

namespace tvl::concurrent {
namespace {

using testing::PlainLogRecorder;

TEST(SafeGoTest, CrashIsReportedOnceWithTraceAndProcessGoesOn) {
  PlainLogRecorder cap;
  std::atomic<bool> returned{false};
  std::latch go(1);
  SafeGo([&] {
    go.wait();  // the launching call must have returned before the crash
    ThrowFromDeepInside("boom");
  });
  // Set before the latch opens, so the crash cannot come before SafeGo has returned.
  returned = true;
  go.count_down();
  auto lines = cap.WaitFor(1);
  // Stops the test when no report came in time, since lines[0] is read below.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(returned);
  const std::string& m = lines[0];
  EXPECT_TRUE(m.starts_with("[PANIC] Recovered from panic: boom\nStack trace:\n")) << m;
  // The trace is taken where the exception was thrown, not where it was caught.
  EXPECT_NE(m.find("ThrowFromDeepInside"), std::string::npos) << m;
  EXPECT_EQ(m.back(), '\n');
}

// The latch of two releases both threads together, so that their reports compete for the logger.
// Each must still arrive as a message of its own.
TEST(SafeGoTest, TwoSimultaneousCrashesGiveTwoWholeReports) {
  PlainLogRecorder cap;
  std::latch start(2);
  for (const char* what : {"first", "second"}) {
    SafeGo([&start, what] {
      start.arrive_and_wait();
      ThrowFromDeepInside(what);
    });
  }
  auto lines = cap.WaitFor(2);
  ASSERT_EQ(lines.size(), 2u);
  // The order of arrival is not fixed, so the messages are counted by value: each comparison adds
  // 1 or 0.
  int first = 0, second = 0;
  for (const auto& m : lines) {
    EXPECT_TRUE(m.starts_with("[PANIC] Recovered from panic: ")) << m;
    EXPECT_NE(m.find("Stack trace:\n"), std::string::npos);
    first += m.find("panic: first\n") != std::string::npos;
    second += m.find("panic: second\n") != std::string::npos;
  }
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

TEST(SafeGoTest, NonStandardCrashValuesAndNormalEnd) {
  PlainLogRecorder cap;
  std::atomic<int> done{0};
  SafeGo([&] { ++done; });  // ends normally: writes nothing
  // An int matches none of the typed catch clauses of CrashValue and so takes the generic text.
  SafeGo([] { throw 42; });
  auto lines = cap.WaitFor(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[PANIC] Recovered from panic: unknown exception\n")) << lines[0];
  // The report may arrive before the other task has run, so this polls for up to 500 times 10 ms,
  // about 5 s.
  for (int i = 0; i < 500 && done == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done, 1);
  // Looks again once both tasks have done their work: the normal one must have added no message.
  EXPECT_EQ(cap.Lines().size(), 1u);
}

TEST(CrashReportTest, TextIsTheCrashLineWithTheThrowTraceAndNothingIsWritten) {
  // For programs that write the line at a level of their own: the same text as the
  // plain-logger report, with the trace of the throw site, and nothing written by itself.
  PlainLogRecorder cap;
  std::string report;
  try {
    ThrowFromDeepInside("at a level of its own");
  } catch (...) {
    report = CrashReport(std::current_exception());
  }
  EXPECT_TRUE(report.starts_with("[PANIC] Recovered from panic: at a level of its own\nStack trace:\n")) << report;
  EXPECT_NE(report.find("ThrowFromDeepInside"), std::string::npos) << report;
  EXPECT_TRUE(cap.Lines().empty());
}

// The stop may come before or after the task begins; the token keeps the request, so both orders
// end the loop. The limit of 500 rounds turns a lost request into a failed check instead of a
// hang.
TEST(SafeGoTest, StopTokenReachesTheTask) {
  std::stop_source src;
  std::atomic<bool> saw_stop{false};
  std::latch ended(1);
  SafeGo(src.get_token(), [&](std::stop_token st) {
    for (int i = 0; i < 500 && !st.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    saw_stop = st.stop_requested();
    ended.count_down();
  });
  src.request_stop();
  // SafeGo gives no handle to join, so the latch tells when saw_stop has been stored.
  ended.wait();
  EXPECT_TRUE(saw_stop);
}

// The counter is declared outside the inner scope, so it outlives the group whose members write to
// it. Leaving the scope must request the stop and then wait, or fewer than 4 would be counted.
TEST(TaskGroupTest, DestructorStopsAndWaitsForEveryTask) {
  std::atomic<int> ended{0};
  {
    TaskGroup g;
    for (int i = 0; i < 4; ++i) {
      g.Go([&](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++ended;
      });
    }
    g.Go([](std::stop_token) { throw std::runtime_error("crash inside a member"); });
    // No race here: the four looping members cannot end before the destructor requests the stop.
    EXPECT_TRUE(g.Busy());
  }
  EXPECT_EQ(ended.load(), 4);
}

TEST(TaskGroupTest, ACrashIsReportedBeforeWaitReturns) {
  // Owners go away (and processes exit) once Wait returns: the report of a member's
  // crash must be written by then, not in a thread that outlives its group.
  PlainLogRecorder cap;
  TaskGroup g;
  g.Go([](std::stop_token) { ThrowFromDeepInside("member of a group"); });
  g.Wait();
  // Lines reads without waiting, so a report written after Wait returned could be missing and fail
  // the test.
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[PANIC] Recovered from panic: member of a group\n"));
}

TEST(ErrGroupTest, CrashedOnlyMemberCountsAsNoError) {
  PlainLogRecorder cap;
  ErrGroup g;
  // The return after the throw is not reached; the Ok comes from the value SafeGoWithErrGroup
  // starts with.
  SafeGoWithErrGroup(g, []() -> Status { ThrowFromDeepInside("member"); return Ok(); });
  EXPECT_TRUE(g.Wait().has_value());
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[PANIC] Recovered from panic: member\n"));
}

// The second member ends early only if the first one's error requested stop on the shared token.
// Its own Ok must not replace the recorded error.
TEST(ErrGroupTest, WaitGivesTheFirstErrorAndCancelsTheOthers) {
  ErrGroup g;
  std::atomic<bool> cancelled{false};
  SafeGoWithErrGroup(g, []() -> Status { return Err("disk gone"); });
  SafeGoWithErrGroup(g, [&]() -> Status {
    auto st = g.Token();
    for (int i = 0; i < 500 && !st.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancelled = st.stop_requested();
    return Ok();
  });
  auto r = g.Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "disk gone");
  EXPECT_TRUE(cancelled);
}

TEST(ErrGroupTest, AllSucceedingAndEmptyGroupGiveOk) {
  ErrGroup empty;
  // With no threads to join, Wait leaves its loop at once and finds no error.
  EXPECT_TRUE(empty.Wait().has_value());
  ErrGroup g;
  std::atomic<int> n{0};
  for (int i = 0; i < 8; ++i) SafeGoWithErrGroup(g, [&]() -> Status { ++n; return Ok(); });
  EXPECT_TRUE(g.Wait().has_value());
  // Exact, because Wait joins all eight threads before it returns.
  EXPECT_EQ(n, 8);
}

}  // namespace
}  // namespace tvl::concurrent
