// The disk routes of the OS API under "/os/disk": listings, partitions, formatting,
// mounting, the idle strategy and SMART. Handlers are thin: read the input, check the
// caller and the pool guard, call the disk service, answer the envelope (HTTP 200).
//
// Routes that change a disk (partitions, format, mount, umount, SMART switches and
// tests, the idle strategy) need the administrator: the caller's "x-username" must be
// an administrator account of the OS service, else "A00403". Device names must be
// kernel names ("sdb1"; no "/", no "..", not beginning with "-") or the route answers
// the param error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/web/app.h"
#include "os/internal/osservice/disk_service.h"
#include "os/internal/osservice/storage_service.h"
#include "os/internal/osservice/tvl_service.h"

namespace tvl::application {
class Application;
}

namespace tvl::diskroutes {

inline constexpr std::string_view kGroupDisk = "/disk";

// What the routes use; ServicesOf takes them from the container the routes are
// registered with.
struct Services {
  // Null while the service is not built: the routes answer "A00500".
  std::function<std::shared_ptr<osservice::DiskService>()> disk;
  // The pool guard; null before the storage service exists (no disk is a member then).
  std::function<std::shared_ptr<osservice::StorageService>()> storage;
  // True when `username` is an administrator account.
  std::function<bool(const std::string& username)> is_admin;
  // The bay number of an HCTL address (0 when the disk is in no known bay).
  std::function<int64_t(const std::string& hctl)> slot_of;
  // Sets a bay LED: kind "hctl"/"nvme", id, state (blue).
  std::function<void(const std::string& kind, const std::string& id, int state)> bay_led;
};
Services ServicesOf(const osservice::TvlService& svc);

// True when the caller is the administrator; otherwise answers "A00403" and returns false.
bool RequireAdmin(web::Context& ctx, const Services& s);
// The administrator check on the OS service's account records (SQLite "system").
bool IsAdminAccount(osservice::SqliteService* sqlite, const std::string& username);

void RegisterDiskRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);
void RegisterDiskRoutesWith(web::RouteGroup& group, Services s);

}  // namespace tvl::diskroutes
