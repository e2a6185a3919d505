// The relay client's names, its configuration file and its registry calls.
//
// The network handler runs one frp client per relay node as a supervised child:
// "frpc-qovr-auto" (the automatic data node), "frpc-qovr-<address>" (a chosen data
// node) and "frpc-meta". Each child's configuration, which holds the node's token, is
// written 0600 through a temporary file and a rename just before the child starts.
//
// Node addresses, whether from the registry or from the stored strategy, are accepted
// only as host names or IP addresses (ValidNodeAddress) before they become file names,
// child names, parts of the child-name pattern or configuration values. Registry query
// values are percent-encoded; configuration strings are TOML-escaped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/relay.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/error.h"
#include "os/internal/pkg/tarvehttp/registry.h"

namespace tvl::osservice {

// Supervised children.
inline constexpr std::string_view kFrpChildPrefix = "frpc-qovr-";
inline constexpr std::string_view kFrpChildAuto = "frpc-qovr-auto";
inline constexpr std::string_view kFrpChildMeta = "frpc-meta";
// Every data child.
inline constexpr std::string_view kFrpDataChildPattern = "^frpc-qovr-.*";
// Appliance paths.
inline constexpr std::string_view kFrpProgram = "/tarvelle/app/frp/frpc";
inline constexpr std::string_view kFrpConfDir = "/tarvelle/app/frp";
inline constexpr std::string_view kFrpProcessName = "frpc";
// Messages.
inline constexpr std::string_view kErrFrpUnknownMode = "未知的节点模式";
inline constexpr std::string_view kErrFrpNoNode = "未获取到代理节点信息";
inline constexpr std::string_view kErrFrpConfWrite = "配置文件写入失败";
inline constexpr std::string_view kErrFrpMetaStop = "stop";
inline constexpr std::string_view kErrFrpStrategy = "策略设置失败,请稍后重试";
inline constexpr std::string_view kErrFrpStart = "frp开启失败:{}";
inline constexpr std::string_view kErrDDNSEnable = "开启花生壳服务失败";
inline constexpr std::string_view kErrP2PNotRunning = "未开启外网访问";
inline constexpr std::string_view kErrP2PEnable = "开启点对点失败";
inline constexpr std::string_view kErrP2PDisable = "关闭点对点失败";
// The meta node's bandwidth; data nodes get their speed limit in megabytes.
inline constexpr std::string_view kFrpMetaBandwidth = "256KB";
// Local ports behind the relay. The core's port is its loopback listener for relayed
// requests (those are never taken as local): the port of the core's setting
// "TVL_CORE_RELAY_LISTEN" ("host:port"), 40101 when unset or unreadable.
inline constexpr std::string_view kEnvCoreRelayListen = "TVL_CORE_RELAY_LISTEN";
inline constexpr int kFrpCoreRelayPortDefault = 40101;
int FrpCorePort();
inline constexpr int kFrpRTSPPort = 8554;
inline constexpr int kOpenvpnLocalPort = 1194;
// Registry routes.
inline constexpr std::string_view kFrpRouteList = "/frp/device/cluster/list";
inline constexpr std::string_view kFrpRouteOptimal = "/frp/device/cluster/optimal";
inline constexpr std::string_view kFrpRouteParticular = "/frp/device/cluster/particular";
inline constexpr std::string_view kFrpRouteBind = "/frp/bind/port";
inline constexpr std::string_view kFrpRouteUnbind = "/frp/unbind/port";
// The dynamic-DNS client and its serial-number pipeline.
inline constexpr std::string_view kPhddnsProgram = "phddns";
inline constexpr std::string_view kPhddnsSNPipeline = "phddns status | sed -n '6p' | awk '{print $3}'";

// True for a host name (labels of letters, digits and "-", not beginning or ending
// with "-", at most 63 bytes each, 253 in all) or an IPv4 or IPv6 address.
bool ValidNodeAddress(std::string_view address);

// "https://<address>/<uuid>/tvl" for webPort 0, 80 or 443, else with ":<webPort>"
// after the address (an IPv6 address in brackets).
std::string FrpPublicURL(const osentity::DeviceClusterInfoList& node, std::string_view uuid);
// "<speedLimit>MB", where 0 counts as 2.
std::string FrpSpeedText(int64_t speed_limit);
// A TOML basic string with its quotes.
std::string TomlString(std::string_view s);
// "/tarvelle/app/frp/frpc-<address>.toml" (appliance path).
std::string FrpConfPath(std::string_view address);

// What goes into one configuration file besides the node and its options.
struct FrpConfExtras {
  std::string uuid;
  int64_t rtsp_port = 0;                  // the public RTSP port (0: no RTSP proxy)
  std::vector<std::string> p2p_ports;     // local ports offered over peer-to-peer
  std::string p2p_secret;                 // the visitors' key of the xtcp proxy
  std::string openvpn_ip;                 // the OpenVPN server's address and public port
  int64_t openvpn_port = 0;               // (0: no OpenVPN proxy)
};
// The configuration text: common section, the core server's HTTP proxy, the RTSP
// proxy when RTSP is set and a port was assigned, the OpenVPN proxy when OpenVPN is set
// and a port is stored, the peer-to-peer proxies when P2P is set. Key " = " value lines; each section ends with one empty line.
std::string FrpConfText(const osentity::DeviceClusterInfoDetail& node, const osentity::WithSubConf& opts,
                        const FrpConfExtras& extras);
// Writes `text` to the (real) path with mode 0600 through a temporary file beside it
// and a rename; makes the folder when it is missing.
Status WriteSecretFile(const std::string& path, std::string_view text);

// The registry as the relay calls it.
using RegistryCall = std::function<restjson::Response<nlohmann::json>(tarvehttp::RegistryRequest&)>;

// POST "/frp/bind/port" with the device token: the public port the registry assigns
// to `service` on the node `address`; the reply's msg on failure.
Result<int64_t> BindTarveExportServerPort(const RegistryCall& registry, std::string_view service,
                                          std::string_view address);
Result<int64_t> BindTarveExportServerPort(std::string_view service, std::string_view address);
// POST "/frp/unbind/port"; the reply's msg on failure.
Status UnbindTarveExportServerPort(const RegistryCall& registry, std::string_view service);
Status UnbindTarveExportServerPort(std::string_view service);
// POST "/frp/device/cluster/optimal": the best node of `kind` not in `excludes`.
Result<osentity::DeviceClusterInfoDetail> getOptimalFrpNodeInfo(const RegistryCall& registry, std::string_view channel,
                                                                int64_t kind, const std::vector<std::string>& excludes);
// POST "/frp/device/cluster/particular": the node of that address.
Result<osentity::DeviceClusterInfoDetail> getFrpNodeInfoByAddress(const RegistryCall& registry,
                                                                  std::string_view channel, std::string_view address);
// POST "/frp/device/cluster/list" for data nodes; empty on any failure.
std::vector<osentity::DeviceClusterInfoList> ListFrpNodes(const RegistryCall& registry, std::string_view channel);

// A node address -> public URL map shared between tasks.
class FrpURLMap {
 public:
  void Set(const std::string& address, const std::string& url);
  void Clear();
  bool Empty() const;
  std::vector<std::string> Keys() const;
  std::vector<std::string> Values() const;
  // The URL of the first entry, "" when empty.
  std::string First() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> m_;
};

}  // namespace tvl::osservice
