// A fixed set of worker threads that run submitted tasks in submission order.
//
// Every task runs guarded: a crash is reported like SafeGo's and the worker goes on
// with the next task. The process-wide pool (DefaultPool) is made on first use with
// one worker per hardware thread (at least 4) and lives until the process exits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace tvl::concurrent {

class WorkerPool {
 public:
  // Starts `workers` threads (at least 1).
  explicit WorkerPool(size_t workers);
  // Stops taking tasks, lets the queued ones finish, joins the workers.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; false (task dropped) once shutdown has begun. Thread-safe.
  bool Submit(std::function<void()> task);
  // A task that watches the pool's stop token (requested at shutdown).
  bool Submit(std::function<void(std::stop_token)> task);

  // Stops taking tasks, runs the queued ones and joins the workers. Idempotent.
  void Shutdown();

  // Worker threads running (0 after Shutdown).
  size_t Size() const {
    std::lock_guard lock(mu_);
    return workers_.size();
  }
  // Tasks queued and not yet started.
  size_t Pending() const;
  // True when the calling thread is a worker of some WorkerPool: a task that waits
  // there for other tasks of the pool holds a worker that those tasks may need.
  static bool OnWorkerThread();

 private:
  void Loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  std::stop_source stop_;
  std::vector<std::thread> workers_;
};

// The process-wide pool.
WorkerPool& DefaultPool();

// Submits to the process-wide pool.
inline bool GoPool(std::function<void()> task) { return DefaultPool().Submit(std::move(task)); }

}  // namespace tvl::concurrent
