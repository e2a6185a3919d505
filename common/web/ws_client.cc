// The websocket client: each connection owns an I/O context run by one thread of its
// own; the blocking calls post their step there and wait for its answer.
#include "common/web/ws_client.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "common/concurrent/blocking.h"
#include "common/web/client.h"

namespace tvl::web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// How long a close waits for the peer's close frame before the connection is cut.
constexpr auto kCloseWait = std::chrono::seconds(3);

// One answer a calling thread waits for; set once, on the I/O thread.
template <class T>
class Slot {
 public:
  // The first value wins and a later one is dropped, so a caller never sees its answer change.
  void Set(T v) {
    {
      std::lock_guard lk(mu_);
      if (v_) return;
      v_.emplace(std::move(v));
    }
    cv_.notify_all();
  }
  // The predicate covers a Set that came before the wait. The value is moved out, so a slot is
  // waited on successfully once.
  T Wait() {
    concurrent::ScopedBlocking blocking;
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return v_.has_value(); });
    return std::move(*v_);
  }
  // Empty when the limit passes first; the slot stays valid for a late Set as long as the handler
  // shares it.
  std::optional<T> WaitFor(std::chrono::milliseconds limit) {
    concurrent::ScopedBlocking blocking;
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return v_.has_value(); })) return std::nullopt;
    return std::move(*v_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> v_;
};

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // The cast keeps bytes above 127 from reaching isalnum as negative values, which is undefined.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c))) return false;
  }
  return true;
}

// Fields of the handshake request that the client writes itself.
bool ClientField(std::string_view name) {
  for (std::string_view own : {"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version",
                               "sec-websocket-extensions", "content-length", "transfer-encoding"}) {
    if (EqualFold(name, own)) return true;
  }
  return false;
}

// The state of one connection. Everything but the atomics belongs to the I/O thread.
struct State {
  explicit State(net::io_context& ioc) : resolver(ioc), stream(ioc), timer(ioc) {}

  tcp::resolver resolver;
  ws::stream<beast::tcp_stream> stream;
  net::steady_timer timer;  // the dial's deadline, later the close's
  beast::flat_buffer rbuf;
  // closing: our close frame has been started, so no new Send is taken. ended: End has run.
  // timed_out: the dial's deadline struck.
  bool ended = false, closing = false, timed_out = false;
  // What a Read or Send reports once the connection has ended; End replaces it with the actual
  // cause.
  std::string end_text = "websocket closed";
  int status = 0;
  Headers hs_headers;
  std::atomic<bool> open{false};
  std::atomic<int> close_code{0};

