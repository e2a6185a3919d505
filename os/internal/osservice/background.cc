#include "os/internal/osservice/background.h"

#include <exception>
#include <thread>

#include "os/internal/pkg/log/log.h"

namespace tvl::osservice {

void LogCrash(std::string_view what) {
  spdlog::error("[PANIC] Recovered from panic: {}\nStack trace:\n{}", what, "(not available)");
}

void RunInBackground(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      LogCrash(e.what());
    } catch (...) {
      LogCrash("unknown exception in " + name);
    }
  }).detach();
}

}  // namespace tvl::osservice
