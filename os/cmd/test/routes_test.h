// The diagnostic routes of the OS API under "/os/test".
//
// GET "/os/test/meta" runs the metadata self-test on the request's own thread and
// ends the request with no body when the test ends (a little over three minutes with
// the full waits); the outcome goes to the log. A call while a run is going ends at
// once, without touching the test folder.
#pragma once

#include <memory>
#include <functional>

#include "common/web/app.h"
#include "os/internal/osservice/fsevent_service.h"
#include "os/internal/osservice/tvl_service.h"

namespace tvl::application {
class Application;
}

namespace tvl::testroutes {

inline constexpr std::string_view kRouteMeta = "/meta";

void RegisterTestRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);
// The same with the file-event service given (tests).
void RegisterTestRoutesWith(web::RouteGroup& group, std::function<std::shared_ptr<osservice::FSEventService>()> events);

}  // namespace tvl::testroutes
