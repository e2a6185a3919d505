// The account routes of the OS API under "/os/user".
//
// The OS API listens on loopback only; its callers (the core server and local tools)
// have verified the person, so these routes trust the identity headers and the names
// they are given. Handlers are thin: check the inputs, call the user service, answer
// the envelope (HTTP 200), and start the follow-up work of an account change.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/osentity/owner_triple.h"
#include "common/web/app.h"
#include "os/internal/osservice/notification_service.h"
#include "os/internal/osservice/tvl_service.h"
#include "os/internal/osservice/user_service.h"

namespace tvl::application {
class Application;
}

namespace tvl::userroutes {

inline constexpr std::string_view kGroupUser = "/user";

// Keys of this group's own messages.
inline constexpr std::string_view kKeyRegisterDisable = "error.user.register_disable";
inline constexpr std::string_view kKeyStorageCreateFail = "error.user.storage_create_fail";
inline constexpr std::string_view kKeyStorageRemoveFail = "error.user.storage_remove_fail";
inline constexpr std::string_view kKeyCloseAdmin = "error.user.close_admin_user";
inline constexpr std::string_view kKeyNewDeviceTitle = "message.notify.new_device_login_title";
inline constexpr std::string_view kKeyNewDeviceContent = "message.notify.new_device_login_content";

// What the routes use besides the user service. Every member may be empty: a missing
// follow-up step is skipped (with an info line where it matters), a missing service
// answers "A00500".
struct Deps {
  std::function<std::shared_ptr<osservice::UserService>()> users;
  std::function<std::shared_ptr<osservice::NotificationService>()> notify;
  // The storage spaces of a new account on every pool / their removal at closing.
  std::function<Status(const std::string& username)> add_user_storage;
  std::function<Status(const std::string& username)> del_user_storage;
  // The quotas of one user on every pool, for the user list.
  std::function<std::vector<osentity::StorageSpaceQuota>(const std::string& username)> user_quota;
  // Re-keys the encrypted pools with the administrator's new password, in process.
  std::function<Status(const std::string& password)> rekey_pools;
  // The backup of the account databases; the PostgreSQL data snapshot.
  std::function<void()> backup;
  std::function<void()> snapshot_db;
  // Clears what an earlier installation left under "/home" (first registration).
  std::function<void()> clear_home;
  // Clean-up of a closed account's apps and container namespaces.
  std::function<void(const std::string& username)> cleanup_apps;
  // Runs a follow-up step in the background (default: a SafeGo task).
  std::function<void(std::function<void()>)> background;
};

// The wiring of a container: its services (each slot read when a route runs), the
// storage steps through the storage slot where it offers them.
Deps DefaultDeps(const osservice::TvlService& svc);

// Registers the routes on the "/os/user" group.
void RegisterUserRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);
void RegisterUserRoutesWith(web::RouteGroup& group, Deps deps);

// The new-device notice's device name: URL-query decoded ("+" is a blank); a name
// that does not decode gives "".
std::string DecodeDeviceName(std::string_view name);

}  // namespace tvl::userroutes
