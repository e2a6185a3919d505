#include "core/internal/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "common/concurrent/plain_log.h"
#include "common/log/log.h"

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
  explicit FdSink(int fd) : fd_(fd), terminal_(::isatty(fd) == 1) {}
  void Write(std::string_view entry) override {
    while (!entry.empty()) {
      ssize_t n = ::write(fd_, entry.data(), entry.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere left to report it
      entry.remove_prefix(static_cast<size_t>(n));
    }
  }
  // A terminal shows the level's colour; a pipe or a file would keep its bytes as noise.
  bool Terminal() const { return terminal_; }

 private:
  int fd_;
  bool terminal_;
};

std::atomic<ExitHook> g_exit{nullptr};

// A plain message's level, from the fault mark at its start: a crash or an error is
// never an info entry.
Level PlainLevel(std::string_view msg) {
  if (msg.starts_with(concurrent::kTagPanic) || msg.starts_with(concurrent::kTagError)) return Level::kError;
  if (msg.starts_with(concurrent::kTagWarn)) return Level::kWarning;
  return Level::kInfo;
}

// The common log's entries (those of the shared packages) as core entries, with
// their level and source location.
class CommonLogSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    std::optional<Caller> caller;
    if (!m.source.empty()) caller = Caller{m.source.filename, static_cast<unsigned>(m.source.line)};
    Core().Log(LevelOf(m.level), {}, std::string_view(m.payload.data(), m.payload.size()), caller);
  }
  void flush_() override {}

 private:
  static Level LevelOf(spdlog::level::level_enum l) {
    switch (l) {
      case spdlog::level::trace: return Level::kTrace;
      case spdlog::level::debug: return Level::kDebug;
      case spdlog::level::info: return Level::kInfo;
      case spdlog::level::warn: return Level::kWarning;
      case spdlog::level::err: return Level::kError;
      case spdlog::level::critical: return tvl::log::detail::Panicking() ? Level::kPanic : Level::kFatal;
      default: return Level::kInfo;
    }
  }
};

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

namespace {

std::string Entry(Level level, const Fields& fields, std::string_view message, const std::optional<Caller>& caller,
                  bool colour) {
  std::string out;
  out.reserve(message.size() + 64);
  out += '-';
  if (colour) out += Colour(level);
  out += " [";
  out += LevelTag(level);
  out += "] ";
  for (const auto& [name, value] : fields) {
    out += '[';
    out += value;
    out += "] ";
  }
  if (colour) out += "\x1b[0m";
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

}  // namespace

std::string FormatEntry(Level level, const Fields& fields, std::string_view message,
                        const std::optional<Caller>& caller) {
  return Entry(level, fields, message, caller, true);
}

std::unique_ptr<LineSink> NewFdSink(int fd) { return std::make_unique<FdSink>(fd); }

Logger::Logger(std::unique_ptr<LineSink> sink) : sink_(std::move(sink)) {}

void Logger::Log(Level level, const Fields& fields, std::string_view message, const std::optional<Caller>& caller) {
  if (!Enabled(level)) return;
  std::lock_guard lk(mu_);
  if (!sink_) return;
  // Entries for a descriptor are coloured only on a terminal; other sinks get the full form.
  const auto* fd = dynamic_cast<const FdSink*>(sink_.get());
  sink_->Write(Entry(level, fields, message, caller, fd == nullptr || fd->Terminal()));
}

std::unique_ptr<LineSink> Logger::SetSink(std::unique_ptr<LineSink> sink) {
  std::lock_guard lk(mu_);
  std::swap(sink, sink_);
  return sink;
}

Logger& Core() {
  // Kept until exit: a background task that logs while the process ends must not meet
  // a destroyed logger (its sink writes unbuffered, so nothing waits for a flush).
  static auto* logger = new Logger(NewFdSink(1));
  return *logger;
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    Core().SetLevel(Level::kDebug);
    // The plain logger's sink runs under its own lock; the core logger takes only
    // its own, so the two never wait on each other in the other order.
    concurrent::SetPlainLogSink([](std::string_view msg) {
      const Level level = PlainLevel(msg);
      while (!msg.empty()) {
        auto nl = msg.find('\n');
        std::string_view line = msg.substr(0, nl);
        Core().Log(level, {}, line, std::nullopt);
        if (nl == std::string_view::npos) break;
        msg.remove_prefix(nl + 1);
      }
    });
    // The shared packages log through the common log: their entries join the core's
    // own, in its line form on its stream; the core logger's level decides.
    auto common = std::make_shared<spdlog::logger>("tarvellecore", std::make_shared<CommonLogSink>());
    common->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(common));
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
