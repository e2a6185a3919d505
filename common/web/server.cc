// The HTTP server.
//
// Threading model. Connections are served by a pool of Asio io_contexts, one thread
// each, with fully asynchronous I/O: an idle keep-alive connection or an open
// websocket costs a socket and a few kilobytes, never a thread, so thousands of them
// are cheap. Handlers are plain synchronous functions that may block (a database
// query, a call to another local service, a command), so by default they run on a
// separate, elastic handler pool: the I/O thread reads the request head (and a body
// of up to 64 KiB), hands the request to the pool, and the reply goes back to the
// I/O thread for writing. A blocked handler holds only its own pool thread: a
// handler that announces a blocking call (concurrent::ScopedBlocking; the blocking
// client and body reads do) at once stops counting against the short-handler limit
// and another thread takes its place, and the pool's watcher does the same for a
// handler busy for more than 10 ms without announcing it (handler_pool.h). A route
// that provably never blocks (the readiness probe, constant answers) can be
// registered with HandleNonBlocking and runs on the I/O thread, under
// ScopedDisallowBlocking, so a blocking call there is caught in tests; everything
// else keeps the safe default. bench/web measures both against nginx (see the
// README's performance table for the current figures). Bodies streamed by a
// handler (Context::ReadBody, producers of Context::Stream) block their pool thread
// on an asynchronous operation of the connection's I/O thread, with a deadline;
// file replies and websocket relays run on the I/O threads alone (sendfile for
// plain connections).
//
// Lifetime. Sessions and queued handlers hold the server's state. Shutdown joins
// the I/O threads, then destroys the handlers still queued, so that a stopped
// server frees its application, sessions and descriptors; a session that a
// handler thread still holds is freed when that handler returns.
#include "common/web/server_core.h"

namespace tvl::web {

struct Server::Impl : ServerCore {};

// ---------------------------------------------------------------------------

void ServerCore::Accept(Listener* l) {
  auto self = shared_from_this();
  l->acceptor->async_accept(NextIoc(), [self, l](error_code ec, tcp::socket sock) {
    if (self->stopping) return;
    if (!ec) self->StartSession(std::move(sock), l);
    else if (ec == net::error::operation_aborted) return;
    self->Accept(l);
  });
}

void ServerCore::StartSession(tcp::socket sock, Listener* l) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  auto ep = sock.remote_endpoint(ec);
  std::string remote = ec ? std::string("0.0.0.0:0") : FormatEndpoint(ep);
  if (l->tls)
    StartTlsSession(shared_from_this(), std::move(sock), *l->tls, std::move(remote), l->opts.mark_tunnelled);
  else
    StartPlainSession(shared_from_this(), std::move(sock), std::move(remote), l->opts.mark_tunnelled);
}

Server::Server(std::shared_ptr<App> app, ServerOptions opts) : opts_(opts), impl_(std::make_shared<Impl>()) {
  impl_->opts = opts;
  impl_->app.store(std::move(app));
  int cpus = int(std::thread::hardware_concurrency());
  if (cpus <= 0) cpus = 4;
  int n = opts.io_threads > 0 ? opts.io_threads : std::min(cpus, 8);
  for (int i = 0; i < n; ++i) {
    impl_->iocs.push_back(std::make_unique<IoContext>());
    impl_->guards.push_back(net::make_work_guard(*impl_->iocs.back()));
  }
}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

static Result<int> OpenAcceptor(ServerCore& impl, const std::string& host, int port,
                                std::shared_ptr<ssl::context> tls, ListenOptions opts) {
  if (port < 0 || port > 65535) return Err(fmt::format("listen tcp {}:{}: port out of range", host, port));
  error_code ec;
  std::string h = host.size() >= 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  auto addr = net::ip::make_address(h.empty() ? "0.0.0.0" : h, ec);
  if (ec) return Err(fmt::format("bad listen address {}: {}", host, ec.message()));
  auto acc = std::make_unique<tcp::acceptor>(*impl.iocs[0]);
  tcp::endpoint ep(addr, uint16_t(port));
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string msg = fmt::format("listen tcp {}:{}: {}", host, port, ec.message());
    if (ec == net::error::address_in_use) return std::unexpected(Error(std::move(msg), std::string(kErrAddressInUse)));
    return Err(std::move(msg));
  }
  int bound = acc->local_endpoint().port();
  std::lock_guard lk(impl.mu);
  impl.listeners.push_back({std::move(acc), std::move(tls), opts});
  if (impl.started) impl.Accept(&impl.listeners.back());
  return bound;
}

Result<int> Server::Listen(const std::string& host, int port, ListenOptions opts) {
  if (impl_->stopping) return Err("server is shut down");
  return OpenAcceptor(*impl_, host, port, nullptr, opts);
}

