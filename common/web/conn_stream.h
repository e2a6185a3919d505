// The stream of a server connection (internal to the web layer).
//
// A TCP socket whose reads and writes time out as beast::tcp_stream's do: a
// deadline set with expires_after / expires_at before an operation bounds it, and
// an operation still pending when its deadline passes closes the socket and
// completes with beast::error::timeout. What differs is the cost: the stream sets
// no timer per operation. An operation only stores that it is pending; one sweep
// per I/O context (DeadlineSweep), every kSweepPeriod while the context has
// connections, closes the connections whose pending operation is past its
// deadline, on the connection's own executor. A time-out so fires up to one
// period late.
//
// The stream's executor is the connection's strand on its lane's I/O context, by
// the strand's own type; the socket itself runs on the I/O context's executor. A
// read or write whose handler runs on a strand (its own, or the connection's when
// it names none) completes on the I/O thread and hands itself to that strand
// there: no work count is taken for it while it is pending (the pending operation
// already keeps the context running), and no polymorphic executor wraps it.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "common/concurrent/coarse_clock.h"
#include "common/web/socket_read.h"

namespace tvl::web {

class ConnStream {
  struct Impl;
  static constexpr int64_t kNever = INT64_MAX;

  // One direction's state; deadline and pending are read by the sweep off the
  // connection's executor.
  struct Dir {
    std::atomic<int64_t> deadline{kNever};
    std::atomic<bool> pending{false};
    bool timed_out = false;  // on the connection's executor
    bool Expired(int64_t now) const {
      return pending.load(std::memory_order_relaxed) && deadline.load(std::memory_order_relaxed) <= now;
    }
  };

 public:
  using executor_type = boost::asio::strand<boost::asio::io_context::executor_type>;
  using socket_type = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
  // The stream is its own lowest layer, so that a TLS stream over it runs on the
  // strand too (it takes its executor from there).
  using lowest_layer_type = ConnStream;
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSweepPeriod{250};

  // A stream on a new strand of the socket's I/O context.
  explicit ConnStream(socket_type s) : impl_(std::make_shared<Impl>(std::move(s))) {}
  // The moved-from stream keeps its strand and a closed socket, as Beast's keeps an
  // executor.
  ConnStream(ConnStream&& o) noexcept
      : impl_(std::exchange(o.impl_, std::make_shared<Impl>(socket_type(o.impl_->socket.get_executor()),
                                                            o.impl_->strand))) {}
  ConnStream& operator=(ConnStream&&) = delete;
  ConnStream(const ConnStream&) = delete;
  ConnStream& operator=(const ConnStream&) = delete;

  // The connection's strand. An operation started on socket() directly completes
  // on the I/O context unless its handler names an executor.
  executor_type get_executor() noexcept { return impl_->strand; }
  socket_type& socket() noexcept { return impl_->socket; }
  const socket_type& socket() const noexcept { return impl_->socket; }
  lowest_layer_type& lowest_layer() noexcept { return *this; }
  const lowest_layer_type& lowest_layer() const noexcept { return *this; }

