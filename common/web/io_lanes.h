// The I/O threads of the server (internal to the web layer).
//
// Each I/O context is a lane: one thread at a time runs its event loop and, with
// inline handlers, the handlers of the requests it parsed. A handler that blocks
// must not stall the other connections of its lane, so the lane keeps standby
// threads (leader/followers): when the running thread announces a blocking call
// (concurrent::ScopedBlocking) the lane at once wakes a standby thread, or starts
// one, which takes over the event loop; when the blocked thread comes back, one of
// the lane's threads goes back to standby after its current handler. A watcher
// does the same for a thread busy in one handler for longer than kStall without
// announcing anything, when it waits in the kernel or has spent kStallCpu of CPU
// time in that handler; a thread that is only waiting for a CPU (the machine is
// busy) keeps its lane, as another thread would wait for a CPU as well and only add
// to the load. Connections are on strands, so two threads of one lane never serve
// one connection at once.
//
// Lifetime: the threads hold the server's state (keep) while they run. Stop ends
// them; a thread still inside a handler at the deadline is left to end on its own,
// and the last one out runs the finish step (freeing the I/O contexts' queues).
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/concurrent/crash_trace.h"
#include "common/concurrent/blocking.h"
#include "common/log/log.h"

namespace tvl::web {

class IoLanes {
  struct Lane;
  struct LaneThread;

 public:
  // A handler busy this long without announcing a blocking call gets a standby
  // thread promoted in its place.
  static constexpr std::chrono::milliseconds kStall{10};
  // CPU time in one handler past which a runnable thread counts as stalled.
  static constexpr std::chrono::microseconds kStallCpu{2500};
  // A spell without any thread inside a handler after which the watcher sleeps
  // until the next handler starts.
  static constexpr std::chrono::seconds kQuietSpell{1};

  // What the watcher does with a thread past kStall in one handler, from its
  // scheduling state ('R' runnable, 'S' asleep, 'D' in an uninterruptible wait, ...)
  // and the CPU time it spent since the watcher first looked at that handler.
  static bool StalledThread(char state, std::chrono::nanoseconds cpu_spent) {
    if (state != 'R') return true;  // waiting in the kernel without announcing it
    return cpu_spent >= kStallCpu;  // busy on a CPU; otherwise only waiting for one
  }

