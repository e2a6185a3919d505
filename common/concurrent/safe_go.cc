/*
 * Runs tasks on threads of their own. TaskGroup detaches its members and counts them under a
 * mutex, while ErrGroup keeps joinable threads and the first error. In both, a member does its own
 * bookkeeping as it ends, and Wait relies on that.
 */
#include "common/concurrent/safe_go.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <typeinfo>

#include "common/concurrent/crash_trace.h"

namespace tvl::concurrent {

// One slot per thread, so throws on different threads cannot overwrite each other's trace.
ThrowTrace& CurrentThrowTrace() {
  thread_local ThrowTrace t;
  return t;
}

}  // namespace tvl::concurrent


namespace tvl::concurrent {

void SafeGo(std::function<void()> task) {
  std::thread([task = std::move(task)]() mutable { RunGuarded(task); }).detach();
}

TaskGroup::~TaskGroup() {
  RequestStop();
  Wait();
}

void TaskGroup::Go(std::function<void(std::stop_token)> task) {
  {
    std::lock_guard lock(mu_);
    // Counted before the thread starts, so a Wait right after Go cannot find zero.
    ++running_;
  }
  SafeGo([this, task = std::move(task)] {
    struct Done {
      TaskGroup* g;
      ~Done() {
        std::lock_guard lock(g->mu_);
        --g->running_;
        // Notified under the lock: a waiter cannot return and destroy cv_ before this call is
        // done.
        g->cv_.notify_all();
      }
    } done{this};
    // The crash is reported before the member counts as ended, so that Wait() does not
    // return (and the owner, or the process, go away) while the report is still written.
    RunGuarded([&] { task(stop_.get_token()); });
  });
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
}

bool TaskGroup::Busy() const {
  std::lock_guard lock(mu_);
  return running_ > 0;
}

void SafeGo(std::stop_token stop, std::function<void(std::stop_token)> task) {
  std::thread([stop = std::move(stop), task = std::move(task)]() mutable { RunGuarded([&] { task(stop); }); })
      .detach();
}

ErrGroup::ErrGroup(std::stop_token parent) {
  // If the parent has already stopped, the callback runs right here and the group starts out
  // stopped.
  parent_cb_.emplace(std::move(parent), std::function<void()>([this] { stop_.request_stop(); }));
}

ErrGroup::~ErrGroup() { (void)Wait(); }

void ErrGroup::Record(Status s) {
  if (s) return;
  std::lock_guard lock(mu_);
  if (!first_) {
    first_ = s.error();
    stop_.request_stop();
  }
}

void ErrGroup::Go(std::function<Status()> task) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, task = std::move(task)] { Record(task()); });
}

Status ErrGroup::Wait() {
  // Joins without holding mu_, which Record needs. The loop repeats because a joined member may
  // have added others through Go.
  for (;;) {
    std::vector<std::jthread> batch;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) break;
      batch.swap(threads_);
    }
    for (auto& t : batch) {
      if (t.joinable()) t.join();
    }
  }
  std::lock_guard lock(mu_);
  if (first_) return std::unexpected(*first_);
  return Ok();
}

void SafeGoWithErrGroup(ErrGroup& group, std::function<Status()> task) {
  group.Go([task = std::move(task)]() -> Status {
    Status result = Ok();
    // A crash skips the assignment, so result stays Ok().
    RunGuarded([&] { result = task(); });
    return result;
  });
}

}  // namespace tvl::concurrent
