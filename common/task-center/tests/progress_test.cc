/*
 * Drives one task's progress reporting against an in-memory store and checks which messages reach
 * that store and what they contain. Each task test builds a type with the notification settings
 * under test, attaches a task through the fixture, starts progress with a total, then feeds in
 * increments. Rate and cost depend on a clock the test moves by hand, so they come out exact. The
 * periodic publisher instead ticks in real time, so its tests sleep or poll.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/task-center/task.h"
#include "common/task-center/testing/memory_store.h"

namespace tvl::taskcenter {
namespace {

using namespace std::chrono_literals;
using testing::MemoryStore;

// A task attached to an in-memory store and a hand-driven clock.
struct Fixture {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  // Read as milliseconds: advancing it by 2000 yields a cost of 2000 and a rate taken over two
  // seconds.
  std::shared_ptr<std::atomic<int64_t>> clock = std::make_shared<std::atomic<int64_t>>(1'000'000);
  TaskDO task;

  explicit Fixture(TaskTypeDO type) {
    task.UUID = "u-1";
    task.TaskType = type.TaskType;
    task.TaskTitle = "copy";
    task.UGN = {"ann", "ann", "main"};
    task.Status = kStatusProcessing;
    // The callback holds its own shared pointer to the counter. Capturing the member directly
    // would capture the fixture itself and tie the callback to its lifetime.
    auto c = clock;
    task.Attach(store, type, [c] { return c->load(); });
  }
  std::vector<int64_t> PublishedCurrents() {
    std::vector<int64_t> out;
    for (auto& p : store->Progresses()) out.push_back(p.progress.Current);
    return out;
  }
};

// The interval is a share of the total, so 0.05 with a total of 1000 means 50 units.
TaskTypeDO Type(double percent_interval = 0.05) {
  TaskTypeDO t;
  t.TaskType = "copy";
  t.TaskName = "Copy";
  t.NotifyType = NotifyUser;
  t.NotifyPercentInterval = percent_interval;
  t.RateType = RateCount;
  return t;
}

// A percent is a fraction with four decimals, not a number out of 100, and a total of zero gives
// "0" instead of dividing. A multiple is given in thousandths, so 1500 reads as 1.50x. Byte rates
// change unit in steps of 1024.
TEST(ProgressText, PercentAndRateTexts) {
  EXPECT_EQ(PercentText(0, 0), "0");
  EXPECT_EQ(PercentText(5, 0), "0");
  EXPECT_EQ(PercentText(250, 1000), "0.2500");
  EXPECT_EQ(PercentText(1, 3), "0.3333");
  struct Case {
    int type;
    double x;
    const char* text;
  } cases[] = {
      {RateBytes, 512, "512.00 B/s"},       {RateBytes, 2048, "2.00 KB/s"},
      {RateBytes, 3 * 1048576.0, "3.00 MB/s"}, {RateBytes, 1.5 * 1073741824.0, "1.50 GB/s"},
      {RateMultiple, 1500, "1.50x"},        {RateCount, 12.345, "12.35/s"},
      {0, 7, "7.00/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(RateText(c.type, c.x), c.text) << c.x;
}

// Twenty steps of 10 reach 200 of 1000. The share is measured from the last published count: 50 is
// not enough, 60 is, then 120 and 180. The remaining 20 units stay unpublished.
TEST(ProgressThrottle, PublishesOnlyWhenMoreThanTheShareHasPassed) {
  Fixture f(Type(0.05));
  f.task.StartProgress(1000);
  for (int i = 0; i < 20; ++i) f.task.IncrementProgress(10);
  // A share of exactly 0.05 (50 of 1000) does not publish.
  EXPECT_EQ(f.PublishedCurrents(), (std::vector<int64_t>{60, 120, 180}));
  auto last = f.store->Progresses().back().progress;
  EXPECT_EQ(last.Percent, "0.1800");
  EXPECT_EQ(last.Status, kStatusProcessing);
  EXPECT_EQ(last.Id, "u-1");
  EXPECT_EQ(f.store->Progresses().back().notify_type, NotifyUser);
  EXPECT_EQ(f.store->Progresses().back().ugn, (UserGroupNamespace{"ann", "ann", "main"}));
}

// With an interval of 0 any step would pass the threshold, so the zero total alone is what holds
// the messages back.
TEST(ProgressThrottle, TotalZeroIsNeverPublished) {
  Fixture f(Type(0));
  f.task.StartProgress(0);
  for (int i = 0; i < 5; ++i) f.task.IncrementProgress(10);
  EXPECT_TRUE(f.store->Progresses().empty());
  EXPECT_EQ(f.task.Progress->Snapshot().Percent, "0");
}

// Reaching the total publishes success even though the task's own status was set to processing.
// The percent is then the bare "1", not "1.0000".
TEST(ProgressThrottle, FinishIsPublishedAsSuccessWithPercentOne) {
  Fixture f(Type(0.5));
  f.task.StartProgress(100);
  *f.clock += 2500;
  f.task.IncrementProgress(100);
  // The step both passes the 0.5 share and finishes the count, yet must give a single message.
  ASSERT_EQ(f.store->Progresses().size(), 1u);
  auto p = f.store->Progresses()[0].progress;
  EXPECT_EQ(p.Status, kStatusSuccess);
  EXPECT_EQ(p.Percent, "1");
  EXPECT_EQ(p.Current, 100);
  EXPECT_EQ(p.Remain, 0);
  EXPECT_EQ(p.Cost, 2500);
}

TEST(ProgressThrottle, IncrementNothingWithoutMainProgress) {
  Fixture f(Type(0));
  f.task.IncrementProgress(10);
  EXPECT_TRUE(f.store->Progresses().empty());
  EXPECT_FALSE(f.task.StartSubProgress(10));
  f.task.StartProgress(10);
  // The text is compared in full, so rewording it in the task code breaks this test.
  EXPECT_EQ(f.task.StartSubProgress(0).error().msg, "主进度不存在或子进度总数为0");
  auto sub = f.task.StartSubProgress(5);
  ASSERT_TRUE(sub);
  // A sub-progress gets an id of its own, distinct from the task's UUID that the main progress is
  // published under.
  EXPECT_NE(*sub, "u-1");
}

TEST(ProgressRate, RateAndRemainFromTheCountSinceTheLastPublication) {
  TaskTypeDO t = Type(0.05);
  t.NotifyRate = true;
  t.RateType = RateBytes;
  Fixture f(t);
  f.task.StartProgress(10 * 1048576);
  *f.clock += 2000;
  f.task.IncrementProgress(2 * 1048576);  // 1 MB/s over two seconds, 8 MB left
  auto p = f.store->Progresses().back().progress;
  EXPECT_EQ(p.Rate, "1.00 MB/s");
  // Remain is in seconds while Cost is in milliseconds: 8 MB left at 1 MB/s gives 8.
  EXPECT_EQ(p.Remain, 8);
  EXPECT_EQ(p.Cost, 2000);
  // No time has passed since: no rate is known.
  f.task.IncrementProgress(1048576);
  p = f.store->Progresses().back().progress;
  EXPECT_EQ(p.Rate, "0");
  // The extra 1 MB is a tenth of the total, so it is published, but with no elapsed time the
  // remaining time is unknown and shown as -1.
  EXPECT_EQ(p.Remain, -1);
}

// The first step already reaches the total of 1, yet the counts 2 and 5 are still published. The
// template's %d receives the running count, not the size of the step.
TEST(ProgressIncrementMode, PublishesEveryStepWithTheCountText) {
  TaskTypeDO t = Type(0.5);
  t.NotifyIncrement = true;
  t.NotifyIncrementTotalTmpl = "已扫描 %d 个文件";
  Fixture f(t);
  f.task.StartProgress(1);
  f.task.IncrementProgress(1);
  f.task.IncrementProgress(1);
  f.task.IncrementProgress(3);
  ASSERT_EQ(f.PublishedCurrents(), (std::vector<int64_t>{1, 2, 5}));
  EXPECT_EQ(f.store->Progresses().back().progress.ProcessDesc, "已扫描 5 个文件");
}

TEST(ProgressPeriodic, PublisherCoversProgressAndIncrementsPublishOnlyTheFinish) {
  TaskTypeDO t = Type(0.0);
  t.NotifyTimeInterval = 20;
  Fixture f(t);
  f.task.StartProgress(100);
  f.task.IncrementProgress(10);  // would publish without a periodic publisher
  EXPECT_TRUE(f.store->Progresses().empty());
  // Polling with a deadline lets a slow machine take longer without failing, while a publisher
  // that never ticks still ends the test.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (f.store->Progresses().size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_GE(f.store->Progresses().size(), 2u);
  EXPECT_EQ(f.store->Progresses().back().progress.Current, 10);
  // This brings the count from 10 to 100, the total. The increment publishes the finish itself, so
  // the success is visible as soon as the call returns.
  f.task.IncrementProgress(90);
  EXPECT_EQ(f.store->Progresses().back().progress.Status, kStatusSuccess);
  // The run's end stops it: nothing more is published.
  f.task.StopProgressPublisher();
  auto n = f.store->Progresses().size();
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(f.store->Progresses().size(), n);
}

// Stopping the run must end the publisher without a call to StopProgressPublisher. The stop
// request does not wait for it, so the count is taken only after a short pause.
TEST(ProgressPeriodic, CancelledRunContextEndsThePublisher) {
  TaskTypeDO t = Type(0.0);
  t.NotifyTimeInterval = 10;
  Fixture f(t);
  f.task.StartProgress(100);
  std::this_thread::sleep_for(50ms);
  f.task.rt->run.request_stop();
  std::this_thread::sleep_for(30ms);  // at most one tick in flight
  auto n = f.store->Progresses().size();
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(f.store->Progresses().size(), n);
}

}  // namespace
}  // namespace tvl::taskcenter
