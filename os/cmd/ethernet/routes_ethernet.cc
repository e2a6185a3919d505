#include "os/cmd/ethernet/routes_ethernet.h"

#include <optional>

#include "common/log/log.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "common/web/context.h"

namespace tvl::ethernetroutes {
namespace {

using nlohmann::json;

void Reply(web::Context& ctx, const restjson::Response<>& r) { ctx.JSON(200, r); }
void ParamErr(web::Context& ctx) {
  Reply(ctx, restjson::ErrorResJsonWithError(ctx, I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr))));
}
void Answer(web::Context& ctx, const Status& st) {
  if (!st) return Reply(ctx, restjson::ErrorResJsonWithError(ctx, st.error()));
  Reply(ctx, restjson::OkResJson());
}

// The body as JSON of the shape `T` (null gives the empty value); nullopt when it
// does not decode (an empty body included).
template <class T>
std::optional<T> Decode(web::Context& ctx, json::value_t shape) {
  auto j = ctx.ReadJSON();
  if (!j) return std::nullopt;
  if (j->is_null()) return T{};
  if (j->type() != shape) return std::nullopt;
  try {
    return j->get<T>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A list whose entries are records or null.
std::optional<std::vector<std::optional<osentity::IPConfig>>> DecodeIPList(web::Context& ctx) {
  auto j = ctx.ReadJSON();
  if (!j) return std::nullopt;
  std::vector<std::optional<osentity::IPConfig>> out;
  if (j->is_null()) return out;
  if (!j->is_array()) return std::nullopt;
  try {
    for (const auto& e : *j) {
      if (e.is_null()) {
        out.emplace_back();
      } else if (e.is_object()) {
        out.emplace_back(e.get<osentity::IPConfig>());
      } else {
        return std::nullopt;
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

class Routes {
 public:
  explicit Routes(NetworkLookup n) : network_(std::move(n)) {}

  template <class F>
  void With(web::Context& ctx, F&& fn) {
    auto n = network_ ? network_() : nullptr;
    if (!n) return Reply(ctx, restjson::ErrorResJsonWithError(ctx, Error{"network service unavailable"}));
    fn(*n);
  }

  void GetNetworkInfo(web::Context& ctx) {
    With(ctx, [&](osservice::NetworkService& n) {
      auto info = n.GetNetworkInfo();
      if (!info) return Reply(ctx, restjson::ErrorResJsonWithError(ctx, info.error()));
      ctx.JSON(200, restjson::OkResJson(json(*info)));
    });
  }

  void PutIpConfigs(web::Context& ctx) {
    auto list = DecodeIPList(ctx);
    if (!list) return ParamErr(ctx);
    With(ctx, [&](osservice::NetworkService& n) { Answer(ctx, n.ApplyIPConfig(*list)); });
  }

  void GetDNSConfig(web::Context& ctx) {
    With(ctx, [&](osservice::NetworkService& n) {
      auto dns = n.GetDNSConfig();
      if (!dns) return Reply(ctx, restjson::ErrorResJsonWithError(ctx, dns.error()));
      ctx.JSON(200, restjson::OkResJson(json(*dns)));
    });
  }

  void PutDNSConfig(web::Context& ctx) {
    auto list = Decode<std::vector<std::string>>(ctx, json::value_t::array);
    if (!list) return ParamErr(ctx);
    With(ctx, [&](osservice::NetworkService& n) { Answer(ctx, n.PutDNSConfig(*list)); });
  }

  void EnableBond(web::Context& ctx) {
    auto cfg = Decode<osentity::BondConfig>(ctx, json::value_t::object);
    if (!cfg) return ParamErr(ctx);
    With(ctx, [&](osservice::NetworkService& n) { Answer(ctx, n.EnableBond(*cfg)); });
  }

  void DisableBond(web::Context& ctx) {
    With(ctx, [&](osservice::NetworkService& n) { Answer(ctx, n.DisableBond()); });
  }

  void EnableBridge(web::Context& ctx) {
    auto ip = Decode<osentity::IPConfig>(ctx, json::value_t::object);
    if (!ip) return ParamErr(ctx);
    With(ctx, [&](osservice::NetworkService& n) { Answer(ctx, n.EnableBridge(*ip)); });
  }

  void DisableBridge(web::Context& ctx) {
    const std::string name = ctx.Query("brName");
    With(ctx, [&](osservice::NetworkService& n) { Answer(ctx, n.DisableBridge(name)); });
  }

 private:
  NetworkLookup network_;
};

}  // namespace

void RegisterEthernetRoutes(web::RouteGroup& group, const osservice::TvlService&) {
  RegisterEthernetRoutesWith(group, [] {
    auto* t = osservice::GetTvlService();
    return t ? t->network : nullptr;
  });
}

void RegisterEthernetRoutesWith(web::RouteGroup& group, NetworkLookup network) {
  auto r = std::make_shared<Routes>(std::move(network));
  group.GET(kRouteNetworkInfo, [r](web::Context& c) { r->GetNetworkInfo(c); });
  group.POST(kRouteIPConfigs, [r](web::Context& c) { r->PutIpConfigs(c); });
  group.GET(kRouteDNSConfig, [r](web::Context& c) { r->GetDNSConfig(c); });
  group.POST(kRouteDNSConfig, [r](web::Context& c) { r->PutDNSConfig(c); });
  group.POST(kRouteBondEnable, [r](web::Context& c) { r->EnableBond(c); });
  group.POST(kRouteBondDisable, [r](web::Context& c) { r->DisableBond(c); });
  group.POST(kRouteBridgeEnable, [r](web::Context& c) { r->EnableBridge(c); });
  group.POST(kRouteBridgeDisable, [r](web::Context& c) { r->DisableBridge(c); });
}

}  // namespace tvl::ethernetroutes
