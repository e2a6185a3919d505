/*
 * Turns each network function into one request to the OS service and reduces the reply to a value
 * or a Status. Eth and Mdns choose the area, Call builds and sends the request, and StatusOf or
 * DataOf judges the reply. GetFrpURL reads its reply by hand, because null data is an error there
 * and not an empty result. Nothing is kept between calls.
 */
#include "core/internal/gateway/network.h"

#include "core/internal/gateway/gateway.h"
#include "core/internal/log/log.h"

namespace tvl::core::gateway {
namespace {

// Query values are text, so a false flag is written out as "false" and still reaches the OS
// service instead of being dropped.
const char* Bool(bool b) { return b ? "true" : "false"; }

// Leaves the owner triple of the request unset, since these routes concern the appliance and not a
// user's space. A body of nullopt means none is sent, which differs from an empty JSON list.
tarvehttp::Response Call(std::string_view area, std::string_view suffix, std::string_view method,
                         tarvehttp::Query query = {}, std::optional<nlohmann::json> body = std::nullopt) {
  tarvehttp::RequestArgs a;
  a.url = tarvehttp::OSURL(std::string(area) + std::string(suffix));
  a.method = std::string(method);
  a.query = std::move(query);
  a.body = std::move(body);
  return tarvehttp::Request(&a);
}

tarvehttp::Response Eth(std::string_view suffix, std::string_view method, tarvehttp::Query query = {},
                        std::optional<nlohmann::json> body = std::nullopt) {
  return Call(kAreaEthernet, suffix, method, std::move(query), std::move(body));
}

tarvehttp::Response Mdns(std::string_view suffix, std::string_view method, tarvehttp::Query query = {},
                         std::optional<nlohmann::json> body = std::nullopt) {
  return Call(kAreaMDNS, suffix, method, std::move(query), std::move(body));
}

// Logs the msg of a failure and then hands the same Status back, so the caller still has to deal
// with the error.
Status Logged(const tarvehttp::Response& r) {
  auto st = StatusOf(r);
  if (!st) log::Errorf("{}", st.error().msg);
  return st;
}

}  // namespace

Result<std::vector<osentity::EthernetDeviceInfo>> GetNetworkInfo() {
  return DataOf<std::vector<osentity::EthernetDeviceInfo>>(Eth("/network/info", "GET"));
}

Result<std::vector<std::string>> ListCurrentDNSConfig() {
  return DataOf<std::vector<std::string>>(Eth("/dns/config", "GET"));
}

// An empty `servers` still goes out as the body [], not as a request without a body.
Status UpdateCurrentDNSConfig(const std::vector<std::string>& servers) {
  return StatusOf(Eth("/dns/config", "POST", {}, nlohmann::json(servers)));
}

Result<std::vector<osentity::DeviceClusterInfoList>> GetFrpNodeList() {
  return DataOf<std::vector<osentity::DeviceClusterInfoList>>(Eth("/frp/cluster/list", "GET"));
}

// `out` is overwritten on both paths, so a strategy from an earlier call never outlives a failure.
// Success with null data also returns Ok, with a default strategy in `out`.
Status GetFrpNodeStrategy(osentity::DeviceClusterStrategy& out) {
  auto r = DataOf<osentity::DeviceClusterStrategy>(Eth("/frp/strategy", "GET"));
  if (!r) {
    out = {};
    return std::unexpected(r.error());
  }
  out = std::move(*r);
  return Ok();
}

Status SetFrpNodeStrategy(const osentity::DeviceClusterStrategy& s) {
  return StatusOf(Eth("/frp/strategy", "POST", {}, nlohmann::json(s)));
}

Status EnableFrp() { return StatusOf(Eth("/frp/enable", "POST")); }
Status DisableFrp() { return StatusOf(Eth("/frp/disable", "POST")); }

Status RefreshFrp(bool force_auto) { return StatusOf(Eth("/frp/refresh", "POST", {{"forceAuto", {Bool(force_auto)}}})); }

// False is also the value when a successful reply has null data; a failed call is an error
// instead.
Result<bool> StatusFrp() { return DataOf<bool>(Eth("/frp/status", "GET")); }

Result<std::vector<RelayURL>> GetFrpURL() {
  auto r = Eth("/frp/url", "GET");
  if (!r.Ok()) return std::unexpected(ReplyError(r));
  // DataOf would turn null into an empty list. Here it becomes an error, which carries the success
  // code "A00200" because msg and code are copied from the reply; callers must test the Result and
  // not the code.
  if (r.data.is_null()) return std::unexpected(Error(r.msg, r.code));
  if (!r.data.is_array()) return Err(Error("decode reply data: not a list", std::string(tarvehttp::kCodeRequestErr)));
  std::vector<RelayURL> out;
  for (const auto& e : r.data) {
    // Entries that are not objects are skipped, and an absent key takes its default: [{"Type": 2,
    // "URL": "u"}, 5, {}] gives two entries, {2, "u"} and {0, ""}.
    if (!e.is_object()) continue;
    out.push_back({e.value("Type", 0), e.value("URL", "")});
  }
  return out;
}

Status UpdateHostname(std::string_view name) {
  return StatusOf(Mdns("/set/hostname", "POST", {{"name", {std::string(name)}}}));
}

Result<std::string> GetHostname() { return DataOf<std::string>(Mdns("/get/hostname", "GET")); }

Status SetDeviceName(std::string_view name) {
  return StatusOf(Mdns("/set/device/name", "POST", {{"name", {std::string(name)}}}));
}

Result<std::string> GetDeviceName() { return DataOf<std::string>(Mdns("/get/device/name", "GET")); }

Status BroadcastDevice() { return StatusOf(Mdns("/broadcast", "POST")); }

Status AddMDNSService(const osentity::MDNSInfo& info) {
  return StatusOf(Mdns("/add/service", "POST", {}, nlohmann::json(info)));
}

Status DelMDNSService(const osentity::MDNSInfo& info) {
  return StatusOf(Mdns("/del/service", "POST", {}, nlohmann::json(info)));
}

Result<std::vector<osentity::MDNSInfo>> TarveDevices() {
  return DataOf<std::vector<osentity::MDNSInfo>>(Mdns("/search", "GET", {{"name", {"tarvelle"}}}));
}

// The caller cannot tell a failed call from an appliance without rules; the log line is the sole
// trace of the difference.
std::vector<osentity::PortsReqEntity> GetAllowPorts() {
  auto r = DataOf<std::vector<osentity::PortsReqEntity>>(Eth("/ports", "GET"));
  if (!r) {
    log::Errorf("{}", r.error().msg);
    return {};
  }
  return *r;
}

// The flags travel in the query and the rules in the body. With by_system true and persist false
// the query holds "true" for the first and "false" for the second.
Status AllowPorts(const std::vector<osentity::PortsReqEntity>& ports, bool by_system, bool persist) {
  osentity::PortsAddReq body;
  body.Ports = ports;
  return Logged(Eth("/port/allow", "POST", {{"byTarvelle", {Bool(by_system)}}, {"persist", {Bool(persist)}}},
                    nlohmann::json(body)));
}

// Takes bare port numbers, whereas AllowPorts takes whole rule records.
Status DisablePorts(const std::vector<int64_t>& ports, bool by_system, bool persist) {
  osentity::PortsDelReq body;
  body.Ports = ports;
  return Logged(Eth("/port/disable", "POST", {{"byTarvelle", {Bool(by_system)}}, {"persist", {Bool(persist)}}},
                    nlohmann::json(body)));
}

}  // namespace tvl::core::gateway
