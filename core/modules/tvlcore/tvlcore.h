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

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "common/natsasync/async.h"
#include "common/natsasync/bus.h"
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

// Where the core's message bus is and how a missing bus is tried again.
struct BusSettings {
  std::string url;                                  // "NATS_PORT" on loopback, else 4222
  std::chrono::milliseconds retry_first{500};       // first pause after a failed try
  std::chrono::milliseconds retry_max{30000};       // the pause doubles up to this
  natsasync::Options bus;                           // the async consumer's settings
  static BusSettings Default();
};

// The services the program runs: the system-mode listener (once per process), the
// update tool's client on the shared HTTP client, the folder scanners' handlers, the
// message bus (one try at once,
// one "getNats err: ..." line when it fails, then tried again in the background with
// a growing pause; once connected, the task center with the scan task type and the
// async consumer "tarvelleCoreConsumer" run on it), the distribution record, in normal mode the
// application layer (the database pool of every space, then the mounts the spaces
// had), and a "server_notice" to everybody that the service has started (sent
// apart). At shutdown the bus tries end, the task center and the consumer stop, a
// start still waiting is stopped, then the pool and the connection are closed.
Services DefaultServices(BusSettings bs = BusSettings::Default());

// The bus connection of the running services; null while there is none.
natsasync::Connection BusConn();

// Process-wide settings, made before the first load. The host becomes
// pkg::ProcessHost as well (the WebDAV shares add their routes to it) and rebuilds
// the apps' proxy routes after an app install or update.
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
