/*
 * Hands tasks from submitters to worker threads through one queue guarded by mu_, with cv_ waking
 * sleeping workers. Shutdown closes the queue, requests stop and joins, while Loop goes on taking
 * tasks until the queue is both closed and empty. A task accepted before closing is therefore
 * still run.
 */
#include "common/concurrent/worker_pool.h"

#include <algorithm>

#include "common/concurrent/crash_trace.h"

namespace tvl::concurrent {

namespace {
thread_local bool on_worker = false;
}  // namespace

bool WorkerPool::OnWorkerThread() { return on_worker; }

WorkerPool::WorkerPool(size_t workers) {
  workers = std::max<size_t>(workers, 1);
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Loop(); });
}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

bool WorkerPool::Submit(std::function<void(std::stop_token)> task) {
  std::stop_token st = stop_.get_token();
  return Submit(std::function<void()>([task = std::move(task), st] { task(st); }));
}

void WorkerPool::Shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The swap leaves later callers an empty vector, so no thread is joined twice. Joining waits
    // until mu_ is released because workers need it to drain the queue.
    workers.swap(workers_);
  }
  stop_.request_stop();
  cv_.notify_all();
  for (auto& t : workers) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // shut down from one of its own tasks
    } else if (t.joinable()) {
      t.join();
    }
  }
}

size_t WorkerPool::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void WorkerPool::Loop() {
  on_worker = true;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      // An empty queue here means closed_ is set, so leaving drops no task.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    RunGuarded(task);
  }
}

WorkerPool& DefaultPool() {
  static WorkerPool* pool = new WorkerPool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace tvl::concurrent
