// Time of the disk handler's timed work (fan discovery and curve, the fan bench, the
// self-test poll), injectable so that tests run on a virtual clock.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

namespace tvl::osservice::disk {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Waits `d`; returns false at once when `stop` is requested first. Any thread.
  virtual bool Sleep(std::chrono::milliseconds d, std::stop_token stop) = 0;
};

// The steady clock with real waits.
std::shared_ptr<Clock> RealClock();

}  // namespace tvl::osservice::disk
