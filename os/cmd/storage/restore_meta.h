// POST "/os/storage/restore/meta": rebuilds the metadata of a file or folder of the
// caller's space from the disk, in the background. The space comes from the identity
// headers, the pool and the path from the query's "ufi"; both are validated and the
// path is kept inside the space before anything is touched.
#pragma once

#include <functional>
#include <memory>

#include "common/web/app.h"
#include "os/internal/osservice/fsevent_service.h"
#include "os/internal/osservice/tvl_service.h"

namespace tvl::application {
class Application;
}

namespace tvl::storageroutes {

inline constexpr std::string_view kRouteRestoreMeta = "/restore/meta";

// Registers the route on the "/storage" group; the rebuild is the file-event service's.
void RegisterRestoreMetaRoute(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);
// The same with the service given (tests); a null service answers that it is not ready.
void RegisterRestoreMetaRouteWith(web::RouteGroup& group,
                                  std::function<std::shared_ptr<osservice::FSEventService>()> events);

}  // namespace tvl::storageroutes