  // The deadline of the operations started from now on, in each direction that has
  // none pending (as Beast's stream). From the coarse clock: never before d from
  // now, at most a few milliseconds after.
  void expires_after(clock::duration d) { expires_at(concurrent::CoarseNow() + d + concurrent::CoarseSlack()); }
  void expires_at(clock::time_point t) {
    const int64_t at = t.time_since_epoch().count();
    for (Dir* d : {&impl_->read, &impl_->write})
      if (!d->pending.load(std::memory_order_relaxed)) d->deadline.store(at, std::memory_order_relaxed);
  }
  void expires_never() {
    impl_->read.deadline.store(kNever, std::memory_order_relaxed);
    impl_->write.deadline.store(kNever, std::memory_order_relaxed);
  }
  void cancel() {
    boost::system::error_code ec;
    impl_->socket.cancel(ec);
  }
  void close() {
    boost::system::error_code ec;
    impl_->socket.close(ec);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [](auto handler, const std::shared_ptr<Impl>& impl, const Buffers& bufs) {
          impl->read.pending.store(true, std::memory_order_relaxed);
          Op<std::decay_t<decltype(handler)>> op{std::move(handler), impl, &Impl::read};
          if constexpr (std::is_convertible_v<const Buffers&, boost::asio::mutable_buffer>)
            ReadSomeOnce(impl->socket, bufs, std::move(op));
          else impl->socket.async_read_some(bufs, std::move(op));
        },
        token, impl_, b);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [](auto handler, const std::shared_ptr<Impl>& impl, const Buffers& bufs) {
          impl->write.pending.store(true, std::memory_order_relaxed);
          impl->socket.async_write_some(bufs,
                                        Op<std::decay_t<decltype(handler)>>{std::move(handler), impl, &Impl::write});
        },
        token, impl_, b);
  }

  // A watch of the peer that is armed only for what still runs at a sweep, so that
  // the many requests that end within one period cost nothing for it: WantWatch(true)
  // asks for it, and the next sweep runs the function given to OnWatchDue on the
  // connection's executor (once per request for it); WantWatch(false) withdraws
  // the request. The function checks itself whether it is still wanted.
  void OnWatchDue(std::function<void()> due) { impl_->watch_due = std::move(due); }
  void WantWatch(bool on) { impl_->watch_wanted.store(on, std::memory_order_relaxed); }

  // The completion of a read or write: ends the pending mark and reports an
  // operation the sweep cut off as a time-out. Public for the associators below.
  template <class Handler>
  struct Op {
    // The handler runs on a strand of this stream's type: the operation completes
    // on the I/O context and the completion goes to that strand from there.
    static constexpr bool kHops =
        std::is_same_v<boost::asio::associated_executor_t<Handler, executor_type>, executor_type>;

    Handler handler;
    std::shared_ptr<Impl> impl;
    Dir Impl::*dir;
    void operator()(boost::system::error_code ec, size_t n) {
      if constexpr (kHops) {
        // The connection's strand by reference for a handler that names none. The
        // strand may run the completion within this call, and the stream end in
        // it: hold kept until the call returns.
        auto hold = impl;
        decltype(auto) strand = boost::asio::associated_executor<Handler, executor_type>::get(handler, hold->strand);
        strand.execute(Done{std::move(*this), ec, n});
      } else {
        Finish(ec, n);
      }
    }
    void Finish(boost::system::error_code ec, size_t n) {
      Dir& d = (*impl).*dir;
      d.pending.store(false, std::memory_order_relaxed);
      if (d.timed_out) {
        d.timed_out = false;
        ec = boost::beast::error::timeout;
      }
      auto keep = std::move(impl);  // the socket outlives the call
      std::move(handler)(ec, n);
    }
    // The completion as the strand runs it.
    struct Done {
      Op op;
      boost::system::error_code ec;
      size_t n;
      void operator()() { op.Finish(ec, n); }
    };
    // A continuation of the handler's own chain stays one (as through Beast's stream).
    friend bool asio_handler_is_continuation(Op* op) {
      return boost_asio_handler_cont_helpers::is_continuation(op->handler);
    }
  };

  // Connections whose pending operation is past its deadline are closed by this
  // sweep, one per execution context.
  class DeadlineSweep : public boost::asio::execution_context::service {
   public:
    using key_type = DeadlineSweep;
    static inline boost::asio::execution_context::id id;
    explicit DeadlineSweep(boost::asio::execution_context& ctx) : service(ctx) {}

    void Add(Impl* i) {
      std::lock_guard lk(mu_);
      if (down_) return;
      conns_.insert(i);
      if (running_) return;
      if (!timer_) timer_.emplace(static_cast<boost::asio::io_context&>(context()));
      running_ = true;
      Arm();
    }
    void Remove(Impl* i) {
      std::lock_guard lk(mu_);
      conns_.erase(i);
    }

   private:
    void shutdown() override {
      std::lock_guard lk(mu_);
      down_ = true;
      conns_.clear();
      timer_.reset();
    }
    // Under mu_.
    void Arm() {
      timer_->expires_after(kSweepPeriod);
      timer_->async_wait([this](boost::system::error_code ec) {
        if (!ec) Sweep();
      });
    }
    void Sweep() {
      std::lock_guard lk(mu_);
      if (down_) return;
      if (conns_.empty()) {
        running_ = false;
        return;
      }
      const int64_t now = clock::now().time_since_epoch().count();
      for (Impl* i : conns_) {
        if (i->watch_wanted.load(std::memory_order_relaxed) && i->watch_wanted.exchange(false)) {
          boost::asio::post(i->strand, [weak = i->weak_from_this()] {
            if (auto s = weak.lock(); s && s->watch_due) s->watch_due();
          });
        }
        if (!i->read.Expired(now) && !i->write.Expired(now)) continue;
        if (i->expiring.exchange(true)) continue;  // a close is on its way already
        // The connection may end before the post runs; it holds no reference.
        boost::asio::post(i->strand, [weak = i->weak_from_this()] {
          if (auto s = weak.lock()) s->Expire();
        });
      }
      Arm();
    }

    std::mutex mu_;
    std::unordered_set<Impl*> conns_;  // under mu_
    std::optional<boost::asio::steady_timer> timer_;
    bool running_ = false, down_ = false;
  };

 private:
  struct Impl : std::enable_shared_from_this<Impl> {
    // A connection of its own strand, swept for its deadlines.
    explicit Impl(socket_type s) : socket(std::move(s)), strand(boost::asio::make_strand(socket.get_executor())) {
      auto& ctx = boost::asio::query(socket.get_executor(), boost::asio::execution::context);
      sweep = &boost::asio::use_service<DeadlineSweep>(ctx);
      sweep->Add(this);
    }
    // What a moved-from stream keeps.
    Impl(socket_type s, executor_type st) : socket(std::move(s)), strand(std::move(st)) {}
    ~Impl() {
      if (sweep) sweep->Remove(this);
    }
    // On the connection's executor: closes the socket when an operation is still
    // past its deadline (it may have ended, or moved on, since the sweep saw it).
    void Expire() {
      expiring = false;
      const int64_t now = clock::now().time_since_epoch().count();
      bool any = false;
      for (Dir* d : {&read, &write}) {
        if (!d->Expired(now)) continue;
        d->timed_out = true;
        any = true;
      }
      if (!any) return;
      boost::system::error_code ec;
      socket.close(ec);
    }

    socket_type socket;
    executor_type strand;
    Dir read, write;
    std::atomic<bool> expiring{false};
    DeadlineSweep* sweep = nullptr;
    std::atomic<bool> watch_wanted{false};  // WantWatch, until a sweep takes it
    std::function<void()> watch_due;        // OnWatchDue: on the connection's executor
  };

  std::shared_ptr<Impl> impl_;
};

