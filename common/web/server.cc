// The HTTP server.
//
// Threading model. Connections are served by a pool of Asio io_contexts ("lanes"),
// with fully asynchronous I/O: an idle keep-alive connection or an open websocket
// costs a socket and a few kilobytes, never a thread, so thousands of them are
// cheap. Handlers are plain synchronous functions that may block (a database
// query, a call to another local service, a command). A request whose body is in
// memory once its head is read (no body, or one of up to 64 KiB, read first) runs
// its handler inline on the I/O thread that parsed it: no hand-off, no queue. When
// such a handler blocks, its lane must go on serving its other connections: the
// blocking calls announce themselves (concurrent::ScopedBlocking: database
// transactions, RunCmd, the blocking client, sleeps, body reads), and the lane at
// once hands its event loop to a standby thread; a watcher does the same for a
// handler busy for more than 10 ms without announcing anything (io_lanes.h).
// Connections sit on strands, so the threads of a lane never serve one connection
// at once. A route registered with HandleNonBlocking runs under
// ScopedDisallowBlocking, so a blocking call there fails the request in tests.
// Requests with a larger body (streamed to the handler with Context::ReadBody) and
// producers of Context::Stream run on the elastic handler pool (handler_pool.h):
// they block their pool thread on an asynchronous operation of the connection's
// I/O thread, with a deadline. File replies and websocket relays run on the I/O
// threads alone (sendfile for plain connections). Inline running is chosen with
// ServerOptions::inline_handlers (on by default): off, every request but those of
// non-blocking routes goes to the pool. bench/web
// measures the layer against nginx; the README's performance table has the figures.
//
// Lifetime. Sessions and queued handlers hold the server's state. Shutdown joins
// the I/O threads, then destroys the handlers still queued, so that a stopped
// server frees its application, sessions and descriptors; a session that a
// handler thread still holds is freed when that handler returns.
#include "common/web/server_core.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tvl::web {

struct Server::Impl : ServerCore {};

const std::shared_ptr<App>& ServerCore::CurrentApp() {
  static thread_local struct {
    uint64_t core = 0, generation = 0;
    std::shared_ptr<App> app;
  } mine;
  uint64_t g = app_gen.load(std::memory_order_acquire);
  if (mine.core != id || mine.generation != g) {
    std::lock_guard lk(app_mu);
    mine.app = app_ptr;
    mine.core = id;
    mine.generation = g;
  }
  return mine.app;
}

// ---------------------------------------------------------------------------

void ServerCore::Accept(std::shared_ptr<Listener> l) {
  auto self = shared_from_this();
  l->acceptor->async_accept(ConnectionExecutor(), [self, l](error_code ec, ConnStream::socket_type sock) {
    if (self->stopping) return;
    if (!ec) {
      self->StartSession(std::move(sock), l);
      self->AcceptWaiting(l);
    } else if (ec == net::error::operation_aborted) {
      return;
    }
    {
      std::lock_guard lk(self->mu);
      if (l->closed) return;
    }
    self->Accept(l);
  });
}

