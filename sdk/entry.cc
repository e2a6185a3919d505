#include "sdk/entry.h"

#include <exception>

#include "common/concurrent/crash_trace.h"
#include "sdk/log/log.h"
#include "sdk/utils/utils.h"

namespace tvl::sdk {

int Run(const std::function<void()>& main_routine) {
  try {
    main_routine();
    return 0;
  } catch (const utils::StartupError& e) {
    log::Write(log::Level::kFatal, e.what(), {}, 0);
  } catch (...) {
    log::Write(log::Level::kFatal, concurrent::CrashReport(std::current_exception()), {}, 0);
  }
  return 1;
}

}  // namespace tvl::sdk
