// Crash reports of background tasks.
//
// A crash is a C++ exception that escapes a task. Every boundary (SafeGo, the worker
// pool, task runners, the start-up, handler guards) reports it with ReportCrash: one
// line "[PANIC] Recovered from panic: <value>\nStack trace:\n<trace>" at error level.
// Programs that link the "throwtrace" object library record the trace where the
// exception is thrown (every throw notes its call stack, cheaply, as raw addresses in
// a per-thread slot); others show the stack of the catching boundary.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace tvl::concurrent {

// The raw call stack of the most recent throw on this thread (filled by the throw
// hook when the program links it; internal to this package).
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

// The crash line "[PANIC] Recovered from panic: %v\nStack trace:\n%s" for the
// exception being handled, for a program that writes it at a level of its own choosing
// (ReportCrash writes it through the plain logger). Call only inside a catch block.
std::string CrashReport(const std::exception_ptr& e);

// Writes the crash line above through the plain logger. Call only inside a catch block.
void ReportCrash(const std::exception_ptr& e);
// The same line for a crash that is not an exception (a value and the current stack).
void ReportCrashValue(std::string_view value);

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
