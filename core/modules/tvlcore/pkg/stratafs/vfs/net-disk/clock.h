// The clock of the cloud drives' token loops and waits: the wall clock, or one that a
// test sets and moves by hand. Header-only.
//
//   netdisk::ClockSlot& slot = ...;         // one per package
//   slot.Set(test_clock);                   // tests; nullptr: the wall clock again
//   auto c = slot.Current();
//   while (c->WaitUntil(c->NowMs() + period, stop)) ...
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"

namespace tvl::stratafs::netdisk {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t NowMs() = 0;
  // Waits until NowMs() >= `deadline_ms`; false when `stop` came first.
  virtual bool WaitUntil(int64_t deadline_ms, std::stop_token stop) = 0;
};

class SystemClock : public Clock {
 public:
  int64_t NowMs() override { return fs::NowMillis(); }
  bool WaitUntil(int64_t deadline_ms, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    while (!stop.stop_requested()) {
      int64_t left = deadline_ms - NowMs();
      if (left <= 0) return true;
      cv.wait_for(lk, stop, std::chrono::milliseconds(left), [] { return false; });
    }
    return false;
  }
};

// The clock of a package: the wall clock unless a test set another. Thread-safe.
class ClockSlot {
 public:
  void Set(std::shared_ptr<Clock> c) {
    std::lock_guard lk(mu_);
    clock_ = c ? std::move(c) : std::make_shared<SystemClock>();
  }
  std::shared_ptr<Clock> Current() {
    std::lock_guard lk(mu_);
    return clock_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Clock> clock_ = std::make_shared<SystemClock>();
};

}  // namespace tvl::stratafs::netdisk
