// The storage pool routes of the OS API under "/os/disk/pool": listings with usage and
// device trees, creation and destruction, properties, scrubs and their schedules, the
// pool devices, and the check of disks before a pool is made of them.
//
// Routes that change anything need the administrator ("x-username" an administrator
// account, else "A00403"), checked before the body is read or any password is tried.
// A pool name from a request must be a pool name of this system (letters, digits, "_"
// and "-", not beginning with "-"), device names kernel names, member names plain
// names: anything else is the param error and reaches no program.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/web/app.h"
#include "os/internal/osservice/disk_service.h"
#include "os/internal/osservice/storage_service.h"
#include "os/internal/osservice/tvl_service.h"
#include "os/internal/osservice/user_service.h"

namespace tvl::application {
class Application;
}

namespace tvl::diskroutes {

struct PoolServices {
  std::function<std::shared_ptr<osservice::DiskService>()> disk;
  std::function<std::shared_ptr<osservice::StorageService>()> storage;
  std::function<std::shared_ptr<osservice::UserService>()> user;
  std::function<bool(const std::string& username)> is_admin;
  // The bay number of an HCTL address (0 when none).
  std::function<int64_t(const std::string& hctl)> slot_of;
  // Sets a bay LED: kind "hctl"/"nvme", id, colour, state.
  std::function<void(const std::string& kind, const std::string& id, int colour, int state)> bay_led;
  std::function<int()> mode;
  std::function<Status(int)> set_mode;
  // After the system pool was made: the container reloaded, the application and the
  // apps started.
  std::function<void()> system_pool_ready;
  // Asks the update tool to restart the service.
  std::function<Status()> restart;
  // Saves the system data to the system pool (run in the background).
  std::function<void()> backup;
  // Background tasks (default: SafeGo).
  std::function<void(std::function<void()>)> go;
  // `zpool status [pool]` as text.
  std::function<Result<std::string>(const std::string& pool)> raw_status;
  // The pool of a named group space ("" when it has no record).
  std::function<Result<std::string>(const std::string& ns)> group_space_pool;
};

PoolServices PoolServicesOf(const osservice::TvlService& svc);
void RegisterPoolRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);
void RegisterPoolRoutesWith(web::RouteGroup& group, PoolServices s);

// A member name of a pool as the routes accept it ("ata-…", "disk-…", "mirror-0").
bool IsMemberName(std::string_view name);

}  // namespace tvl::diskroutes
