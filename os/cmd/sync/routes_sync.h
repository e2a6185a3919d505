// The sync-space routes of the OS API under "/os/sync": add, remove and change sync
// spaces, list them, read one with its totals, read one entry's trace, stream all
// traces, and page through the history of changes.
//
// The space is always the one the identity headers name ("x-username",
// "x-group-name", "x-namespace"); a triple that does not pass the validator answers
// the parameter error, and the body's "ugn" is never used. Replies are the envelope
// with HTTP 200, except the trace listing: one JSON array of at most 50 records per
// line, chunked, no envelope.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/web/app.h"
#include "os/internal/osservice/filesync_service.h"
#include "os/internal/osservice/tvl_service.h"

namespace tvl::application {
class Application;
}

namespace tvl::syncroutes {

inline constexpr std::string_view kRouteSpaceAdd = "/space/add";
inline constexpr std::string_view kRouteSpaceRemove = "/space/remove";
inline constexpr std::string_view kRouteSpaceModify = "/space/modify";
inline constexpr std::string_view kRouteSpaceList = "/space/list";
inline constexpr std::string_view kRouteSpaceInfo = "/space/info";
inline constexpr std::string_view kRouteSpaceTrace = "/space/trace";
inline constexpr std::string_view kRouteSpaceTraceList = "/space/trace/list";
inline constexpr std::string_view kRouteSpaceHistoryList = "/space/history/list";

// The sync-space service, looked up when a request comes (null: not ready).
using SyncService = std::function<std::shared_ptr<osservice::FileSyncService>()>;

void RegisterSyncRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);
void RegisterSyncRoutesWith(web::RouteGroup& group, SyncService s);

}  // namespace tvl::syncroutes
