// Test helper: collects the plain logger's messages between Start and Stop.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/concurrent/plain_log.h"

namespace tvl::concurrent::testing {

class PlainLogCapture {
 public:
  // Sends every later plain-log message here, one entry a message.
  void Start() {
    SetPlainLogSink([this](std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(m);
    });
  }
  // Gives the plain logger back its standard destination.
  void Stop() { SetPlainLogSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tvl::concurrent::testing
