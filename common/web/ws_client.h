// The websocket client for connections between the local programs (plain "ws://"
// only). Blocking for the caller: each connection runs on its own I/O thread while
// the calling thread waits, every wait bounded except the wait for the next message.
//
//   web::WsDialOptions o;
//   o.headers.Set("X-Token", token);
//   auto ws = web::DialWebSocket("ws://127.0.0.1:40101/tvl/ws?x=1", std::move(o));
//   if (!ws) return ws.error();                 // refused, unreachable, timed out
//   (*ws)->Send("hello", false);                // one text message
//   auto m = (*ws)->Read();                     // one whole message, or the end
//   (*ws)->Close();
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"
#include "common/web/headers.h"

namespace tvl::web {

struct WsDialOptions {
  // Added to the handshake request. The fields the client writes itself (Host,
  // Upgrade, Connection, Sec-WebSocket-Key, Sec-WebSocket-Version,
  // Sec-WebSocket-Extensions, Content-Length, Transfer-Encoding) and fields that are
  // not well-formed (a name that is not a token, a value with CR or LF) are left out.
  Headers headers;
  // Connecting and the opening handshake together.
  std::chrono::milliseconds handshake_timeout{45000};
  // Largest message accepted; a larger one ends the connection (close code 1009).
  size_t max_message = 16u << 20;
  // Longest one Send may wait for its message to be written; past it the connection
  // ends (a peer that has stopped reading).
  std::chrono::milliseconds write_timeout{30000};
};

struct WsMessage {
  std::string data;
  bool binary = false;
};

// One open websocket. Read and Send may run at once on two threads (one Read and
// one Send at a time); Close, IsOpen and CloseCode may be called from any thread.
// Destroying it ends the connection at once (no close frame; call Close first for
// an orderly end); no Read or Send may be running then.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // The reply to the opening handshake (status 101) with its header fields.
  virtual int HandshakeStatus() const = 0;
  virtual const Headers& HandshakeHeaders() const = 0;
  // The next whole message (text and binary told apart), waiting for it as long as
  // it takes. An error once the connection has ended: the peer's close frame, a
  // message over max_message, a broken connection, or Close.
  virtual Result<WsMessage> Read() = 0;
  // Writes one message, waiting until it is written (at most write_timeout, after
  // which the connection ends). An error once the connection has ended.
  virtual Status Send(std::string_view data, bool binary) = 0;
  // Sends a close frame with the code and ends the connection (without waiting
  // more than a few seconds for the peer's answer); wakes a waiting Read or Send.
  // Returns at once; idempotent.
  virtual void Close(int code = 1000, std::string reason = {}) = 0;
  virtual bool IsOpen() const = 0;
  // 0 while open; then the code of the close frame that ended the connection (the
  // peer's, or ours from Close), or 1006 when it broke without one.
  virtual int CloseCode() const = 0;
};

// Opens a websocket to "ws://host:port/path?query". Errors: a bad URL (or a scheme
// other than "ws"), a failed connect, a handshake the server declined ("bad
// handshake: status <n>"), no handshake within handshake_timeout.
Result<std::unique_ptr<WsConnection>> DialWebSocket(std::string_view url, WsDialOptions opts = {});

}  // namespace tvl::web
