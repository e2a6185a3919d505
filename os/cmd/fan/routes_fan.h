// The fan routes of the OS API under "/os/fan": the fans, their strategies and the
// bench. Changing a strategy needs the administrator (see diskroutes::RequireAdmin).
// Before the fan controller is attached every route answers "error.disk.fan_not_exist".
#pragma once

#include <string_view>

#include "common/web/app.h"
#include "os/cmd/disk/routes_disk.h"

namespace tvl::application {
class Application;
}

namespace tvl::fanroutes {

inline constexpr std::string_view kGroupFan = "/fan";

void RegisterFanRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);
// The same with other services (tests); only disk and is_admin are used.
void RegisterFanRoutesWith(web::RouteGroup& group, diskroutes::Services s);

}  // namespace tvl::fanroutes
