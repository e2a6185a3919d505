// The space routes of the OS API under "/os/fs": usage and quotas of the caller's
// spaces, the group spaces with their records, and who may use which group space.
//
// Routes that change anything (setting a quota; adding, updating or deleting a group
// space; setting a group space's permissions) need the administrator: the caller's
// "x-username" must be an administrator account, else "A00403" before anything is read.
// Owner triples, pool names and namespaces are checked where they enter.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/web/app.h"
#include "os/internal/osservice/tvl_service.h"

namespace tvl::application {
class Application;
}

namespace tvl::storageroutes {

inline constexpr std::string_view kKeyGroupCommonCannotDel = "error.fs.group_common_cannot_del";
inline constexpr std::string_view kKeyGroupSpaceNotExist = "error.fs.group_space_not_exist";
inline constexpr std::string_view kKeyPermissionDenied = "error.fs.permission_denied";

struct SpaceServices {
  // Each is null while its handler is not built.
  std::function<std::shared_ptr<osservice::StorageService>()> storage;
  std::function<std::shared_ptr<osservice::UserService>()> user;
  std::function<std::shared_ptr<osservice::MiniAppService>()> mini_app;
};
// The services of the container's slots.
SpaceServices SpaceServicesOf(const osservice::TvlService& svc);

// "/use/status" and "/quota".
void RegisterQuotaRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);
void RegisterQuotaRoutesWith(web::RouteGroup& group, SpaceServices s);
// "/group/space/..." with the permission routes.
void RegisterGroupSpaceRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);
void RegisterGroupSpaceRoutesWith(web::RouteGroup& group, SpaceServices s);

namespace detail {
// True when the caller is the administrator; otherwise answers "A00403" and returns
// false.
bool RequireAdmin(web::Context& ctx, const SpaceServices& s);
}  // namespace detail

}  // namespace tvl::storageroutes
