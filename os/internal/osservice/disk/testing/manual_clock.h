// A virtual clock for the disk handler's tests. In stepping mode a Sleep shorter than
// the step limit advances the time by its own length at once; every other Sleep waits
// until Advance has moved the time past its wake-up (or its stop is requested).
#pragma once

#include <condition_variable>
#include <mutex>

#include "os/internal/osservice/disk/clock.h"

namespace tvl::osservice::disk::testing {

class ManualClock : public Clock {
 public:
  explicit ManualClock(bool stepping, std::chrono::milliseconds step_limit = std::chrono::minutes(1))
      : stepping_(stepping), step_limit_(step_limit) {}

  TimePoint Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  bool Sleep(std::chrono::milliseconds d, std::stop_token stop) override {
    std::unique_lock l(mu_);
    ++sleepers_;
    cv_.notify_all();
    if (stepping_ && d < step_limit_) {
      now_ += d;
      --sleepers_;
      return !stop.stop_requested();
    }
    const TimePoint wake = now_ + d;
    bool ok = cv_.wait(l, stop, [&] { return now_ >= wake; });
    --sleepers_;
    cv_.notify_all();
    return ok && !stop.stop_requested();
  }
  // Moves the time on and wakes the sleepers that are due.
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard l(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Waits (at most `limit`, real time) until `n` callers sleep.
  bool WaitSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return sleepers_ >= n; });
  }

 private:
  const bool stepping_;
  const std::chrono::milliseconds step_limit_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_{};
  int sleepers_ = 0;
};

}  // namespace tvl::osservice::disk::testing
