// The system routes of the OS API under "/os/system": reset to the initial state,
// memory release, the power plan, the scheduled shutdown and the time zone (the
// desktop restart is a route of the codec group). Every answer is the reply envelope with HTTP 200. The OS API listens on the loopback address
// only; clients reach these routes through the core server's administrator routes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/tvlerrors/error.h"
#include "common/web/app.h"
#include "os/internal/osservice/tvl_service.h"

namespace tvl::application {
class Application;
}

namespace tvl::systemroutes {

inline constexpr std::string_view kRouteReset = "/reset";
inline constexpr std::string_view kRoutePowerSchedule = "/power/schedule";
inline constexpr std::string_view kRouteShutdownPlan = "/shutdown/plan";
inline constexpr std::string_view kRouteShutdownCancel = "/shutdown/cancel";
inline constexpr std::string_view kRouteMemClear = "/mem/clear";
inline constexpr std::string_view kRouteTimezones = "/timezones";
inline constexpr std::string_view kRouteTimezone = "/timezone";

// The folders and files the reset deletes (appliance paths).
inline constexpr std::string_view kSecretDir = "/userdata/tarvelle/.secret/";
inline constexpr std::string_view kScriptsDir = "/userdata/tarvelle/scripts";
inline constexpr std::string_view kRegionFile = "/tarvelle/app/registry-region.json";
inline constexpr std::string_view kCoreConfigDir = "/tarvelle/app/tvlserver";

// One step of the reset; its failure is logged and the next step runs.
struct ResetStep {
  std::string name;
  std::function<Status()> run;
};

struct Services {
  std::function<std::shared_ptr<osservice::SystemService>()> system;
  // The reset's steps in order (containers, bus, identity files, database server,
  // pools, local databases, home folders, system mode 2, sync).
  std::function<std::vector<ResetStep>()> reset_steps;
  // Asks the update tool to restart the whole service (run on a background task).
  std::function<Status()> restart_service;
  // Used memory in bytes (nullopt when unreadable).
  std::function<std::optional<uint64_t>()> used_memory;
  // Flushes and drops the page cache at level 3.
  std::function<void()> drop_cache;
  // Restarts the AI server's unit; stopped with the request.
  std::function<Status(std::stop_token)> restart_ai;
  std::function<void(std::function<void()>)> go;
};

// The process's services.
Services ServicesOf(const osservice::TvlService& svc);
// The reset steps on the process's services.
std::vector<ResetStep> DefaultResetSteps(const osservice::TvlService& svc);

// Runs the reset's steps in order; returns the names of the steps that failed.
std::vector<std::string> RunReset(const std::vector<ResetStep>& steps);

void RegisterSystemRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);
void RegisterSystemRoutesWith(web::RouteGroup& group, Services s);

}  // namespace tvl::systemroutes
