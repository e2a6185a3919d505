// Websocket connections accepted on a route (Context::UpgradeWebSocket).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tvl::web {

// One accepted websocket. Send, Close and IsOpen may be called from any thread: the
// messages queue up and go out in order. The object lives as long as someone holds
// the shared pointer; the connection itself ends at Close, at the peer's close, on
// an error, or when the server shuts down.
//
// Sending never blocks and the queue is bounded (WebSocketHandlers::
// max_send_queue, send_timeout): a client that stops reading is dropped once
// the bytes waiting for it pass the bound, or once one write to it has taken
// longer than the time-out. The send that finds the queue full returns false;
// on_close then follows with 1006.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Queues a text or binary message. Returns false when the socket is closed.
  virtual bool SendText(std::string message) = 0;
  virtual bool SendBinary(std::string message) = 0;
  // Queues a message whose bytes may be shared with other connections (one notice to
  // many clients is one buffer that every queue refers to; the buffer must not change
  // afterwards). The same wire bytes as SendText / SendBinary of a copy.
  virtual bool SendShared(std::shared_ptr<const std::string> message, bool binary) {
    if (!message) return false;
    return binary ? SendBinary(*message) : SendText(*message);
  }
  // Queues a ping frame.
  virtual bool Ping(std::string payload = {}) = 0;
  // Sends a close frame with the code (1000 = normal) and ends the connection.
  virtual void Close(int code = 1000, std::string reason = {}) = 0;
  virtual bool IsOpen() const = 0;
  // Bytes queued and not yet written to the connection (a sender that would
  // rather wait than be dropped can look here first).
  virtual size_t QueuedBytes() const { return 0; }
  // The request path and remote address of the upgrade request.
  virtual const std::string& Path() const = 0;
  virtual const std::string& RemoteAddr() const = 0;
};

// The callbacks of one websocket. They run on handler threads, one at a time per
// connection and in order (the next message is read after on_message returns), so
// they may block briefly; they must not wait for the same socket's next message.
struct WebSocketHandlers {
  // After the handshake.
  std::function<void(const std::shared_ptr<WebSocket>&)> on_open;
  // Each complete message; binary tells a binary frame from a text frame.
  std::function<void(const std::shared_ptr<WebSocket>&, std::string_view message, bool binary)> on_message;
  // Once, when the connection has ended (code from the peer's close frame, or 1006).
  std::function<void(const std::shared_ptr<WebSocket>&, int code)> on_close;
  // Largest accepted message; a larger one closes the connection (1009).
  size_t max_message = 16u << 20;
  // Most bytes of messages queued for sending and not yet written; a send that
  // would go past it drops the connection. A message larger than the bound is
  // still accepted when nothing else waits.
  size_t max_send_queue = 16u << 20;
  // Longest one queued message may take to be written; past it the connection is
  // dropped (a client that has stopped reading).
  std::chrono::milliseconds send_timeout{30000};
};

}  // namespace tvl::web
