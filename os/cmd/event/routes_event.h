// The app-event routes of the OS API under "/os/fs": the space's app events by filter
// or of one file, the clean-up of finished ones, a delivery started again, and an app
// event made by hand for a file.
//
// The space is always the one the identity headers name ("x-username",
// "x-group-name", "x-namespace", plus "x-pool-name" where a file is looked up); a
// triple that does not pass the validator answers the parameter error. Replies are
// the envelope with HTTP 200.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/web/app.h"
#include "os/internal/osservice/fsevent_service.h"
#include "os/internal/osservice/rdb_service.h"
#include "os/internal/osservice/tvl_service.h"
#include "os/internal/osservice/tvlfs_service.h"

namespace tvl::application {
class Application;
}

namespace tvl::eventroutes {

inline constexpr std::string_view kRouteEventList = "/event/list";
inline constexpr std::string_view kRouteEventClean = "/event/clean";
inline constexpr std::string_view kRouteFileEventList = "/file/event/list";
inline constexpr std::string_view kRouteEventTrigger = "/event/trigger";
inline constexpr std::string_view kRouteEventGenerate = "/event/generate";
inline constexpr std::string_view kFileNotExist = "file does not exist";

struct Services {
  std::function<std::shared_ptr<osservice::RDBService>()> rdb;
  std::function<std::shared_ptr<osservice::FSEventService>()> events;
  std::function<std::shared_ptr<osservice::TvlFSService>()> fs;
};
Services ServicesOf(const osservice::TvlService& svc);

void RegisterEventRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);
void RegisterEventRoutesWith(web::RouteGroup& group, Services s);

}  // namespace tvl::eventroutes
