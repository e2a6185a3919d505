// The nightly jobs on a clock moved by hand: each runs at its time of day in the
// injected zone (with the clock's instant where it takes one), not before, every day,
// and never after Stop; the cron expressions are six-field ones.
#include "core/modules/tvlcore/pkg/dailyjobs/dailyjobs.h"

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace tvl::core::dailyjobs {
namespace {

using namespace std::chrono_literals;
using Sec = cron::Seconds;

// 2026-12-18 00:00:00 UTC.
constexpr Sec kMidnight{std::chrono::seconds(1797552000)};

int64_t Ms(Sec t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

class Recorder {
 public:
  std::function<void(int64_t)> Fn(std::string name) {
    return [this, name](int64_t now) {
      std::lock_guard lk(mu_);
      calls_.push_back({name, now});
      cv_.notify_all();
    };
  }
  // Waits (bounded) until `n` calls were recorded; the calls so far.
  std::vector<std::pair<std::string, int64_t>> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, int64_t>> calls_;
};

class DailyJobsTest : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }
  // Starts the jobs with the clock at `start` in a zone `offset` east of UTC.
  // Only the two cleans are recorded unless `all`.
  void StartAt(Sec start, std::chrono::seconds offset = 0s, bool all = false) {
    clock_ = std::make_shared<cron::ManualClock>(start);
    Env env;
    env.clock = clock_;
    env.zone = cron::FixedZone(offset);
    env.clean_chunks = rec_.Fn("chunks");
    env.clean_once_shares = rec_.Fn("once");
    env.clean_history = [this, all] {
      if (all) rec_.Fn("history")(0);
    };
    env.check_auto_update = [this, all] {
      if (all) rec_.Fn("update")(0);
    };
    ASSERT_TRUE(StartCron(env));
  }
  std::shared_ptr<cron::ManualClock> clock_;
  Recorder rec_;
};

TEST_F(DailyJobsTest, FourJobsAtTheirTimesInTheirOrder) {
  StartAt(kMidnight + 30min, 0s, true);
  size_t n = 0;
  const std::vector<std::chrono::seconds> times{1h + 10min - 1s, 1h + 10min, 2h + 10min - 1s, 2h + 10min,
                                                 3h - 1s,         3h,          4h - 1s,         4h};
  for (auto t : times) {
    clock_->Set(kMidnight + t);
    if (t % 60s == 0s) rec_.WaitFor(++n);
  }
  auto calls = rec_.WaitFor(4);
  ASSERT_EQ(calls.size(), 4u);
  std::vector<std::string> names;
  for (const auto& c : calls) names.push_back(c.first);
  EXPECT_EQ(names, (std::vector<std::string>{"history", "chunks", "update", "once"}));
  EXPECT_EQ(calls[1].second, Ms(kMidnight + 2h + 10min));
  EXPECT_EQ(calls[3].second, Ms(kMidnight + 4h));
}

// The cron expressions have six fields; the scheduler of these jobs refuses the classic
// five-field form, which another scheduler's five-only mode takes.
TEST(DailyJobsSpecs, SixFieldsOnly) {
  for (auto spec : {kHistoryCleanSpec, kChunkCleanSpec, kOnceShareCleanSpec, kAutoUpdateSpec}) {
    EXPECT_TRUE(cron::Schedule::Parse(spec, kFieldCount)) << spec;
  }
  auto clock = std::make_shared<cron::ManualClock>(kMidnight);
  cron::Scheduler six(clock, cron::FixedZone(0s), kFieldCount);
  EXPECT_FALSE(six.AddFunc("0 3 * * *", [] {}));
  cron::Scheduler five(clock, cron::FixedZone(0s), cron::FieldCount::kFive);
  EXPECT_TRUE(five.AddFunc("0 3 * * *", [] {}));
  EXPECT_FALSE(five.AddFunc(kAutoUpdateSpec, [] {}));
}

// 05:00 UTC is 07:00 at +02:00: the next 01:10 local is 23:10 UTC the same day.
TEST_F(DailyJobsTest, HistoryCleanIsDueAtTenPastOneLocalTime) {
  StartAt(kMidnight + 5h, 2h, true);
  clock_->Set(kMidnight + 23h + 9min + 59s);
  clock_->Set(kMidnight + 23h + 10min);
  auto calls = rec_.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "history");
}

TEST_F(DailyJobsTest, EachCleanRunsAtItsTimeOfDayWithTheClocksInstant) {
  StartAt(kMidnight + 2h + 9min + 59s);
  clock_->Set(kMidnight + 2h + 10min);
  auto calls = rec_.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::pair<std::string, int64_t>{"chunks", Ms(kMidnight + 2h + 10min)}));
  clock_->Set(kMidnight + 4h);
  calls = rec_.WaitFor(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (std::pair<std::string, int64_t>{"once", Ms(kMidnight + 4h)}));
  // The next day both come again, in their order.
  clock_->Set(kMidnight + 24h + 2h + 10min);
  calls = rec_.WaitFor(3);
  clock_->Set(kMidnight + 24h + 4h);
  calls = rec_.WaitFor(4);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2], (std::pair<std::string, int64_t>{"chunks", Ms(kMidnight + 26h + 10min)}));
  EXPECT_EQ(calls[3], (std::pair<std::string, int64_t>{"once", Ms(kMidnight + 28h)}));
}

TEST_F(DailyJobsTest, TimesAreReadInTheInjectedZone) {
  // 02:10 at UTC+8 is 18:10 UTC the day before.
  StartAt(kMidnight - 6h, 8h);
  clock_->Set(kMidnight - 5h - 50min);
  auto calls = rec_.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::pair<std::string, int64_t>{"chunks", Ms(kMidnight - 5h - 50min)}));
}

TEST_F(DailyJobsTest, NothingRunsAfterStopAndAStartAgainSchedulesAfresh) {
  StartAt(kMidnight);
  Stop();
  clock_->Set(kMidnight + 5h);
  // A second start on a new clock: only its own jobs run, once each.
  StartAt(kMidnight + 2h + 9min);
  clock_->Set(kMidnight + 2h + 10min);
  rec_.WaitFor(1);
  clock_->Set(kMidnight + 4h);
  auto calls = rec_.WaitFor(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, "chunks");
  EXPECT_EQ(calls[1].first, "once");
  Stop();
  Stop();  // harmless twice
}

TEST_F(DailyJobsTest, AJobThatThrowsDoesNotStopTheNextDay) {
  clock_ = std::make_shared<cron::ManualClock>(kMidnight);
  Env env;
  env.clock = clock_;
  env.zone = cron::FixedZone(0s);
  std::atomic<int> runs{0};
  env.clean_chunks = [&](int64_t now) {
    if (runs++ == 0) throw std::runtime_error("disk gone");
    rec_.Fn("chunks")(now);
  };
  env.clean_once_shares = rec_.Fn("once");
  env.clean_history = [] {};
  env.check_auto_update = [] {};
  ASSERT_TRUE(StartCron(env));
  clock_->Set(kMidnight + 2h + 10min);
  clock_->Set(kMidnight + 4h);
  rec_.WaitFor(1);
  clock_->Set(kMidnight + 26h + 10min);
  auto calls = rec_.WaitFor(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, "once");
  EXPECT_EQ(calls[1], (std::pair<std::string, int64_t>{"chunks", Ms(kMidnight + 26h + 10min)}));
}

}  // namespace
}  // namespace tvl::core::dailyjobs
