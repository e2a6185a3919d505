// The metric routes under "/os/prometheus" and the alert hook at the root:
//   GET "/os/prometheus/query"        query, ts (Unix ms)            -> the result JSON
//   GET "/os/prometheus/range/query"  query, start, end (Unix ms), step (s)
//   GET "/os/prometheus/rules"        the built-in rule list (null before it is built)
//   POST "/api/v2/alerts"             the alert hook (alerts.h)
// Queries run with a 5-second time limit on the metrics server.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "common/web/app.h"
#include "os/cmd/prometheus/alerts.h"
#include "os/internal/osservice/monitor_service.h"
#include "os/internal/osservice/tvl_service.h"

namespace tvl::application {
class Application;
}

namespace tvl::prometheusroutes {

inline constexpr std::string_view kRouteQuery = "/query";
inline constexpr std::string_view kRouteRangeQuery = "/range/query";
inline constexpr std::string_view kRouteRules = "/rules";
inline constexpr std::string_view kErrRangeQuery = "获取失败";
inline constexpr std::chrono::seconds kQueryTimeout{5};
inline constexpr std::chrono::seconds kSweepInterval{600};
inline constexpr std::chrono::seconds kEntryTTL{3600};

// The monitoring handler the routes call.
using MonitorGetter = std::function<std::shared_ptr<osservice::MonitorService>()>;

// Registers the three routes on the "/os/prometheus" group with the container's
// monitoring handler.
void RegisterPrometheusRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);
void RegisterPrometheusRoutesWith(web::RouteGroup& group, MonitorGetter monitor);

// Registers POST "/api/v2/alerts" on the application's root with a holder of its own
// (sweep every 600 s, entries kept 3600 s) on the container's handlers.
void RegisterAlertRoute(web::RouteGroup& root, const osservice::TvlService& svc, const application::Application& app);
void RegisterAlertRouteWith(web::RouteGroup& root, std::shared_ptr<AlertsHolder> holder);

}  // namespace tvl::prometheusroutes
