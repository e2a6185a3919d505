// The handler threads of the server (internal to the web layer).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tvl::web {

// An elastic pool: keeps `min` threads busy with the queue. When tasks wait and no
// task has started for 10 ms (every thread is held by a long handler: a long poll,
// a slow command), a watcher starts another thread, up to `max`; extra threads end
// after 30 s idle. Tasks must not throw (the server wraps them).
// Thread-safe.
class HandlerPool {
 public:
  HandlerPool(int min, int max) : st_(std::make_shared<State>()) {
    st_->min = min < 1 ? 1 : min;
    st_->max = max < st_->min ? st_->min : max;
    for (int i = 0; i < st_->min; ++i) Spawn(st_);
    std::thread([st = st_] { Watch(st); }).detach();
  }
  ~HandlerPool() { Stop(std::chrono::seconds(2)); }

  void Post(std::function<void()> task) {
    {
      std::lock_guard lk(st_->mu);
      if (st_->stopping) return;
      st_->tasks.push_back({std::move(task), Clock::now()});
    }
    st_->cv.notify_one();
  }

  // Lets queued tasks run, then ends the threads. Threads still busy after
  // `grace` are left to end on their own (they hold the shared state).
  void Stop(std::chrono::milliseconds grace) {
    std::unique_lock lk(st_->mu);
    st_->stopping = true;
    st_->cv.notify_all();
    st_->watch_cv.notify_all();
    st_->done_cv.wait_for(lk, grace, [&] { return st_->threads == 0; });
  }

  int Threads() const {
    std::lock_guard lk(st_->mu);
    return st_->threads;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kStuck{10};
  struct Task {
    std::function<void()> fn;
    Clock::time_point queued;
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv, done_cv, watch_cv;
    std::deque<Task> tasks;
    int min = 1, max = 1, threads = 0;
    bool stopping = false;
    Clock::time_point last_start{};
  };

  static void Spawn(const std::shared_ptr<State>& st) {
    ++st->threads;  // under the lock, or before any thread runs
    std::thread([st] { Loop(st); }).detach();
  }

  static void Watch(std::shared_ptr<State> st) {
    std::unique_lock lk(st->mu);
    while (!st->stopping) {
      st->watch_cv.wait_for(lk, std::chrono::milliseconds(10));
      if (st->stopping) break;
      // Grow only when the pool is stuck (no task started for 10 ms while some
      // wait), not merely busy: under a flood of short requests more threads would
      // only contend.
      auto now = Clock::now();
      if (!st->tasks.empty() && st->threads < st->max && now - st->tasks.front().queued > kStuck &&
          now - st->last_start > kStuck)
        Spawn(st);
    }
  }

  static void Loop(std::shared_ptr<State> st) {
    std::unique_lock lk(st->mu);
    for (;;) {
      if (st->tasks.empty()) {
        if (st->stopping) break;
        bool got = st->cv.wait_for(lk, std::chrono::seconds(30), [&] { return !st->tasks.empty() || st->stopping; });
        if (!got && st->threads > st->min) break;
        continue;
      }
      auto task = std::move(st->tasks.front().fn);
      st->tasks.pop_front();
      st->last_start = Clock::now();
      lk.unlock();
      task();
      task = nullptr;
      lk.lock();
    }
    --st->threads;
    st->done_cv.notify_all();
  }

  std::shared_ptr<State> st_;
};

}  // namespace tvl::web