  // Ends the connection (once): the socket is closed, every operation on it fails.
  void End(int code, std::string why) {
    // The first cause wins: operations that fail because of the closed socket come back here
    // through Failed and must not overwrite the code and text.
    if (ended) return;
    ended = true;
    open = false;
    int none = 0;
    close_code.compare_exchange_strong(none, code);
    end_text = std::move(why);
    timer.cancel();
    resolver.cancel();
    error_code ec;
    auto& sock = beast::get_lowest_layer(stream).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  // A read or write that failed ends the connection.
  void Failed(error_code ec) {
    if (ended) return;
    if (ec == ws::error::closed) {
      int code = stream.reason().code;
      // A close frame may carry no code, which reads as 0 here; CloseCode then gives 1005, since 0
      // stands for a connection still open.
      End(code ? code : 1005, fmt::format("websocket closed by the peer ({})", code));
    } else if (ec == ws::error::message_too_big) {
      End(1009, "websocket message too big");
    } else {
      End(1006, "websocket broken: " + ec.message());
    }
  }
};

class Conn final : public WsConnection {
 public:
  // The thread starts in the body, after all members are built, because run() uses the context at
  // once; guard_ keeps run() from returning while no operation is pending.
  explicit Conn(WsDialOptions opts) : opts_(std::move(opts)), st_(std::make_shared<State>(ioc_)) {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Conn() override {
    // Posted ahead of the stop, so the one I/O thread closes the socket before it leaves run().
    // The join then comes before any member is destroyed.
    net::post(ioc_, [st = st_] { st->End(1006, "websocket closed"); });
    net::post(ioc_, [this] { ioc_.stop(); });
    guard_.reset();
    if (thread_.joinable()) thread_.join();
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs resolve, connect and handshake as a chain on the I/O thread while the caller waits on the
  // slot; each failing step goes through fail, which ends the connection and answers.
  Status Open(const ParsedURL& u) {
    auto slot = std::make_shared<Slot<Status>>();
    Headers fields;
    for (const auto& [k, v] : opts_.headers.Fields()) {
      if (!IsToken(k) || v.find_first_of("\r\n") != std::string::npos || ClientField(k)) continue;
      fields.Add(k, v);
    }
    // An IPv6 address needs brackets before the port: "::1" with port 80 becomes "[::1]:80". The
    // resolver below gets the bare address.
    std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    host += ":" + std::to_string(u.port);
    net::post(ioc_, [st = st_, slot, u, host, fields = std::move(fields), o = opts_] {
      auto fail = [st, slot](std::string text) {
        // A deadline shows up as a cancelled step, so the flag replaces that step's own error
        // text.
        if (st->timed_out) text = "websocket handshake timed out";
        st->End(1006, text);
        slot->Set(Err(std::move(text)));
      };
      st->timer.expires_after(o.handshake_timeout);
      st->timer.async_wait([st](error_code ec) {
        // Cancelling cannot recall a handler that is already queued, hence the check of open and
        // ended as well as ec.
        if (ec || st->open || st->ended) return;
        st->timed_out = true;
        error_code ignored;
        st->resolver.cancel();
        // Only the socket is closed, without End, so that the pending step fails and answers the
        // caller through fail.
        beast::get_lowest_layer(st->stream).socket().close(ignored);
      });
      st->resolver.async_resolve(u.host, std::to_string(u.port), [=](error_code ec, tcp::resolver::results_type rs) {
        if (ec) return fail(fmt::format("dial tcp {}: {}", host, ec.message()));
        beast::get_lowest_layer(st->stream).async_connect(rs, [=](error_code ec2, const tcp::endpoint&) {
          if (ec2) return fail(fmt::format("dial tcp {}: {}", host, ec2.message()));
          // No idle time-out and no keep-alive pings: a Read may wait for its message
          // indefinitely.
          st->stream.set_option(ws::stream_base::timeout{o.handshake_timeout, ws::stream_base::none(), false});
          st->stream.set_option(ws::stream_base::decorator([fields](ws::request_type& r) {
            // set replaces a field of the same name, so of two equal names the last one is sent.
            for (const auto& [k, v] : fields.Fields()) r.set(k, v);
          }));
          st->stream.read_message_max(o.max_message);
          st->stream.auto_fragment(false);
          auto res = std::make_shared<ws::response_type>();
          st->stream.async_handshake(*res, host, u.target, [=](error_code ec3) {
            // Recorded before the error checks, so a declined handshake can name its status: a 403
            // reply gives "bad handshake: status 403".
            st->status = res->result_int();
            for (const auto& f : *res) st->hs_headers.Add(std::string(f.name_string()), std::string(f.value()));
            if (ec3 == ws::error::upgrade_declined) return fail(fmt::format("bad handshake: status {}", st->status));
            if (ec3) return fail("websocket handshake: " + ec3.message());
            if (st->ended) return fail("websocket closed");
            st->timer.cancel();
            st->open = true;
            slot->Set(Ok());
          });
        });
      });
    });
    return slot->Wait();  // bounded by the dial's deadline
  }

  // Read without a lock: the I/O thread writes the status and fields before it sets Open's slot,
  // and nothing changes them afterwards.
  int HandshakeStatus() const override { return st_->status; }
  const Headers& HandshakeHeaders() const override { return st_->hs_headers; }

  Result<WsMessage> Read() override {
    auto slot = std::make_shared<Slot<Result<WsMessage>>>();
    net::post(ioc_, [st = st_, slot] {
      if (st->ended) return slot->Set(Err(st->end_text));
      st->stream.async_read(st->rbuf, [st, slot](error_code ec, size_t) {
        if (ec) {
          // Does nothing if the connection has already ended, so after a write time-out a waiting
          // Read returns that reason and not the aborted read's error.
          st->Failed(ec);
          return slot->Set(Err(st->end_text));
        }
        WsMessage m{beast::buffers_to_string(st->rbuf.data()), st->stream.got_binary()};
        // async_read appends to the buffer; without this the next message would begin with this
        // one's bytes.
        st->rbuf.consume(st->rbuf.size());
        slot->Set(std::move(m));
      });
    });
    return slot->Wait();
  }

  Status Send(std::string_view data, bool binary) override {
    auto slot = std::make_shared<Slot<Status>>();
    // A copy, held by the write's handler: after a time-out Send returns while the write may still
    // refer to the bytes, and the caller's view may be gone.
    auto buf = std::make_shared<std::string>(data);
    net::post(ioc_, [st = st_, slot, buf, binary] {
      if (st->ended) return slot->Set(Err(st->end_text));
      if (st->closing) return slot->Set(Err("websocket closing"));
      // Applies to the next message written, so it is set on the I/O thread right before the
      // write.
      st->stream.binary(binary);
      st->stream.async_write(net::buffer(*buf), [st, slot, buf](error_code ec, size_t) {
        if (ec) {
          st->Failed(ec);
          return slot->Set(Err(st->end_text));
        }
        slot->Set(Ok());
      });
    });
    // The limit counts from the post, so time spent waiting for the I/O thread is included.
    if (auto r = slot->WaitFor(opts_.write_timeout)) return *r;
    // Ended before returning, so that the caller sees it ended.
    auto ended = std::make_shared<Slot<bool>>();
    net::post(ioc_, [st = st_, ended] {
      st->End(1006, "websocket write timed out");
      ended->Set(true);
    });
    ended->Wait();
    return Err("websocket write timed out");
  }

  void Close(int code, std::string reason) override {
    // With the two-byte code, 120 bytes of reason make 122.
    if (reason.size() > 120) reason.resize(120);  // a close frame's payload is at most 125 bytes
    net::post(ioc_, [st = st_, code, reason = std::move(reason)] {
      if (st->ended || st->closing || !st->open) return;
      st->closing = true;
      st->timer.expires_after(kCloseWait);
      // The timer and the close's completion race; whichever runs first ends the connection, and
      // End ignores the other.
      st->timer.async_wait([st, code](error_code ec) {
        if (!ec) st->End(code, "websocket closed");
      });
      st->stream.async_close(ws::close_reason(ws::close_code(code), reason),
                             [st, code](error_code) { st->End(code, "websocket closed"); });
    });
  }

  bool IsOpen() const override { return st_->open.load(); }
  int CloseCode() const override { return st_->close_code.load(); }

 private:
  WsDialOptions opts_;
  // Declared before st_, whose resolver, stream and timer are built on it; members are destroyed
  // in reverse, so the context outlasts st_.
  net::io_context ioc_{1};
  net::executor_work_guard<net::io_context::executor_type> guard_ = net::make_work_guard(ioc_);
  std::shared_ptr<State> st_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<WsConnection>> DialWebSocket(std::string_view url, WsDialOptions opts) {
  if (!url.starts_with("ws://")) return Err(fmt::format("unsupported websocket URL {}", url));
  auto u = ParseURL("http://" + std::string(url.substr(5)));
  if (!u) return std::unexpected(u.error());
  auto conn = std::make_unique<Conn>(std::move(opts));
  // On failure conn is destroyed on return, which stops and joins its thread.
  if (auto s = conn->Open(*u); !s) return std::unexpected(s.error());
  return std::unique_ptr<WsConnection>(std::move(conn));
}

}  // namespace tvl::web
