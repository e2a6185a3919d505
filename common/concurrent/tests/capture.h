// Captures plain-logger messages for a test and waits for them with a bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/concurrent/plain_log.h"

namespace tvl::concurrent::testing {

class PlainLogRecorder {
 public:
  PlainLogRecorder() {
    SetPlainLogSink([this](std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(m);
      cv_.notify_all();
    });
  }
  ~PlainLogRecorder() { SetPlainLogSink(nullptr); }

  // Waits up to 5 s for at least n messages; returns what arrived.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return lines_.size() >= n; });
    return lines_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace tvl::concurrent::testing
