/*
 * Turns an exception or a plain value into one crash report with a demangled call stack. The
 * per-thread throw slot supplies the stack when a throw was noted there; otherwise the stack of
 * the caller is taken. Reports then go to the plain logger or back to the caller as text.
 */
#include "common/concurrent/crash_trace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/concurrent/plain_log.h"

namespace tvl::concurrent {

namespace {

// Example: "prog(_Z3foov+0x1a) [0x4011]" has '(' at 4 and '+' at 12, so the 7 characters between
// are demangled and give "prog(foo()+0x1a) [0x4011]". A frame without a name, "prog(+0x1a)", and a
// name that does not demangle come back unchanged.
std::string Demangle(const char* sym) {
  // backtrace_symbols form: "path(mangled+0xoff) [0xaddr]".
  std::string s(sym);
  size_t open = s.find('('), plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                  &std::free);
  if (status != 0 || !out) return s;
  return s.substr(0, open + 1) + out.get() + s.substr(plus);
}

std::string Format(void* const* frames, int depth) {
  std::string text;
  // backtrace_symbols allocates one block for the array and its strings, so a single free releases
  // it all; when it returns null, raw addresses are printed instead.
  std::unique_ptr<char*, decltype(&std::free)> syms(backtrace_symbols(frames, depth), &std::free);
  for (int i = 0; i < depth; ++i) {
    text += "\t";
    text += syms ? Demangle(syms.get()[i]) : fmt::format("{}", frames[i]);
    text += "\n";
  }
  return text;
}

}  // namespace

// Rethrows to find the type by catch clauses; a thrown int, or a null pointer, ends as "unknown
// exception".
std::string CrashValue(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return "unknown exception";
  }
  return "unknown exception";
}

std::string LastThrowTrace() {
  ThrowTrace& t = CurrentThrowTrace();
  if (t.depth > 0) return Format(t.frames, t.depth);
  void* frames[64];
  int depth = backtrace(frames, 64);
  return Format(frames, depth);
}

std::string CrashReport(const std::exception_ptr& e) {
  std::string trace = LastThrowTrace();
  CurrentThrowTrace().depth = 0;  // a later crash on this thread must not show this trace
  return fmt::format("{}Recovered from panic: {}\nStack trace:\n{}", kTagPanic, CrashValue(e), trace);
}

void ReportCrash(const std::exception_ptr& e) { PlainPrint(CrashReport(e)); }

void ReportCrashValue(std::string_view value) {
  void* frames[64];
  int depth = backtrace(frames, 64);
  PlainPrint(fmt::format("{}Recovered from panic: {}\nStack trace:\n{}", kTagPanic, value, Format(frames, depth)));
}

}  // namespace tvl::concurrent
