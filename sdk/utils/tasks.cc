#include "sdk/utils/tasks.h"

#include <memory>
#include <system_error>
#include <thread>

#include "common/concurrent/crash_trace.h"

namespace tvl::sdk::utils {

Tasks& Tasks::Default() {
  static Tasks* t = new Tasks();  // its threads outlive every static destructor
  return *t;
}

Tasks::~Tasks() {
  std::unique_lock lk(mu_);
  closing_ = true;
  cv_.notify_all();
  ended_.wait(lk, [&] { return waiting_ == 0 && busy_ == 0; });
}

void Tasks::Go(std::function<void()> task) {
  {
    std::unique_lock lk(mu_);
    if (unclaimed_ > 0) {
      --unclaimed_;
      queue_.push_back(std::move(task));
      lk.unlock();
      // Woken after the lock is released, so the waiter does not block on it again.
      cv_.notify_one();
      return;
    }
    ++busy_;
  }
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  try {
    std::thread([this, shared]() mutable { Loop(std::move(*shared)); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the task runs on the caller's.
    {
      std::lock_guard lk(mu_);
      --busy_;
    }
    concurrent::RunGuarded(*shared);
  }
}

void Tasks::Loop(std::function<void()> task) {
  for (;;) {
    concurrent::RunGuarded(task);
    task = nullptr;
    std::unique_lock lk(mu_);
    --busy_;
    ++waiting_;
    ++unclaimed_;
    // Every queued task was promised to one waiting thread: a thread that finds the
    // queue empty at the end of its wait had none promised (another waiter took it).
    bool got = cv_.wait_for(lk, idle_time_, [&] { return !queue_.empty() || closing_; }) && !queue_.empty();
    --waiting_;
    if (!got) {
      --unclaimed_;
      ended_.notify_all();  // under the lock: the destructor goes on only once it is released
      return;
    }
    task = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
  }
}

size_t Tasks::Busy() const {
  std::lock_guard lk(mu_);
  return busy_;
}

size_t Tasks::Waiting() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

}  // namespace tvl::sdk::utils
