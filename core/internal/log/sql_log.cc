/*
 * Turns the outcome of a database statement into at most one entry of a core logger. Trace takes
 * the elapsed time, chooses the failure, slow or ordinary branch from the error, the threshold and
 * the level, and has Fill put location, time, row count and SQL into the templates held as
 * members. Info, Warn and Error use Fill for the location prefix alone. These methods are const
 * and keep nothing from one call to the next.
 */
#include "core/internal/log/sql_log.h"

#include <cstdio>
#include <vector>

#include <fmt/format.h>

namespace tvl::core::log {
namespace {

std::string Location(const std::source_location& at) {
  std::string_view f = at.file_name();
  auto slash = f.rfind('/');
  if (slash != std::string_view::npos) f.remove_prefix(slash + 1);
  return fmt::format("{}:{}", f, at.line());
}

// Fills a printf template whose verbs are %s, %v and %.Nf with the given texts and
// numbers, in order. Verbs beyond the arguments print "%!v(MISSING)".
struct Arg {
  std::string text;
  double num = 0;
  bool is_num = false;
};
std::string Fill(std::string_view tpl, const std::vector<Arg>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < tpl.size(); ++i) {
    char c = tpl[i];
    if (c != '%' || i + 1 >= tpl.size()) {
      out += c;
      continue;
    }
    if (tpl[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // j passes over dots and digits to reach the verb. For "%.3f", prec becomes ".3" and verb 'f';
    // setting i to j lets the loop go on after the verb.
    size_t j = i + 1;
    while (j < tpl.size() && (tpl[j] == '.' || (tpl[j] >= '0' && tpl[j] <= '9'))) ++j;
    if (j >= tpl.size()) {
      out += tpl.substr(i);
      break;
    }
    std::string_view prec = tpl.substr(i + 1, j - i - 1);
    char verb = tpl[j];
    i = j;
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    // The precision counts only for a number under 'f': 12.3456 with "%.3f" gives "12.346". A text
    // argument goes in unchanged whatever the verb.
    if (verb == 'f' && a.is_num) {
      int p = 6;
      if (prec.starts_with('.')) p = std::atoi(std::string(prec.substr(1)).c_str());
      out += fmt::format("{:.{}f}", a.num, p);
    } else {
      out += a.is_num ? fmt::format("{}", a.num) : a.text;
    }
  }
  return out;
}

Arg T(std::string s) { return Arg{std::move(s)}; }
Arg N(double d) { return Arg{{}, d, true}; }

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d == nanoseconds::zero()) return "0s";
  auto ns = d.count();
  // Drops trailing zeros and then a bare point: "1.500000000" becomes "1.5" and "1.000000000"
  // becomes "1".
  auto trim = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  if (ns < 1000) return fmt::format("{}ns", ns);
  if (ns < 1000000) return trim(fmt::format("{:.3f}", ns / 1e3)) + "µs";
  if (ns < 1000000000) return trim(fmt::format("{:.6f}", ns / 1e6)) + "ms";
  return trim(fmt::format("{:.9f}", ns / 1e9)) + "s";
}

TarveSqlLog::TarveSqlLog(Settings s, Logger* logger) : s_(s), logger_(logger) {}

TarveSqlLog::Settings TarveSqlLog::PoolSettings() {
  Settings s;
  s.slow_threshold = std::chrono::seconds(1);
  s.colourful = false;
  s.ignore_not_found = true;
  s.parameterized_queries = true;
  s.level = kSqlError;
  return s;
}

TarveSqlLog TarveSqlLog::LogMode(int level) const {
  TarveSqlLog copy = *this;
  copy.s_.level = level;
  return copy;
}

void TarveSqlLog::Info(std::string_view msg, std::source_location at) const {
  // The message is appended after Fill has run, so a percent sign in it stays as it is.
  if (s_.level >= kSqlInfo) L().Log(Level::kInfo, {}, Fill(infoStr, {T(Location(at))}) + std::string(msg), Caller{at.file_name(), at.line()});
}
void TarveSqlLog::Warn(std::string_view msg, std::source_location at) const {
  if (s_.level >= kSqlWarn) L().Log(Level::kWarning, {}, Fill(warnStr, {T(Location(at))}) + std::string(msg), Caller{at.file_name(), at.line()});
}
void TarveSqlLog::Error(std::string_view msg, std::source_location at) const {
  if (s_.level >= kSqlError) L().Log(Level::kError, {}, Fill(errStr, {T(Location(at))}) + std::string(msg), Caller{at.file_name(), at.line()});
}

void TarveSqlLog::Trace(std::chrono::steady_clock::time_point begin, const Statement& stmt, const tvl::Error* err,
                        std::source_location at) const {
  if (s_.level <= kSqlSilent) return;
  auto elapsed = std::chrono::steady_clock::now() - begin;
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  auto rows_text = [](int64_t rows) { return rows == -1 ? std::string("-") : std::to_string(rows); };
  Caller caller{at.file_name(), at.line()};
  bool not_found = err != nullptr && err->Is(kErrRecordNotFound);
  // Failure is tested first, so a statement that is both slow and failed is written as an error.
  // An ignored not-found error falls through and is then handled like a success.
  if (err != nullptr && (!not_found || !s_.ignore_not_found)) {
    auto [sql, rows] = stmt();
    L().Log(Level::kError, {}, Fill(traceErrStr, {T(Location(at)), T(err->Text()), N(ms), T(rows_text(rows)), T(sql)}),
            caller);
    return;
  }
  // A zero threshold switches this branch off. At level error a slow success gets past here and
  // past the info check, so nothing is written.
  if (s_.slow_threshold.count() != 0 && elapsed > s_.slow_threshold && s_.level >= kSqlWarn) {
    auto [sql, rows] = stmt();
    std::string slow = "SLOW SQL >= " + DurationText(s_.slow_threshold);
    L().Log(Level::kWarning, {}, Fill(traceWarnStr, {T(Location(at)), T(slow), N(ms), T(rows_text(rows)), T(sql)}),
            caller);
    return;
  }
  if (s_.level >= kSqlInfo) {
    auto [sql, rows] = stmt();
    L().Log(Level::kInfo, {}, Fill(traceStr, {T(Location(at)), N(ms), T(rows_text(rows)), T(sql)}), caller);
  }
}

}  // namespace tvl::core::log
