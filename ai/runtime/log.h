// The AI server's log function: a level prefix and a printf-style text. An entry of
// the common log (common/log): tarvelleai sends it to standard output as "[INFO]: text",
// flushed at once, with no time stamp and no threshold; any thread may call it.
#pragma once

namespace tvl::ai {

enum LogLevel : int { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

// Writes "[DEBUG]: ", "[INFO]: ", "[WARN]: " or "[ERROR]: " (nothing for another
// level), the formatted text and a newline.
void log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace tvl::ai
