/*
 * Runs pools with real threads and checks what their tasks leave behind: run order, a crash
 * report, a stop request, refused submissions. Plain data written by tasks is read once the
 * workers are joined; where a test can't join, it polls an atomic flag for a bounded time or waits
 * on a future. One test also reaches the process-wide pool through GoPool.
 */
#include "common/concurrent/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "common/concurrent/tests/capture.h"

namespace tvl::concurrent {
namespace {

TEST(WorkerPoolTest, CrashingTaskIsReportedAndWorkerKeepsServing) {
  testing::PlainLogRecorder cap;
  std::vector<int> order;
  {
    WorkerPool pool(1);
    pool.Submit([] { throw std::logic_error("bad task"); });
    // With one worker the tasks run one after another, so the unlocked push_back calls can't race.
    for (int i = 0; i < 5; ++i) pool.Submit([&order, i] { order.push_back(i); });
    pool.Shutdown();  // runs what is queued, then joins
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[PANIC] Recovered from panic: bad task\nStack trace:\n"));
}

TEST(WorkerPoolTest, AfterShutdownSubmitRefusesAndStopTokenIsSet) {
  WorkerPool pool(2);
  std::atomic<bool> saw_stop{false};
  std::atomic<bool> started{false};
  pool.Submit(std::function<void(std::stop_token)>([&](std::stop_token st) {
    started = true;
    for (int i = 0; i < 500 && !st.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    saw_stop = st.stop_requested();
  }));
  // Shutdown also runs tasks still queued, so without this wait the task might first start with
  // the stop already requested and not show that a running task sees it.
  for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  pool.Shutdown();
  EXPECT_TRUE(saw_stop);
  EXPECT_FALSE(pool.Submit([] {}));
  EXPECT_EQ(pool.Size(), 0u);
  pool.Shutdown();  // again: no effect
}

TEST(WorkerPoolTest, ManyTasksFromManyThreadsAllRun) {
  std::atomic<int> n{0};
  {
    WorkerPool pool(4);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
      producers.emplace_back([&] {
        for (int i = 0; i < 250; ++i) pool.Submit([&] { ++n; });
      });
    // 4 producers with 250 submissions each give 1000; the pool's destructor then drains the queue
    // before n is read.
    for (auto& t : producers) t.join();
  }
  EXPECT_EQ(n, 1000);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(GoPool([&] { ran = true; }));
  for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ran);
}

TEST(WorkerPoolTest, TasksKnowTheyRunOnAWorker) {
  EXPECT_FALSE(WorkerPool::OnWorkerThread());
  WorkerPool pool(2);
  std::promise<bool> on;
  ASSERT_TRUE(pool.Submit([&] { on.set_value(WorkerPool::OnWorkerThread()); }));
  EXPECT_TRUE(on.get_future().get());
  std::promise<bool> elsewhere;
  std::thread([&] { elsewhere.set_value(WorkerPool::OnWorkerThread()); }).join();
  EXPECT_FALSE(elsewhere.get_future().get());
}

}  // namespace
}  // namespace tvl::concurrent
