// The OS service's log: one process-wide spdlog logger with a coloured console
// output on standard error and a plain, time-rotated file output.
//
// InitServiceLog() configures spdlog's default logger, so every spdlog::info(...)
// of the process lands here. Lines read
//   2026-12-17 14:01:07 [INFO] message [file.cc:42]
// where the caller part is present when the entry carries its source location
// (the TVL_LOG* macros below pass it; plain spdlog::info(...) calls do not).
//
// Levels: spdlog's trace (dropped: the threshold is debug), debug, info, warn and
// error, plus two of our own on top of spdlog's critical: Fatal writes "FATA" and
// ends the process with status 1 at once; Panic writes "PANI" and throws a
// PanicError, which the nearest guard (request guard, SafeGo, start-up) catches.
#pragma once

#include <spdlog/common.h>
#include <spdlog/fmt/fmt.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"

namespace tvl::log {

inline constexpr std::string_view kLogDir = "/tarvelle/log";
inline constexpr std::string_view kLogFileName = "tarvelle_os.log";
inline constexpr std::chrono::hours kLogMaxAge{72};
inline constexpr std::chrono::hours kLogRotationTime{3};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The crash value of a Panic entry.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Formats one entry as a line of the service log. With colour set, the level part
// is wrapped in the level's colour escape (red for error and worse, yellow for
// warning, cyan for info, white for debug and trace) and a reset.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(colour_);
  }

 private:
  bool colour_;
};

// A file output that starts a new file "<name>.<YYYYMMDDhhmm>" at each boundary of
// `rotation` (local time; the stamp is the start of the file's period), keeps the
// symbolic link "<name>" pointing at the current file, and at every file start
// deletes files of that pattern whose last change is older than `max_age`.
// Writes and rotations are serialised by the sink's mutex.
class TimeRotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Creates the directory when missing. Fails when the directory cannot be made.
  static Result<std::shared_ptr<TimeRotatingSink>> Create(std::string dir, std::string name,
                                                          std::chrono::seconds max_age,
                                                          std::chrono::seconds rotation,
                                                          Clock clock = {});
  ~TimeRotatingSink() override;

  // The path of the file currently written ("" before the first entry).
  std::string CurrentPath();
  // The stamp of the period that holds `t`, e.g. "202612171200" (exposed for tests).
  static std::string PeriodStamp(std::chrono::system_clock::time_point t, std::chrono::seconds rotation);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  TimeRotatingSink(std::string dir, std::string name, std::chrono::seconds max_age,
                   std::chrono::seconds rotation, Clock clock);
  void OpenFor(std::chrono::system_clock::time_point now);
  void Purge(std::chrono::system_clock::time_point now);

  std::string dir_, name_;
  std::chrono::seconds max_age_, rotation_;
  Clock clock_;
  std::string stamp_;
  std::string path_;
  std::FILE* file_ = nullptr;
};

// Configures spdlog's default logger as the service log: console output, threshold
// debug, and the file output in RootPath(kLogDir) (created 0777 less the umask).
// A file output that cannot be created leaves the console alone, unreported; a log
// folder that cannot be created ends the process with status 1. Call once, on the
// main thread, before anything else logs.
void InitServiceLog();

// Adds the rotating file output to the default logger. No result: a failure leaves
// the logger as it was.
void ConfigLocalFilesystemLogger(const std::string& dir, const std::string& name,
                                 std::chrono::seconds max_age, std::chrono::seconds rotation);

namespace detail {
void MarkPanic(bool on);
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
