// The storage self-test's own log, apart from the core server's main log: every
// entry goes to standard error (the level in its terminal colour) and to a file under
// the sandbox root, "/tarvelle/log/sfs-test.log", a symbolic link to the file of the
// current day-long period ("sfs-test.log.%Y%m%d%H%M", the period's start in local
// time). A new period starts 24 hours after the last one began; period files older
// than 72 hours are deleted when a period starts.
//
// Line: "2026-12-18 11:40:02 [INFO] message [run.cc:88]" in local time. Debug and
// above are written. If the folder or the file cannot be set up, entries go to
// standard error only. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

namespace tvl::stratafs::sfsbench {

inline constexpr std::string_view kLogDir = "/tarvelle/log";
inline constexpr std::string_view kLogFile = "sfs-test.log";

enum class BenchLevel { kPanic, kFatal, kError, kWarn, kInfo, kDebug };

class BenchLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // `clock` unset: the system clock.
  explicit BenchLog(Clock clock = {});
  ~BenchLog();
  BenchLog(const BenchLog&) = delete;
  BenchLog& operator=(const BenchLog&) = delete;

  void Log(BenchLevel level, std::string_view msg, std::source_location at = std::source_location::current());

  // The text of one entry without colour (tests).
  static std::string Format(BenchLevel level, std::chrono::system_clock::time_point t, std::string_view msg,
                            const std::source_location& at);

 private:
  // Opens the file of the period of `now` when none is open or the period is over.
  // Caller holds mu_.
  void RotateLocked(std::chrono::system_clock::time_point now);

  Clock clock_;
  std::mutex mu_;
  int fd_ = -1;
  std::chrono::system_clock::time_point period_start_{};
};

// The process's bench log (the sandbox root as it is at first use).
BenchLog& Log();

}  // namespace tvl::stratafs::sfsbench
