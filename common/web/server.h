// The HTTP server: plain and TLS listeners serving one application.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/tvlerrors/error.h"
#include "common/web/app.h"

namespace tvl::web {

// Error::code of a Listen that failed because the address is in use.
inline constexpr std::string_view kErrAddressInUse = "EADDRINUSE";

struct ServerOptions {
  // I/O threads (the Asio io_context pool); 0 = the number of CPUs (at most 8).
  int io_threads = 0;
  // Handler threads: this many are kept; more are started while every one is busy
  // (long handlers, websocket callbacks), up to max_handler_threads.
  int handler_threads = 0;  // 0 = four per CPU, at least 64 (measured in bench/web)
  int max_handler_threads = 1024;
  // Largest request head (request line plus headers); larger gets 431.
  size_t header_limit = 64u << 10;
  // A keep-alive connection idle this long is closed.
  std::chrono::seconds idle_timeout{120};
  // Time to receive a whole request head once its first byte came, and the time
  // any one body read or reply write may take.
  std::chrono::seconds io_timeout{60};
  // Graceful shutdown's deadline (Shutdown with no argument).
  std::chrono::milliseconds shutdown_timeout{10000};
  // Request bodies must keep coming: after body_grace, at least min_body_rate bytes
  // a second on average since the head arrived, else the connection is closed (a
  // body read then fails). Bounds what a client sending one byte at a time holds.
  std::chrono::seconds body_grace{10};
  size_t min_body_rate = 1024;
  // Handler threads that may wait in a streamed body read at once; a read beyond
  // that fails at once ("too many request bodies streamed at once"), and a handler
  // that writes no reply then answers 503.
  int max_body_streams = 256;
  // Bytes of request bodies held whole in memory at once (small bodies read before
  // the handler, Context::Body and ReadJSON); a request past it is answered 503.
  size_t body_memory_budget = 512u << 20;
  // Largest trailer of a chunked request body; larger closes the connection.
  size_t trailer_limit = 8u << 10;
  // Requests whose body is in memory (no body, or a small one) run their handlers
  // on the I/O thread that parsed them, with no hand-off to a handler thread; a
  // handler that blocks (concurrent::ScopedBlocking, or busy for more than 10 ms)
  // hands that thread's connections to a standby thread (server.cc). Off: only
  // routes registered with HandleNonBlocking run there, the rest on handler threads.
  bool inline_handlers = true;
};

struct ListenOptions {
  // Requests arriving on this listener are marked "local but tunnelled"
  // (Context::IsTunnelled): the listener the relay and tunnels connect to.
  bool mark_tunnelled = false;
};

// One listener of a listener set (Server::ApplyListeners).
struct ListenerConfig {
  std::string host;  // as Listen
  int port = 0;      // 0 picks a free port (a new listener on every apply)
  bool tls = false;
  std::string cert_file, key_file;  // PEM, with tls
  // Protocols offered through ALPN, most preferred first ("http/1.1"); empty =
  // no ALPN. A client offering none of them is still served.
  std::vector<std::string> alpn;
  // Requests arriving here are marked tunnelled (ListenOptions::mark_tunnelled).
  bool mark_tunnelled = false;
};

// Serves one application on any number of listeners. Listen/ListenTLS before or
// after Start; Shutdown from any thread. Not copyable.
class Server {
 public:
  explicit Server(std::shared_ptr<App> app, ServerOptions opts = {});
  ~Server();  // shuts down (deadline 0) when still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens a plain listener on host:port ("0.0.0.0" or "" = every interface,
  // "127.0.0.1" = loopback, "::1" or "[::1]" = IPv6 loopback); port 0 picks a free
  // port. Returns the bound port. The error holds the system's text; its code is
  // kErrAddressInUse when the address is taken. A port outside 0-65535 is an error.
  Result<int> Listen(const std::string& host, int port, ListenOptions opts = {});
  // A TLS listener with the certificate chain and key read from PEM files.
  Result<int> ListenTLS(const std::string& host, int port, const std::string& cert_file,
                        const std::string& key_file, ListenOptions opts = {});

  // Makes the server's listeners exactly `set`, as a whole: listeners not in the
  // set (by host and port) are closed, new ones opened, and the TLS context and
  // marks of those kept are replaced for the connections accepted from now on.
  // Connections already open, and requests in flight on them, go on untouched.
  // All or nothing: when a certificate or key cannot be read or an address cannot
  // be bound, the error names it and the listeners stay as they were. Returns the
  // bound ports in the order of the set. Thread-safe; before or after Start.
  Result<std::vector<int>> ApplyListeners(const std::vector<ListenerConfig>& set);

  // Starts the I/O and handler threads; returns at once.
  void Start();
  // Blocks until the server has stopped (after Shutdown).
  void Wait();

  // Graceful shutdown: closes the listeners, closes idle keep-alive connections and
  // websockets, lets requests in progress finish (their connections close after
  // the reply), and after the deadline closes whatever remains. Blocks until every
  // connection is closed and the threads have ended. Safe to call twice; not from a
  // non-blocking route (it joins the I/O threads) — use RequestStop there.
  void Shutdown(std::chrono::milliseconds deadline);
  void Shutdown() { Shutdown(opts_.shutdown_timeout); }

  // Replaces the application for the requests that start from now on (a reload);
  // requests in progress finish on the old one. Thread-safe.
  void SetApp(std::shared_ptr<App> app);

  // Connections open now (tests and metrics).
  size_t OpenConnections() const;
  // Handler threads waiting in a streamed request body read now.
  int StreamedBodies() const;
  // I/O threads now, standby threads included (tests).
  int IoThreads() const;
  // True when the calling thread is one of this server's I/O threads.
  bool OnIoThread() const;

 private:
  struct Impl;
  ServerOptions opts_;
  std::mutex apply_mu_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tvl::web
