// Background tasks of the container: a crash is logged with the "[PANIC]" line and
// ends only its own task.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tvl::osservice {

// Starts fn on a detached task of its own.
void RunInBackground(std::string name, std::function<void()> fn);
// Logs "[PANIC] Recovered from panic: <what>" with the stack at error level.
void LogCrash(std::string_view what);

}  // namespace tvl::osservice
