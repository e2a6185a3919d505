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

// An elastic pool: keeps `min` threads, starts another one whenever a task arrives
// while none is idle (up to `max`), and lets extra threads end after 30 s idle.
// Tasks must not throw (the server wraps them). Thread-safe.
class HandlerPool {
 public:
  HandlerPool(int min, int max) : st_(std::make_shared<State>()) {
    st_->min = min < 1 ? 1 : min;
    st_->max = max < st_->min ? st_->min : max;
    for (int i = 0; i < st_->min; ++i) Spawn();
  }
  ~HandlerPool() { Stop(std::chrono::seconds(2)); }

  void Post(std::function<void()> task) {
    std::unique_lock lk(st_->mu);
    if (st_->stopping) return;
    st_->tasks.push_back(std::move(task));
    if (st_->idle > int(st_->tasks.size()) - 1) {
      lk.unlock();
      st_->cv.notify_one();
      return;
    }
    if (st_->threads < st_->max) {
      lk.unlock();
      Spawn();
      return;
    }
    lk.unlock();
    st_->cv.notify_one();
  }

  // Lets queued tasks run, then ends the threads. Threads still busy after
  // `grace` are left to end on their own (they hold the shared state).
  void Stop(std::chrono::milliseconds grace) {
    std::unique_lock lk(st_->mu);
    if (st_->stopping && st_->threads == 0) return;
    st_->stopping = true;
    st_->cv.notify_all();
    st_->done_cv.wait_for(lk, grace, [&] { return st_->threads == 0; });
  }

  int Threads() const {
    std::lock_guard lk(st_->mu);
    return st_->threads;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv, done_cv;
    std::deque<std::function<void()>> tasks;
    int min = 1, max = 1, threads = 0, idle = 0;
    bool stopping = false;
  };

  void Spawn() {
    {
      std::lock_guard lk(st_->mu);
      ++st_->threads;
    }
    std::thread([st = st_] { Loop(st); }).detach();
  }

  static void Loop(std::shared_ptr<State> st) {
    std::unique_lock lk(st->mu);
    for (;;) {
      if (st->tasks.empty()) {
        if (st->stopping) break;
        ++st->idle;
        bool got = st->cv.wait_for(lk, std::chrono::seconds(30),
                                   [&] { return !st->tasks.empty() || st->stopping; });
        --st->idle;
        if (!got && st->threads > st->min) break;
        continue;
      }
      auto task = std::move(st->tasks.front());
      st->tasks.pop_front();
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
