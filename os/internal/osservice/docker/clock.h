// The container handler's clock: wall time and one-shot timers.
//
// Shell sessions and log streams run on timers of this clock, and metrics samples
// take their time from it, so tests can move time by hand (ManualClock) instead of
// waiting 15 minutes.
//
// Thread-safety: every call may come from any thread. A timer's function runs on a
// thread of the clock (SystemClock) or on the thread that moves a ManualClock, never
// while the clock's own lock is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tvl::osservice::docker {

class Timer {
 public:
  virtual ~Timer() = default;
  // Keeps the function from running; false when it already ran or was stopped.
  virtual bool Stop() = 0;
  // Arms the timer again to fire `d` from now (also after it fired or was stopped).
  virtual void Reset(std::chrono::milliseconds d) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Runs `fn` once, `d` from now, unless the timer is stopped first.
  virtual std::shared_ptr<Timer> AfterFunc(std::chrono::milliseconds d, std::function<void()> fn) = 0;
};

// Wall time; each armed timer waits on a thread of its own.
std::shared_ptr<Clock> NewSystemClock();

// A clock that stands still until Advance moves it; due timers fire on the thread
// that called Advance, in the order of their due times.
class ManualClock final : public Clock, public std::enable_shared_from_this<ManualClock> {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start) : now_(start) {}
  std::chrono::system_clock::time_point Now() override;
  std::shared_ptr<Timer> AfterFunc(std::chrono::milliseconds d, std::function<void()> fn) override;
  void Advance(std::chrono::milliseconds d);
  // Timers armed and not yet fired or stopped.
  size_t Pending();

 private:
  class ManualTimer;
  friend class ManualTimer;
  std::mutex mu_;
  std::chrono::system_clock::time_point now_;
  uint64_t seq_ = 0;
  // due time and arming order -> the timer's id; id -> function
  std::map<std::pair<std::chrono::system_clock::time_point, uint64_t>, uint64_t> due_;
  std::map<uint64_t, std::pair<std::chrono::system_clock::time_point, std::function<void()>>> armed_;
  bool Cancel(uint64_t id);
  uint64_t Arm(std::chrono::milliseconds d, std::function<void()> fn);
};

}  // namespace tvl::osservice::docker
