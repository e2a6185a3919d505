// The HTTP server: plain and TLS listeners serving one application.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/tvlerrors/error.h"
#include "common/web/app.h"

namespace tvl::web {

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
};

struct ListenOptions {
  // Requests arriving on this listener are marked "local but tunnelled"
  // (Context::IsTunnelled): the listener the relay and tunnels connect to.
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
  // "127.0.0.1" = loopback); port 0 picks a free port. Returns the bound port.
  // The error holds the system's text when the address is taken.
  Result<int> Listen(const std::string& host, int port, ListenOptions opts = {});
  // A TLS listener with the certificate chain and key read from PEM files.
  Result<int> ListenTLS(const std::string& host, int port, const std::string& cert_file,
                        const std::string& key_file, ListenOptions opts = {});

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

 private:
  struct Impl;
  ServerOptions opts_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tvl::web
