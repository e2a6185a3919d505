// The mini-app routes of the OS API under "/os/app": install, update and list apps,
// give them spaces, hand each app its record, and keep their file-event preferences,
// the spaces' follow folders and their chat robots.
//
// Every answer is the reply envelope with HTTP 200. The space of a request is the
// triple of the identity headers; app codes are checked where they enter (letters,
// digits, "_" and "-"), since they name files, children and cache keys.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/kuputils/kuputils.h"
#include "common/web/app.h"
#include "os/internal/osservice/miniapp_service.h"
#include "os/internal/osservice/tvl_service.h"

namespace tvl::application {
class Application;
}

namespace tvl::miniapproutes {

inline constexpr std::string_view kGroupApp = "/app";
inline constexpr char kKeyAppNotExist[] = "error.app.not_exist";
inline constexpr char kKeyInstallFailed[] = "error.app.install_failed";

struct Deps {
  std::function<std::shared_ptr<osservice::MiniAppService>()> apps;
  // The update tool's client; empty: the process-wide one.
  std::function<std::shared_ptr<const kuputils::KupHandler>()> kup;
};

void RegisterAppRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);
void RegisterAppRoutesWith(web::RouteGroup& group, Deps deps);

}  // namespace tvl::miniapproutes
