// Reverse proxying a request to another local server, streaming both bodies.
#pragma once

#include <functional>
#include <string>

#include "common/tvlerrors/error.h"
#include "common/web/client.h"
#include "common/web/context.h"

namespace tvl::web {

struct ProxyOptions {
  // The upstream request target (path and query); "" = the incoming target.
  std::string target;
  // Changes the outgoing request before it is sent (headers, method).
  std::function<void(ClientRequest&)> rewrite;
  // Reply headers: with several values of one name only the first is passed on.
  bool first_reply_value_only = false;
  // Send no request body for GET, HEAD and OPTIONS.
  bool drop_body_for_safe_methods = true;
};

// Forwards the request in ctx to upstream ("http://127.0.0.1:40000") through
// client: the method, the headers (hop-by-hop headers removed; repeated headers
// joined with ", "; Host set for the upstream), the body streamed chunked while it
// is read; then writes the upstream's status, headers and body into ctx, the body
// streamed through a fixed buffer. Neither body is held whole in memory.
// Returns an error, with nothing written to ctx, when the upstream could not be
// reached or gave no reply head; the caller answers it. A break-off while copying
// the reply body cuts the reply short.
Status ReverseProxy(Context& ctx, Client& client, const std::string& upstream, const ProxyOptions& opts = {});

// The upstream of a websocket relay.
struct WebSocketUpstream {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string path;            // "" = the incoming path
  bool tls = false;
  // With tls: PEM file of the one certificate the upstream must present (host name
  // not compared). Empty: any certificate is accepted — only for tests.
  std::string pinned_cert_file;
};

// True when the request is a websocket upgrade ("Connection: upgrade" and
// "Upgrade: websocket", whole values, any case).
bool IsWebSocketUpgrade(const Context& ctx);

// Relays a websocket upgrade byte for byte: after the chain has ended the client's
// connection is taken over, the upgrade request (path replaced, Host set to the
// upstream, query and headers kept) is written to the upstream and both directions
// are copied until either side ends; then both are closed. No HTTP answer is given
// once the connection is taken over (upstream unreachable: the client's connection
// just closes). The relay runs on the I/O threads and holds no handler thread.
// Returns false (and writes nothing) when the request is not an upgrade.
bool ProxyWebSocket(Context& ctx, const WebSocketUpstream& upstream);

}  // namespace tvl::web
