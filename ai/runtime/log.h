// The AI server's log function: a level prefix and a printf-style text on standard
// output, flushed at once. No time stamp, no threshold, no file; any thread may call it.
#pragma once

namespace tvl::ai {

enum LogLevel : int { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

// Writes "[DEBUG]: ", "[INFO]: ", "[WARN]: " or "[ERROR]: " (nothing for another
// level), the formatted text and a newline, then flushes standard output.
void log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace tvl::ai
