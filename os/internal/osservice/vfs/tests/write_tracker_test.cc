/*
 * Checks when a WriteTracker reports a file as finished, with a quiet period of 3000 ms on a clock
 * moved by hand. A test triggers writes, moves the clock and pokes the tracker, whose timer thread
 * then calls back into a Sink. The callback arrives on another thread, so tests wait for the
 * number of events before they compare them. Those waits run in real time and are bounded, so a
 * lost event fails the test instead of hanging it.
 */
#include "os/internal/osservice/vfs/write_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <latch>
#include <utility>

namespace tvl::vfs {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the test says so; waits end on the tracker's Poke.
class ManualClock : public TrackerClock {
 public:
  TimePoint Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  // The deadline is ignored, and there is no predicate, so the wait ends on any notify or a
  // spurious wakeup. The caller has to look at Now() again after it returns.
  void WaitUntil(std::unique_lock<std::mutex>& l, std::condition_variable& cv, TimePoint) override { cv.wait(l); }
  // Moving the time wakes nobody. A Poke has to follow, or the timer thread sleeps on past its
  // deadline.
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard l(mu_);
    now_ += d;
  }

 private:
  std::mutex mu_;
  TimePoint now_{};
};

using Finished = std::pair<uint32_t, uint64_t>;

// The finished events a tracker gives, in order.
class Sink {
 public:
  void Push(uint32_t dev, uint64_t ino) {
    std::lock_guard l(mu_);
    got_.emplace_back(dev, ino);
    cv_.notify_all();
  }
  // Waits (real time, bounded) for the n-th event overall.
  bool WaitCount(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu_);
    // The predicate is tested before sleeping, so events that came in earlier count too. n is the
    // total since the start, not the number of new events.
    return cv_.wait_for(l, limit, [&] { return got_.size() >= n; });
  }
  std::deque<Finished> Got() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Finished> got_;
};

class WriteTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>();
    tracker_ = std::make_unique<WriteTracker>(WriteTracker::Options{
        .on_finished = [this](uint32_t d, uint64_t i) { sink_.Push(d, i); },
        .quiet = 3000ms,
        .clock = clock_,
    });
  }
  void Advance(std::chrono::milliseconds d) {
    clock_->Advance(d);
    tracker_->Poke();
  }
  // Lets the timer thread look at the clock and settle (it holds the tracker's lock
  // while it looks, so a Poke after it returns is seen).
  void Settle() {
    tracker_->Poke();
    tracker_->Poke();
  }

  std::shared_ptr<ManualClock> clock_;
  Sink sink_;
  // Declared last so that it is destroyed first: its callback pushes into sink_, which therefore
  // has to outlive it.
  std::unique_ptr<WriteTracker> tracker_;
};

TEST_F(WriteTrackerTest, BurstOfWritesGivesOneEventAfterTheLastWrite) {
  for (int i = 0; i < 10; ++i) {
    tracker_->Trigger(7, 100, false);
    Advance(1000ms);
  }
  // 1 s after the last write: still tracked.
  Settle();
  EXPECT_TRUE(tracker_->IsWriting(7, 100));
  EXPECT_EQ(tracker_->WritingCounter(), 1);
  Advance(1999ms);
  Settle();
  EXPECT_TRUE(tracker_->IsWriting(7, 100));
  Advance(1ms);
  ASSERT_TRUE(sink_.WaitCount(1));
  // The event and the end of tracking are waited for separately, so the checks below do not depend
  // on which comes first.
  ASSERT_TRUE(tracker_->WaitFinish(7, 100, 10s));
  EXPECT_EQ(sink_.Got(), (std::deque<Finished>{{7, 100}}));
  EXPECT_FALSE(tracker_->IsWriting(7, 100));
  EXPECT_EQ(tracker_->WritingCounter(), 0);
  EXPECT_EQ(tracker_->Tracked(), 0u);
}

TEST_F(WriteTrackerTest, CreatedAndNeverWrittenFinishesWithoutRaisingTheCounter) {
  // The third argument marks a creation. Such a file is tracked and gets its event, but the
  // counter stays at 0 until a real write arrives.
  tracker_->Trigger(7, 5, true);
  EXPECT_TRUE(tracker_->IsWriting(7, 5));
  EXPECT_EQ(tracker_->WritingCounter(), 0);
  tracker_->Trigger(7, 5, true);  // a second creation changes nothing
  Advance(3000ms);
  ASSERT_TRUE(sink_.WaitCount(1));
  EXPECT_EQ(sink_.Got(), (std::deque<Finished>{{7, 5}}));
  EXPECT_EQ(tracker_->WritingCounter(), 0);
}

TEST_F(WriteTrackerTest, AWriteAfterCreationCountsTheFile) {
  tracker_->Trigger(7, 5, true);
  tracker_->Trigger(7, 5, false);
  EXPECT_EQ(tracker_->WritingCounter(), 1);
  Advance(3000ms);
  ASSERT_TRUE(sink_.WaitCount(1));
  EXPECT_TRUE(tracker_->WaitIdle(10s));
  EXPECT_EQ(tracker_->WritingCounter(), 0);
}

