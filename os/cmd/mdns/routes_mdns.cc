/*
 * Turns mDNS web requests into calls on a network service and wraps the results in reply
 * envelopes. One Routes object is shared by the registered handlers; it holds two hooks, one that
 * finds the service and one that runs work after an answer. A handler checks its input first and
 * then goes through With, so a bad parameter is refused even while there is no service. The name
 * setters answer before they start the announcement.
 */
#include "os/cmd/mdns/routes_mdns.h"

#include "common/concurrent/safe_go.h"
#include "common/log/log.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "common/web/context.h"

namespace tvl::mdnsroutes {
namespace {

using nlohmann::json;

void Reply(web::Context& ctx, const restjson::Response<>& r) { ctx.JSON(200, r); }
void Ok(web::Context& ctx) { Reply(ctx, restjson::OkResJson()); }
void ParamErr(web::Context& ctx) {
  Reply(ctx, restjson::ErrorResJsonWithError(ctx, I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr))));
}
void ErrAnswer(web::Context& ctx, const Error& e) { Reply(ctx, restjson::ErrorResJsonWithError(ctx, e)); }

// The body as a record; nullopt when it is no JSON object (null gives the empty
// record).
std::optional<osentity::MDNSInfo> DecodeInfo(web::Context& ctx) {
  auto j = ctx.ReadJSON();
  if (!j) return std::nullopt;
  if (j->is_null()) return osentity::MDNSInfo{};
  if (!j->is_object()) return std::nullopt;
  // A conversion that throws is treated like a malformed body, so the exception does not leave the
  // handler.
  try {
    return j->get<osentity::MDNSInfo>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

class Routes {
 public:
  explicit Routes(Services s) : s_(std::move(s)) {
    // An empty std::function throws when called, so Broadcast needs this default.
    if (!s_.go) s_.go = [](std::function<void()> fn) { concurrent::SafeGo(std::move(fn)); };
  }

  // Fetches the service anew for the request and keeps the shared pointer until fn returns. fn
  // runs before With does, which is why the handlers may capture ctx and their locals by
  // reference.
  template <class F>
  void With(web::Context& ctx, F&& fn) {
    auto n = s_.network ? s_.network() : nullptr;
    if (!n) return ErrAnswer(ctx, Error{"network service unavailable"});
    fn(n);
  }

  // The announcement with the new name, after the answer.
  void Broadcast(const std::shared_ptr<osservice::NetworkService>& n) {
    // The task may outlive the request, so it takes its own share of the service and must not
    // capture ctx. Its result is dropped because the answer has already gone out.
    s_.go([n] { (void)n->BroadcastDevice(true); });
  }

  void SetHostname(web::Context& ctx) {
    const std::string name = ctx.Query("name");
    // The limit counts bytes: 255 pass, while 100 characters of three bytes each make 300 and are
    // refused. An empty name goes on to the service.
    if (name.size() > kHostnameMax) return ParamErr(ctx);
    With(ctx, [&](const std::shared_ptr<osservice::NetworkService>& n) {
      if (auto st = n->SetHostname(name); !st) return ErrAnswer(ctx, st.error());
      Ok(ctx);
      Broadcast(n);
    });
  }

  void GetHostname(web::Context& ctx) {
    With(ctx, [&](const std::shared_ptr<osservice::NetworkService>& n) {
      ctx.JSON(200, restjson::OkResJson(json(n->GetHostname())));
    });
  }

  void SetDeviceName(web::Context& ctx) {
    const std::string name = ctx.Query("name");
    With(ctx, [&](const std::shared_ptr<osservice::NetworkService>& n) {
      if (auto st = n->SetDeviceName(name); !st) return ErrAnswer(ctx, st.error());
      Ok(ctx);
      Broadcast(n);
    });
  }

  void GetDeviceName(web::Context& ctx) {
    With(ctx, [&](const std::shared_ptr<osservice::NetworkService>& n) {
      ctx.JSON(200, restjson::OkResJson(json(n->GetDeviceName())));
    });
  }

  // Runs on the request's thread, and the reply is ok whatever the broadcast returns.
  void BroadcastNow(web::Context& ctx) {
    With(ctx, [&](const std::shared_ptr<osservice::NetworkService>& n) {
      (void)n->BroadcastDevice(true);
      Ok(ctx);
    });
  }

  void Search(web::Context& ctx) {
    const std::string name = ctx.Query("name");
    if (name.empty()) return ParamErr(ctx);
    const std::string service = ctx.Query("service", "_tarvelle._tcp");
    const std::string domain = ctx.Query("domain", "local");
    With(ctx, [&](const std::shared_ptr<osservice::NetworkService>& n) {
      auto found = n->BrowserSearch(name, service, domain);
      if (!found) return ErrAnswer(ctx, found.error());
      // An empty result is answered as an error, so a client does not get an ok reply with an
      // empty list.
      if (found->empty()) return ErrAnswer(ctx, Error{std::string(kMsgNoDevice)});
      ctx.JSON(200, restjson::OkResJson(json(*found)));
    });
  }

  void AddService(web::Context& ctx) {
    auto info = DecodeInfo(ctx);
    if (!info) return ParamErr(ctx);
    With(ctx, [&](const std::shared_ptr<osservice::NetworkService>& n) {
      if (auto st = n->AddMDNSService(*info); !st) return ErrAnswer(ctx, st.error());
      Ok(ctx);
    });
  }

  // The service's result is ignored, so withdrawing a record that is not there is also ok.
  void DelService(web::Context& ctx) {
    auto info = DecodeInfo(ctx);
    if (!info) return ParamErr(ctx);
    With(ctx, [&](const std::shared_ptr<osservice::NetworkService>& n) {
      (void)n->DelMDNSService(*info);
      Ok(ctx);
    });
  }

 private:
  Services s_;
};

}  // namespace

void RegisterMDNSRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application&) {
  Services s;
  // The pointer is copied at registration, so a service put into the container later is not seen.
  // The go hook stays empty here and gets its default in Routes.
  s.network = [n = svc.network] { return n; };
  RegisterMDNSRoutesWith(group, std::move(s));
}

void RegisterMDNSRoutesWith(web::RouteGroup& group, Services s) {
  auto r = std::make_shared<Routes>(std::move(s));
  group.POST(kRouteSetHostname, [r](web::Context& c) { r->SetHostname(c); });
  group.GET(kRouteGetHostname, [r](web::Context& c) { r->GetHostname(c); });
  group.POST(kRouteSetDeviceName, [r](web::Context& c) { r->SetDeviceName(c); });
  group.GET(kRouteGetDeviceName, [r](web::Context& c) { r->GetDeviceName(c); });
  group.POST(kRouteBroadcast, [r](web::Context& c) { r->BroadcastNow(c); });
  group.GET(kRouteSearch, [r](web::Context& c) { r->Search(c); });
  group.POST(kRouteAddService, [r](web::Context& c) { r->AddService(c); });
  group.POST(kRouteDelService, [r](web::Context& c) { r->DelService(c); });
}

}  // namespace tvl::mdnsroutes
