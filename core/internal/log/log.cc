#include "core/internal/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/concurrent/plain_log.h"

namespace tvl::core::log {
namespace {

std::string_view Colour(Level l) {
  switch (l) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError: return "\x1b[31m";
    case Level::kWarning: return "\x1b[33m";
    case Level::kInfo: return "\x1b[36m";
    default: return "\x1b[37m";
  }
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

class FdSink : public LineSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view entry) override {
    while (!entry.empty()) {
      ssize_t n = ::write(fd_, entry.data(), entry.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere left to report it
      entry.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

std::atomic<ExitHook> g_exit{nullptr};

}  // namespace

std::string_view LevelTag(Level l) {
  switch (l) {
    case Level::kPanic: return "PANI";
    case Level::kFatal: return "FATA";
    case Level::kError: return "ERRO";
    case Level::kWarning: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBU";
    case Level::kTrace: return "TRAC";
  }
  return "UNKN";
}

std::string FormatEntry(Level level, const Fields& fields, std::string_view message,
                        const std::optional<Caller>& caller) {
  std::string out;
  out.reserve(message.size() + 64);
  out += '-';
  out += Colour(level);
  out += " [";
  out += LevelTag(level);
  out += "] ";
  for (const auto& [name, value] : fields) {
    out += '[';
    out += value;
    out += "] ";
  }
  out += "\x1b[0m";
  out += message;
  if (caller) {
    out += " [";
    out += BaseName(caller->file);
    out += ':';
    out += std::to_string(caller->line);
    out += ']';
  } else {
    out += kUnknownCaller;
  }
  out += '\n';
  return out;
}

std::unique_ptr<LineSink> NewFdSink(int fd) { return std::make_unique<FdSink>(fd); }

Logger::Logger(std::unique_ptr<LineSink> sink) : sink_(std::move(sink)) {}

void Logger::Log(Level level, const Fields& fields, std::string_view message, const std::optional<Caller>& caller) {
  if (!Enabled(level)) return;
  std::string entry = FormatEntry(level, fields, message, caller);
  std::lock_guard lk(mu_);
  if (sink_) sink_->Write(entry);
}

std::unique_ptr<LineSink> Logger::SetSink(std::unique_ptr<LineSink> sink) {
  std::lock_guard lk(mu_);
  std::swap(sink, sink_);
  return sink;
}

Logger& Core() {
  static Logger logger(NewFdSink(1));
  return logger;
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    Core().SetLevel(Level::kDebug);
    // The plain logger's sink runs under its own lock; the core logger takes only
    // its own, so the two never wait on each other in the other order.
    concurrent::SetPlainLogSink([](std::string_view msg) {
      while (!msg.empty()) {
        auto nl = msg.find('\n');
        std::string_view line = msg.substr(0, nl);
        Core().Log(Level::kInfo, {}, line, std::nullopt);
        if (nl == std::string_view::npos) break;
        msg.remove_prefix(nl + 1);
      }
    });
  });
}

void SetExitHook(ExitHook hook) { g_exit.store(hook); }

namespace detail {
void Emit(Level level, std::string_view msg, const std::source_location& loc) {
  Core().Log(level, {}, msg, Caller{loc.file_name(), loc.line()});
}
void Exit(int code) {
  if (auto h = g_exit.load()) {
    h(code);
    return;
  }
  std::exit(code);
}
}  // namespace detail

}  // namespace tvl::core::log
