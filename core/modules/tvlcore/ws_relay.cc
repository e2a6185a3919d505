/*
 * Registers two websocket routes and carries each accepted upgrade to the hub over TLS.
 * HubFromSettings turns the listen setting into an address to dial and a certificate path, and
 * StartWebsocketListener hands that result, usable or not, to the handlers of both routes. An
 * unreadable address therefore does not stop registration; it shows when an upgrade arrives.
 */
#include "core/modules/tvlcore/ws_relay.h"

#include <memory>

#include "common/sutils/root.h"
#include "common/tvlerrors/codes.h"
#include "common/web/listen.h"
#include "common/web/proxy.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/middleware.h"

namespace tvl::core::tvlcore {
namespace {

// A listener of every interface is reached on loopback.
std::string DialHost(const std::string& listen_host) {
  if (listen_host.empty() || listen_host == "0.0.0.0" || listen_host == "::") return "127.0.0.1";
  return listen_host;
}

web::Handler Relay(std::string_view hub_path, std::shared_ptr<const Result<HubTarget>> hub) {
  return [path = std::string(hub_path), hub](web::Context& ctx) {
    // The upgrade test comes first, so an ordinary request gets the plain text even when the hub
    // address is unusable.
    if (!web::IsWebSocketUpgrade(ctx)) return ctx.String(200, std::string(kNotWebsocket));
    if (!*hub) return ReplyMsg(ctx, codes::kFail, hub->error().msg);
    web::WebSocketUpstream up;
    up.host = (*hub)->host;
    up.port = (*hub)->port;
    up.path = path;
    up.tls = true;
    up.pinned_cert_file = (*hub)->cert_file;
    web::ProxyWebSocket(ctx, up);
  };
}

}  // namespace

Result<HubTarget> HubFromSettings() {
  auto addr = web::ListenAddressFromSetting(kEnvHubListen, kHubDefaultListen);
  if (!addr) return Err(std::string(kEnvHubListen) + ": " + addr.error().msg);
  return HubTarget{DialHost(addr->host), addr->port, sutils::RootPath(kHubCertFile)};
}

void StartWebsocketListener(web::App& app) { StartWebsocketListener(app, HubFromSettings()); }

void StartWebsocketListener(web::App& app, Result<HubTarget> hub) {
  if (!hub) log::Errorf("websocket hub: {}", hub.error().msg);
  // Both handlers hold this one constant result, which the shared pointer keeps alive after this
  // function returns. The move leaves hub without its value, so the error is logged before it.
  auto shared = std::make_shared<const Result<HubTarget>>(std::move(hub));
  for (auto [route, target] : {std::pair{kRouteHub, kHubPath}, std::pair{kRouteHubProxy, kHubProxyPath}}) {
    // A group space's pushes reach only its members: read on the space is asked.
    app.Root().AnyMethod(route, {TarveRecover(), StandbyRecovery(), NetVerify(),
                                 Verify({WithGroupSpacePermVerify(verifier::kPermRead)}), Relay(target, shared)});
  }
}

}  // namespace tvl::core::tvlcore
