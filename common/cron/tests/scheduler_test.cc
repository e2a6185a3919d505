/*
 * Drives a Scheduler with a ManualClock, so that due times come when a test moves the clock and
 * not by waiting for them. Jobs run on other threads and report their names to a Runs object, on
 * which the test waits before it checks anything. Most tests begin at Start(), two seconds before
 * 03:00:00 UTC, add jobs, start the scheduler and then advance the clock.
 */
#include "common/cron/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tvl::cron {
namespace {

using namespace std::chrono;

// Counts runs and lets the test wait (bounded) for a number of them.
class Runs {
 public:
  void Add(const std::string& name) {
    std::lock_guard lk(mu_);
    names_.push_back(name);
    cv_.notify_all();
  }
  // The count is tested under the lock before sleeping, so runs that ended before this call are
  // seen as well. Gives false if n runs have not come within 20 seconds.
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, seconds{20}, [&] { return names_.size() >= n; });
  }
  // Returns a copy, so the caller can compare it while jobs still add names.
  std::vector<std::string> Names() {
    std::lock_guard lk(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
};

// 2025-03-14 02:59:58 UTC.
Seconds Start() { return sys_days{year{2025} / 3 / 14} + hours{2} + minutes{59} + seconds{58}; }

TEST(SchedulerTest, RunsJobsWhenTheManualClockReachesThem) {
  auto clock = std::make_shared<ManualClock>(Start());
  Scheduler s(clock, FixedZone(seconds{0}));
  Runs runs;
  ASSERT_TRUE(s.AddFunc("0 0 3 * * ?", [&] { runs.Add("three"); }).has_value());
  ASSERT_TRUE(s.AddFunc("0 0 4 * * ?", [&] { runs.Add("four"); }).has_value());
  s.Start();
  clock->Advance(seconds{1});  // 02:59:59: nothing due
  clock->Advance(seconds{1});  // 03:00:00
  ASSERT_TRUE(runs.WaitFor(1));
  EXPECT_EQ(runs.Names(), std::vector<std::string>{"three"});
  // Loop sets prev and next under the scheduler's lock before it launches the job, so once the run
  // has been seen both values are already in place.
  auto entries = s.Entries();
  ASSERT_EQ(entries.size(), 2u);
  // prev holds the time the run was due, 03:00:00, and not the moment its task began.
  EXPECT_EQ(entries[0].prev, Start() + seconds{2});
  EXPECT_EQ(entries[0].next, Start() + seconds{2} + days{1});
}

TEST(SchedulerTest, LocalZoneDecidesTheHour) {
  // 03:00 at UTC+8 is 19:00 UTC the day before.
  auto clock = std::make_shared<ManualClock>(sys_days{year{2025} / 3 / 13} + hours{18} + minutes{59} + seconds{59});
  Scheduler s(clock, FixedZone(hours{8}));
  Runs runs;
  ASSERT_TRUE(s.AddFunc("0 0 3 * * ?", [&] { runs.Add("three"); }).has_value());
  s.Start();
  clock->Advance(seconds{1});
  EXPECT_TRUE(runs.WaitFor(1));
}

TEST(SchedulerTest, JobsDueTogetherRunSideBySide) {
  auto clock = std::make_shared<ManualClock>(Start());
  Scheduler s(clock, FixedZone(seconds{0}));
  // Each job waits for the other: they finish only when both run at once.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  Runs runs;
  auto job = [&](std::string name) {
    // name is captured by value because it is a parameter of the outer lambda and is gone when the
    // job runs; the rest lives in the test body.
    return [&, name] {
      std::unique_lock lk(mu);
      ++started;
      cv.notify_all();
      // The wait releases mu, which lets the other job in to raise started to 2. If the jobs ran
      // one after the other, the first would time out without adding its name and WaitFor(2) would
      // fail.
      if (cv.wait_for(lk, seconds{20}, [&] { return started >= 2; })) runs.Add(name);
    };
  };
  ASSERT_TRUE(s.AddFunc("0 0 3 * * ?", job("a")).has_value());
  ASSERT_TRUE(s.AddFunc("0 0 3 * * ?", job("b")).has_value());
  s.Start();
  clock->Advance(seconds{2});
  ASSERT_TRUE(runs.WaitFor(2));
}

TEST(SchedulerTest, ACrashingJobLeavesTheSchedulerRunning) {
  auto clock = std::make_shared<ManualClock>(Start());
  Scheduler s(clock, FixedZone(seconds{0}));
  Runs runs;
  ASSERT_TRUE(s.AddFunc("* * * * * *", [&] {
                 runs.Add("crash");
                 throw std::runtime_error("job fault");
               }).has_value());
  s.Start();
  clock->Advance(seconds{1});
  // Waits for the first run before moving the clock again. Two quick moves could be seen by the
  // loop as one, and the job would then run once for both seconds.
  ASSERT_TRUE(runs.WaitFor(1));
  clock->Advance(seconds{1});
  // The second run shows that the timer thread outlived the exception.
  ASSERT_TRUE(runs.WaitFor(2));
}

TEST(SchedulerTest, RemovedEntriesNoLongerRun) {
  auto clock = std::make_shared<ManualClock>(Start());
  Scheduler s(clock, FixedZone(seconds{0}));
  Runs runs;
  auto gone = s.AddFunc("* * * * * *", [&] { runs.Add("gone"); });
  ASSERT_TRUE(gone.has_value());
  ASSERT_TRUE(s.AddFunc("*/2 * * * * *", [&] { runs.Add("kept"); }).has_value());
  // Removed before Start, so the entry is gone before the loop looks for due jobs. It would have
  // been due from 02:59:59 on.
  s.Remove(*gone);
  s.Remove(12345);  // unknown: ignored
  ASSERT_EQ(s.Entries().size(), 1u);
  s.Start();
  clock->Advance(seconds{2});  // 03:00:00
  ASSERT_TRUE(runs.WaitFor(1));
  EXPECT_EQ(runs.Names(), std::vector<std::string>{"kept"});
}

TEST(SchedulerTest, AClockJumpRunsAJobOnceAndReschedulesAfterTheNewTime) {
  auto clock = std::make_shared<ManualClock>(Start());
  Scheduler s(clock, FixedZone(seconds{0}));
  Runs runs;
  ASSERT_TRUE(s.AddFunc("0 * * * * *", [&] { runs.Add("minute"); }).has_value());
  s.Start();
  // The jump passes 121 due times, 03:00:00 to 05:00:00 at one a minute, yet the loop sees the
  // entry due once and launches one run.
  clock->Advance(hours{2} + seconds{10});  // 05:00:08
  ASSERT_TRUE(runs.WaitFor(1));
  auto e = s.Entries();
  ASSERT_EQ(e.size(), 1u);
  // The next time is searched from 05:00:08, not from the missed 03:00:00: 02:59:58 plus 2 h 62 s
  // is 05:01:00.
  EXPECT_EQ(e[0].next, Start() + hours{2} + seconds{62});  // 05:01:00
  EXPECT_EQ(runs.Names().size(), 1u);
}

TEST(SchedulerTest, BadExpressionsAreRefused) {
  auto clock = std::make_shared<ManualClock>(Start());
  Scheduler s(clock, FixedZone(seconds{0}));
  EXPECT_FALSE(s.AddFunc("0 0 25 * * ?", [] {}).has_value());
  // The expression is good here; nullptr makes an empty std::function, which AddFunc refuses
  // before it stores an entry.
  EXPECT_FALSE(s.AddFunc("0 0 1 * * ?", nullptr).has_value());
  EXPECT_TRUE(s.Entries().empty());
}

// The field counts a scheduler takes: any by default (five-field jobs run at second 0),
// six only or five only when the scheduler or the job says so.
TEST(SchedulerTest, FieldCountOfTheSchedulerOrOfTheJob) {
  struct Case {
    FieldCount sched;
    // Empty means that the scheduler's own count applies; a value here wins over it, so a kSix
    // scheduler takes a five-field job marked kFive.
    std::optional<FieldCount> job;
    const char* spec;
    bool taken;
  } cases[] = {
      {FieldCount::kAny, {}, "0 3 * * *", true},
      {FieldCount::kAny, {}, "0 0 3 * * ?", true},
      {FieldCount::kSix, {}, "0 3 * * *", false},
      {FieldCount::kSix, {}, "0 0 3 * * ?", true},
      {FieldCount::kFive, {}, "0 3 * * *", true},
      {FieldCount::kFive, {}, "0 0 3 * * ?", false},
      {FieldCount::kAny, FieldCount::kSix, "0 3 * * *", false},
      {FieldCount::kSix, FieldCount::kFive, "0 3 * * *", true},
      {FieldCount::kSix, {}, "@daily", true},
  };
  for (const auto& c : cases) {
    // A new scheduler for each case keeps the entry count at 0 or 1. It is not started, since
    // AddFunc alone decides the result.
    Scheduler s(std::make_shared<ManualClock>(Start()), FixedZone(seconds{0}), c.sched);
    auto id = s.AddFunc(c.spec, [] {}, c.job);
    EXPECT_EQ(id.has_value(), c.taken) << c.spec << " " << static_cast<int>(c.sched);
    EXPECT_EQ(s.Entries().size(), c.taken ? 1u : 0u) << c.spec;
  }
  // A five-field job of the default scheduler falls due at second 0 of its minute.
  auto clock = std::make_shared<ManualClock>(Start());
  Scheduler s(clock, FixedZone(seconds{0}));
  Runs runs;
  ASSERT_TRUE(s.AddFunc("0 3 * * *", [&] { runs.Add("five"); }).has_value());
  // AddFunc works out the first due time itself, so it can be read before Start.
  EXPECT_EQ(s.Entries()[0].next, Start() + seconds{2});
  s.Start();
  clock->Advance(seconds{2});
  EXPECT_TRUE(runs.WaitFor(1));
}

TEST(SchedulerTest, EveryRunsRelativeToTheLastRun) {
  auto clock = std::make_shared<ManualClock>(Start());
  Scheduler s(clock, FixedZone(seconds{0}));
  Runs runs;
  ASSERT_TRUE(s.AddFunc("@every 5s", [&] { runs.Add("every"); }).has_value());
  s.Start();
  // Leaves the clock one second short of the first due time, which AddFunc set to 5 s after the
  // start.
  clock->Advance(seconds{4});
  clock->Advance(seconds{1});
  // Once this run is seen, the next time has been set to 10 s after the start, so the move by 5 s
  // below reaches it exactly.
  ASSERT_TRUE(runs.WaitFor(1));
  clock->Advance(seconds{5});
  ASSERT_TRUE(runs.WaitFor(2));
}

// Compares addresses, as both calls must return the same object. The first call also starts its
// timer thread on the system clock.
TEST(SchedulerTest, ProcessSchedulerIsOneInstance) {
  EXPECT_EQ(&ProcessScheduler(), &ProcessScheduler());
}

}  // namespace
}  // namespace tvl::cron
