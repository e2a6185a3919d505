#include "tarveapt/utils/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace tvl::kup::utils {

namespace {
std::mutex g_mu;
std::function<void(const std::string&)> g_sink;
}  // namespace

void LogLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("{} {}\n", stamp, text);
  std::lock_guard lock(g_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (g_sink) g_sink(std::string(text));
}

void SetLogSinkForTesting(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

}  // namespace tvl::kup::utils