// Websocket teardown and close, found by argument lookup as for Beast's stream.
inline void beast_close_socket(ConnStream& s) {
  boost::system::error_code ec;
  s.socket().close(ec);
}
inline void teardown(boost::beast::role_type role, ConnStream& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.socket(), ec);
}
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, ConnStream& s, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.socket(), std::forward<TeardownHandler>(handler));
}

// Writes what a plain socket takes now, without blocking, and drops it from
// bufs: true when nothing is left to write or the write failed (ec set); false
// when the rest waits for the socket.
template <size_t N>
inline bool SendNow(int fd, std::array<boost::asio::const_buffer, N>& bufs, boost::system::error_code& ec) {
  for (;;) {
    iovec iov[N];
    size_t n = 0;
    for (const auto& b : bufs)
      if (b.size()) iov[n++] = {const_cast<void*>(b.data()), b.size()};
    if (n == 0) return true;
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = n;
    ssize_t w = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (w < 0) {
      ec.assign(errno, boost::system::system_category());
      return true;
    }
    for (auto& b : bufs) {
      size_t take = std::min(size_t(w), b.size());
      b += take;
      w -= ssize_t(take);
    }
  }
}

}  // namespace tvl::web

// A read or write's completion runs with what its handler asked (its allocator,
// its cancellation slot), and where it asked (below).
template <template <class, class> class Associator, class Handler, class Default>
struct boost::asio::associator<Associator, tvl::web::ConnStream::Op<Handler>, Default> {
  using type = typename Associator<Handler, Default>::type;
  static type get(const tvl::web::ConnStream::Op<Handler>& op) noexcept {
    return Associator<Handler, Default>::get(op.handler);
  }
  static auto get(const tvl::web::ConnStream::Op<Handler>& op, const Default& d) noexcept
      -> decltype(Associator<Handler, Default>::get(op.handler, d)) {
    return Associator<Handler, Default>::get(op.handler, d);
  }
};

namespace tvl::web::conn_stream_detail {
// Asio's mark of a handler that names no executor: its I/O context then calls it
// directly, keeping no work count for it.
template <bool kNone>
struct NamesNoExecutor {};
template <>
struct NamesNoExecutor<true> {
  using asio_associated_executor_is_unspecialised = void;
};
}  // namespace tvl::web::conn_stream_detail

// A completion that goes to its strand itself (Op::kHops) runs, as far as the
// socket's I/O context knows, on the context's own executor: the context calls it
// at once, with no work count kept for it while it is pending.
template <class Handler, class Default>
struct boost::asio::associator<boost::asio::associated_executor, tvl::web::ConnStream::Op<Handler>, Default>
    : tvl::web::conn_stream_detail::NamesNoExecutor<tvl::web::ConnStream::Op<Handler>::kHops> {
  using Op = tvl::web::ConnStream::Op<Handler>;
  using type = std::conditional_t<Op::kHops, Default, boost::asio::associated_executor_t<Handler, Default>>;
  static type get(const Op& op) noexcept {
    if constexpr (Op::kHops) return type();
    else return boost::asio::associated_executor<Handler, Default>::get(op.handler);
  }
  static decltype(auto) get(const Op& op, const Default& d) noexcept {
    if constexpr (Op::kHops) return static_cast<const Default&>(d);
    else return boost::asio::associated_executor<Handler, Default>::get(op.handler, d);
  }
};
