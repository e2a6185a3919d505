#include "common/web/proxy.h"
namespace tvl::web {
Status ReverseProxy(Context&, Client&, const std::string&, const ProxyOptions&) { return Err("not implemented"); }
bool IsWebSocketUpgrade(const Context&) { return false; }
bool ProxyWebSocket(Context&, const WebSocketUpstream&) { return false; }
}  // namespace tvl::web
