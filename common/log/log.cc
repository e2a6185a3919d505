/*
 * Turns log entries into text lines and installs the logger that receives them. Each Use function
 * gives a new sink one of the three formatters and makes a new logger on it spdlog's default; the
 * macros, Write and SetLevel then act on whichever logger is the default at the time of the call.
 * Fatal and Panic both log at critical level, so a per-thread mark, set around Panic's entry and
 * read while the line is formatted, tells the two apart.
 */
#include "common/log/log.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <ctime>

namespace tvl::log {
namespace {

// Per thread, so a Fatal entry that another thread logs during a Panic still reads FATA. This
// relies on the entry being formatted on the thread that logged it; an asynchronous logger would
// format on a worker thread, where the mark is false.
thread_local bool t_panic = false;

std::string_view LevelColour(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::err:
    case spdlog::level::critical: return "\033[31m";
    case spdlog::level::warn: return "\033[33m";
    case spdlog::level::info: return "\033[36m";
    default: return "\033[37m";
  }
}

void Append(spdlog::memory_buf_t& dest, std::string_view s) { dest.append(s.data(), s.data() + s.size()); }

// The result is a view into `path`: "common/log/log.cc" gives "log.cc", and a path without a slash
// comes back whole.
std::string_view BaseName(const char* path) {
  std::string_view p(path);
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

spdlog::level::level_enum ToSpd(Level l) {
  switch (l) {
    case Level::kTrace: return spdlog::level::trace;
    case Level::kDebug: return spdlog::level::debug;
    case Level::kInfo: return spdlog::level::info;
    case Level::kWarn: return spdlog::level::warn;
    case Level::kError: return spdlog::level::err;
  }
  // Reached only by a value outside the enumerators. With no default case, the compiler can warn
  // when a new Level is not mapped.
  return spdlog::level::info;
}

}  // namespace

std::string_view LevelWord(spdlog::level::level_enum l, bool panic) {
  switch (l) {
    case spdlog::level::trace: return "TRAC";
    case spdlog::level::debug: return "DEBU";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::err: return "ERRO";
    case spdlog::level::critical: return panic ? "PANI" : "FATA";
    default: return "UNKN";
  }
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  std::time_t secs = std::chrono::system_clock::to_time_t(msg.time);
  std::tm tm{};
  // Fills a local tm, since the static buffer of plain localtime would be shared between threads
  // that format at the same time.
  localtime_r(&secs, &tm);
  char when[32];
  // The count leaves out the terminating NUL: 19 characters for a four-digit year, well within the
  // 32.
  std::size_t n = std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  Append(dest, std::string_view(when, n));
  Append(dest, " ");
  if (colour_) Append(dest, LevelColour(msg.level));
  Append(dest, "[");
  Append(dest, LevelWord(msg.level, t_panic));
  Append(dest, "]");
  if (colour_) Append(dest, "\033[0m");
  Append(dest, " ");
  Append(dest, std::string_view(msg.payload.data(), msg.payload.size()));
  // Entries from Write have no source location, so their lines end after the message.
  if (!msg.source.empty()) {
    Append(dest, fmt::format(" [{}:{}]", BaseName(msg.source.filename), msg.source.line));
  }
  // spdlog adds no line end to the output of a custom formatter, so each formatter here appends
  // its own.
  Append(dest, "\n");
}

void LevelPrefixFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  switch (msg.level) {
    case spdlog::level::debug: Append(dest, "[DEBUG]: "); break;
    case spdlog::level::info: Append(dest, "[INFO]: "); break;
    case spdlog::level::warn: Append(dest, "[WARN]: "); break;
    case spdlog::level::err: Append(dest, "[ERROR]: "); break;
    default: break;
  }
  Append(dest, std::string_view(msg.payload.data(), msg.payload.size()));
  Append(dest, "\n");
}

void DatedPlainFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  std::time_t secs = std::chrono::system_clock::to_time_t(msg.time);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char when[32];
  std::size_t n = std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S ", &tm);
  Append(dest, std::string_view(when, n));
  Append(dest, std::string_view(msg.payload.data(), msg.payload.size()));
  Append(dest, "\n");
}

namespace {
// Makes a logger on `sink` with `formatter` the default: every level, flushed per entry.
void UseUnfiltered(std::shared_ptr<spdlog::sinks::sink> sink, std::unique_ptr<spdlog::formatter> formatter) {
  // Must come before the next line, which moves `sink` away.
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("tarvelle", std::move(sink));
  // A new spdlog logger starts at info, so trace and debug entries would be dropped without this.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}
}  // namespace

void UseLevelPrefixStdout() {
  UseUnfiltered(std::make_shared<spdlog::sinks::stdout_sink_mt>(), std::make_unique<LevelPrefixFormatter>());
}

void UseDatedPlainStderr() {
  UseUnfiltered(std::make_shared<spdlog::sinks::stderr_sink_mt>(), std::make_unique<DatedPlainFormatter>());
}

void UseStderr(Level threshold) {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_formatter(std::make_unique<LineFormatter>(false));
  auto logger = std::make_shared<spdlog::logger>("tarvelle", sink);
  // No Level maps above err, so Fatal and Panic entries pass at every threshold.
  logger->set_level(ToSpd(threshold));
  logger->flush_on(spdlog::level::warn);
  spdlog::set_default_logger(logger);
}

namespace detail {
// A process-wide root, so that the kept logger is reachable until the end.
std::shared_ptr<spdlog::logger>* g_kept_logger = nullptr;
}  // namespace detail

void KeepDefaultLoggerUntilExit() {
  // The holder is allocated once and never deleted, so no static destructor drops its reference. A
  // later call reuses it for the logger that is the default by then; call this after choosing the
  // sink, or the previous logger is the one kept.
  if (detail::g_kept_logger == nullptr) detail::g_kept_logger = new std::shared_ptr<spdlog::logger>();
  *detail::g_kept_logger = spdlog::default_logger();
}

// Changes the current default logger in place; a Use function called later installs a new logger
// with its own level.
void SetLevel(Level threshold) { spdlog::default_logger_raw()->set_level(ToSpd(threshold)); }

// The formatters end the line themselves, so trailing newlines are cut first: "x\n\n" is logged as
// "x". Text made only of newlines still writes an entry, with an empty message.
void Write(spdlog::level::level_enum lvl, std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Passing the text as an argument keeps braces in it from being read as format fields.
  spdlog::default_logger_raw()->log(lvl, "{}", text);
}

namespace detail {
void MarkPanic(bool on) { t_panic = on; }
bool Panicking() { return t_panic; }
[[noreturn]] void ExitFatal() {
  // _Exit runs no destructors or atexit handlers, so the flush has to be asked for here.
  spdlog::default_logger_raw()->flush();
  std::_Exit(1);
}
}  // namespace detail

}  // namespace tvl::log
