// The record of calls that the test doubles of the OS service keep ("Init:sqlite").
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tvl::osservice::fakes {

class Journal {
 public:
  void Add(std::string e) {
    std::lock_guard l(mu_);
    entries_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<std::string> Entries() {
    std::lock_guard l(mu_);
    return entries_;
  }
  bool Has(const std::string& e) {
    std::lock_guard l(mu_);
    for (const auto& x : entries_) {
      if (x == e) return true;
    }
    return false;
  }
  // Waits until e was recorded, at most `limit`.
  bool WaitFor(const std::string& e, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] {
      for (const auto& x : entries_) {
        if (x == e) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

}  // namespace tvl::osservice::fakes
