// The handler threads of the server (internal to the web layer).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "common/concurrent/blocking.h"
#include "common/web/path_stats.h"

namespace tvl::web {

// Names of the server's threads (as ps and debuggers show them).
inline constexpr const char* kIoThreadName = "tvl-web-io";
inline constexpr const char* kHandlerThreadName = "tvl-web-handler";

// An elastic pool of `min` threads (more are started on demand, up to `max`; extra
// threads end after 30 s idle). Tasks must not throw (the server wraps them).
//
// At most `active` threads run at once while tasks are short: more runnable
// threads than cores only make the I/O threads wait for a CPU (and contend for the
// queue), so a flood of short requests queues briefly instead of waking every
// parked thread. A task running for more than 10 ms (a handler blocked on a
// database, a command, a long poll) no longer counts against `active`: a watcher
// checks every 10 ms and brings in a parked thread in its place, or starts a new
// one when none is parked, so blocked handlers never hold up the rest for long.
//
// Hand-off cost. Waking a parked thread costs a futex call and two context
// switches, which under a flood of short requests is most of the work. So a thread
// that runs out of tasks first watches the queue for a short while ("spins", at
// most `spinners` threads at once) before it parks, and Post wakes a parked thread
// only when more tasks wait than threads are watching. A thread that takes a task
// while more wait wakes the next one, so a burst still spreads over the pool.
// A task that announces a blocking call (concurrent::ScopedBlocking) stops counting
// against `active` at once, without waiting for the watcher.
// Thread-safe.
class HandlerPool {
 public:
  HandlerPool(int min, int max, int active, int spinners) : st_(std::make_shared<State>()) {
    st_->min = min < 1 ? 1 : min;
    st_->max = max < st_->min ? st_->min : max;
    st_->active = active < 1 ? 1 : active;
    st_->max_spinning = spinners < 0 ? 0 : spinners;
    std::lock_guard lk(st_->mu);
    for (int i = 0; i < st_->min; ++i) Spawn(st_);
    std::thread([st = st_] { Watch(st); }).detach();
  }
  ~HandlerPool() { Stop(std::chrono::seconds(2)); }

  void Post(std::function<void()> task) {
    PathCounters().posts.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lk(st_->mu);
    if (st_->stopping) return;
    st_->tasks.push_back({std::move(task), Clock::now()});
    st_->queued.store(st_->tasks.size(), std::memory_order_release);
    bool wake = NeedWake(*st_);
    if (st_->watcher_asleep) {
      st_->watcher_asleep = false;
      st_->watch_cv.notify_one();
    }
    lk.unlock();
    if (wake) st_->cv.notify_one();
  }

  // Lets queued tasks run, then ends the threads. Threads still busy after
  // `grace` are left to end on their own (they hold the shared state).
  void Stop(std::chrono::milliseconds grace) {
    std::unique_lock lk(st_->mu);
    st_->stopping = true;
    st_->stop_flag.store(true, std::memory_order_release);
    st_->cv.notify_all();
    st_->watch_cv.notify_all();
    // A task of this pool may end the pool (the last owner of the server let go on
    // a handler thread): it cannot wait for itself.
    int self = current_ == st_.get() ? 1 : 0;
    st_->done_cv.wait_for(lk, grace, [&] { return st_->threads <= self; });
  }

  // True while the watcher sleeps for want of tasks (tests).
  bool WatcherAsleep() const {
    std::lock_guard lk(st_->mu);
    return st_->watcher_asleep;
  }

