// The one log of every program: levelled entries with their source location,
// written to the sink the program chooses.
//
//   TVL_LOGI("开启进程:[{}] 进程号:[{}]", name, pid);   // fmt formatting
//   TVL_LOGE("task store start: {}", err.Text());
//   TVL_LOG_PANIC("Unable to init service {}: {}", word, text);  // throws PanicError
//
// Levels: trace, debug, info, warn, error, and on top of error two of our own: Fatal
// writes "FATA" and ends the process with status 1 at once; Panic writes "PANI" and
// throws PanicError, which the nearest guard (request guard, SafeGo, start-up) catches
// and reports with ReportCrash (common/concurrent/crash_trace.h).
//
// The sink: the OS service writes its own log files (os/internal/pkg/log); tools and
// tests write text lines to standard error (UseStderr, the default until a program
// chooses). All entry points are thread-safe.
#pragma once

#include <spdlog/common.h>
#include <spdlog/fmt/fmt.h>
#include <spdlog/formatter.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tvl::log {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError };

// The crash value of a Panic entry.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Formats one entry as a log line "2026-12-17 14:01:07 [INFO] message [file.cc:42]"
// (the caller part only when the entry carries its source location). With colour
// set, the level part is wrapped in the level's colour escape (red for error and
// worse, yellow for warning, cyan for info, white for debug and trace) and a reset.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(colour_); }

 private:
  bool colour_;
};

// Sends every later entry to standard error as "YYYY-MM-DD hh:mm:ss [LEVEL] message
// [file.cc:42]", entries below `threshold` dropped. For tools and tests.
void UseStderr(Level threshold = Level::kInfo);

// Two programs keep line shapes of their own, each on its own stream:
//
// The AI server: "[DEBUG]: ", "[INFO]: ", "[WARN]: " or "[ERROR]: " (no prefix for trace
// and critical entries), the message and a newline, no time stamp and no source
// location. Every entry is written and flushed at once.
class LevelPrefixFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LevelPrefixFormatter>(); }
};
// Sends every later entry, of any level, to standard output in the AI server's shape.
void UseLevelPrefixStdout();

// The update tool: "YYYY/MM/DD hh:mm:ss ", the message and a newline; no level and no
// source location.
class DatedPlainFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<DatedPlainFormatter>(); }
};
// Sends every later entry, of any level, to standard error in the update tool's shape,
// flushed at once (the service manager keeps the lines in the unit's journal).
void UseDatedPlainStderr();

// Keeps the current default logger alive until the process ends, past the destruction
// of spdlog's registry, for background tasks that may still log while the process
// exits. The logger stays reachable (a leak checker does not report it).
void KeepDefaultLoggerUntilExit();

// Entries below `threshold` are dropped from now on.
void SetLevel(Level threshold);

// The level word of an entry as the log files show it ("DEBU", "INFO", "WARN",
// "ERRO", "FATA", "PANI"); `panic` marks the critical entries of Panic.
std::string_view LevelWord(spdlog::level::level_enum lvl, bool panic);

// Writes one line at `lvl` for text that carries no format (the forwarding of older
// entry points: plain lines, child output).
void Write(spdlog::level::level_enum lvl, std::string_view text);

namespace detail {
void MarkPanic(bool on);
bool Panicking();
[[noreturn]] void ExitFatal();
}  // namespace detail

// Writes a FATA entry and ends the process with status 1 (no clean-up runs).
template <class... Args>
[[noreturn]] void Fatal(spdlog::source_loc loc, fmt::format_string<Args...> f, Args&&... args) {
  spdlog::default_logger_raw()->log(loc, spdlog::level::critical, f, std::forward<Args>(args)...);
  detail::ExitFatal();
}

// Writes a PANI entry and throws PanicError carrying the message.
template <class... Args>
[[noreturn]] void Panic(spdlog::source_loc loc, fmt::format_string<Args...> f, Args&&... args) {
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  detail::MarkPanic(true);
  spdlog::default_logger_raw()->log(loc, spdlog::level::critical, "{}", text);
  detail::MarkPanic(false);
  throw PanicError(text);
}

}  // namespace tvl::log

#define TVL_LOG_LOC ::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}
#define TVL_LOG_AT(lvl, ...) ::spdlog::default_logger_raw()->log(TVL_LOG_LOC, lvl, __VA_ARGS__)
#define TVL_LOGT(...) TVL_LOG_AT(::spdlog::level::trace, __VA_ARGS__)
#define TVL_LOGD(...) TVL_LOG_AT(::spdlog::level::debug, __VA_ARGS__)
#define TVL_LOGI(...) TVL_LOG_AT(::spdlog::level::info, __VA_ARGS__)
#define TVL_LOGW(...) TVL_LOG_AT(::spdlog::level::warn, __VA_ARGS__)
#define TVL_LOGE(...) TVL_LOG_AT(::spdlog::level::err, __VA_ARGS__)
#define TVL_LOG_FATAL(...) ::tvl::log::Fatal(TVL_LOG_LOC, __VA_ARGS__)
#define TVL_LOG_PANIC(...) ::tvl::log::Panic(TVL_LOG_LOC, __VA_ARGS__)
