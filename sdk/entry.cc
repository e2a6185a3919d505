/*
 * Turns the outcome of an app's main routine into a process exit status. The command-line form
 * rejects arguments first, then hands over to the plain form, which catches whatever escapes.
 */
#include "sdk/entry.h"

#include <cstdio>
#include <exception>
#include <string_view>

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

int Run(int argc, char** argv, const std::function<void()>& main_routine) {
  if (argc > 1) {
    std::string_view name = argc > 0 && argv[0] ? argv[0] : "app";
    // "/bin/notes" becomes "notes"; with no slash rfind gives npos, and adding 1 wraps to 0,
    // keeping the whole name.
    name = name.substr(name.rfind('/') + 1);
    std::fprintf(stderr, "usage: %.*s (no arguments; the launcher sets the environment)\n",
                 static_cast<int>(name.size()), name.data());
    return 2;
  }
  return Run(main_routine);
}

}  // namespace tvl::sdk
