// Internal state of a context shared by the router and the server (not for handlers).
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "common/web/context.h"
#include "common/web/proxy.h"
#include "common/web/upstream_stream.h"
#include "common/web/websocket.h"

namespace tvl::web {

struct FileRange;  // exchange.h

// A reverse-proxied request as the session sends it upstream.
struct ProxyRequest {
  // Host, port, TLS and the connection pool's key; shared by the forwards to one
  // upstream.
  std::shared_ptr<const UpstreamTarget> up;
  // A POST, PUT or PATCH: sent without a body it still says "Content-Length: 0".
  bool length_without_body = false;
  // The request line and the header lines as the upstream receives them (Host
  // included; no framing or hop-by-hop headers), without the blank line.
  std::string head;
  // The body: none, the request's own (still on the connection or already read
  // whole), or one given by the rewrite hook.
  enum class Body { kNone, kOwn, kGiven } body = Body::kNone;
  std::string given_body;
  // What the exchange and the session still read of the forward's options: the
  // time-outs, first_reply_value_only and error_reply (the target, the rewrite and
  // the TLS settings are already in head and up).
  ProxyOptions opts;
};

// What the handler chain chose to answer beyond status, headers and a buffered
// body: the kind of reply and what it needs. The protocol session that carries the
// exchange (HTTP/1.1 or HTTP/2) delivers it; handlers never see it.
struct Reply {
  Context::BodyKind kind = Context::BodyKind::kBuffer;
  // kFile
  std::string file_path;
  FileOptions file_opts;
  // kFile of a descriptor the handler had open (SendOpenFile): sent as it stands,
  // with the status and headers the handler set; file_path is not used then.
  std::shared_ptr<FileRange> open_file;
  // kStream
  StreamProducer producer;
  // kWebSocket
  WebSocketHandlers ws;
  // kTakeover: raw relay of a websocket upgrade
  WebSocketUpstream upstream;
  // kTakeover with this set: a reverse-proxied exchange, run by the session after
  // the chain (unset: the raw relay above)
  std::shared_ptr<ProxyRequest> proxy;
};

// The request side's own state, shared by the router and the server. Context::Reset
// clears it field by field: a field added here is cleared there too.
struct Context::Internal {
  Reply reply;
  // The reply held a part (a kind other than the buffer) before it went back to a
  // buffer: Reset builds it anew.
  bool reply_parts = false;
  // Set by the server for a request read from an HTTP/1.1 connection (the
  // asynchronous proxy and the relay take that connection over).
  bool on_connection = false;
  // Set for a request carried by an HTTP/2 stream: the connection is shared with
  // other streams, so a reverse proxy goes through a blocking client instead.
  bool multiplexed = false;
  // The crash recovery already answered; nothing else may change the reply.
  bool recovered = false;
  // Requested by the session when the client has gone away (RequestStopToken).
  // The context's one source, kept from request to request until a stop is
  // requested on it (Context::Reset): a request costs no new one.
  std::stop_source stop;
  // The last forward's request, kept by Reset for the next forward of this context
  // (its head's room with it). The exchange may still hold it for a moment after the
  // reply ended: a forward takes it only once nothing else does (ReuseProxyRequest).
  std::shared_ptr<ProxyRequest> spare_proxy;
};

// True for the hop-by-hop headers a proxy never passes on (Connection, Upgrade,
// Transfer-Encoding, ...).
bool IsHopByHopHeader(std::string_view name);
// Appends "name: value\r\n" to a head when the line is fit for the wire (a
// token-like name, a value without line breaks or NUL); skips it otherwise.
void AppendHeaderLine(std::string& head, std::string_view name, std::string_view value);
// True when that line is fit for the wire (what AppendHeaderLine checks).
bool HeaderLineFit(std::string_view name, std::string_view value);

// Percent-decoding of a path ("+" kept) or a query component ("+" = space).
std::string PercentDecode(std::string_view s, bool plus_is_space);
// Content type for a file name's extension; "application/octet-stream" when unknown.
std::string MimeByName(std::string_view name);

}  // namespace tvl::web
