// The relay of the OS service's push hub: "/tvl/ws" and "/tvl/ws/proxy" of the core
// API carry a client's websocket, after the login check, byte for byte to "/ws" and
// "/ws/proxy" of the hub over TLS on the loopback interface.
//
//   StartWebsocketListener(app);                        // the hub of the settings
//   StartWebsocketListener(app, HubTarget{"127.0.0.1", port, cert});  // tests
//
// The upgrade request reaches the hub with the identity headers the login check set
// (never the ones a client sent), the client's other headers and its query string;
// the hub's handshake answer and every frame pass through unchanged. The relay runs
// on the web layer's I/O threads after the route's chain has ended: no handler
// thread waits for the life of a websocket. Once the connection is taken over no
// failure is answered in HTTP: the client's connection just closes (hub down, hub
// presenting another certificate, either side ending).
#pragma once

#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"
#include "common/web/app.h"

namespace tvl::core::tvlcore {

inline constexpr std::string_view kRouteHub = "/tvl/ws";
inline constexpr std::string_view kRouteHubProxy = "/tvl/ws/proxy";
inline constexpr std::string_view kHubPath = "/ws";
inline constexpr std::string_view kHubProxyPath = "/ws/proxy";
// The body of a request to a relay route that is not a websocket upgrade (status 200).
inline constexpr std::string_view kNotWebsocket = "Must be a websocket request";
// The hub's listen address, the setting the OS service's hub listens on ("host:port";
// an address of every interface is reached on 127.0.0.1).
inline constexpr std::string_view kEnvHubListen = "TARVELLE_WS_LISTEN";
inline constexpr std::string_view kHubDefaultListen = "127.0.0.1:40080";
// The device certificate the hub presents; the relay accepts exactly this one.
inline constexpr std::string_view kHubCertFile = "/userdata/tarvelle/.secret/tvl.cert";

// Where a relay goes: the hub's address and the PEM file of the one certificate it
// must present (the host name is not compared).
struct HubTarget {
  std::string host;
  int port = 0;
  std::string cert_file;
};

// The hub of the settings: kEnvHubListen (default kHubDefaultListen) and the device
// certificate under the sandbox root. A set but unusable address is an error.
Result<HubTarget> HubFromSettings();

// Registers both relay routes for every method, each behind crash recovery, the
// power-save interceptor, the network check and the login check `Verify` with the
// group-space read level (a group space's pushes and bridge reach only its members). Only an upgrade is relayed: "Connection" is "upgrade" and "Upgrade" is
// "websocket", each as a whole value in any case; any other request gets
// kNotWebsocket. A hub address that could not be read is logged here, and the routes
// then answer upgrades "A00500".
void StartWebsocketListener(web::App& app);
void StartWebsocketListener(web::App& app, Result<HubTarget> hub);

}  // namespace tvl::core::tvlcore
