// GET "/os/metrics": the SMART metrics that the local Prometheus scrapes, printed by
// the installed script "/tarvelle/app/tarvelle/smart-metric.sh" (plain text, no
// envelope). At most one run of the script at a time: a scrape that arrives while one
// runs gets the output of the last successful run. A run past its time limit is
// killed and counts as failed (the kept output stays).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "common/web/app.h"

namespace tvl::metricsroutes {

inline constexpr std::string_view kRouteMetrics = "/metrics";
inline constexpr std::string_view kScriptPath = "/tarvelle/app/tarvelle/smart-metric.sh";
inline constexpr std::string_view kErrNoScript = "规则获取脚本不存在";
// Environment setting of the time limit in seconds (default 30).
inline constexpr std::string_view kLimitSetting = "TVL_SMART_METRIC_TIMEOUT";

class SmartMetrics {
 public:
  SmartMetrics(std::string script_host_path, std::chrono::milliseconds limit)
      : script_(std::move(script_host_path)), limit_(limit) {}
  // The reply body: the run's output trimmed; "" after a failed run; the kept output
  // when another run is in progress.
  std::string Collect();

 private:
  std::string script_;
  std::chrono::milliseconds limit_;
  std::mutex run_mu_;  // held while the script runs
  std::mutex kept_mu_;
  std::string kept_;
};

// The limit from the environment setting.
std::chrono::milliseconds LimitFromEnv();

// Registers GET "/metrics" on the "/os" group.
void RegisterMetricsRoute(web::RouteGroup& os);
void RegisterMetricsRouteWith(web::RouteGroup& os, std::shared_ptr<SmartMetrics> m);

}  // namespace tvl::metricsroutes
