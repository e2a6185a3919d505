/*
 * Starts a websocket session on a plain connection by handing everything to the session template,
 * instantiated here for PlainStream.
 */
#include "common/web/ws_session.h"

namespace tvl::web {

void StartWebSocketSession(std::shared_ptr<ServerCore> core, PlainStream&& s, WebSocketHandlers h, std::string path,
                           std::string remote, const UpgradeRequest& req) {
  StartWs(std::move(core), std::move(s), std::move(h), std::move(path), std::move(remote), req);
}

}  // namespace tvl::web
