#include "common/concurrent/plain_log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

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

void PlainPrint(std::string_view message) {
  std::string msg(message);
  if (msg.empty() || msg.back() != '\n') msg += '\n';
  std::lock_guard lock(Mu());
  if (Sink()) {
    Sink()(msg);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp + msg;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tvl::concurrent
