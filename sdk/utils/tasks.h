// Tasks of their own: every task starts at once on a thread of its own, however many
// run already (no bound, no queue behind busy workers). A thread that ends its task
// waits a while for the next one before it ends, so that a burst of short tasks does
// not pay a thread start each.
//
//   tvl::sdk::utils::Tasks::Default().Go([ev] { Handle(ev); });
//
// A task that throws is a crash: reported once through concurrent::ReportCrash; the
// thread goes on. All methods are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tvl::sdk::utils {

class Tasks {
 public:
  // `idle`: how long a thread without a task waits for one before it ends.
  explicit Tasks(std::chrono::milliseconds idle = std::chrono::seconds(10)) : idle_time_(idle) {}
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  // Ends the waiting threads and waits until the running tasks have returned.
  ~Tasks();

  // The process's tasks; never destroyed.
  static Tasks& Default();

  // Starts `task`: handed to a waiting thread, or to a new one.
  void Go(std::function<void()> task);

  // Threads running a task now, and threads waiting for one.
  size_t Busy() const;
  size_t Waiting() const;

 private:
  void Loop(std::function<void()> first);

  const std::chrono::milliseconds idle_time_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable ended_;  // a thread left
  bool closing_ = false;
  std::deque<std::function<void()>> queue_;  // each one promised to a waiting thread
  size_t unclaimed_ = 0;  // waiting threads for which no task is queued
  size_t waiting_ = 0;
  size_t busy_ = 0;
};

}  // namespace tvl::sdk::utils
