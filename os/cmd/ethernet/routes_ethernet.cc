/*
 * Turns HTTP requests into calls on the network service and the results into JSON replies.
 * RegisterEthernetRoutesWith builds one Routes object, which the route lambdas share through a
 * shared_ptr, so it lives as long as they do. A handler with input decodes and checks the body and
 * query first, then goes through With, which fetches the service for that one request, and passes
 * the outcome to Answer, Data or its own reply code. The only state kept between requests is the
 * lookup function. SetFrpNodeStrategy differs: it replies first and does its work later on a
 * detached thread.
 */
#include "os/cmd/ethernet/routes_ethernet.h"

#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/content/content.h"
#include "common/log/log.h"
#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "common/web/context.h"

namespace tvl::ethernetroutes {
namespace {

using nlohmann::json;

void Reply(web::Context& ctx, const restjson::Response<>& r) { ctx.JSON(200, r); }
// Only writes the reply and does not stop the handler, so callers must return right after it.
void ParamErr(web::Context& ctx) {
  Reply(ctx, restjson::ErrorResJsonWithError(ctx, I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr))));
}
// For operations with nothing to return: a failed Status is sent with the service's own error, a
// good one as a success without data.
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
  // Null has to be tested before the shape, because its JSON type is neither array nor object and
  // the next check would refuse it. With an array shape, a body of null gives an empty vector
  // while {} gives nullopt.
  if (j->is_null()) return T{};
  if (j->type() != shape) return std::nullopt;
  try {
    // The shape check covers only the outer value, so wrong inner types surface here as
    // exceptions: [1] read as a list of strings throws and ends as nullopt.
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
        // A null entry keeps its place as an empty optional, so positions in the result match
        // those in the body: [null, {...}] gives two entries, the first one empty.
        out.emplace_back();
      } else if (e.is_object()) {
        out.emplace_back(e.get<osentity::IPConfig>());
      } else {
        // One entry of another type refuses the whole list, so the service is not called with part
        // of what was sent.
        return std::nullopt;
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

// A true/false word as the query gives it; `def` when missing or unreadable.
bool QueryBool(const web::Context& ctx, std::string_view key, bool def) {
  // Matching is exact on the spellings below, so tRUE, yes or an empty value also ends in def.
  // With a default of true, persist=no therefore still means true.
  if (!ctx.HasQuery(key)) return def;
  const std::string v = ctx.Query(key);
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return def;
}

// Sends the value of a good result as the payload and a failed one as its error. T must be
// convertible to nlohmann json.
template <class T>
void Data(web::Context& ctx, const Result<T>& r) {
  if (!r) return Reply(ctx, restjson::ErrorResJsonWithError(ctx, r.error()));
  ctx.JSON(200, restjson::OkResJson(json(*r)));
}

// A list, null when empty.
template <class T>
json ListOrNull(const std::vector<T>& v) {
  // An empty vector would otherwise be written as []. Both arms are json so that the conditional
  // has a single type.
  return v.empty() ? json(nullptr) : json(v);
}

// The port records of the two port routes: {"ports": [...]} (null or missing: none).
template <class T>
std::optional<std::vector<T>> DecodePorts(web::Context& ctx) {
  auto j = ctx.ReadJSON();
  // Unlike in Decode, a body of null is refused here. Only the member may be null or absent: {}
  // gives an empty list, null gives nullopt.
  if (!j || !j->is_object()) return std::nullopt;
  std::vector<T> out;
  auto it = j->find("ports");
  if (it == j->end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  try {
    // An entry that does not convert throws and drops the whole list, including the entries
    // already added. Read as int64_t, [80, 443] passes and ["80"] does not.
    for (const auto& e : *it) out.push_back(e.get<T>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

// Holds the lookup and not the service, so each request sees whatever the lookup returns at that
// moment. Request data stays in locals and is not stored in the object.
class Routes {
 public:
  explicit Routes(NetworkLookup n) : network_(std::move(n)) {}

  // Runs fn with the current service, or answers with an error and skips fn when there is none.
  // The local shared_ptr keeps the service alive only until fn returns, so fn must not keep the
  // reference for later work.
  template <class F>
  void With(web::Context& ctx, F&& fn) {
    // Calling an empty std::function would throw, so an unset lookup is treated like one that
    // finds no service.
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
    // The body is judged before the service is looked up, so a malformed one gets the parameter
    // error even while no service is available.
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
    // A null body counts as an empty list and does reach PutDNSConfig.
    auto list = Decode<std::vector<std::string>>(ctx, json::value_t::array);
    if (!list) return ParamErr(ctx);
    With(ctx, [&](osservice::NetworkService& n) { Answer(ctx, n.PutDNSConfig(*list)); });
  }

  void EnableBond(web::Context& ctx) {
    // A null body gives a default-constructed BondConfig, which is passed on; EnableBridge treats
    // its IPConfig the same way.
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

  // ---- relay

  void GetFrpNodeList(web::Context& ctx) {
    With(ctx, [&](osservice::NetworkService& n) {
      // the node list is sent as a list even when empty
      ctx.JSON(200, restjson::OkResJson(json(n.GetFrpNodeList())));
    });
  }

  void GetFrpNodeStrategy(web::Context& ctx) {
    With(ctx, [&](osservice::NetworkService& n) { Data(ctx, n.GetFrpNodeStrategy()); });
  }

  void SetFrpNodeStrategy(web::Context& ctx) {
    // Reads the JSON directly and not through Decode, because it must see later whether mode was
    // present, which the converted struct cannot show. A null body is refused here too.
    auto j = ctx.ReadJSON();
    if (!j || !j->is_object()) return ParamErr(ctx);
    std::optional<osentity::DeviceClusterStrategy> st;
    try {
      st = j->get<osentity::DeviceClusterStrategy>();
    } catch (const std::exception&) {
      return ParamErr(ctx);
    }
    // a body without a mode asks for none of the known ones
    if (!j->contains("mode")) st->Mode = 0;
    // a mode outside the four known ones would be stored and answered as a success
    // while the deferred restart fails and leaves the relay down
    if (st->Mode < osentity::kFrpModeAuto || st->Mode > osentity::kFrpModeMulti) return ParamErr(ctx);
    // The auto and single-backup modes are accepted without an address; the remaining modes in the
    // range, such as kFrpModeMulti, need a non-empty Address.
    const bool accepted = st->Mode == osentity::kFrpModeAuto || st->Mode == osentity::kFrpModeSingleBackup ||
                          !st->Address.empty();
    if (!accepted) return ParamErr(ctx);
    // With is not used here because the thread below needs its own shared_ptr, and With hands out
    // only a reference that ends with the call.
    auto n = network_ ? network_() : nullptr;
    if (!n) return Reply(ctx, restjson::ErrorResJsonWithError(ctx, Error{"network service unavailable"}));
    // Success here means the strategy was accepted, not applied. What goes wrong afterwards
    // reaches the log only.
    Reply(ctx, restjson::OkResJson());
    // The service pointer and the strategy are captured by value because the handler has returned
    // by the time they are used. Neither ctx nor this may be captured: nothing keeps them alive
    // for a detached thread.
    std::thread([n, strategy = *st] {
      std::this_thread::sleep_for(kStrategyApplyDelay);
      // An exception leaving a thread's function ends the whole process through std::terminate, so
      // it is caught and logged here.
      try {
        if (auto r = n->SetFrpNodeStrategy(strategy, true); !r) {
          TVL_LOGE(fmt::runtime(kErrStrategyApply), r.error().msg);
        }
      } catch (const std::exception& e) {
        TVL_LOGE(fmt::runtime(kErrStrategyApply), e.what());
      }
    }).detach();
  }

  void EnableFrp(web::Context& ctx) {
    With(ctx, [&](osservice::NetworkService& n) { Answer(ctx, n.EnableFrp()); });
  }

  void DisableFrp(web::Context& ctx) {
    // The result of DisableFrp is discarded, so the caller gets a success even when it reports a
    // failure. VpnDisable does the same.
    With(ctx, [&](osservice::NetworkService& n) {
      (void)n.DisableFrp();
      Reply(ctx, restjson::OkResJson());
    });
  }

  void RefreshFrp(web::Context& ctx) {
    const bool force = QueryBool(ctx, "forceAuto", true);
    With(ctx, [&](osservice::NetworkService& n) {
      (void)n.RefreshFrp(force);
      // Runs after the refresh whatever the refresh returned, as that result is discarded.
      n.ExportSNWlanIP(true);
      Reply(ctx, restjson::OkResJson());
    });
  }

  void StatusFrp(web::Context& ctx) {
    With(ctx, [&](osservice::NetworkService& n) { ctx.JSON(200, restjson::OkResJson(json(n.StatusFrp()))); });
  }

  void GetFrpURLs(web::Context& ctx) {
    With(ctx, [&](osservice::NetworkService& n) {
      json list = json::array();
      // The member names are spelled out here, capitals included, and are what clients receive.
      // The two braced pairs become one JSON object per URL.
      for (const auto& u : n.GetFrpURLs()) list.push_back({{"Type", u.Type}, {"URL", u.URL}});
      // No URLs are sent as null, as ListOrNull does, whereas GetFrpNodeList sends an empty list.
      ctx.JSON(200, restjson::OkResJson(list.empty() ? json(nullptr) : list));
    });
  }

  // ---- firewall

  void GetAllowPorts(web::Context& ctx) {
    With(ctx, [&](osservice::NetworkService& n) { ctx.JSON(200, restjson::OkResJson(ListOrNull(n.GetAllowPorts()))); });
  }

  void AllowPorts(web::Context& ctx) {
    auto ports = DecodePorts<osentity::PortsReqEntity>(ctx);
    if (!ports) return ParamErr(ctx);
    // Without query values the rules are handled as byTarvelle false and persist true; an
    // unreadable word gives the same defaults.
    const bool by = QueryBool(ctx, "byTarvelle", false), persist = QueryBool(ctx, "persist", true);
    With(ctx, [&](osservice::NetworkService& n) {
      auto st = n.AllowPorts(*ports, by, persist);
      // A failure is both logged and returned to the caller, since Answer still runs afterwards.
      if (!st) TVL_LOGW("allow ports failed: {}", st.error().msg);
      Answer(ctx, st);
    });
  }

  void DisablePorts(web::Context& ctx) {
    // Entries are plain numbers here, as in {"ports": [80, 443]}, while the allow route takes
    // records. A body of {} reaches the service with an empty list.
    auto ports = DecodePorts<int64_t>(ctx);
    if (!ports) return ParamErr(ctx);
    const bool by = QueryBool(ctx, "byTarvelle", false), persist = QueryBool(ctx, "persist", true);
    With(ctx, [&](osservice::NetworkService& n) {
      auto st = n.DisablePorts(*ports, by, persist);
      if (!st) TVL_LOGW("disable ports failed: {}", st.error().msg);
      Answer(ctx, st);
    });
  }

  // ---- OpenVPN

  void VpnEnable(web::Context& ctx) {
    With(ctx, [&](osservice::NetworkService& n) { Answer(ctx, n.OpenvpnEnable()); });
  }

  void VpnStatus(web::Context& ctx) {
    With(ctx, [&](osservice::NetworkService& n) {
      ctx.JSON(200, restjson::OkResJson(json(n.OpenvpnEnableStatus())));
    });
  }

  void VpnDisable(web::Context& ctx) {
    With(ctx, [&](osservice::NetworkService& n) {
      (void)n.OpenvpnDisable();
      Reply(ctx, restjson::OkResJson());
    });
  }

  // The caller the core server named; nullopt (after the parameter reply) when the
  // header is missing or no valid user name.
  static std::optional<std::string> User(web::Context& ctx) {
    std::string user = ctx.Username();
    // The check comes before any use of the name, which goes to the service and, in GetUserConfig,
    // also into a download file name.
    if (!osentity::IsValidUserName(user)) {
      ParamErr(ctx);
      return std::nullopt;
    }
    return user;
  }

  void VpnAddUser(web::Context& ctx) {
    auto user = User(ctx);
    // User has already replied at this point, so the handler must leave without writing a second
    // answer.
    if (!user) return;
    const std::string name = ctx.Query("name");
    With(ctx, [&](osservice::NetworkService& n) { Data(ctx, n.OpenvpnAddUserSession(*user, name)); });
  }

  void VpnDelUser(web::Context& ctx) {
    const std::string session = ctx.Query("sessionId");
    if (session.empty()) return ParamErr(ctx);
    auto user = User(ctx);
    if (!user) return;
    With(ctx, [&](osservice::NetworkService& n) { Answer(ctx, n.OpenvpnDelUserSession(*user, session)); });
  }

  void VpnUpdateUser(web::Context& ctx) {
    const std::string session = ctx.Query("sessionId");
    // The session id is required, whereas name is passed on as read, even when empty, and rotate
    // stays false unless the query turns it on.
    if (session.empty()) return ParamErr(ctx);
    auto user = User(ctx);
    if (!user) return;
    const std::string name = ctx.Query("name");
    const bool rotate = QueryBool(ctx, "rotate", false);
    With(ctx, [&](osservice::NetworkService& n) {
      Answer(ctx, n.OpenvpnUpdateUserSession(*user, session, name, rotate));
    });
  }

  void VpnGetUserSessions(web::Context& ctx) {
    auto user = User(ctx);
    if (!user) return;
    With(ctx, [&](osservice::NetworkService& n) {
      auto list = n.OpenvpnGetUserSessions(*user);
      // A failed lookup and a user without sessions stay distinct: the first is an error reply,
      // the second a success with null.
      if (!list) return Reply(ctx, restjson::ErrorResJsonWithError(ctx, list.error()));
      ctx.JSON(200, restjson::OkResJson(ListOrNull(*list)));
    });
  }

  void EnableOpenvpnFrpProxy(web::Context& ctx) {
    With(ctx, [&](osservice::NetworkService& n) { Answer(ctx, n.EnableFrpOpenvpnProxy()); });
  }

  void DisableOpenvpnFrpProxy(web::Context& ctx) {
    With(ctx, [&](osservice::NetworkService& n) { Answer(ctx, n.DisableFrpOpenvpnProxy()); });
  }

  void GetOpenvpnFrpProxy(web::Context& ctx) {
    With(ctx, [&](osservice::NetworkService& n) {
      ctx.JSON(200, restjson::OkResJson(json(n.StatusFrpOpenvpnProxy())));
    });
  }

  // The dynamic-DNS proxy of OpenVPN does nothing on this appliance.
  static void DDNSProxy(web::Context& ctx) { Reply(ctx, restjson::OkResJson()); }

  void GetUserConfig(web::Context& ctx) {
    const std::string session = ctx.Query("sessionId");
    if (session.empty()) return ParamErr(ctx);
    auto user = User(ctx);
    if (!user) return;
    const std::string type = ctx.Query("type");
    With(ctx, [&](osservice::NetworkService& n) {
      // Starts as an error so that a type matching none of the branches, such as wan or LAN, falls
      // through to the common error reply without a service call.
      Result<std::string> conf = Err(std::string(kErrConfType));
      if (type == "frp") {
        conf = n.GetFrpOpenvpnUserConf(*user, session);
      } else if (type == "lan") {
        conf = n.OpenvpnGetLanConf(*user, session);
      } else if (type == "ddns") {
        conf = n.GetDDNSOpenvpnUserConf(*user, session);
      }
      if (!conf) return Reply(ctx, restjson::ErrorResJsonWithError(ctx, conf.error()));
      // Set only after the error check, so a failure stays a plain JSON reply and is not offered
      // as a download. For the user bob the file is named bob.ovpn.
      ctx.SetHeader("Content-Disposition", content::ContentDisposition("attachment", *user + ".ovpn"));
      // A good result is sent as the raw file, without the JSON envelope. Moving the text is fine
      // because conf is local and not read again.
      ctx.Data(200, "application/octet-stream", std::move(*conf));
    });
  }

 private:
  // Set once by the constructor and only read afterwards; it may be empty, which With and
  // SetFrpNodeStrategy both check.
  NetworkLookup network_;
};

}  // namespace

// The lambda copies svc.network at registration, so later requests use the service held at that
// moment and svc itself need not outlive this call.
void RegisterEthernetRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application&) {
  RegisterEthernetRoutesWith(group, [n = svc.network] { return n; });
}

// Reads are registered as GET and changes as POST; the DNS and relay strategy paths appear once
// under each. A lookup passed in here runs again for each request that needs the service, so it
// can return a different one over time.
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

  group.GET(kRouteFrpClusterList, [r](web::Context& c) { r->GetFrpNodeList(c); });
  group.GET(kRouteFrpStrategy, [r](web::Context& c) { r->GetFrpNodeStrategy(c); });
  group.POST(kRouteFrpStrategy, [r](web::Context& c) { r->SetFrpNodeStrategy(c); });
  group.POST(kRouteFrpEnable, [r](web::Context& c) { r->EnableFrp(c); });
  group.POST(kRouteFrpDisable, [r](web::Context& c) { r->DisableFrp(c); });
  group.POST(kRouteFrpRefresh, [r](web::Context& c) { r->RefreshFrp(c); });
  group.GET(kRouteFrpStatus, [r](web::Context& c) { r->StatusFrp(c); });
  group.GET(kRouteFrpURL, [r](web::Context& c) { r->GetFrpURLs(c); });
  group.GET(kRoutePorts, [r](web::Context& c) { r->GetAllowPorts(c); });
  group.POST(kRoutePortAllow, [r](web::Context& c) { r->AllowPorts(c); });
  group.POST(kRoutePortDisable, [r](web::Context& c) { r->DisablePorts(c); });
  group.POST(kRouteVpnEnable, [r](web::Context& c) { r->VpnEnable(c); });
  group.GET(kRouteVpnStatus, [r](web::Context& c) { r->VpnStatus(c); });
  group.POST(kRouteVpnDisable, [r](web::Context& c) { r->VpnDisable(c); });
  group.POST(kRouteVpnAddUser, [r](web::Context& c) { r->VpnAddUser(c); });
  group.POST(kRouteVpnDelUser, [r](web::Context& c) { r->VpnDelUser(c); });
  group.POST(kRouteVpnUpdateUser, [r](web::Context& c) { r->VpnUpdateUser(c); });
  group.GET(kRouteVpnUserSessions, [r](web::Context& c) { r->VpnGetUserSessions(c); });
  group.POST(kRouteVpnEnableFrpProxy, [r](web::Context& c) { r->EnableOpenvpnFrpProxy(c); });
  group.POST(kRouteVpnDisableFrpProxy, [r](web::Context& c) { r->DisableOpenvpnFrpProxy(c); });
  group.GET(kRouteVpnStatusFrpProxy, [r](web::Context& c) { r->GetOpenvpnFrpProxy(c); });
  // These three lambdas capture nothing because DDNSProxy is static: it never asks for the service
  // and answers with success even while there is none.
  group.POST(kRouteVpnEnableDDNSProxy, [](web::Context& c) { Routes::DDNSProxy(c); });
  group.POST(kRouteVpnDisableDDNSProxy, [](web::Context& c) { Routes::DDNSProxy(c); });
  group.GET(kRouteVpnStatusDDNSProxy, [](web::Context& c) { Routes::DDNSProxy(c); });
  group.GET(kRouteVpnUserConfig, [r](web::Context& c) { r->GetUserConfig(c); });
}

}  // namespace tvl::ethernetroutes
