// The interface routes of the OS API under "/os/ethernet": the network status report,
// IP settings per port, DNS servers, bond and bridge. Every answer is the reply
// envelope with HTTP 200; a body that does not decode as the expected JSON answers
// "A00400" and calls nothing; an operation's refusal answers "A00500" with its text.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/web/app.h"
#include "os/internal/osservice/container.h"
#include "os/internal/osservice/network_service.h"

namespace tvl::ethernetroutes {

inline constexpr std::string_view kRouteNetworkInfo = "/network/info";
inline constexpr std::string_view kRouteIPConfigs = "/ip/configs";
inline constexpr std::string_view kRouteDNSConfig = "/dns/config";
inline constexpr std::string_view kRouteBondEnable = "/bond/enable";
inline constexpr std::string_view kRouteBondDisable = "/bond/disable";
inline constexpr std::string_view kRouteBridgeEnable = "/bridge/enable";
inline constexpr std::string_view kRouteBridgeDisable = "/bridge/disable";

// The network service, looked up when a route runs (nullptr while there is none).
using NetworkLookup = std::function<std::shared_ptr<osservice::NetworkService>()>;

void RegisterEthernetRoutes(web::RouteGroup& group, const osservice::TvlService& svc);
void RegisterEthernetRoutesWith(web::RouteGroup& group, NetworkLookup network);

}  // namespace tvl::ethernetroutes