  // The CPUs the calling thread may run on: its affinity mask, which a cgroup's
  // cpuset or taskset narrows; the machine's count when the mask cannot be read.
  // Threads take the mask of the thread that starts them, so this is also what the
  // server's threads may use.
  static int UsableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      const int n = CPU_COUNT(&set);
      if (n > 0) return n;
    }
    const int n = int(std::thread::hardware_concurrency());
    return n > 0 ? n : 4;
  }
  // The lanes a server takes unless told: one a usable CPU, at most 8. More lanes
  // than CPUs only queue runnable lane threads behind each other for whole
  // scheduler slices while their connections wait.
  static int DefaultLanes(int cpus) { return std::clamp(cpus, 1, 8); }

  // max_threads: the most threads one lane may have (runners and standbys).
  IoLanes(std::vector<boost::asio::io_context*> iocs, int max_threads, const char* thread_name)
      : name_(thread_name) {
    for (auto* ioc : iocs) {
      auto l = std::make_unique<Lane>();
      l->ioc = ioc;
      l->owner = this;
      l->max_threads = max_threads < 1 ? 1 : max_threads;
      lanes_.push_back(std::move(l));
    }
  }
  IoLanes(const IoLanes&) = delete;
  IoLanes& operator=(const IoLanes&) = delete;
  ~IoLanes() { StopWatcher(); }

  // Starts one running thread per lane and the watcher. keep is held by every lane
  // thread until it ends; finish runs once, after Stop, when the last thread is out
  // of the event loops (on that thread, or in Stop when all ended in time).
  void Start(std::shared_ptr<void> keep, std::function<void()> finish) {
    keep_ = std::move(keep);
    finish_ = std::move(finish);
    for (auto& l : lanes_) {
      std::lock_guard lk(l->mu);
      ++l->runners;
      Spawn(*l, true);
    }
    watcher_ = std::thread([this] { Watch(); });
  }

  // After the I/O contexts were stopped: ends the threads, waiting until `until`
  // for those still inside a handler, then leaves them to end on their own.
  // Returns once every thread that could be joined is joined.
  void Stop(std::chrono::steady_clock::time_point until) {
    StopWatcher();
    for (auto& l : lanes_) {
      std::lock_guard lk(l->mu);
      l->stop = true;
      l->cv.notify_all();
    }
    std::unique_lock lk(exit_mu_);
    exit_cv_.wait_until(lk, until, [&] { return live_ == 0; });
    lk.unlock();  // lane locks come before this one
    for (auto& l : lanes_) {
      std::lock_guard llk(l->mu);
      for (auto& t : l->threads) {
        if (!t.handle.joinable()) continue;
        if (t.exited) t.handle.join();
        else t.handle.detach();  // still in a handler: ends by itself
      }
    }
    lk.lock();
    finishing_ = true;
    bool now = live_ == 0 && !finished_;
    if (now) finished_ = true;
    lk.unlock();
    if (now) RunFinish();
    keep_.reset();
  }

  // Marks the calling lane thread as running a handler (inline handlers), so that
  // the watcher can see it stall. No effect on other threads. `on_block(arg)`, when
  // given, runs on this thread when the handler first announces a blocking call,
  // before the thread gives up its event loop. `since`, when set, is when the
  // handler started, read from the clock just before by the caller.
  class HandlerScope {
   public:
    explicit HandlerScope(void (*on_block)(void*) = nullptr, void* arg = nullptr,
                          std::chrono::steady_clock::time_point since = {})
        : t_(current_) {
      if (!t_) return;
      const int64_t start = since == std::chrono::steady_clock::time_point{} ? Now() : Nanos(since);
      // Stored before the watcher's state is read (both in one order with the
      // watcher's own store and reads): a watcher about to sleep sees this handler,
      // or this handler sees it asleep and wakes it.
      t_->busy_since.store(start, std::memory_order_seq_cst);
      if (t_->lane->owner->watcher_asleep_.load(std::memory_order_seq_cst)) t_->lane->owner->WakeWatcher();
      t_->on_block = on_block;
      t_->on_block_arg = arg;
    }
    ~HandlerScope() {
      if (!t_) return;
      t_->on_block = nullptr;
      t_->busy_since.store(0, std::memory_order_seq_cst);
      if (t_->unavailable.load(std::memory_order_seq_cst)) {
        std::lock_guard lk(t_->lane->mu);
        if (t_->unavailable.load(std::memory_order_relaxed) && !t_->blocked) {
          t_->unavailable.store(false, std::memory_order_relaxed);
          --t_->lane->unavailable;
          UpdateExcess(*t_->lane);
        }
      }
    }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

   private:
    LaneThread* t_;
  };

  // True while the watcher sleeps for want of handlers to watch (tests).
  bool WatcherAsleep() {
    std::lock_guard lk(watch_mu_);
    return watcher_asleep_.load();
  }
  // True on a thread of these lanes.
  bool OnLaneThread() const { return current_ && current_->lane->owner == this; }
  // Threads of all lanes now (tests).
  int Threads() const {
    int n = 0;
    for (auto& l : lanes_) {
      std::lock_guard lk(l->mu);
      for (auto& t : l->threads) n += t.exited ? 0 : 1;
    }
    return n;
  }

 private:
  struct LaneThread : concurrent::BlockingObserver {
    Lane* lane = nullptr;
    std::thread handle;
    bool exited = false;                 // under lane->mu
    bool blocked = false;                // under lane->mu: inside a ScopedBlocking
    std::atomic<bool> unavailable{false};  // written under lane->mu: counted in lane->unavailable
    std::atomic<int64_t> busy_since{0};  // steady nanoseconds; 0 = not in a handler
    void (*on_block)(void*) = nullptr;   // this thread only: HandlerScope's hook
    void* on_block_arg = nullptr;
    std::atomic<pid_t> tid{0};           // the kernel's id of the thread, once it runs
    int64_t sampled_busy = 0;            // watcher only: the handler (busy_since) sampled
    int64_t sampled_cpu = 0;             // watcher only: its CPU time then, nanoseconds

    void BlockingStarted() override {
      if (auto f = std::exchange(on_block, nullptr)) f(on_block_arg);
      std::lock_guard lk(lane->mu);
      blocked = true;
      if (!unavailable.load(std::memory_order_relaxed)) {
        unavailable.store(true, std::memory_order_relaxed);
        ++lane->unavailable;
        lane->owner->EnsureRunner(*lane);
      }
    }
    void BlockingEnded() override {
      std::lock_guard lk(lane->mu);
      blocked = false;
      if (unavailable.load(std::memory_order_relaxed)) {
        unavailable.store(false, std::memory_order_relaxed);
        --lane->unavailable;
        UpdateExcess(*lane);
      }
    }
  };
  struct Lane {
    IoLanes* owner = nullptr;
    boost::asio::io_context* ioc = nullptr;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::list<LaneThread> threads;  // under mu; nodes stay until the lanes end
    int max_threads = 1;
    int runners = 0;      // threads in the event loop (or woken to enter it)
    int unavailable = 0;  // runners blocked or stalled in a handler
    int standby = 0;      // threads waiting to be woken
    int wakeups = 0;      // wake-ups sent and not yet taken
    bool stop = false;
    std::atomic<int> excess{0};  // runners - unavailable - 1, read without the lock
  };

  static int64_t Nanos(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  static int64_t Now() { return Nanos(std::chrono::steady_clock::now()); }
  static void UpdateExcess(Lane& l) { l.excess.store(l.runners - l.unavailable - 1, std::memory_order_relaxed); }

  // Under l.mu: makes sure one thread that is neither blocked nor stalled runs the
  // lane's event loop.
  void EnsureRunner(Lane& l) {
    while (!l.stop && l.runners - l.unavailable < 1) {
      if (l.standby - l.wakeups > 0) {
        ++l.wakeups;
        ++l.runners;
        l.cv.notify_one();
        continue;
      }
      int alive = 0;
      for (auto& t : l.threads) alive += t.exited ? 0 : 1;
      if (alive >= l.max_threads) break;
      ++l.runners;
      Spawn(l, true);
    }
    UpdateExcess(l);
  }

  // Under l.mu.
  void Spawn(Lane& l, bool runner) {
    auto& t = l.threads.emplace_back();
    t.lane = &l;
    {
      std::lock_guard lk(exit_mu_);
      ++live_;
    }
    t.handle = std::thread([this, &l, &t, runner, keep = keep_] { Run(l, t, runner, keep); });
  }

  void Run(Lane& l, LaneThread& me, bool runner, std::shared_ptr<void> keep) {
    pthread_setname_np(pthread_self(), name_);
    me.tid.store(::gettid(), std::memory_order_release);
    current_ = &me;
    concurrent::SetBlockingObserver(&me);
    std::unique_lock lk(l.mu);
    for (;;) {
      if (!runner) {
        ++l.standby;
        l.cv.wait(lk, [&] { return l.wakeups > 0 || l.stop; });
        --l.standby;
        if (l.stop) break;
        --l.wakeups;  // the waker counted this thread as a runner
        runner = true;
      }
      lk.unlock();
      bool retire = RunLoop(l);
      lk.lock();
      if (!retire) {
        --l.runners;
        break;
      }
      runner = false;
    }
    UpdateExcess(l);
    me.exited = true;
    lk.unlock();
    concurrent::SetBlockingObserver(nullptr);
    current_ = nullptr;
    bool finish = false;
    {
      std::lock_guard elk(exit_mu_);
      --live_;
      if (live_ == 0 && finishing_ && !finished_) finished_ = finish = true;
      exit_cv_.notify_all();
    }
    if (finish) RunFinish();
    // keep goes last: it may hold the last reference to the server's state.
    keep.reset();
  }

  // Runs the event loop until the context stops (false) or this thread is one
  // runner too many (true; already taken off the runners).
  bool RunLoop(Lane& l) {
    for (;;) {
      if (l.excess.load(std::memory_order_relaxed) > 0) {
        std::lock_guard lk(l.mu);
        if (!l.stop && l.runners - l.unavailable > 1) {
          --l.runners;
          UpdateExcess(l);
          return true;
        }
      }
      // run_one answers 0 only when the context stopped (its work guard keeps it
      // from running out) or a handler threw; stopped() takes the context's lock,
      // so it is asked only then.
      size_t ran = 0;
      concurrent::RunGuarded([&] { ran = l.ioc->run_one(); });
      if (ran == 0 && l.ioc->stopped()) return false;
    }
  }

  // CPU time of a lane thread in nanoseconds, -1 when unknown.
  static int64_t CpuTime(LaneThread& t) {
    clockid_t cid;
    timespec ts{};
    if (pthread_getcpuclockid(t.handle.native_handle(), &cid) != 0 || clock_gettime(cid, &ts) != 0) return -1;
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }
  // The scheduling state of a lane thread ("R", "S", "D", ...), '?' when unknown.
  static char SchedState(const LaneThread& t) {
    const pid_t tid = t.tid.load(std::memory_order_acquire);
    if (tid == 0) return '?';
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return '?';
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return '?';
    buf[n] = '\0';
    // "tid (name) S ...": the state follows the name's closing parenthesis.
    const char* close = std::strrchr(buf, ')');
    return close && close[1] == ' ' && close[2] ? close[2] : '?';
  }

  // Under l.mu: whether a thread busy since `busy` (past kStall) stalls its lane.
  bool Stalled(LaneThread& t, int64_t busy) {
    const int64_t cpu = CpuTime(t);
    if (cpu < 0) return true;
    if (t.sampled_busy != busy) {
      // First look at this handler: judge its CPU time from here on.
      t.sampled_busy = busy;
      t.sampled_cpu = cpu;
    }
    const std::chrono::nanoseconds spent(cpu - t.sampled_cpu);
    if (spent >= kStallCpu) return true;
    return StalledThread(SchedState(t), spent);
  }

  // Under watch_mu_: whether a lane thread is inside a handler.
  bool AnyHandler() {
    for (auto& lp : lanes_) {
      std::lock_guard lk(lp->mu);
      for (auto& t : lp->threads)
        if (!t.exited && t.busy_since.load(std::memory_order_seq_cst) != 0) return true;
    }
    return false;
  }

  // Wakes the watcher from its sleep (the first handler after a quiet spell).
  void WakeWatcher() {
    std::lock_guard lk(watch_mu_);
    if (watcher_asleep_.exchange(false, std::memory_order_seq_cst)) watch_cv_.notify_one();
  }

  // The watcher looks at the lanes when a handler it saw could first pass kStall,
  // again every kStall / 2 at a handler past it that it judged not stalled (its CPU
  // time is judged over that spell), and kStall after a look that saw no handler
  // (one that starts just after is then looked at when it could first stall): under
  // a steady flow of short handlers about once every kStall.
  void Watch() {
    pthread_setname_np(pthread_self(), name_);
    std::unique_lock wlk(watch_mu_);
    const int64_t stall = std::chrono::duration_cast<std::chrono::nanoseconds>(kStall).count();
    const int64_t quiet_spell = std::chrono::duration_cast<std::chrono::nanoseconds>(kQuietSpell).count();
    int64_t last_busy = Now();  // the last look that found a thread inside a handler
    std::chrono::nanoseconds wait = kStall;
    while (!watch_stop_) {
      if (Now() - last_busy >= quiet_spell) {
        // Nothing to watch for a while: sleep until a handler starts, instead of
        // waking the machine every few milliseconds on an idle server.
        watcher_asleep_.store(true, std::memory_order_seq_cst);
        if (!AnyHandler()) watch_cv_.wait(wlk, [&] { return watch_stop_ || !watcher_asleep_.load(); });
        watcher_asleep_.store(false, std::memory_order_relaxed);
        last_busy = Now();
        wait = kStall;
        continue;
      }
      watch_cv_.wait_for(wlk, wait);
      if (watch_stop_) break;
      int64_t now = Now();
      int64_t next = now + stall;
      for (auto& lp : lanes_) {
        Lane& l = *lp;
        std::lock_guard lk(l.mu);
        bool changed = false;
        for (auto& t : l.threads) {
          if (!t.exited && t.busy_since.load(std::memory_order_relaxed) != 0) last_busy = now;
          if (t.exited || t.blocked || t.unavailable.load(std::memory_order_relaxed)) continue;
          int64_t b = t.busy_since.load(std::memory_order_relaxed);
          if (b == 0) continue;
          if (now - b < stall) {
            next = std::min(next, b + stall);
            continue;
          }
          if (!Stalled(t, b)) {
            next = std::min(next, now + stall / 2);
            continue;
          }
          t.unavailable.store(true, std::memory_order_seq_cst);
          // The handler may have ended meanwhile; then it did not see the mark.
          if (t.busy_since.load(std::memory_order_seq_cst) == 0) {
            t.unavailable.store(false, std::memory_order_relaxed);
            continue;
          }
          ++l.unavailable;
          changed = true;
        }
        if (changed) EnsureRunner(l);
      }
      // At least a millisecond: a handler close to kStall is looked at just past it.
      wait = std::chrono::nanoseconds(std::max<int64_t>(next - now, 1'000'000));
    }
  }

  void StopWatcher() {
    {
      std::lock_guard lk(watch_mu_);
      watch_stop_ = true;
      watch_cv_.notify_all();
    }
    if (watcher_.joinable()) watcher_.join();
  }

  void RunFinish() {
    if (finish_) finish_();
  }

  static inline thread_local LaneThread* current_ = nullptr;
  const char* name_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::shared_ptr<void> keep_;
  std::function<void()> finish_;
  std::thread watcher_;
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool watch_stop_ = false;
  // The watcher sleeps until a handler starts (under watch_mu_ when set to false
  // by a waker; read by every handler's start).
  std::atomic<bool> watcher_asleep_{false};
  std::mutex exit_mu_;
  std::condition_variable exit_cv_;
  int live_ = 0;  // under exit_mu_: lane threads not yet ended
  bool finishing_ = false, finished_ = false;  // under exit_mu_
};

}  // namespace tvl::web
