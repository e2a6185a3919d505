// The resource permission routes of the OS API under "/os/permission".
//
// Reads are open to every local caller; an upsert or delete changes who may use a
// resource and is accepted only from the administrator (the identity header
// "x-username" that the core server sets after verifying the caller).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/web/app.h"
#include "os/internal/osservice/permission_service.h"
#include "os/internal/osservice/tvl_service.h"
#include "os/internal/osservice/user_service.h"

namespace tvl::application {
class Application;
}

namespace tvl::permissionroutes {

inline constexpr std::string_view kGroupPermission = "/permission";
inline constexpr std::string_view kKeyPermissionDenied = "error.fs.permission_denied";

struct Deps {
  std::function<std::shared_ptr<osservice::PermissionService>()> permissions;
  std::function<std::shared_ptr<osservice::UserService>()> users;
};

// Registers the routes with the container's permission and user services.
void RegisterPermissionRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);
void RegisterPermissionRoutesWith(web::RouteGroup& group, Deps deps);

}  // namespace tvl::permissionroutes
