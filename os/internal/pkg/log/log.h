// The OS service's sink of the common log (common/log/log.h): a coloured console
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
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/log/log.h"
#include "common/tvlerrors/error.h"

namespace tvl::log {

inline constexpr std::string_view kLogDir = "/tarvelle/log";
inline constexpr std::string_view kLogFileName = "tarvelle_os.log";
inline constexpr std::chrono::hours kLogMaxAge{72};
inline constexpr std::chrono::hours kLogRotationTime{3};
// A file is continued in a new part once it holds this much, and the oldest files go
// when all of them together hold more than the total: a flood of entries fills the
// log folder only up to the total.
inline constexpr uint64_t kLogMaxFileBytes = 64ull << 20;
inline constexpr uint64_t kLogMaxTotalBytes = 512ull << 20;

using Clock = std::function<std::chrono::system_clock::time_point()>;

// A file output that starts a new file "<name>.<YYYYMMDDhhmm>" at each boundary of
// `rotation` (local time; the stamp is the start of the file's period), continues a
// file that reached the size limit in "<name>.<stamp>.<part>", keeps the symbolic
// link "<name>" pointing at the current file, and at every file start deletes files
// of that pattern whose last change is older than `max_age`, then the oldest ones
// while all together hold more than the total limit (never the current file).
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
  // Size limits of one file and of all files (defaults kLogMaxFileBytes and
  // kLogMaxTotalBytes).
  void SetSizeLimits(uint64_t file_bytes, uint64_t total_bytes);
  // The stamp of the period that holds `t`, e.g. "202612171200" (exposed for tests).
  static std::string PeriodStamp(std::chrono::system_clock::time_point t, std::chrono::seconds rotation);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  TimeRotatingSink(std::string dir, std::string name, std::chrono::seconds max_age,
                   std::chrono::seconds rotation, Clock clock);
  void OpenFor(std::chrono::system_clock::time_point now, size_t incoming);
  void OpenPath(std::string path);
  void Purge(std::chrono::system_clock::time_point now);

  std::string dir_, name_;
  std::chrono::seconds max_age_, rotation_;
  Clock clock_;
  std::string stamp_;
  int part_ = 0;
  uint64_t written_ = 0;
  uint64_t max_file_bytes_ = kLogMaxFileBytes;
  uint64_t max_total_bytes_ = kLogMaxTotalBytes;
  std::string path_;
  std::FILE* file_ = nullptr;
};

// Configures spdlog's default logger as the service log: console output, threshold
// debug, and the file output in RootPath(kLogDir) (created 0777 less the umask).
// A file output that cannot be created leaves the console alone, unreported; a log
// folder that cannot be created ends the process with status 1. Call once, on the
// main thread, before anything else logs.
void InitServiceLog();

// The level of a plain line in the service log: "[PANIC] " and "[ERROR] " lines are
// errors, "[WARN] " lines warnings, the rest info.
spdlog::level::level_enum PlainLineLevel(std::string_view line);

// Adds the rotating file output to the default logger. No result: a failure leaves
// the logger as it was.
void ConfigLocalFilesystemLogger(const std::string& dir, const std::string& name,
                                 std::chrono::seconds max_age, std::chrono::seconds rotation);

}  // namespace tvl::log
