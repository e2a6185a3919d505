// Reverse proxying a request to another local server, streaming both bodies, and
// relaying websocket upgrades.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/tvlerrors/error.h"
#include "common/web/client.h"
#include "common/web/context.h"

namespace tvl::web {

// How a proxied exchange ended without a reply from the upstream: 502 when the
// upstream could not be reached or broke off before its reply head, 504 when it
// did not answer in time.
using ProxyErrorReply = std::function<void(Context& ctx, int status)>;

struct ProxyOptions {
  // The upstream request target (path and query); "" = the incoming target.
  std::string target;
  // Changes the outgoing request before it is sent (headers, method, url, or a
  // body held in memory). A streamed body_source makes the exchange run on the
  // calling thread through the blocking client instead.
  std::function<void(ClientRequest&)> rewrite = nullptr;
  // Reply headers: with several values of one name only the first is passed on.
  bool first_reply_value_only = false;
  // Send no request body for GET, HEAD and OPTIONS (the method sent, after any
  // rewrite).
  bool drop_body_for_safe_methods = true;

  // Time-outs of the exchange: establishing the upstream connection; waiting for
  // the reply head once the request has been sent; no byte moving either way while
  // the bodies are copied. A time-out before the reply head answers 504; later it
  // cuts the reply short.
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds header_timeout{60000};
  std::chrono::milliseconds idle_timeout{60000};
  // How an "https://" upstream is checked (see UpstreamTls): by default against the
  // system's trust store, with the URL's host name; `insecure` only where a route
  // asks for it.
  UpstreamTls tls;
  // Writes the reply when the upstream gave none (502 or 504, see above). It runs
  // on an I/O thread after the handler chain has ended and must not block; it may
  // set headers and a buffered reply (JSON, Data, Empty). Unset: an empty reply
  // with that status.
  ProxyErrorReply error_reply = nullptr;
};

// Forwards the request in ctx to upstream ("http://127.0.0.1:40000", or an
// "https://" one checked as opts.tls says): the method,
// the headers (hop-by-hop headers removed; repeated headers joined with ", ";
// Host set for the upstream), the body streamed as it arrives; then the upstream's
// status, headers and body are written to the client as they arrive.
//
// The exchange runs on the server's I/O threads after the handler chain has ended:
// the calling handler returns at once and holds no thread while the upstream
// answers. Upstream connections are kept alive in a pool per I/O thread. Each
// direction copies through one fixed buffer and reads the next piece only when
// the previous one has been written, so a slow reader on either side slows the
// other instead of making the server buffer a body. Headers set on ctx before or
// after the call are sent with the reply unless the upstream's reply replaces
// them; the reply's status is not known to the handler chain.
//
// Returns an error (and changes nothing) only when upstream is not an "http://" or
// "https://" URL or its CA file cannot be read; an unreachable or failing upstream
// (a certificate that fails its check included) is answered as ProxyOptions
// describes.
// A websocket upgrade is relayed byte for byte (ProxyWebSocket, with the path of
// the upstream target and the request's own query and headers; rewrite is not
// applied). Read no body from
// ctx before the call: the body still on the connection is what is forwarded.
//
// A context that has no server connection (made by hand), or a rewrite that sets
// a streamed body_source, runs the exchange at once on the calling thread through
// `client`, with the reply streamed from a producer. A websocket upgrade to an "https://"
// upstream is relayed only with opts.tls.insecure (the relay checks pinned
// certificates alone; see ProxyWebSocket); otherwise it is answered 502.
Status ReverseProxy(Context& ctx, Client& client, const std::string& upstream, const ProxyOptions& opts = {});
// The same with no blocking client to fall back on (those cases answer 500).
Status ReverseProxy(Context& ctx, const std::string& upstream, const ProxyOptions& opts = {});

// Counters of the asynchronous proxy, for the whole process.
struct ProxyStats {
  uint64_t exchanges = 0;            // exchanges started
  uint64_t connections_opened = 0;   // upstream connections made
  uint64_t connections_reused = 0;   // exchanges served by a pooled connection
  uint64_t buffered_bytes = 0;       // reply bytes read from upstreams, not yet written to clients
  uint64_t buffered_peak = 0;        // the highest buffered_bytes since the last reset
};
ProxyStats GetProxyStats();
void ResetProxyPeak();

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
