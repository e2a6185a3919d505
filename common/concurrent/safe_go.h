// Crash-safe background tasks.
//
// SafeGo starts a task on a new thread and returns at once. An exception that escapes
// the task is a crash: it is caught at the task's top, reported on the plain logger as
// "[PANIC] Recovered from panic: <what>\nStack trace:\n<trace>", and the task ends; the
// process and every other task go on. A task that ends normally writes nothing.
//
// Cancellation is cooperative through std::stop_token. All functions are thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::concurrent {

// Starts `task` on its own (detached) thread.
void SafeGo(std::function<void()> task);

// Starts `task` on its own thread, handing it `stop` for cancellation.
void SafeGo(std::stop_token stop, std::function<void(std::stop_token)> task);

// A set of tasks waited for as a whole. Wait() returns the first error any member
// returned, or Ok(). The first error also requests stop on the group's token, which
// members may watch. Must not be destroyed while members run: call Wait() first (the
// destructor waits too). Go() and Wait() may be called from any thread.
class ErrGroup {
 public:
  ErrGroup() = default;
  explicit ErrGroup(std::stop_token parent);
  ~ErrGroup();
  ErrGroup(const ErrGroup&) = delete;
  ErrGroup& operator=(const ErrGroup&) = delete;

  // Runs `task` on a new thread as a member; exceptions are NOT caught here (use
  // SafeGoWithErrGroup for that).
  void Go(std::function<Status()> task);
  Status Wait();
  std::stop_token Token() const { return stop_.get_token(); }

 private:
  void Record(Status s);

  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> parent_cb_;
  std::mutex mu_;
  std::vector<std::jthread> threads_;
  std::optional<Error> first_;
};

// Background tasks that their owner waits for before it goes away: Go starts each on
// SafeGo (a crash is reported, not propagated) with the group's stop token; Wait blocks
// until every task started so far has ended. The destructor requests stop and waits.
// Declare it after everything its tasks use. Thread-safe.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::function<void(std::stop_token)> task);
  void Wait();
  void RequestStop() { stop_.request_stop(); }
  std::stop_token Token() const { return stop_.get_token(); }
  // True while a task runs.
  bool Busy() const;

 private:
  std::stop_source stop_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

// Adds `task` to `group`; a crash inside it is reported like SafeGo's and the member
// then counts as having returned no error.
void SafeGoWithErrGroup(ErrGroup& group, std::function<Status()> task);

}  // namespace tvl::concurrent
