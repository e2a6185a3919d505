// POST "/os/storage/restore/meta": rebuilds the metadata of a file or folder of the
// caller's space from the disk, in the background. The space comes from the identity
// headers, the pool and the path from the query's "ufi"; both are validated and the
// path is kept inside the space before anything is touched.
#pragma once

#include <functional>
#include <memory>

#include "common/web/app.h"
#include "os/internal/osservice/fsevent/restore.h"
#include "os/internal/osservice/tvl_service.h"

namespace tvl::storageroutes {

inline constexpr std::string_view kRouteRestoreMeta = "/restore/meta";

// Registers the route on the "/storage" group; the repair holder is the process-wide
// one (set when the file-event service starts).
void RegisterRestoreMetaRoute(web::RouteGroup& group, const osservice::TvlService& svc);
// The same with the holder given (tests).
void RegisterRestoreMetaRouteWith(web::RouteGroup& group, std::function<std::shared_ptr<fsevent::RestoreHolder>()> h);

}  // namespace tvl::storageroutes
