// The volume routes of the OS API under "/os/zvol": list, create and delete the iSCSI
// volumes of the caller (identity headers "x-username", "x-group-name",
// "x-namespace"). A caller sees and deletes only its own volumes; the create reply and
// the listing carry each target's CHAP account to its owner. Failures answer "A00500"
// with fixed English messages; the detail goes to the log.
#pragma once

#include <memory>

#include "common/web/app.h"
#include "common/zvol/zvol.h"
#include "os/internal/osservice/tvl_service.h"

namespace tvl::application {
class Application;
}

namespace tvl::zvolroutes {

void RegisterZVOLRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);
void RegisterZVOLRoutesWith(web::RouteGroup& group, std::shared_ptr<const zvoltool::ISCSIManager> manager);

}  // namespace tvl::zvolroutes
