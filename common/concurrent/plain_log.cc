/*
 * Sends each message either to the installed sink or to the program's log, never both. One mutex
 * guards the sink, and the level is read from the tag.
 */
#include "common/concurrent/plain_log.h"

#include <mutex>

#include "common/log/log.h"

namespace tvl::concurrent {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

PlainLogSink& Sink() {
  static PlainLogSink sink;
  return sink;
}

}  // namespace

void SetPlainLogSink(PlainLogSink sink) {
  std::lock_guard lock(Mu());
  Sink() = std::move(sink);
}

// Only a tag at the very start counts: "x [ERROR] y" is info.
static spdlog::level::level_enum LevelOf(std::string_view message) {
  if (message.starts_with(kTagPanic) || message.starts_with(kTagError)) return spdlog::level::err;
  if (message.starts_with(kTagWarn)) return spdlog::level::warn;
  return spdlog::level::info;
}

void PlainPrint(std::string_view message) {
  {
    std::lock_guard lock(Mu());
    if (Sink()) {
      std::string msg(message);
      if (msg.empty() || msg.back() != '\n') msg += '\n';
      Sink()(msg);
      return;
    }
  }
  // Reached with the lock already released.
  log::Write(LevelOf(message), message);
}

}  // namespace tvl::concurrent
