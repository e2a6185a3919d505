// The plain line form of the program's log.
//
// The common library writes its short messages here. A fault is marked in the text
// itself with "[PANIC] ", "[ERROR] " or "[WARN] ", and the message goes to the
// program's one log (common/log) at that level: error for "[PANIC] " and "[ERROR] ",
// warning for "[WARN] ", info otherwise, so a level filter never hides a crash. The
// text is kept as it is. Every message comes out whole even when many threads write
// at once.
//
// Tests may catch the messages with SetPlainLogSink; the sink gets each message ending
// in a newline (added when missing) and nothing goes to the log meanwhile.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tvl::concurrent {

inline constexpr std::string_view kTagPanic = "[PANIC] ";
inline constexpr std::string_view kTagError = "[ERROR] ";
inline constexpr std::string_view kTagWarn = "[WARN] ";

// Receives one whole message (ending in "\n"). Called under the logger's lock, so
// it must not write to the plain logger itself.
using PlainLogSink = std::function<void(std::string_view message)>;

// Replaces the destination of every later message; an empty sink restores standard
// error. Thread-safe.
void SetPlainLogSink(PlainLogSink sink);

// Writes one message.
void PlainPrint(std::string_view message);

// Writes one message formatted with fmt.
template <class... A>
void PlainPrintf(fmt::format_string<A...> f, A&&... args) {
  PlainPrint(fmt::format(f, std::forward<A>(args)...));
}

// The print-line form: the arguments' text forms joined by single blanks.
template <class... A>
void PlainPrintln(const A&... args) {
  std::string s;
  ((s += (s.empty() ? "" : " "), s += fmt::format("{}", args)), ...);
  PlainPrint(s);
}

}  // namespace tvl::concurrent
