// The throw hook: every throw in a program linked with the "throwtrace" object
// library notes its call stack before the normal throw proceeds, so that a crash
// report shows where the exception started. A program opts in by linking it; without
// it a crash report shows the stack of the place that caught the crash.
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <typeinfo>

#include "common/concurrent/crash_trace.h"

namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* obj, std::type_info* type, void(_GLIBCXX_CDTOR_CALLABI* dest)(void*)) {
  using Real = void (*)(void*, std::type_info*, void(_GLIBCXX_CDTOR_CALLABI*)(void*));
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (real == nullptr) std::abort();  // no C++ runtime behind this hook
  auto& t = tvl::concurrent::CurrentThrowTrace();
  t.depth = backtrace(t.frames, 64);
  real(obj, type, dest);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
