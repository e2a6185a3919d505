/*
 * Passes each line to the common log first and then to an optional sink, which one mutex guards.
 */
#include "tarveapt/utils/log.h"

#include <mutex>

#include "common/log/log.h"

namespace tvl::kup::utils {

namespace {
std::mutex g_mu;
std::function<void(const std::string&)> g_sink;
}  // namespace

void LogLine(std::string_view text) {
  TVL_LOGI("{}", text);
  std::lock_guard lock(g_mu);
  // Runs with g_mu held, so a sink must not call LogLine itself.
  if (g_sink) g_sink(std::string(text));
}

void SetLogSinkForTesting(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

}  // namespace tvl::kup::utils
