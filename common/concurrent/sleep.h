// A sleep that a stop request cuts short.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "common/concurrent/blocking.h"

namespace tvl::concurrent {

// Sleeps for `d` unless `stop` is requested first. True when the whole time passed,
// false when the stop was requested (before or during the sleep).
inline bool SleepFor(std::chrono::milliseconds d, std::stop_token stop) {
  ScopedBlocking blocking;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  return !cv.wait_for(lk, stop, d, [&] { return stop.stop_requested(); });
}

}  // namespace tvl::concurrent
