// The routes of the OS API under "/os/ethernet": the network status report, IP
// settings per port, DNS servers, bond and bridge; the relay, the firewall's port
// rules and OpenVPN. Every answer is the reply
// envelope with HTTP 200; a body that does not decode as the expected JSON answers
// "A00400" and calls nothing; an operation's refusal answers "A00500" with its text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "common/web/app.h"
#include "os/internal/osservice/tvl_service.h"
#include "os/internal/osservice/network_service.h"

namespace tvl::application {
class Application;
}

namespace tvl::ethernetroutes {

inline constexpr std::string_view kRouteNetworkInfo = "/network/info";
inline constexpr std::string_view kRouteIPConfigs = "/ip/configs";
inline constexpr std::string_view kRouteDNSConfig = "/dns/config";
inline constexpr std::string_view kRouteBondEnable = "/bond/enable";
inline constexpr std::string_view kRouteBondDisable = "/bond/disable";
inline constexpr std::string_view kRouteBridgeEnable = "/bridge/enable";
inline constexpr std::string_view kRouteBridgeDisable = "/bridge/disable";

// Remote access and the firewall: the relay client and its node strategy, the port
// rules, OpenVPN. The session and download routes act for the user named in
// "x-username" (set by the core server after its login check; a name that is not a
// valid user name answers "A00400").
inline constexpr std::string_view kRouteFrpClusterList = "/frp/cluster/list";
inline constexpr std::string_view kRouteFrpStrategy = "/frp/strategy";
inline constexpr std::string_view kRouteFrpEnable = "/frp/enable";
inline constexpr std::string_view kRouteFrpDisable = "/frp/disable";
inline constexpr std::string_view kRouteFrpRefresh = "/frp/refresh";
inline constexpr std::string_view kRouteFrpStatus = "/frp/status";
inline constexpr std::string_view kRouteFrpURL = "/frp/url";
inline constexpr std::string_view kRoutePorts = "/ports";
inline constexpr std::string_view kRoutePortAllow = "/port/allow";
inline constexpr std::string_view kRoutePortDisable = "/port/disable";
inline constexpr std::string_view kRouteVpnEnable = "/vpn/enable";
inline constexpr std::string_view kRouteVpnStatus = "/vpn/status";
inline constexpr std::string_view kRouteVpnDisable = "/vpn/disable";
inline constexpr std::string_view kRouteVpnAddUser = "/vpn/add/user";
inline constexpr std::string_view kRouteVpnDelUser = "/vpn/del/user";
inline constexpr std::string_view kRouteVpnUpdateUser = "/vpn/update/user";
inline constexpr std::string_view kRouteVpnUserSessions = "/vpn/user/sessions";
inline constexpr std::string_view kRouteVpnEnableFrpProxy = "/vpn/enable/frp/proxy";
inline constexpr std::string_view kRouteVpnDisableFrpProxy = "/vpn/disable/frp/proxy";
inline constexpr std::string_view kRouteVpnStatusFrpProxy = "/vpn/status/frp/proxy";
inline constexpr std::string_view kRouteVpnEnableDDNSProxy = "/vpn/enable/ddns/proxy";
inline constexpr std::string_view kRouteVpnDisableDDNSProxy = "/vpn/disable/ddns/proxy";
inline constexpr std::string_view kRouteVpnStatusDDNSProxy = "/vpn/status/ddns/proxy";
inline constexpr std::string_view kRouteVpnUserConfig = "/vpn/user/config";
// How long after its answer a new node strategy is applied.
inline constexpr std::chrono::milliseconds kStrategyApplyDelay{200};
inline constexpr std::string_view kErrConfType = "配置类型错误";
inline constexpr std::string_view kErrStrategyApply = "设置策略失败:{}";

// The network service, looked up when a route runs (nullptr while there is none).
using NetworkLookup = std::function<std::shared_ptr<osservice::NetworkService>()>;

void RegisterEthernetRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application& app);
void RegisterEthernetRoutesWith(web::RouteGroup& group, NetworkLookup network);

}  // namespace tvl::ethernetroutes
