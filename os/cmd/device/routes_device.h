// The device routes of the OS API under "/os/device": the device identifier, and the
// export and import of an appliance's local data with its disks.
//
// Export (normal mode only) packs the local data directory into a backup on the
// system pool. Import (an appliance not yet set up) brings the pools in with the
// account password, restores the local data from the pool's backup, switches to
// normal mode and has the OS service restarted. The password comes in the POST body
// ({"password": ...}); the query parameter is still read for older callers. Each
// step of the import is required: while one is not provided by this build, the
// import answers so and does nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"
#include "common/web/app.h"
#include "os/internal/osservice/tvl_service.h"

namespace tvl::application {
class Application;
}

namespace tvl::deviceroutes {

inline constexpr std::string_view kGroupDevice = "/device";
inline constexpr std::string_view kMsgNotNormal = "The system mode is not normal";
inline constexpr std::string_view kMsgInitialized = "The system has been initialized";

struct Deps {
  std::function<long()> mode;
  std::function<Status(long)> set_mode;
  std::function<std::string()> uuid;
  // Export: the backup of the local data (an error is the route's failure).
  std::function<Status()> backup;
  // Import, in order.
  std::function<Status()> regen_db_config;
  std::function<Status(const std::string& password)> import_pools;
  std::function<Status()> fix_db_owner;  // outcome ignored
  std::function<Status()> restore_local_data;
  std::function<Status()> set_default_hostname;
  std::function<void()> restart_service;  // outcome not checked
};

// The wiring of a container: the mode file, the identity store, the backup of the
// service shell, and the database, storage and network slots (read when a step runs;
// the network service sets the default host name).
Deps DefaultDeps(const osservice::TvlService& svc);

void RegisterDeviceRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);
void RegisterDeviceRoutesWith(web::RouteGroup& group, Deps deps);

}  // namespace tvl::deviceroutes