  int Threads() const {
    std::lock_guard lk(st_->mu);
    return st_->threads;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kStuck{10};
  static constexpr std::chrono::microseconds kSpin{50};
  // How long a thread beyond the minimum stays parked before it ends.
  static constexpr std::chrono::seconds kIdleEnd{30};
  // Looks (every kStuck) without a task queued or running after which the watcher
  // sleeps until the next post: one second.
  static constexpr int kQuietLooks = 100;
  struct Task {
    std::function<void()> fn;
    Clock::time_point queued;
  };
  struct Worker {
    bool busy = false;
    bool blocked = false;  // inside a ScopedBlocking
    Clock::time_point started{};
  };
  struct State;
  static inline thread_local State* current_ = nullptr;
  struct State {
    std::mutex mu;
    std::condition_variable cv, done_cv, watch_cv;
    std::deque<Task> tasks;
    std::atomic<size_t> queued{0};  // tasks.size(), readable without the lock
    std::atomic<bool> stop_flag{false};
    std::list<Worker> workers;
    int min = 1, max = 1, threads = 0;
    int active = 1;     // threads allowed to run short tasks at once
    int long_busy = 0;  // threads in a task for more than kStuck (as of the last watch)
    int max_spinning = 0;
    int spinning = 0;  // threads that will look at the queue before they park
    int parked = 0;    // threads waiting on cv without a wake-up addressed to them
    int wakeups = 0;   // wake-ups sent and not yet taken by a parked thread
    bool stopping = false;
    bool watcher_asleep = false;  // the watcher waits for a post
  };

  // Under the lock: whether a parked thread must be woken for the queued tasks,
  // and if so counts it as awake and watching (so several posts in a row do not
  // wake several threads for one task).
  static bool NeedWake(State& st) {
    if (st.parked == 0 || st.tasks.size() <= size_t(st.spinning)) return false;
    if (st.threads - st.parked >= st.active + st.long_busy) return false;
    --st.parked;
    ++st.wakeups;
    ++st.spinning;
    return true;
  }

  static void Spawn(const std::shared_ptr<State>& st) {
    ++st->threads;  // under the lock
    auto me = st->workers.emplace(st->workers.end());
    std::thread([st, me] { Loop(st, me); }).detach();
  }

  static void Watch(std::shared_ptr<State> st) {
    std::unique_lock lk(st->mu);
    int quiet = 0;  // looks in a row that found no task queued or running
    while (!st->stopping) {
      if (quiet >= kQuietLooks) {
        // Nothing to watch for a while: sleep until the next task is posted (a
        // task runs only after a post, which wakes this thread).
        quiet = 0;
        st->watcher_asleep = true;
        st->watch_cv.wait(lk, [&] { return st->stopping || !st->watcher_asleep; });
        st->watcher_asleep = false;
        continue;
      }
      st->watch_cv.wait_for(lk, kStuck);
      if (st->stopping) break;
      auto now = Clock::now();
      st->long_busy = 0;
      bool busy = false;
      for (const auto& w : st->workers) {
        busy = busy || w.busy;
        if (w.busy && (w.blocked || now - w.started > kStuck)) ++st->long_busy;
      }
      quiet = busy || !st->tasks.empty() ? 0 : quiet + 1;
      if (st->tasks.empty()) continue;
      // Blocked threads no longer count as running: wake parked ones in their
      // place; when none is parked and the queue has stalled, start one.
      int woken = 0;
      while (NeedWake(*st)) ++woken;
      for (int i = 0; i < woken; ++i) st->cv.notify_one();
      if (woken == 0 && st->parked == 0 && st->long_busy > 0 && st->threads < st->max &&
          now - st->tasks.front().queued > kStuck)
        Spawn(st);
    }
  }

  // Without the lock: waits up to kSpin for a task to be queued.
  static void SpinForTask(const State& st) {
    auto until = Clock::now() + kSpin;
    for (int i = 1;; ++i) {
      if (st.queued.load(std::memory_order_acquire) > 0 || st.stop_flag.load(std::memory_order_acquire)) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if (i % 64 == 0) {
        if (Clock::now() > until) return;
        std::this_thread::yield();  // let an I/O thread of the same core run
      }
    }
  }

  // Brings another thread in at once when a task announces that it blocks.
  struct Observer : concurrent::BlockingObserver {
    State* st;
    std::list<Worker>::iterator me;
    std::shared_ptr<State> keep;
    void BlockingStarted() override {
      std::unique_lock lk(st->mu);
      me->blocked = true;
      ++st->long_busy;
      if (st->tasks.empty() || st->stopping) return;
      if (NeedWake(*st)) {
        lk.unlock();
        st->cv.notify_one();
      } else if (st->parked == 0 && st->threads < st->max) {
        Spawn(keep);
      }
    }
    void BlockingEnded() override {
      std::lock_guard lk(st->mu);
      me->blocked = false;
      if (st->long_busy > 0) --st->long_busy;
    }
  };

  static void Loop(std::shared_ptr<State> st, std::list<Worker>::iterator me) {
    pthread_setname_np(pthread_self(), kHandlerThreadName);
    current_ = st.get();
    Observer obs;
    obs.st = st.get();
    obs.me = me;
    obs.keep = st;
    concurrent::SetBlockingObserver(&obs);
    bool watching = false;  // counted in st->spinning
    std::unique_lock lk(st->mu);
    for (;;) {
      if (!st->tasks.empty()) {
        auto task = std::move(st->tasks.front().fn);
        st->tasks.pop_front();
        st->queued.store(st->tasks.size(), std::memory_order_release);
        if (watching) --st->spinning, watching = false;
        bool wake = NeedWake(*st);  // more wait than are watching: bring one more in
        me->busy = true;
        me->started = Clock::now();
        lk.unlock();
        if (wake) st->cv.notify_one();
        task();
        task = nullptr;
        lk.lock();
        me->busy = false;
        if (st->tasks.empty() && !st->stopping && st->spinning < st->max_spinning) {
          ++st->spinning, watching = true;
          lk.unlock();
          SpinForTask(*st);
          lk.lock();
        }
        continue;
      }
      if (watching) --st->spinning, watching = false;
      if (st->stopping) break;
      ++st->parked;
      // A thread beyond the pool's minimum waits at most kIdleEnd for a task and then
      // ends; one within it waits without a timeout, so that an idle pool makes no
      // wake-ups. Whichever thread parks while the pool is above its minimum waits
      // timed, so the pool still shrinks back to it.
      auto woken_up = [&] { return st->wakeups > 0 || st->stopping; };
      bool woken = true;
      if (st->threads > st->min) woken = st->cv.wait_for(lk, kIdleEnd, woken_up);
      else st->cv.wait(lk, woken_up);
      if (st->wakeups > 0) {
        // Taken by this thread: the waker already counted one parked thread as
        // awake and watching.
        --st->wakeups;
        watching = true;
        continue;
      }
      --st->parked;
      if (!woken && st->threads > st->min) break;
    }
    concurrent::SetBlockingObserver(nullptr);
    current_ = nullptr;
    st->workers.erase(me);
    --st->threads;
    st->done_cv.notify_all();
  }

  std::shared_ptr<State> st_;
};

}  // namespace tvl::web
