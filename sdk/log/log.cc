/*
 * Filters log entries by level and hands each to a sink or writes it as one text line. The
 * formatting functions, the plain logger's sink and the spdlog sink installed by InitLogger all
 * end in Write. The level is atomic, so a disabled entry costs no lock. The mutex guards the sink
 * and the descriptor and is held during delivery, which keeps entries from mixing.
 */
#include "sdk/log/log.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "common/concurrent/plain_log.h"
#include "common/log/log.h"

namespace tvl::sdk::log {
namespace {

struct State {
  std::mutex mu;
  Sink sink;    // empty: lines to fd
  int fd = 2;   // standard error until InitLogger
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
};

State& S() {
  static State* s = new State();  // used by background tasks until the process ends
  return *s;
}

// "/a/b/app.cc" gives "app.cc", and a path without a slash comes back whole. The result points
// into the argument.
std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void Quote(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    // With a signed char, UTF-8 bytes from 0x80 up would be negative and fall under the
    // control-character test below; as unsigned they pass through unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // write may take only part of the line, so the loop goes on with the rest. An error or a zero
    // count drops what is left.
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The common log's entries, at their levels and with their places, as SDK entries.
class CommonLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Level l = Level::kInfo;
    switch (msg.level) {
      case spdlog::level::trace: l = Level::kTrace; break;
      case spdlog::level::debug: l = Level::kDebug; break;
      case spdlog::level::info: l = Level::kInfo; break;
      case spdlog::level::warn: l = Level::kWarn; break;
      case spdlog::level::err: l = Level::kError; break;
      // spdlog has one critical level for both cases, so the panic state tells them apart.
      case spdlog::level::critical: l = tvl::log::detail::Panicking() ? Level::kPanic : Level::kFatal; break;
      default: break;
    }
    // Trailing newlines are cut because FormatLine adds its own and would show these as \n inside
    // the quotes.
    std::string_view text(msg.payload.data(), msg.payload.size());
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    // An entry without a source may have a null file name, which must not be made into a
    // string_view.
    Write(l, text, msg.source.empty() ? std::string_view() : std::string_view(msg.source.filename),
          msg.source.empty() ? 0 : static_cast<unsigned>(msg.source.line));
  }
  void flush_() override {}
};

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarn: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "info";
}

std::string FormatLine(const Entry& e) {
  std::string out = "level=";
  out += LevelName(e.level);
  out += " msg=";
  Quote(out, e.message);
  if (!e.file.empty()) {
    out += " file=";
    Quote(out, fmt::format("{}:{}", e.file, e.line));
  }
  out += '\n';
  return out;
}

void SetSink(Sink sink) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  // Taking the lock waits for an entry in delivery, so the old sink is not called once SetSink has
  // returned.
  s.sink = std::move(sink);
}

void SetLevel(Level l) { S().level.store(static_cast<int>(l), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(S().level.load(std::memory_order_relaxed)); }
// Smaller numbers are more severe: at kInfo (4), kWarn (3) passes and kDebug (5) does not.
bool Enabled(Level l) { return static_cast<int>(l) <= S().level.load(std::memory_order_relaxed); }

void Write(Level level, std::string_view message, std::string_view file, unsigned line) {
  if (!Enabled(level)) return;
  Entry e{level, message, BaseName(file), line};
  auto& s = S();
  std::lock_guard lk(s.mu);
  if (s.sink) {
    // The mutex is held here and is not recursive, so a sink must not call SetSink or write an
    // enabled entry itself.
    s.sink(e);
    return;
  }
  WriteAll(s.fd, FormatLine(e));
}

void InitLogger(int level) {
  auto& s = S();
  {
    std::lock_guard lk(s.mu);
    s.fd = 1;
  }
  // Out-of-range numbers are clamped so that the cast gives a named level: -1 becomes 0 and 9
  // becomes 6.
  if (level < static_cast<int>(Level::kPanic)) level = static_cast<int>(Level::kPanic);
  if (level > static_cast<int>(Level::kTrace)) level = static_cast<int>(Level::kTrace);
  SetLevel(static_cast<Level>(level));
  concurrent::SetPlainLogSink([](std::string_view m) {
    while (!m.empty() && m.back() == '\n') m.remove_suffix(1);
    Level l = Level::kInfo;
    // The tag only selects the level and stays in the message; a plain "[PANIC] " line is logged
    // as an error.
    if (m.starts_with(concurrent::kTagPanic) || m.starts_with(concurrent::kTagError)) {
      l = Level::kError;
    } else if (m.starts_with(concurrent::kTagWarn)) {
      l = Level::kWarn;
    }
    Write(l, m, {}, 0);
  });
  auto logger = std::make_shared<spdlog::logger>("sdk", std::make_shared<CommonLogSink>());
  logger->set_level(spdlog::level::trace);  // the SDK's own threshold decides
  spdlog::set_default_logger(logger);
  tvl::log::KeepDefaultLoggerUntilExit();
}

}  // namespace tvl::sdk::log
