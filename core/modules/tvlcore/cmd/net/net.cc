/*
 * Answers the network routes by passing each request to the OS service and turning the result into
 * the core's envelope. Handlers that take a body decode it first and stop before any OS call when
 * that fails; the others go straight to the gateway. Answer and AnswerData are the common way
 * back, while the relay status, the port closing and the VPN state build replies of their own. The
 * only shared state is the replaceable relay probe, which is copied under a lock before use.
 */
#include "core/modules/tvlcore/cmd/net/net.h"

#include <mutex>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/curlhttp/shared.h"
#include "common/jsonrec/jsonrec.h"
#include "common/osentity/network.h"
#include "common/osentity/relay.h"
#include "common/sutils/probe/probe.h"
#include "common/tvlerrors/codes.h"
#include "core/internal/gateway/network.h"
#include "core/internal/log/log.h"
#include "core/internal/tarvehttp/request.h"
#include "core/modules/tvlcore/cmd/reply/reply.h"

namespace tvl::core::net {
namespace {

// A host name is at most this many bytes.
constexpr size_t kMaxHostnameBytes = 255;
constexpr std::string_view kMsgSetFailed = "设置失败";
constexpr std::string_view kVpnStatusPath = "/os/ethernet/vpn/status";
constexpr std::string_view kVpnFrpProxyStatusPath = "/os/ethernet/vpn/status/frp/proxy";

// Guards env_set. Readers take a copy through Current and do not touch env_set directly.
std::mutex env_mu;
Env env_set;

Env Current() {
  Env e;
  {
    std::lock_guard lk(env_mu);
    e = env_set;
  }
  // The default goes into the copy only, so env_set keeps its unset member. The caller then probes
  // without holding the lock, and a slow relay node cannot block SetEnv or another request.
  if (!e.probe) {
    e.probe = [](const std::string& url) {
      // Adapts the HEAD call to the two-argument form the probe helper wants; the time limit it
      // passes is dropped, because HeadStatus is given the URL alone.
      auto head = [](const std::string& u, std::chrono::milliseconds) { return curlhttp::HeadStatus(u); };
      return sutils::TestURLAccessibleWithClient(head, url, 1);
    };
  }
  return e;
}

void Fail(web::Context& ctx, std::string_view msg) { reply::Send(ctx, restjson::ErrorResJson(codes::kFail, msg)); }

// The plain shape: the OS refusal as the failure reply, else "ok" with `data`.
void Answer(web::Context& ctx, const Status& st, nlohmann::json data = nullptr) {
  if (!st) return Fail(ctx, st.error().msg);
  reply::OkData(ctx, std::move(data));
}
template <class T>
void AnswerData(web::Context& ctx, const Result<T>& r, nlohmann::json empty) {
  // An empty result is answered with the value the route chose: null for the interfaces, [] for
  // the DNS servers and the appliances.
  if (!r) return Fail(ctx, r.error().msg);
  reply::OkData(ctx, r->empty() ? std::move(empty) : nlohmann::json(*r));
}

// The body decoded as a record; an error when it is not one.
template <class T>
Result<T> Body(web::Context& ctx) {
  // A body that cannot be read and one that does not decode both come back as an error, so callers
  // need a single check.
  auto text = ctx.Body();
  if (!text) return std::unexpected(text.error());
  return jsonrec::Parse<T>(*text);
}

// A list that is empty is written as null.
nlohmann::json ListOrNull(const std::vector<osentity::FrpURLStatus>& l) {
  return l.empty() ? nlohmann::json(nullptr) : nlohmann::json(l);
}

}  // namespace

void SetEnv(Env env) {
  std::lock_guard lk(env_mu);
  env_set = std::move(env);
}

void GetNetworkInfo(web::Context& ctx) { AnswerData(ctx, gateway::GetNetworkInfo(), nullptr); }
void NetDNSCat(web::Context& ctx) { AnswerData(ctx, gateway::ListCurrentDNSConfig(), nlohmann::json::array()); }
void NetGetAllTarveDevice(web::Context& ctx) { AnswerData(ctx, gateway::TarveDevices(), nlohmann::json::array()); }

void GetFrpNodeStrategy(web::Context& ctx) {
  osentity::DeviceClusterStrategy s;
  // The call fills `s`, so it has to finish before `s` is turned into JSON; it is therefore a
  // statement of its own and not an argument of Answer.
  auto st = gateway::GetFrpNodeStrategy(s);
  Answer(ctx, st, st ? nlohmann::json(s) : nlohmann::json());
}

void GetFrpNodeList(web::Context& ctx) {
  auto nodes = gateway::GetFrpNodeList();
  // The error is dropped on purpose of the reply's shape: clients get an empty list and "ok", and
  // cannot tell a failed call from no nodes.
  reply::OkData(ctx, nodes ? nlohmann::json(*nodes) : nlohmann::json::array());
}

void GetAllowPorts(web::Context& ctx) { reply::OkData(ctx, nlohmann::json(gateway::GetAllowPorts())); }

void NetDNSChange(web::Context& ctx) {
  auto servers = Body<std::vector<std::string>>(ctx);
  if (!servers) return reply::ParamErr(ctx);
  // Only the shape is checked here, a list of texts. Whether an entry such as "bad" is a usable
  // address is left to the OS service, whose refusal is passed on.
  Answer(ctx, gateway::UpdateCurrentDNSConfig(*servers));
}

void UpdateHostname(web::Context& ctx) {
  const std::string name = ctx.Query("name");
  // Counts bytes, not characters: 86 characters of three bytes each make 258 and are refused,
  // while 255 ASCII letters pass.
  if (name.size() > kMaxHostnameBytes) return reply::ParamErr(ctx);
  Answer(ctx, gateway::UpdateHostname(name));
}

void UpdateDeviceName(web::Context& ctx) { Answer(ctx, gateway::SetDeviceName(ctx.Query("name"))); }
// An empty name makes the OS service choose the default host name.
void ResetHostname(web::Context& ctx) { Answer(ctx, gateway::UpdateHostname("")); }
void NetBroadcastTarveDevice(web::Context& ctx) { Answer(ctx, gateway::BroadcastDevice()); }

void SetFrpNodeStrategy(web::Context& ctx) {
  auto s = Body<osentity::DeviceClusterStrategy>(ctx);
  if (!s) return reply::ParamErr(ctx);
  Answer(ctx, gateway::SetFrpNodeStrategy(*s));
}

void NetEnableFrp(web::Context& ctx) { Answer(ctx, gateway::EnableFrp()); }
void NetDisableFrp(web::Context& ctx) { Answer(ctx, gateway::DisableFrp()); }

void AllowPorts(web::Context& ctx) {
  auto req = Body<osentity::PortsAddReq>(ctx);
  if (!req) {
    log::Errorf("AllowPorts: {}", req.error().msg);
    return reply::ParamErr(ctx);
  }
  // The two flags reach the OS service as "byTarvelle=false" and "persist=true"; DisablePorts must
  // pass the same pair to address the same kind of rule.
  Answer(ctx, gateway::AllowPorts(req->Ports, false, true));
}

void DisablePorts(web::Context& ctx) {
  auto req = Body<osentity::PortsDelReq>(ctx);
  if (!req) return Fail(ctx, kMsgSetFailed);
  auto st = gateway::DisablePorts(req->Ports, false, true);
  if (!st) return Fail(ctx, std::string(kMsgSetFailed) + ":" + st.error().msg);
  reply::OkData(ctx);
}

void NetStatusFrp(web::Context& ctx) {
  auto on = gateway::StatusFrp();
  // A failed status call is treated like "off", which also saves asking for the relay URLs.
  if (!on || !*on) {
    return reply::OkData(ctx, {{"isOn", false}, {"frpURLStatuses", nullptr}, {"metaNodeList", nullptr}});
  }
  std::vector<qovr::FrpURL> urls;
  // When the URLs cannot be read the list stays empty: nothing is probed, yet the reply still says
  // the relay is on.
  if (auto got = gateway::GetFrpURL()) {
    for (const auto& u : *got) urls.push_back(qovr::FrpURL{.Type = u.Type, .URL = u.URL});
  }
  auto [data, meta] = osentity::TestFrpURLs(Current().probe, urls);
  reply::OkData(ctx, {{"isOn", true}, {"frpURLStatuses", ListOrNull(data)}, {"metaNodeList", ListOrNull(meta)}});
}

void VpnStatus(web::Context& ctx) {
  bool on[2] = {false, false};
  const std::string_view paths[2] = {kVpnStatusPath, kVpnFrpProxyStatusPath};
  // The index ties each path to its flag, so the order of `paths` decides which value becomes
  // "vpn" and which "frpProxy". A first reply without a boolean ends the loop, and the second
  // switch is not asked.
  for (int i = 0; i < 2; ++i) {
    auto r = tarvehttp::OSInvoke({.path = std::string(paths[i]), .method = "GET", .query = {}, .body = {}, .headers = {}});
    // No boolean: the OS service could not say (unreachable or failing).
    if (!r.data.is_boolean()) return Fail(ctx, r.msg);
    on[i] = r.data.get<bool>();
  }
  reply::OkData(ctx, {{"vpn", on[0]}, {"frpProxy", on[1]}, {"DDNSProxy", false}});
}

}  // namespace tvl::core::net
