#include "ai/runtime/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/log/log.h"

namespace tvl::ai {

// The entry goes through the common log; tarvelleai chooses the sink that writes the
// level prefix to standard output (log::UseLevelPrefixStdout), so other programs and
// tests that link this package see its entries in their own log.
void log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  spdlog::level::level_enum lvl = spdlog::level::trace;  // no prefix for any other level
  switch (level) {
    case DEBUG: lvl = spdlog::level::debug; break;
    case INFO: lvl = spdlog::level::info; break;
    case WARN: lvl = spdlog::level::warn; break;
    case ERROR: lvl = spdlog::level::err; break;
    default: break;
  }
  TVL_LOG_AT(lvl, "{}", text);
}

}  // namespace tvl::ai