Result<int> Server::ListenTLS(const std::string& host, int port, const std::string& cert_file,
                              const std::string& key_file, ListenOptions opts) {
  if (impl_->stopping) return Err("server is shut down");
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  error_code ec;
  ctx->use_certificate_chain_file(cert_file, ec);
  if (ec) return Err(fmt::format("load certificate {}: {}", cert_file, ec.message()));
  ctx->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) return Err(fmt::format("load key {}: {}", key_file, ec.message()));
  return OpenAcceptor(*impl_, host, port, std::move(ctx), opts);
}

void Server::Start() {
  if (impl_->started.exchange(true)) return;
  int cpus = int(std::thread::hardware_concurrency());
  if (cpus <= 0) cpus = 4;
  // Many parked handler threads: up to that many blocked handlers are replaced by
  // waking one instead of starting a thread.
  // Short handlers run on at most half the CPUs at once (the I/O threads and the
  // kernel's network work need the rest), a quarter of them watching the queue
  // between tasks; blocked handlers are replaced (handler_pool.h).
  impl_->pool = std::make_unique<HandlerPool>(
      opts_.handler_threads > 0 ? opts_.handler_threads : std::max(64, 4 * cpus), opts_.max_handler_threads,
      std::max(4, cpus / 2), std::max(2, cpus / 4));
  {
    std::lock_guard lk(impl_->mu);
    for (auto& l : impl_->listeners) impl_->Accept(&l);
  }
  for (auto& ioc : impl_->iocs) {
    impl_->threads.emplace_back([ioc = ioc.get()] {
      pthread_setname_np(pthread_self(), kIoThreadName);
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          spdlog::error("[PANIC] Recovered from panic: {} (web I/O thread)", e.what());
        }
      }
    });
  }
}

void Server::Wait() {
  std::unique_lock lk(impl_->stop_mu);
  impl_->stop_cv.wait(lk, [&] { return impl_->stopped.load() || !impl_->started.load(); });
}

void Server::Shutdown(std::chrono::milliseconds deadline) {
  auto& im = *impl_;
  if (im.stopping.exchange(true)) {
    Wait();
    return;
  }
  if (!im.started) {
    std::lock_guard lk(im.mu);
    im.listeners.clear();
    im.stopped = true;
    im.stop_cv.notify_all();
    return;
  }
  auto until = std::chrono::steady_clock::now() + deadline;
  // Stop accepting.
  {
    std::lock_guard lk(im.mu);
    for (auto& l : im.listeners) {
      im.PostIo(l.acceptor->get_executor(), [a = l.acceptor.get()] {
        error_code ec;
        a->close(ec);
      });
    }
  }
  // Close idle connections and websockets; busy ones close after their reply.
  auto sweep = [&](bool force) {
    std::lock_guard lk(im.mu);
    for (SessionBase* s : im.sessions) {
      // The session may end between the post and its run: hold it through its
      // executor only by pointer checked under the registry lock.
      im.PostIo(s->Executor(), [impl = impl_, s, force] {
        std::lock_guard lk2(impl->mu);
        if (!impl->sessions.count(s)) return;
        if (force) s->ForceClose();
        else s->CloseIfIdle();
      });
    }
  };
  sweep(false);
  {
    std::unique_lock lk(im.mu);
    while (!im.sessions.empty() && std::chrono::steady_clock::now() < until) {
      im.sessions_cv.wait_for(lk, std::chrono::milliseconds(100));
      lk.unlock();
      sweep(false);
      lk.lock();
    }
  }
  sweep(true);
  {
    std::unique_lock lk(im.mu);
    im.sessions_cv.wait_for(lk, std::chrono::seconds(2), [&] { return im.sessions.empty(); });
  }
  im.stopped = true;
  for (auto& g : im.guards) g.reset();
  for (auto& ioc : im.iocs) ioc->stop();
  for (auto& t : im.threads)
    if (t.joinable()) t.join();
  {
    std::lock_guard lk(im.mu);
    im.listeners.clear();
  }
  // Nothing is posted to the I/O contexts from now on, and the handlers still queued
  // there are destroyed: they hold sessions, and sessions hold this state, so left
  // queued they would keep the server, its application and its descriptors alive
  // for ever. Sessions that a handler thread still holds end with that thread.
  {
    std::unique_lock lk(im.io_mu);
    im.io_down = true;
  }
  for (auto& ioc : im.iocs) ioc->shutdown();
  if (im.pool) im.pool->Stop(std::chrono::seconds(1));
  std::lock_guard lk(im.stop_mu);
  im.stop_cv.notify_all();
}

void Server::SetApp(std::shared_ptr<App> app) { impl_->app.store(std::move(app)); }

int Server::StreamedBodies() const { return impl_->body_streams.load(); }

size_t Server::OpenConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace tvl::web
