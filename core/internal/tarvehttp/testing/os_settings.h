// The OS settings of a core handler test, pointed at the test's OS stand-in for the
// test's length (the routes under test are served by web::testing::RouteServer).
#pragma once

#include <chrono>
#include <string>

#include "core/internal/tarvehttp/request.h"

namespace tvl::core::tarvehttp::testing {

// Sets the OS service's address and call deadline; the earlier settings come back
// when it goes.
class ScopedOSSettings {
 public:
  ScopedOSSettings(std::string base_url, std::chrono::milliseconds deadline) : saved_(GetOSSettings()) {
    SetOSSettings({.base_url = std::move(base_url), .deadline = deadline});
  }
  ~ScopedOSSettings() { SetOSSettings(saved_); }
  ScopedOSSettings(const ScopedOSSettings&) = delete;
  ScopedOSSettings& operator=(const ScopedOSSettings&) = delete;

 private:
  OSSettings saved_;
};

}  // namespace tvl::core::tarvehttp::testing