// The listener's strand, after an accept: takes the connections already waiting in
// the kernel's queue at once. One accept a pass of the event loop would leave a burst
// of new connections (a client opening hundreds at once) waiting behind every other
// handler of the listener's lane for each of them; the last ones in line would wait
// hundreds of milliseconds for their first byte to be read while the lane is busy.
void ServerCore::AcceptWaiting(const std::shared_ptr<Listener>& l) {
  const int lfd = l->acceptor->native_handle();
  for (int i = 0; i < kAcceptBatch && !stopping; ++i) {
    {
      std::lock_guard lk(mu);
      if (l->closed) return;
    }
    // The listening socket is non-blocking (OpenListener): an empty queue ends the
    // batch; an error is left to the next asynchronous accept to report.
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    error_code ec;
    ConnStream::socket_type sock(ConnectionExecutor());
    sock.assign(l->acceptor->local_endpoint(ec).protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    StartSession(std::move(sock), l);
  }
}

void ServerCore::StartSession(ConnStream::socket_type sock, const std::shared_ptr<Listener>& l) {
  // A connection is never handed to a program this process starts (the runners close
  // every other descriptor too; this also covers exec paths of libraries).
  ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  auto ep = sock.remote_endpoint(ec);
  std::string remote = ec ? std::string("0.0.0.0:0") : FormatEndpoint(ep);
  std::shared_ptr<TlsConfig> tls;
  bool tunnelled;
  {
    std::lock_guard lk(mu);
    tls = l->tls;
    tunnelled = l->opts.mark_tunnelled;
  }
  if (tls)
    StartTlsSession(shared_from_this(), std::move(sock), std::move(tls), std::move(remote), tunnelled);
  else
    StartPlainSession(shared_from_this(), std::move(sock), std::move(remote), tunnelled);
}

namespace {

// Chooses the first of the server's protocols that the client offers.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* sel = nullptr;
  unsigned char sellen = 0;
  if (SSL_select_next_proto(&sel, &sellen, reinterpret_cast<const unsigned char*>(wire->data()),
                            unsigned(wire->size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  *outlen = sellen;
  return SSL_TLSEXT_ERR_OK;
}

// The TLS 1.2 suites of every listener: ECDHE key exchange with AES-GCM or
// ChaCha20-Poly1305.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

Result<std::shared_ptr<TlsConfig>> MakeTls(const std::string& cert_file, const std::string& key_file,
                                           const std::vector<std::string>& alpn) {
  auto t = std::make_shared<TlsConfig>();
  t->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  // TLS 1.2 offers only forward-secret AEAD suites (no static RSA key exchange, no
  // CBC, no SHA-1 MAC), which is also what HTTP/2 over TLS 1.2 requires; TLS 1.3
  // keeps its own suites, all of which are such.
  if (SSL_CTX_set_cipher_list(t->ctx.native_handle(), kTls12Ciphers) != 1)
    return Err("set TLS 1.2 cipher list: refused by the TLS library");
  error_code ec;
  t->ctx.use_certificate_chain_file(cert_file, ec);
  if (ec) return Err(fmt::format("load certificate {}: {}", cert_file, ec.message()));
  t->ctx.use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) return Err(fmt::format("load key {}: {}", key_file, ec.message()));
  for (const auto& p : alpn) {
    if (p.empty() || p.size() > 255) return Err(fmt::format("bad ALPN protocol name \"{}\"", p));
    t->alpn_wire.push_back(char(p.size()));
    t->alpn_wire += p;
  }
  if (!t->alpn_wire.empty()) SSL_CTX_set_alpn_select_cb(t->ctx.native_handle(), SelectAlpn, &t->alpn_wire);
  return t;
}

std::string ListenerKey(const std::string& host, int port) { return fmt::format("{}:{}", host, port); }

}  // namespace

Server::Server(std::shared_ptr<App> app, ServerOptions opts) : opts_(opts), impl_(std::make_shared<Impl>()) {
  impl_->opts = opts;
  impl_->SetApp(std::move(app));
  int n = opts.io_threads > 0 ? opts.io_threads : IoLanes::DefaultLanes(IoLanes::UsableCpus());
  for (int i = 0; i < n; ++i) {
    impl_->iocs.push_back(std::make_unique<IoContext>(opts.inline_handlers));
    impl_->guards.push_back(net::make_work_guard(*impl_->iocs.back()));
  }
}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

// Opens (binds and listens) a listener; not yet registered nor accepting.
static Result<std::shared_ptr<ServerCore::Listener>> OpenListener(ServerCore& impl, const std::string& host, int port) {
  if (port < 0 || port > 65535) return Err(fmt::format("listen tcp {}:{}: port out of range", host, port));
  error_code ec;
  std::string h = host.size() >= 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  auto addr = net::ip::make_address(h.empty() ? "0.0.0.0" : h, ec);
  if (ec) return Err(fmt::format("bad listen address {}: {}", host, ec.message()));
  auto acc = std::make_unique<tcp::acceptor>(impl.ListenerExecutor());
  tcp::endpoint ep(addr, uint16_t(port));
  acc->open(ep.protocol(), ec);
  // Close-on-exec: a child that outlived this process would hold the port.
  if (!ec && ::fcntl(acc->native_handle(), F_SETFD, FD_CLOEXEC) != 0) ec = error_code(errno, boost::system::system_category());
  if (!ec) acc->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(net::socket_base::max_listen_connections, ec);
  // Accepts after the first of a wake-up only take what is queued (AcceptWaiting).
  if (!ec) acc->non_blocking(true, ec);
  if (ec) {
    std::string msg = fmt::format("listen tcp {}:{}: {}", host, port, ec.message());
    if (ec == net::error::address_in_use) return std::unexpected(Error(std::move(msg), std::string(kErrAddressInUse)));
    return Err(std::move(msg));
  }
  auto l = std::make_shared<ServerCore::Listener>();
  l->key = ListenerKey(host, acc->local_endpoint().port());  // a set names it by its bound port
  l->acceptor = std::move(acc);
  return l;
}

static Result<int> AddListener(ServerCore& impl, const std::string& host, int port, std::shared_ptr<TlsConfig> tls,
                               ListenOptions opts) {
  auto l = OpenListener(impl, host, port);
  if (!l) return std::unexpected(l.error());
  (*l)->tls = std::move(tls);
  (*l)->opts = opts;
  int bound = (*l)->acceptor->local_endpoint().port();
  std::lock_guard lk(impl.mu);
  impl.listeners.push_back(*l);
  if (impl.started) impl.Accept(*l);
  return bound;
}

Result<int> Server::Listen(const std::string& host, int port, ListenOptions opts) {
  if (impl_->stopping) return Err("server is shut down");
  return AddListener(*impl_, host, port, nullptr, opts);
}

Result<int> Server::ListenTLS(const std::string& host, int port, const std::string& cert_file,
                              const std::string& key_file, ListenOptions opts) {
  if (impl_->stopping) return Err("server is shut down");
  auto tls = MakeTls(cert_file, key_file, {});
  if (!tls) return std::unexpected(tls.error());
  return AddListener(*impl_, host, port, std::move(*tls), opts);
}

Result<std::vector<int>> Server::ApplyListeners(const std::vector<ListenerConfig>& set) {
  auto& im = *impl_;
  std::lock_guard apply_lk(apply_mu_);  // one set at a time
  if (im.stopping) return Err("server is shut down");
  // Everything that can fail comes first: TLS contexts, then the new sockets.
  std::vector<std::shared_ptr<TlsConfig>> tls(set.size());
  for (size_t i = 0; i < set.size(); ++i) {
    if (!set[i].tls) continue;
    auto t = MakeTls(set[i].cert_file, set[i].key_file, set[i].alpn);
    if (!t) return Err(fmt::format("listener {}: {}", ListenerKey(set[i].host, set[i].port), t.error().msg));
    tls[i] = std::move(*t);
  }
  std::vector<std::shared_ptr<ServerCore::Listener>> chosen(set.size());
  {
    std::lock_guard lk(im.mu);
    for (size_t i = 0; i < set.size(); ++i) {
      if (set[i].port == 0) continue;
      for (auto& l : im.listeners)
        if (!l->closed && l->key == ListenerKey(set[i].host, set[i].port)) chosen[i] = l;
    }
  }
  std::vector<std::shared_ptr<ServerCore::Listener>> opened;
  for (size_t i = 0; i < set.size(); ++i) {
    if (chosen[i]) continue;
    auto l = OpenListener(im, set[i].host, set[i].port);
    if (!l) {
      for (auto& o : opened) {
        error_code ec;
        o->acceptor->close(ec);  // never registered: no other thread uses it
      }
      return std::unexpected(l.error());
    }
    chosen[i] = *l;
    opened.push_back(*l);
  }
  std::vector<int> ports;
  std::lock_guard lk(im.mu);
  for (size_t i = 0; i < set.size(); ++i) {
    chosen[i]->tls = tls[i];
    chosen[i]->opts.mark_tunnelled = set[i].mark_tunnelled;
    ports.push_back(chosen[i]->acceptor->local_endpoint().port());
  }
  // Close what the set no longer holds; the accept handler still pending keeps
  // its listener alive until it has seen the close.
  for (auto& l : im.listeners) {
    if (std::find(chosen.begin(), chosen.end(), l) != chosen.end()) continue;
    l->closed = true;
    if (im.started) {
      im.PostIo(l->acceptor->get_executor(), [l] {
        error_code ec;
        l->acceptor->close(ec);
      });
    } else {
      error_code ec;
      l->acceptor->close(ec);
    }
  }
  std::erase_if(im.listeners, [](const auto& l) { return l->closed; });
  for (auto& o : opened) {
    im.listeners.push_back(o);
    if (im.started) im.Accept(o);
  }
  return ports;
}

void Server::Start() {
  std::lock_guard life(impl_->life_mu);
  if (impl_->stopping) return;
  if (impl_->started.exchange(true)) return;
  const int cpus = IoLanes::UsableCpus();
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
    for (auto& l : impl_->listeners) impl_->Accept(l);
  }
  std::vector<net::io_context*> iocs;
  for (auto& ioc : impl_->iocs) iocs.push_back(ioc.get());
  // With inline handlers a lane may have as many threads as handlers may block at
  // once, shared out; without, its one thread never blocks.
  int per_lane = opts_.inline_handlers ? std::max(16, opts_.max_handler_threads / int(iocs.size())) : 1;
  impl_->lanes = std::make_unique<IoLanes>(std::move(iocs), per_lane, kIoThreadName);
  impl_->lanes->Start(impl_, [core = impl_.get()] { core->FinishIo(); });
}

void Server::Wait() {
  std::unique_lock lk(impl_->stop_mu);
  impl_->stop_cv.wait(lk, [&] { return impl_->finished || (!impl_->started.load() && !impl_->stopping.load()); });
}

void Server::Shutdown(std::chrono::milliseconds deadline) {
  auto& im = *impl_;
  if (im.stopping.exchange(true)) {
    Wait();
    return;
  }
  auto finish = [&] {
    std::lock_guard lk(im.stop_mu);
    im.finished = true;
    im.stop_cv.notify_all();
  };
  bool started;
  {
    // A Start running now finishes first; one coming later sees stopping.
    std::lock_guard life(im.life_mu);
    started = im.started;
  }
  if (!started) {
    {
      std::lock_guard lk(im.mu);
      for (auto& l : im.listeners) {
        error_code ec;
        l->acceptor->close(ec);  // never accepting: no other thread uses it
      }
      im.listeners.clear();
    }
    im.stopped = true;
    finish();
    return;
  }
  auto until = std::chrono::steady_clock::now() + deadline;
  // Stop accepting.
  {
    std::lock_guard lk(im.mu);
    for (auto& l : im.listeners) {
      im.PostIo(l->acceptor->get_executor(), [a = l->acceptor.get()] {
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
  // The I/O threads end; one still inside an inline handler gets a moment, then is
  // left to end with that handler. Once none runs the contexts, nothing is posted
  // to them any more and the handlers still queued there are destroyed (FinishIo):
  // they hold sessions, and sessions hold this state, so left queued they would
  // keep the server, its application and its descriptors alive for ever. Sessions
  // that a handler thread still holds end with that thread.
  im.lanes->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  {
    std::lock_guard lk(im.mu);
    im.listeners.clear();
  }
  if (im.pool) im.pool->Stop(std::chrono::seconds(1));
  finish();
}

void Server::SetApp(std::shared_ptr<App> app) { impl_->SetApp(std::move(app)); }

int Server::StreamedBodies() const { return impl_->body_streams.load(); }

bool Server::OnIoThread() const { return impl_->lanes && impl_->lanes->OnLaneThread(); }

RequestPathStats GetRequestPathStats() { return PathCounterShards::Get().Sum(); }

int Server::IoThreads() const { return impl_->lanes ? impl_->lanes->Threads() : 0; }

size_t Server::OpenConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace tvl::web
