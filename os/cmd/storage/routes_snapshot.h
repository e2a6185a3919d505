// The snapshot routes of the OS API under "/os/fs/snapshot": list, create, destroy and
// roll back the snapshots of the caller's own space, and stream what changed since
// one.
//
// The dataset is always the one of the caller's identity headers ("x-username",
// "x-group-name", "x-namespace") on the pool of the query "poolName" ("syspool" when
// empty); a triple or pool name that does not pass the validator, and a snapshot name
// that is not one single ZFS name, answer the parameter error before any command runs.
#pragma once

#include "common/web/app.h"
#include "os/internal/osservice/tvl_service.h"

namespace tvl::application {
class Application;
}

namespace tvl::storageroutes {

void RegisterSnapshotRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);

}  // namespace tvl::storageroutes
