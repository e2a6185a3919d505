// TarveSqlLog: the statement logger that the core's database pool hands to the data
// layer, so that failed statements reach the core log.
//
// With the pool's settings (level 2, "error") only failed statements are written,
// as one entry of two lines:
//   "<file>:<line> <error>\n[<ms>ms] [rows:<n|->] <sql with placeholders>"
// Bound values are never written. A failure that only says no row was found is not
// a failed statement.
#pragma once

#include <chrono>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "common/tvlerrors/error.h"
#include "core/internal/log/log.h"

namespace tvl::core::log {

// The error a lookup of one row returns when there is none.
inline const Error kErrRecordNotFound{"record not found"};

// The ORM's level scale.
enum SqlLevel : int { kSqlSilent = 1, kSqlError = 2, kSqlWarn = 3, kSqlInfo = 4 };

class TarveSqlLog {
 public:
  struct Settings {
    std::chrono::nanoseconds slow_threshold{0};
    bool colourful = false;
    bool ignore_not_found = false;
    bool parameterized_queries = false;  // statements are written without their values
    int level = kSqlError;
  };
  // The SQL text and the rows affected (-1 when the statement gives no count).
  using Statement = std::function<std::pair<std::string, int64_t>()>;

  // Writes through `logger` (the core logger unless a test gives another).
  explicit TarveSqlLog(Settings s, Logger* logger = nullptr);

  // The settings the core's database pool uses: slow 1 s, no colour, not-found
  // ignored, parameterised queries, level error.
  static Settings PoolSettings();

  // The level switch. Returns a copy with the new level; nothing calls it.
  TarveSqlLog LogMode(int level) const;

  void Info(std::string_view msg, std::source_location at = std::source_location::current()) const;
  void Warn(std::string_view msg, std::source_location at = std::source_location::current()) const;
  void Error(std::string_view msg, std::source_location at = std::source_location::current()) const;

  // Called after every statement. `err` is null on success. `stmt` is called only
  // when a line is written. `at` is the program's own call site of the statement.
  void Trace(std::chrono::steady_clock::time_point begin, const Statement& stmt, const tvl::Error* err,
             std::source_location at = std::source_location::current()) const;

  const Settings& settings() const { return s_; }

  // Prefixes and templates, printf-style.
  std::string infoStr = "%s\n ", warnStr = "%s\n ", errStr = "%s\n ";
  std::string traceStr = "%s\n[%.3fms] [rows:%v] %s";
  std::string traceErrStr = "%s %s\n[%.3fms] [rows:%v] %s";
  std::string traceWarnStr = "%s %s\n[%.3fms] [rows:%v] %s";

 private:
  Logger& L() const { return logger_ ? *logger_ : Core(); }
  Settings s_;
  Logger* logger_;
};

// "1s", "1.5s", "250ms", "0s": a duration written as the data layer's peers write it.
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace tvl::core::log
