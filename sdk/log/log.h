// The app SDK's log: text lines without a time stamp, each with its level and the
// place it was written ("file.cc:42", no function name).
//
//   tvl::sdk::log::InitLogger(4);                        // an app's start (NewApp does it)
//   tvl::sdk::log::Infof("[{}] ability is supported", "FileEventMonitor");
//   tvl::sdk::log::Errorf("GetAppInfo err: {}", msg);
//
// Until InitLogger runs, lines go to standard error at level info (the library's
// defaults); InitLogger sends them to standard output and brings the process's other
// logs (the plain logger and the common log of the shared packages) into the same
// lines. A host program that links the SDK without being an app (the core server)
// never calls InitLogger: it points the SDK's entries at its own log with SetSink.
//
// Line form: `level=info msg="text" file="app.cc:42"`; msg is quoted with \", \\,
// \n, \r, \t and \u00XX escapes for the other control characters.
// Every function is thread-safe; a line is written whole.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace tvl::sdk::log {

// From the most severe; InitLogger takes the number (4 is info).
enum class Level { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level l);

// One entry as the sink receives it. `file` is the base name of the source file.
struct Entry {
  Level level = Level::kInfo;
  std::string_view message;
  std::string_view file;
  unsigned line = 0;
};

// The line of an entry, newline included.
std::string FormatLine(const Entry& e);

// Receives every entry at or above the level (one at a time).
using Sink = std::function<void(const Entry&)>;
// Replaces where entries go; an empty sink restores the SDK's own lines.
void SetSink(Sink sink);

// Sets the SDK up for an app process: `level` as the threshold (0 panic ... 6 trace),
// lines to standard output, the plain logger's messages as entries at info (those
// marked "[PANIC] " or "[ERROR] " at error, "[WARN] " at warning), and the common
// log's entries at their own levels with their source location.
void InitLogger(int level);

void SetLevel(Level l);
Level GetLevel();
bool Enabled(Level l);

// Writes one entry when its level is enabled.
void Write(Level level, std::string_view message, std::string_view file, unsigned line);

// A format string that remembers where it was written.
template <class... A>
struct FmtAt {
  fmt::format_string<A...> fmt;
  std::source_location loc;
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FmtAt(const S& s, std::source_location l = std::source_location::current()) : fmt(s), loc(l) {}
};

template <class... A>
void Logf(Level level, FmtAt<std::type_identity_t<A>...> f, A&&... args) {
  if (!Enabled(level)) return;
  Write(level, fmt::format(f.fmt, std::forward<A>(args)...), f.loc.file_name(), f.loc.line());
}
template <class... A>
void Errorf(FmtAt<std::type_identity_t<A>...> f, A&&... args) {
  if (!Enabled(Level::kError)) return;
  Write(Level::kError, fmt::format(f.fmt, std::forward<A>(args)...), f.loc.file_name(), f.loc.line());
}
template <class... A>
void Warnf(FmtAt<std::type_identity_t<A>...> f, A&&... args) {
  if (!Enabled(Level::kWarn)) return;
  Write(Level::kWarn, fmt::format(f.fmt, std::forward<A>(args)...), f.loc.file_name(), f.loc.line());
}
template <class... A>
void Infof(FmtAt<std::type_identity_t<A>...> f, A&&... args) {
  if (!Enabled(Level::kInfo)) return;
  Write(Level::kInfo, fmt::format(f.fmt, std::forward<A>(args)...), f.loc.file_name(), f.loc.line());
}
template <class... A>
void Debugf(FmtAt<std::type_identity_t<A>...> f, A&&... args) {
  if (!Enabled(Level::kDebug)) return;
  Write(Level::kDebug, fmt::format(f.fmt, std::forward<A>(args)...), f.loc.file_name(), f.loc.line());
}

}  // namespace tvl::sdk::log