// The first event is due at 3000 ms and the new write comes at 3100 ms, so it starts a period of
// its own that ends at 6100 ms.
TEST_F(WriteTrackerTest, AWriteJustAfterTheQuietPeriodIsNotAbsorbed) {
  tracker_->Trigger(7, 9, false);
  Advance(3000ms);
  ASSERT_TRUE(sink_.WaitCount(1));
  ASSERT_TRUE(tracker_->WaitFinish(7, 9, 10s));
  Advance(100ms);
  tracker_->Trigger(7, 9, false);
  EXPECT_TRUE(tracker_->IsWriting(7, 9));
  Advance(3000ms);
  ASSERT_TRUE(sink_.WaitCount(2));
  EXPECT_EQ(sink_.Got(), (std::deque<Finished>{{7, 9}, {7, 9}}));
}

TEST(WriteTrackerRace, AWriteWhileTheEventIsOnItsWayGivesASecondEvent) {
  auto clock = std::make_shared<ManualClock>();
  // The first callback reports that it has begun and then blocks, which holds the tracker in the
  // middle of giving an event. Later callbacks pass straight through.
  std::latch in_callback(1), release(1);
  Sink sink;
  std::atomic<int> calls{0};
  WriteTracker t({.on_finished =
                      [&](uint32_t d, uint64_t i) {
                        if (calls.fetch_add(1) == 0) {
                          in_callback.count_down();
                          release.wait();
                        }
                        sink.Push(d, i);
                      },
                  .quiet = 3000ms,
                  .clock = clock});
  t.Trigger(1, 2, false);
  clock->Advance(3000ms);
  t.Poke();
  in_callback.wait();
  // The first event is being given: this last write must give an event of its own.
  t.Trigger(1, 2, false);
  EXPECT_TRUE(t.IsWriting(1, 2));
  release.count_down();
  ASSERT_TRUE(sink.WaitCount(1));
  // The first event must not end the tracking of the newer write, made at 3000 ms and due at 6000
  // ms.
  EXPECT_TRUE(t.IsWriting(1, 2));
  EXPECT_EQ(t.WritingCounter(), 1);
  clock->Advance(3000ms);
  t.Poke();
  ASSERT_TRUE(sink.WaitCount(2));
  ASSERT_TRUE(t.WaitIdle(10s));
  EXPECT_FALSE(t.IsWriting(1, 2));
}

TEST_F(WriteTrackerTest, PairsOfDeviceAndInodeAreTrackedApart) {
  // Written one after the other, both pairs read 12345, so a key that joined the two numbers as
  // text would merge these files.
  tracker_->Trigger(12, 345, false);
  tracker_->Trigger(1, 2345, false);
  EXPECT_EQ(tracker_->Tracked(), 2u);
  EXPECT_EQ(tracker_->WritingCounter(), 2);
  Advance(3000ms);
  ASSERT_TRUE(sink_.WaitCount(2));
  auto got = sink_.Got();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::deque<Finished>{{1, 2345}, {12, 345}}));
  EXPECT_TRUE(tracker_->WaitIdle(10s));
}

TEST_F(WriteTrackerTest, WaitsOnUntrackedAndBusyFiles) {
  EXPECT_TRUE(tracker_->WaitFinish(3, 3, 0ms));  // untracked: at once
  tracker_->Trigger(3, 3, false);
  // Nobody moves the clock, so the file cannot finish and the limit runs out in real time.
  EXPECT_FALSE(tracker_->WaitFinish(3, 3, 50ms));  // kept busy: the limit ends the wait
  EXPECT_FALSE(tracker_->WaitIdle(50ms));
}

TEST_F(WriteTrackerTest, ManyFilesAtOnceShareOneTimer) {
  constexpr int kFiles = 20000;
  for (int i = 0; i < kFiles; ++i) tracker_->Trigger(1, static_cast<uint64_t>(i), false);
  EXPECT_EQ(tracker_->WritingCounter(), kFiles);
  // Half of them written again later: they finish later.
  Advance(2000ms);
  // The even files are now due at 5000 ms and the odd ones still at 3000 ms, so the next step
  // finishes exactly half of them.
  for (int i = 0; i < kFiles; i += 2) tracker_->Trigger(1, static_cast<uint64_t>(i), false);
  Advance(1000ms);
  ASSERT_TRUE(sink_.WaitCount(kFiles / 2));
  ASSERT_TRUE(tracker_->WaitFinish(1, 1, 10s));  // the batch leaves the map at once
  EXPECT_EQ(tracker_->Tracked(), static_cast<size_t>(kFiles / 2));
  for (const auto& [d, i] : sink_.Got()) ASSERT_EQ(i % 2, 1u);
  Advance(2000ms);
  ASSERT_TRUE(sink_.WaitCount(kFiles));
  EXPECT_TRUE(tracker_->WaitIdle(10s));
  EXPECT_EQ(sink_.Got().size(), static_cast<size_t>(kFiles));
}

}  // namespace
}  // namespace tvl::vfs
