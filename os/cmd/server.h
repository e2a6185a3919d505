// The OS API's HTTP server: one web application a start road (factory, assembly,
// normal) with the request guard, the reply writer, the answers for unknown paths and
// methods, the route set of the road, and on the normal road the exit clean-up.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/tvlerrors/error.h"
#include "common/web/app.h"
#include "common/web/listen.h"

namespace tvl::cmd {

// The setting (environment file "/tarvelle/app/tarvelle.env", or the process
// environment) that holds the OS API's listen address "host:port".
inline constexpr std::string_view kListenSetting = "TARVELLE_OS_LISTEN";
inline constexpr std::string_view kDefaultListen = "127.0.0.1:40000";

using ListenAddress = web::ListenAddress;
// The listen address from the setting; the default when unset. A malformed value
// or a port out of range is an error: the service does not start on a guess.
Result<ListenAddress> GetListenAddress();

// Adds extra routes to an application before it serves (tests add slow or
// crashing routes this way).
using AppHook = std::function<void(web::App&)>;

// Build the road's application, serve it until SIGINT/SIGTERM, return. A port that
// does not become free within 5 s is logged as "Web 服务启动失败: ..." and returns.
// Called once by Run on the main thread; blocks.
void StartFactoryServeHttp(const AppHook& extra = {});
void StartCombineServeHttp(const AppHook& extra = {});
void StartNormalServeHttp(const AppHook& extra = {});

// A request target as the log shows it: the path cut to kMaxLoggedPath characters
// ("..." marks a cut), and of the query only the keys (at most kMaxLoggedKeys, each
// cut to kMaxLoggedKey), every value replaced by "***".
inline constexpr size_t kMaxLoggedPath = 256;
inline constexpr size_t kMaxLoggedKeys = 16;
inline constexpr size_t kMaxLoggedKey = 32;
std::string LoggedTarget(std::string_view target);

// The routes of the road that a start in system mode `mode` serves (factory in mode 1,
// assembly in mode 12, the normal road in every other), registered on a fresh
// application over an empty container, as "--print-routes" lists them. Serves nothing
// and starts no handler.
std::vector<web::RouteInfo> RoadRoutes(int mode);

// The application currently served (null before a road has started).
std::shared_ptr<web::App> GetApp();

// The request guard's answer for a crashed handler chain: the envelope with code
// "A00500", data null and the translation of "error.common.internal_server_err" in
// the request's language. A request a handler had already stopped gets no answer.
void TarveRecover(web::Context& ctx, std::string_view what, std::string_view stack);

// Unknown path: logs the URI (debug); 404 "A00404", or 405 "A00405" and "Allow".
void NotFound(web::Context& ctx);

// Installs on app, on every road, the guard, the request language, the JSON writer
// and the unknown-path answer; its log line only with normal set (the normal road).
void InstallMiddleware(web::App& app, bool normal);

// The normal road's exit clean-up: stops the supervised children, the RTSP server,
// destroys the service container (concurrently) and waits for it.
void ExitCleanup();

// Steps of the clean-up that later work provides; empty ones are skipped.
struct CleanupHooks {
  std::function<void()> stop_supervised_children;
  std::function<void()> destroy_rtsp_server;
  std::function<void()> shutdown_image_library;
};
CleanupHooks& GetCleanupHooks();

}  // namespace tvl::cmd
