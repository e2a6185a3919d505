// The core logger: one process-wide levelled logger writing to standard output.
//
// Every entry is one line (or more, when the message holds line feeds):
//   "-" <colour> " [" LEVL "] " ("[" field "] ")* <reset> message " [" file ":" line "]" "\n"
// No time stamp: the OS service's supervisor captures standard output and stamps each
// line itself. Fields are ordered by name; only their values are printed. The level
// is cut to four letters (PANI FATA ERRO WARN INFO DEBU TRAC).
//
//   tvl::core::log::Init();                      // once, first thing in main
//   tvl::core::log::Infof("listening on {}", addr);
//   tvl::core::log::Core().Log(Level::kWarning, {{"uuid", id}}, "slow", std::source_location::current());
//
// The minimum level is debug: trace entries are dropped. Each entry is formatted and
// written whole under the logger's lock, so lines of different threads never
// interleave. The destination is a LineSink, so the logger can be pointed at another
// writer (tests, or a shared log facade) without changing its callers.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace tvl::core::log {

// Most severe first; the numeric order is used for the minimum-level comparison.
enum class Level { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// Structured fields of one entry, ordered by name.
using Fields = std::map<std::string, std::string, std::less<>>;

// Where a caller's source position is unknown (lines arriving through the plain
// logger of the common library).
struct Caller {
  std::string_view file;  // full path as the compiler gives it; only its base name is printed
  unsigned line = 0;
};

// Text put where the caller would go when it cannot be resolved.
inline constexpr std::string_view kUnknownCaller = " [caller unknown]";

// The whole text of one entry, line feed included. Pure; used by the logger and tests.
std::string FormatEntry(Level level, const Fields& fields, std::string_view message,
                        const std::optional<Caller>& caller);

// Four-letter upper-case level name, e.g. "WARN".
std::string_view LevelTag(Level level);

// Receives one formatted entry at a time, under the logger's lock.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void Write(std::string_view entry) = 0;
};

// Writes to a file descriptor (standard output by default) with write(2), whole.
std::unique_ptr<LineSink> NewFdSink(int fd = 1);

class Logger {
 public:
  explicit Logger(std::unique_ptr<LineSink> sink);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one entry when `level` is at or above the minimum level. Thread-safe.
  void Log(Level level, const Fields& fields, std::string_view message, const std::optional<Caller>& caller);

  // Entries less severe than `min` are dropped. Default: debug.
  void SetLevel(Level min) { min_.store(static_cast<int>(min), std::memory_order_relaxed); }
  Level GetLevel() const { return static_cast<Level>(min_.load(std::memory_order_relaxed)); }
  bool Enabled(Level l) const { return static_cast<int>(l) <= min_.load(std::memory_order_relaxed); }

  // Swaps the destination (tests). Returns the previous one.
  std::unique_ptr<LineSink> SetSink(std::unique_ptr<LineSink> sink);

 private:
  std::mutex mu_;
  std::unique_ptr<LineSink> sink_;
  std::atomic<int> min_{static_cast<int>(Level::kDebug)};
};

// The process's core logger (standard output until Init or SetSink changes it).
Logger& Core();

// Configures the core logger once at start: standard output, level debug, and the
// common library's logs redirected into it: each plain message an entry without a
// caller, at error level when it starts with "[PANIC] " or "[ERROR] ", warning with
// "[WARN] ", info otherwise; each entry of the common log at its own level with its
// source location. Idempotent.
void Init();

// Called by Fatalf after its entry is written; ends the process by default. Tests
// replace it.
using ExitHook = void (*)(int code);
void SetExitHook(ExitHook hook);

// A format string that also remembers where it was written.
template <class... A>
struct FmtAt {
  fmt::format_string<A...> fmt;
  std::source_location loc;
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FmtAt(const S& s, std::source_location l = std::source_location::current()) : fmt(s), loc(l) {}
};

namespace detail {
void Emit(Level level, std::string_view msg, const std::source_location& loc);
void Exit(int code);
}  // namespace detail

template <class... A>
void Logf(Level level, FmtAt<std::type_identity_t<A>...> f, A&&... args) {
  if (!Core().Enabled(level)) return;
  detail::Emit(level, fmt::format(f.fmt, std::forward<A>(args)...), f.loc);
}
template <class... A>
void Debugf(FmtAt<std::type_identity_t<A>...> f, A&&... args) {
  if (!Core().Enabled(Level::kDebug)) return;
  detail::Emit(Level::kDebug, fmt::format(f.fmt, std::forward<A>(args)...), f.loc);
}
template <class... A>
void Infof(FmtAt<std::type_identity_t<A>...> f, A&&... args) {
  detail::Emit(Level::kInfo, fmt::format(f.fmt, std::forward<A>(args)...), f.loc);
}
template <class... A>
void Warnf(FmtAt<std::type_identity_t<A>...> f, A&&... args) {
  detail::Emit(Level::kWarning, fmt::format(f.fmt, std::forward<A>(args)...), f.loc);
}
template <class... A>
void Errorf(FmtAt<std::type_identity_t<A>...> f, A&&... args) {
  detail::Emit(Level::kError, fmt::format(f.fmt, std::forward<A>(args)...), f.loc);
}
// Logs at fatal level, then ends the process with status 1 (through the exit hook).
template <class... A>
void Fatalf(FmtAt<std::type_identity_t<A>...> f, A&&... args) {
  detail::Emit(Level::kFatal, fmt::format(f.fmt, std::forward<A>(args)...), f.loc);
  detail::Exit(1);
}
// The plain print operation: one info entry with the message as given.
inline void Print(std::string_view msg, std::source_location loc = std::source_location::current()) {
  detail::Emit(Level::kInfo, msg, loc);
}

}  // namespace tvl::core::log
