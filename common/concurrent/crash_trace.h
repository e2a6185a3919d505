// Crash reports of background tasks.
//
// A crash is a C++ exception that escapes a task. The trace is recorded where the
// exception is thrown (every throw notes its call stack, cheaply, as raw addresses in
// a per-thread slot) and turned into text only when a guard reports the crash.
#pragma once

#include <exception>
#include <string>

namespace tvl::concurrent {

// The raw call stack of the most recent throw on this thread (filled by the throw
// hook; internal to this package).
struct ThrowTrace {
  void* frames[64];
  int depth = 0;
};
ThrowTrace& CurrentThrowTrace();

// The crash value in its text form: what() of a std::exception, else a generic text.
std::string CrashValue(const std::exception_ptr& e);

// The call stack of the most recent throw on this thread, one frame a line, or the
// current stack when none was noted.
std::string LastThrowTrace();

// Writes the crash line "[PANIC] Recovered from panic: %v\nStack trace:\n%s" for the
// exception being handled. Call only inside a catch block.
void ReportCrash(const std::exception_ptr& e);

// Runs `fn`, reporting (not rethrowing) any exception that escapes it. Returns false
// when it crashed.
template <class F>
bool RunGuarded(F&& fn) noexcept {
  try {
    fn();
    return true;
  } catch (...) {
    ReportCrash(std::current_exception());
    return false;
  }
}

}  // namespace tvl::concurrent
