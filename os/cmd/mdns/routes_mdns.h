// The mDNS routes of the OS API under "/os/mdns": the host and display names, the
// announcement of the appliance, the records other parts add and withdraw, and the
// search for other appliances. Every answer is the reply envelope with HTTP 200; the
// parameter answer is "A00400" with the request language's "error.common.param_err".
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "common/web/app.h"
#include "os/internal/osservice/tvl_service.h"
#include "os/internal/osservice/network_service.h"

namespace tvl::application {
class Application;
}

namespace tvl::mdnsroutes {

inline constexpr std::string_view kRouteSetHostname = "/set/hostname";
inline constexpr std::string_view kRouteGetHostname = "/get/hostname";
inline constexpr std::string_view kRouteSetDeviceName = "/set/device/name";
inline constexpr std::string_view kRouteGetDeviceName = "/get/device/name";
inline constexpr std::string_view kRouteBroadcast = "/broadcast";
inline constexpr std::string_view kRouteSearch = "/search";
inline constexpr std::string_view kRouteAddService = "/add/service";
inline constexpr std::string_view kRouteDelService = "/del/service";
inline constexpr size_t kHostnameMax = 255;
inline constexpr std::string_view kMsgNoDevice = "no searched device";

struct Services {
  // The network service when a route runs (nullptr while there is none).
  std::function<std::shared_ptr<osservice::NetworkService>()> network;
  // Runs the announcement after a name route has answered (default: a guarded
  // background task).
  std::function<void(std::function<void()>)> go;
};

void RegisterMDNSRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);
void RegisterMDNSRoutesWith(web::RouteGroup& group, Services s);

}  // namespace tvl::mdnsroutes
