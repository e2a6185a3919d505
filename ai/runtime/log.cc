#include "ai/runtime/log.h"

#include <cstdarg>
#include <cstdio>

namespace tvl::ai {

void log(int level, const char* format, ...) {
  switch (level) {
    case DEBUG: std::fputs("[DEBUG]: ", stdout); break;
    case INFO: std::fputs("[INFO]: ", stdout); break;
    case WARN: std::fputs("[WARN]: ", stdout); break;
    case ERROR: std::fputs("[ERROR]: ", stdout); break;
    default: break;
  }
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace tvl::ai
