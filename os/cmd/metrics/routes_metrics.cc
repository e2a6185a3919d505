/*
 * Answers a scrape with the output of a shell script, run on the request's own thread. Collect
 * works with two locks: run_mu_ is merely tried, so a second scrape does not wait for the script,
 * and kept_mu_ guards the kept text while it is copied.
 */
#include "os/cmd/metrics/routes_metrics.h"


#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "common/log/log.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "common/web/context.h"

namespace tvl::metricsroutes {
namespace {
}  // namespace

std::chrono::milliseconds LimitFromEnv() {
  // Unset, non-numeric, zero and negative values give 30 seconds; "45s" gives 45, since atoi stops
  // at the first non-digit.
  if (const char* v = std::getenv(std::string(kLimitSetting).c_str()); v && std::atoi(v) > 0) {
    return std::chrono::seconds(std::atoi(v));
  }
  return std::chrono::seconds(30);
}

std::string SmartMetrics::Collect() {
  std::unique_lock run(run_mu_, std::try_to_lock);
  if (!run.owns_lock()) {
    // Until a run has succeeded, this gives an empty body.
    std::lock_guard l(kept_mu_);
    return std::string(sutils::TrimSpace(kept_));
  }
  std::error_code ec;
  if (!std::filesystem::exists(script_, ec)) {
    TVL_LOGE("smart metrics: {}", kErrNoScript);
    return "";
  }
  // The path is the command text of the shell, passed as "$0" so that it is never parsed.
  auto out = sutils::RunCmdWithRes(sutils::WithTimeout(sutils::Cmd("/bin/sh", {"-c", "\"$0\"", script_}), limit_));
  if (!out.ok()) {
    TVL_LOGE("smart metrics: {} {}", out.status.error().msg, out.err);
    return "";
  }
  std::lock_guard l(kept_mu_);
  kept_ = out.out;
  return std::string(sutils::TrimSpace(kept_));
}

void RegisterMetricsRoute(web::RouteGroup& os) {
  RegisterMetricsRouteWith(os, std::make_shared<SmartMetrics>(sutils::RootPath(kScriptPath), LimitFromEnv()));
}

void RegisterMetricsRouteWith(web::RouteGroup& os, std::shared_ptr<SmartMetrics> m) {
  os.GET(kRouteMetrics, [m](web::Context& ctx) { ctx.String(200, m->Collect()); });
}

}  // namespace tvl::metricsroutes
