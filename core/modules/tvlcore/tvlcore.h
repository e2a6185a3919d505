// The core handler module "http.handlers.tvl_core": carries the core API under the
// module server. Every configuration load makes a new instance with its own web
// application; the core's services (message bus connection, database pool, ...)
// live once per process.
//
//   web::modserver::Registry reg;
//   web::modserver::RegisterStandardModules(reg);
//   tvlcore::Register(reg);            // "http.handlers.tvl_core"
//   tvlcore::SetHost(host.get());      // the reload flag's owner
//
// Provision initialises the services when they are not running (the first time, and
// again after a shutdown), then builds the instance's web application. The clean-up of
// an instance clears the host's ServerReloading flag set by the core's own reload, and
// shuts the services down when no other instance is left (the server's stop): a load
// from any source keeps them for the instance that replaces the old one.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/web/app.h"
#include "common/web/modserver/module.h"
#include "core/modules/pkg/server_host.h"

namespace tvl::core::tvlcore {

inline constexpr std::string_view kModuleName = "http.handlers.tvl_core";
inline constexpr std::string_view kRouteReady = "/tvl/status/ready";

// The core's process-wide services: started by a provisioning that finds them
// stopped, stopped by a clean-up outside the core's own reload.
struct Services {
  std::function<void()> init;
  std::function<void()> destroy;
};

// The services the program runs: the message bus connection (one try; a failure is
// one "getNats err: ..." line), the distribution record, in normal mode the
// application layer (the database pool of every space, application.h), and a
// "server_notice" to everybody that the service has started (sent apart); at shutdown
// a start still waiting is stopped, then the pool and the connection are closed.
Services DefaultServices();

// Process-wide settings, made before the first load.
void SetHost(pkg::TvlServerHost* host);
void SetServices(Services s);

// True while the services run (after an initialisation, before a shutdown).
bool ServicesRunning();

// The web application every provisioning builds: the not-found envelope ("A00404",
// status 404), crash recovery and the core routes.
std::shared_ptr<web::App> BuildApp();

void Register(web::modserver::Registry& reg);

// The app gate ("app_verifier", its environment set up here) and the request decoder
// and reply encoder of the generated configuration (not built yet: each refuses what
// it is given).
void RegisterGates(web::modserver::Registry& reg);
// Sets the gate's environment from the core's settings and services.
void SetUpAppGate();

}  // namespace tvl::core::tvlcore
