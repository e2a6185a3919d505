/*
 * Supplies upstream connections: it builds a target and its pool key from a URL, connects by
 * address or name with optional TLS, and parks idle connections per key for reuse. ConnectUpstream
 * runs in stages (resolve, connect, TLS handshake) and reports the end, or the stage that failed,
 * through its callback. UpstreamPool keeps its queues under one lock, newest connection at the
 * back, and takes from that end while Put trims the front. ProxyDeadlines links waiters in a list
 * under its own lock and serves them with one timer, re-armed by each sweep while waiters remain.
 * TLS contexts are cached for the whole process.
 */
#include "common/web/upstream_pool.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <boost/beast/http/error.hpp>
#include <boost/version.hpp>

#include "common/web/proxy.h"

namespace tvl::web {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
// Set only for this exact Boost version on epoll, because the code below names private members of
// its reactor; elsewhere MarkDrained does nothing.
#define TVL_WEB_READ_ON_EVENT 1
namespace {

// The epoll reactor keeps, per socket, whether a read should first try the socket
// at once; it clears that only at the end of a stream, so every read after a
// request tries once for nothing. Its state is reached the one way the language
// leaves open for private members (an explicit instantiation), for the version
// above only.
using DescriptorState = std::remove_pointer_t<net::detail::epoll_reactor::per_descriptor_data>;
// A tag: it carries the type of one private member and selects the MemberOf overload that returns
// the pointer to it.
struct StateMutex {
  using type = net::detail::conditionally_enabled_mutex DescriptorState::*;
};
struct StateTryAtOnce {
  using type = bool (DescriptorState::*)[net::detail::epoll_reactor::max_ops];
};
StateMutex::type MemberOf(StateMutex);
StateTryAtOnce::type MemberOf(StateTryAtOnce);
// Access checks do not apply to the arguments of an explicit instantiation, so a private member
// may be named there. Each instantiation defines the friend MemberOf for its tag, which callers
// then find through the tag argument.
template <class Tag, typename Tag::type M>
struct Reach {
  friend typename Tag::type MemberOf(Tag) { return M; }
};
template struct Reach<StateMutex, &DescriptorState::mutex_>;
template struct Reach<StateTryAtOnce, &DescriptorState::try_speculative_>;

// The reactor's state of a socket (its implementation is a protected member).
struct SocketState : UpstreamStream::Socket {
  // Naming impl_ through the derived class satisfies the protected access rule, while the
  // resulting pointer is one to a member of the base, so it applies to a plain Socket.
  static DescriptorState* Of(UpstreamStream::Socket& s) {
    return (s.*(&SocketState::impl_)).get_implementation().reactor_data_;
  }
};

// For socket_read: the receive an operation performs, the buffer of a receive, and
// the reactor a socket's state belongs to.
using ReactorOp = net::detail::reactor_op;
using RecvBase = net::detail::reactive_socket_recv_op_base<net::mutable_buffer>;
struct OpPerform {
  using type = ReactorOp::status (*ReactorOp::*)(ReactorOp*);
};
struct RecvBuffer {
  using type = net::mutable_buffer RecvBase::*;
};
struct StateReactor {
  using type = net::detail::epoll_reactor* DescriptorState::*;
};
OpPerform::type MemberOf(OpPerform);
RecvBuffer::type MemberOf(RecvBuffer);
StateReactor::type MemberOf(StateReactor);
template struct Reach<OpPerform, &ReactorOp::perform_func_>;
template struct Reach<RecvBuffer, &RecvBase::buffers_>;
template struct Reach<StateReactor, &DescriptorState::reactor_>;

// The socket's receive, reporting a read that left room in its buffer as one that
// emptied the socket (done_and_exhausted): the reactor then waits for the next
// event before it tries the socket again.
ReactorOp::status ShortReadEmpties(ReactorOp* base) {
  // With a 4096-byte buffer, a read of 300 bytes becomes done_and_exhausted, and one of 4096 stays
  // done since more may be waiting. A read that has to wait or that failed keeps its own status.
  const ReactorOp::status st = RecvBase::do_perform(base);
  if (st != ReactorOp::done || base->ec_) return st;
  const size_t room = (static_cast<RecvBase*>(base)->*MemberOf(RecvBuffer{})).size();
  return base->bytes_transferred_ < room ? ReactorOp::done_and_exhausted : st;
}

}  // namespace
#endif

#if defined(TVL_WEB_READ_ON_EVENT) && defined(TVL_WEB_SHORT_READ_EMPTIES)
void socket_read::Start(ReactorOp* op, net::detail::socket_type fd, socket_read::Reactor::per_descriptor_data& data,
                        bool is_continuation) {
  // Replaced before start_op, which may perform the receive at once.
  op->*MemberOf(OpPerform{}) = &ShortReadEmpties;
  (data->*MemberOf(StateReactor{}))->start_op(socket_read::Reactor::read_op, fd, data, op, is_continuation, true);
}
#endif

// Makes the next read wait for an event instead of trying the socket first. Call it when nothing
// is left unread; an event that comes later with no read waiting makes the reactor try at once
// again.
void UpstreamStream::MarkDrained() {
#ifdef TVL_WEB_READ_ON_EVENT
  if (tls_ || !sock_.is_open()) return;
  DescriptorState* d = SocketState::Of(sock_);
  if (!d) return;
  auto& mu = d->*MemberOf(StateMutex{});
  // The reactor's threads change the same flags under this mutex.
  mu.lock();
  (d->*MemberOf(StateTryAtOnce{}))[net::detail::epoll_reactor::read_op] = false;
  mu.unlock();
#endif
}

// ---- Upstream streams ------------------------------------------------------------

void UpstreamStream::Close() {
  // Errors are dropped, since the peer may be gone already. A second call finds the socket closed
  // and returns.
  error_code ec;
  auto& s = socket();
  if (!s.is_open()) return;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

// An idle connection must be open and silent, so only "would block" passes. A peek of 0 means the
// upstream closed it, and a peek of 1 means bytes nobody asked for, which would be taken for the
// start of the next reply.
bool UpstreamStream::IdleUsable() {
  auto& s = socket();
  if (!s.is_open()) return false;
  // Bytes already decrypted have left the socket, so the peek below could not see them.
  if (tls_ && SSL_pending(tls_->native_handle()) > 0) return false;
  char c;
  ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Result<std::shared_ptr<ssl::context>> UpstreamTlsContext(const UpstreamTls& tls) {
  // Keyed by CA file, its modification time and size, and the insecure flag.
  std::string key = tls.insecure ? "insecure" : "verify:" + tls.ca_file;
  // A replaced CA file gives a new key and so a new context, with no restart. A file that has gone
  // missing is an error even when its context is cached.
  if (!tls.insecure && !tls.ca_file.empty()) {
    struct stat st {};
    if (::stat(tls.ca_file.c_str(), &st) != 0)
      return Err(fmt::format("upstream CA file {}: {}", tls.ca_file, std::strerror(errno)));
    key += fmt::format(":{}.{}:{}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size);
  }
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<ssl::context>> cache;
  // Held while the context is built, so that two callers do not load the same CA file twice.
  std::lock_guard lk(mu);
  if (auto it = cache.find(key); it != cache.end()) return it->second;

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  if (tls.insecure) {
    ctx->set_verify_mode(ssl::verify_none);
  } else {
    if (tls.ca_file.empty()) ctx->set_default_verify_paths(ec);
    else ctx->load_verify_file(tls.ca_file, ec);
    if (ec)
      return Err(fmt::format("upstream CA {}: {}", tls.ca_file.empty() ? "store" : tls.ca_file, ec.message()));
    ctx->set_verify_mode(ssl::verify_peer);
  }
  // Reached only after the CA loaded, so a failure is not cached and the next call tries again.
  cache.emplace(key, ctx);
  return ctx;
}

Result<UpstreamTarget> MakeUpstreamTarget(const ParsedURL& u, const UpstreamTls& tls) {
  UpstreamTarget t;
  t.host = u.host;
  t.port = u.port;
  if (u.scheme == "https") {
    t.tls = true;
    t.tls_opts = tls;
    auto ctx = UpstreamTlsContext(tls);  // refuses an unreadable CA file now
    if (!ctx) return std::unexpected(ctx.error());
    // The TLS options are part of the key, so a connection checked under one set is not reused
    // under another. Host api.test, port 443 and no options give "tls:api.test:443|||0"; plain
    // http on port 80 gives "api.test:80".
    t.key = fmt::format("tls:{}:{}|{}|{}|{}", u.host, u.port, tls.server_name, tls.ca_file, tls.insecure ? 1 : 0);
  } else if (u.scheme == "http") {
    t.key = fmt::format("{}:{}", u.host, u.port);
  } else {
    return Err(fmt::format("unsupported upstream scheme {}", u.scheme));
  }
  return t;
}

namespace {

// A socket whose connect had to wait stays watched for writing as well: each later
// event on it (a reply's bytes, or bytes already read) then wakes the loop as
// writable too. Registered anew, it is watched for reading until a write has to
// wait again.
void WatchReadOnly(UpstreamStream::Socket& s, const tcp& protocol) {
  error_code ec;
  auto fd = s.release(ec);
  if (ec) return;
  s.assign(protocol, fd, ec);
  // After release the socket no longer owns the descriptor, so a failed assign would leak it. The
  // stream is then closed, and its next operation reports that.
  if (ec) ::close(fd);
}

// The TLS handshake of a connected stream, with SNI and the name to check.
void Handshake(const net::any_io_executor& ex, UpstreamStream& up, const UpstreamTarget& t,
               std::function<void(error_code, const char*)> done) {
  auto ctx = UpstreamTlsContext(t.tls_opts);
  if (!ctx) return done(net::error::make_error_code(net::error::invalid_argument), "tls context");
  up.WrapTls(*ctx);
  SSL* s = up.tls_stream()->native_handle();
  const std::string& name = t.tls_opts.server_name.empty() ? t.host : t.tls_opts.server_name;
  error_code aec;
  // Parsing only tells an address from a name: SNI carries host names only, and a certificate
  // lists addresses separately, so the two need different checks.
  net::ip::make_address(name, aec);
  bool is_ip = !aec;
  if (!is_ip) SSL_set_tlsext_host_name(s, name.c_str());
  if (!t.tls_opts.insecure) {
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    // A wildcard must stand for a whole label: "*.example.com" may match, "w*.example.com" does
    // not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                   : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (ok != 1) return done(net::error::make_error_code(net::error::invalid_argument), "tls host name");
    SSL_set_verify(s, SSL_VERIFY_PEER, nullptr);
  }
  up.tls_stream()->async_handshake(
      ssl::stream_base::client,
      net::bind_executor(ex, [done = std::move(done)](error_code ec) { done(ec, "tls handshake"); }));
}

}  // namespace

// The stream, the resolver and the target are held by reference and must live until done is
// called. It gets an empty stage on success, otherwise the name of the step that failed.
void ConnectUpstream(const net::any_io_executor& ex, UpstreamStream& up, std::optional<tcp::resolver>& resolver,
                     const UpstreamTarget& t, std::function<void(error_code, const char*)> done) {
  auto connected = [ex, &up, &t, done](error_code ec, tcp protocol) mutable {
    if (ec) return done(ec, "connect");
    error_code ig;
    up.socket().set_option(tcp::no_delay(true), ig);
    if (!t.tls) {
      // WatchReadOnly comes first: registering the socket anew resets the flag that MarkDrained
      // clears.
      WatchReadOnly(up.socket(), protocol);
      up.MarkDrained();
      return done({}, "");
    }
    Handshake(ex, up, t, std::move(done));
  };
  up.Reset();
  error_code ec;
  // A literal address skips the resolver.
  auto addr = net::ip::make_address(t.host, ec);
  if (!ec) {
    const tcp protocol = addr.is_v4() ? tcp::v4() : tcp::v6();
    up.socket().async_connect(tcp::endpoint(addr, uint16_t(t.port)),
                              net::bind_executor(ex, [connected = std::move(connected), protocol](error_code ec) mutable {
                                connected(ec, protocol);
                              }));
    return;
  }
  resolver.emplace(ex);
  resolver->async_resolve(
      t.host, std::to_string(t.port),
      net::bind_executor(ex, [ex, &up, connected = std::move(connected), done](
                                 error_code ec2, tcp::resolver::results_type r) mutable {
        if (ec2 || r.empty())
          return done(ec2 ? ec2 : net::error::make_error_code(net::error::host_not_found), "resolve");
        // Each address in turn ("localhost" may name ::1 first).
        net::async_connect(up.socket(), r,
                           net::bind_executor(ex, [connected = std::move(connected)](error_code ec3,
                                                                                     const tcp::endpoint& e) mutable {
                             connected(ec3, e.protocol());
                           }));
      }));
}

// The errors a reused connection gives when the upstream closed it. A refused connect or a timeout
// is not among them, as a new connection would not help there.
bool StaleConnectionError(const error_code& ec) {
  namespace http = boost::beast::http;
  return ec == net::error::eof || ec == http::error::end_of_stream || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == http::error::partial_message || ec == ssl::error::stream_truncated;
}

// Methods that HTTP defines as having the same effect when sent twice. POST and PATCH are left
// out, and the comparison is case-sensitive.
bool IdempotentMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}

// ---- The pool ---------------------------------------------------------------------

UpstreamPool::UpstreamPool(net::execution_context& ctx)
    : service(ctx), deadlines_(net::use_service<ProxyDeadlines>(ctx)) {}

std::deque<UpstreamPool::Entry>* UpstreamPool::FindQueueLocked(const std::string& key, bool make) {
  auto it = idle_.find(key);
  if (it == idle_.end()) {
    if (!make) return nullptr;
    it = idle_.try_emplace(key).first;
  }
  // Map entries keep their address when the table grows, so this pointer holds until shutdown
  // clears the map. A miss without make leaves it as it was.
  last_ = &*it;
  return &it->second;
}

UpstreamPool::Entry* UpstreamPool::UsableLocked(const std::string& key, Clock::duration unchecked,
                                                Clock::time_point now) {
  auto* q = QueueLocked(key, false);
  if (!q) return nullptr;
  while (!q->empty()) {
    Entry& e = q->back();
    const auto idle = now - e.since;
    // With a ttl of 60 s and unchecked of 1 s, a plain connection idle for 0.4 s is taken with no
    // system call, a TLS one or one idle for 5 s is peeked at first, and one idle for 60 s is
    // closed.
    if (idle < ttl_ && e.sock.is_open() && ((idle < unchecked && !e.sock.tls()) || e.sock.IdleUsable())) return &e;
    e.sock.Close();
    q->pop_back();
  }
  return nullptr;
}

std::optional<UpstreamPool::Socket> UpstreamPool::Take(const std::string& key, Clock::duration unchecked) {
  std::lock_guard lk(mu_);
  Entry* e = UsableLocked(key, unchecked, Clock::now());
  if (!e) return std::nullopt;
  // Moved out before pop_back destroys the entry. UsableLocked left last_ at this key's queue,
  // whose back is that entry.
  std::optional<Socket> s(std::move(e->sock));
  last_->second.pop_back();
  return s;
}

bool UpstreamPool::TakeInto(const std::string& key, Clock::duration unchecked, Socket& into, Clock::time_point now) {
  std::lock_guard lk(mu_);
  Entry* e = UsableLocked(key, unchecked, now);
  if (!e) return false;
  into = std::move(e->sock);
  last_->second.pop_back();
  return true;
}

void UpstreamPool::Put(const std::string& key, Socket&& s, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto& q = *QueueLocked(key, true);
  // The oldest first: drop the expired ones and keep the count bounded.
  while (!q.empty() && (now - q.front().since >= ttl_ || q.size() >= max_idle_)) {
    q.front().sock.Close();
    q.pop_front();
  }
  if (max_idle_ == 0) return s.Close();
  q.emplace_back(std::move(s), now);
}

// Expired connections count too until a take or a put on their key drops them.
size_t UpstreamPool::Idle() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [k, q] : idle_) n += q.size();
  return n;
}

void UpstreamPool::shutdown() {
  std::lock_guard lk(mu_);
  for (auto& [k, q] : idle_)
    for (auto& e : q) e.sock.Close();
  idle_.clear();
  // Clearing the map freed the entry it pointed to.
  last_ = nullptr;
}

// ---- Deadlines ------------------------------------------------------------------

ProxyDeadlines::ProxyDeadlines(net::execution_context& ctx)
    : service(ctx), timer_(static_cast<net::io_context&>(ctx).get_executor()) {}

void ProxyDeadlines::Add(const std::shared_ptr<Waiter>& w, Clock::time_point at) {
  // The weak reference lets a sweep keep the waiter alive while waking it. It is written once,
  // before the waiter is linked, so sweeps can read it.
  if (!w->has_self_) {
    w->self_ = w;
    w->has_self_ = true;
  }
  Add(*w, at);
}

void ProxyDeadlines::Add(Waiter& w, Clock::time_point at) {
  const Clock::rep t = at.time_since_epoch().count();
  w.at_.store(t, std::memory_order_relaxed);
  std::lock_guard lk(mu_);
  // A waiter already in the list only gets its new time; after shutdown none is linked.
  if (w.linked_ || stopped_) return;
  w.prev_ = nullptr;
  w.next_ = head_;
  if (head_) head_->prev_ = &w;
  head_ = &w;
  w.linked_ = true;
  ++size_;
  if (!armed_ || t < armed_at_) ArmLocked(t);
}

void ProxyDeadlines::Move(Waiter& w, Clock::time_point at) {
  const Clock::rep t = at.time_since_epoch().count();
  // Only the waiter's own executor writes its deadline (the sweep reads it): a load
  // and a store, not a locked exchange.
  const Clock::rep before = w.at_.load(std::memory_order_relaxed);
  w.at_.store(t, std::memory_order_relaxed);
  // With the timer at 10 s, a move from 10 to 15 touches nothing: the sweep at 10 finds it not due
  // and arms for 15. A move to 4 sets the timer to 4 below.
  if (t >= before) return;  // later: the timer finds it when it wakes
  std::lock_guard lk(mu_);
  if (w.linked_ && (!armed_ || t < armed_at_)) ArmLocked(t);
}

// The list holds plain pointers, so a waiter must leave before it is destroyed. The timer is left
// alone and may fire for nothing. Expired can still follow, if a sweep had already picked the
// waiter.
void ProxyDeadlines::Remove(Waiter& w) {
  std::lock_guard lk(mu_);
  if (!w.linked_) return;
  if (w.prev_) w.prev_->next_ = w.next_;
  else head_ = w.next_;
  if (w.next_) w.next_->prev_ = w.prev_;
  w.prev_ = w.next_ = nullptr;
  w.linked_ = false;
  --size_;
}

size_t ProxyDeadlines::Size() const {
  std::lock_guard lk(mu_);
  return size_;
}

void ProxyDeadlines::ArmLocked(Clock::rep at) {
  armed_ = true;
  armed_at_ = at;
  // Setting a new time cancels the wait before it, whose handler then gets an error and does not
  // sweep. A handler already queued still sweeps, which just looks at the list early.
  timer_.expires_at(Clock::time_point(Clock::duration(at)));
  timer_.async_wait([this](error_code ec) {
    if (!ec) Sweep();
  });
}

void ProxyDeadlines::Sweep() {
  // A waiter woken is looked at again after this long, unless it has left or
  // entered a new deadline by then.
  constexpr Clock::duration kRecheck = std::chrono::milliseconds(50);
  // Filled under the lock and woken after it, because Expired may call Add, Move or Remove, which
  // take the same lock. The owning pointers keep the waiters alive in between.
  std::vector<std::shared_ptr<Waiter>> due;
  {
    std::lock_guard lk(mu_);
    armed_ = false;
    if (stopped_) return;
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep next = 0;
    bool any = false;
    for (Waiter* w = head_; w; w = w->next_) {
      Clock::rep at = w->at_.load(std::memory_order_relaxed);
      if (at <= now) {
        if (auto s = w->self_.lock()) due.push_back(std::move(s));
        // Only the local copy moves, so an overdue waiter does not make the timer fire without
        // pause. At 1000 ms, waiters due at 990 and 1030 wake the first, count it as 1050 and arm
        // for 1030.
        at = now + kRecheck.count();
      }
      if (!any || at < next) next = at;
      any = true;
    }
    if (any) ArmLocked(next);
  }
  for (auto& w : due) w->Expired();
}

void ProxyDeadlines::shutdown() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  timer_.cancel();
  // Each waiter is unlinked, so a later Remove returns at once and does not follow pointers to
  // neighbours that may be gone.
  for (Waiter* w = head_; w;) {
    Waiter* next = w->next_;
    w->prev_ = w->next_ = nullptr;
    w->linked_ = false;
    w = next;
  }
  head_ = nullptr;
  size_ = 0;
}

ProxyCountTotals CounterTotals() { return ProxyCounterShards::Get().Sum(); }

ProxyBuffered& Buffered() {
  static ProxyBuffered b;
  return b;
}

// The values are read one after another while other threads count, so they need not belong to the
// same moment.
ProxyStats GetProxyStats() {
  auto c = CounterTotals();
  auto& b = Buffered();
  return {c.exchanges, c.opened, c.reused, b.now.load(), b.peak.load()};
}

// The peak restarts from what is held now, not from zero, since those bytes are still buffered.
void ResetProxyPeak() { Buffered().peak.store(Buffered().now.load()); }

}  // namespace tvl::web
