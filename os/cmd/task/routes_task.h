// The task routes of the OS API: the HTTP face of the task store under "/os/task".
//
// Handlers are thin: parse, check, call the store, answer the envelope (HTTP 200).
// The routes that act on users' tasks (list, pause, resume, cancel, retry, remove,
// clear, exist) take the owner triple from the identity headers, validated; a task of
// another owner answers as not found.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/web/app.h"
#include "os/internal/osservice/tvl_service.h"
#include "os/internal/pkg/taskstore/task_store.h"

namespace tvl::application {
class Application;
}

namespace tvl::cmd::task {

inline constexpr std::string_view kGroupTask = "/task";

inline constexpr std::string_view kRouteTypeSave = "/type/save";
inline constexpr std::string_view kRouteSave = "/save";
inline constexpr std::string_view kRouteUpdate = "/update";
inline constexpr std::string_view kRouteStatusChange = "/status/change";
inline constexpr std::string_view kRouteExtract = "/extract";
inline constexpr std::string_view kRouteList = "/list";
inline constexpr std::string_view kRouteTypeList = "/type/list";
inline constexpr std::string_view kRoutePause = "/pause";
inline constexpr std::string_view kRouteResume = "/resume";
inline constexpr std::string_view kRouteCancel = "/cancel";
inline constexpr std::string_view kRouteRetry = "/retry";
inline constexpr std::string_view kRouteRemove = "/remove";
inline constexpr std::string_view kRouteClear = "/clear";
inline constexpr std::string_view kRouteExist = "/exist";
// A client's claim of a listed task (body: the task as listed, in its claimed state);
// data true when the claim won, false when the task was no longer waiting.
inline constexpr std::string_view kRouteClaim = "/claim";
// A process that starts settles the tasks of its own types that an earlier run of it
// left "processing" (body {"taskTypes": [...], "before": ms since the epoch, optional:
// only tasks last changed before it}; data the count marked failed).
inline constexpr std::string_view kRouteInterrupt = "/interrupt";

// Registers the routes on the "/os/task" group with the application layer's store
// (started by the application start, null before: the routes answer "A00500"; the
// container's handlers are not used directly).
void RegisterTaskRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);
// The same with another store, read at each request (tests).
void RegisterTaskRoutesWith(web::RouteGroup& group, std::function<std::shared_ptr<taskstore::TaskCenterApp>()> store);

// "1", "t", "T", "TRUE", "true", "True" / "0", "f", "F", "FALSE", "false", "False";
// anything else gives nothing.
std::optional<bool> ParseTruth(std::string_view s);

}  // namespace tvl::cmd::task
