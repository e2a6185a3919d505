// One reverse-proxied exchange, run on the client connection's I/O thread
// (internal; instantiated through session.h).
//
// Both directions are copied through one fixed buffer each; the next piece is read
// only when the previous one has been written. The upstream connection comes from
// the I/O context's pool and goes back to it when the exchange ended cleanly. One
// deadline covers the connect, the wait for the reply head and the idle time-out;
// the I/O context's ProxyDeadlines watches it.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/concurrent/coarse_clock.h"
#include "common/log/log.h"
#include "common/web/reply_parser.h"
#include "common/web/server_core.h"
#include "common/web/upstream_pool.h"

namespace tvl::web {

// How a proxied exchange ended, for the session that carries it.
struct ProxyOutcome {
  enum class Kind {
    kReplied,  // the reply was written whole
    kNoReply,  // nothing was written: the session answers `status` (502 or 504)
    kBroken,   // the reply was cut off or the client went away: close
  } kind = Kind::kBroken;
  int status = 0;          // kNoReply: to answer; otherwise the status sent (0: none)
  uint64_t body_sent = 0;  // reply body bytes handed to the client, without framing
  bool body_done = false;  // the client's request body was read to its end
  bool keep_alive = false; // kReplied: the reply let the client keep the connection
};

template <class Stream>
class ProxyExchange : public std::enable_shared_from_this<ProxyExchange<Stream>>, public ProxyDeadlines::Waiter {
 public:
  using RequestParser = web::RequestParser;

  // The client side, owned by the session, which outlives the exchange.
  struct Downstream {
    Stream& stream;
    beast::flat_buffer& buf;
    RequestParser& parser;
    Context& ctx;
  };
  // The client's request being forwarded.
  struct Forward {
    unsigned version = 11;
    bool head = false;            // a HEAD request: the reply has no body
    bool keep_alive = true;       // the client may keep the connection
    bool expect_continue = false; // the client waits for "100 Continue"
    size_t buffer_max = 60u << 10;  // bound of the connection buffer while a body is read
    // Called once, on the I/O thread; the exchange holds owner (the caller) until
    // then, so that finish itself needs to hold nothing (and costs no allocation).
    std::function<void(const ProxyOutcome&)> finish;
    std::shared_ptr<void> owner;
  };

  // One exchange object serves the connection's forwards one after another: its
  // buffers, its parser's storage and its place in the I/O context's services are
  // made once.
  explicit ProxyExchange(Downstream down)
      : d_(down),
        strand_(d_.stream.get_executor()),
        pool_(UpstreamPool::Of(strand_)),
        deadlines_(pool_.Deadlines()),
        up_(strand_.get_inner_executor()) {}

  ~ProxyExchange() override {
    deadlines_.Remove(*this);
    if (buffered_) Buffered().Sub(buffered_);
  }

  // The client closed its side while the exchange runs: the upstream connection is
  // closed (its request abandoned, never pooled) and the exchange ends as broken. On
  // the I/O thread.
  void ClientGone() {
    if (finished_) return;
    Broken("client went away", {});
  }

  // Starts the next forward: on a new object, or on one whose last forward has
  // finished and that nothing else holds (no completion or time-out still queued).
  void Start(Forward f, std::shared_ptr<ProxyRequest> req) {
    if (started_) Clear();
    started_ = true;
    f_ = std::move(f);
    req_ = std::move(req);
    const auto now = concurrent::CoarseNow();
    TakeUpstream(now);
    Counters().exchanges.fetch_add(1, std::memory_order_relaxed);
    beast::get_lowest_layer(d_.stream).expires_never();  // the exchange's own timer rules
    const auto& o = req_->opts;
    connect_timeout_ = o.connect_timeout;
    header_timeout_ = o.header_timeout;
    idle_timeout_ = o.idle_timeout;
    PrepareBody();
    last_progress_ = phase_start_ = now;
    if (entered_) {
      deadlines_.Add(*this, Deadline());
    } else {
      deadlines_.Add(this->shared_from_this(), Deadline());
      entered_ = true;
    }
    if (stream_body_ && f_.expect_continue) {
      // The client waits for this before it sends its body; send it before the
      // exchange starts, so that it never meets the reply on the connection.
      f_.expect_continue = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      ++pending_;
      net::async_write(d_.stream, net::buffer(kContinue.data(), kContinue.size()),
                       [self = Ref()](error_code ec, size_t) mutable {
                         Lend me(self);
                         --me->pending_;
                         if (me->stopped()) return me->MaybeFinish();
                         if (ec) return me->Broken("client write", ec);
                         me->Begin();
                       });
      return;
    }
    Begin();
  }

 private:
  // A connection from the pool (open), or a new stream to connect. One that served
  // an exchange moments ago goes unchecked: one the upstream has closed meanwhile
  // fails before any reply byte, and Retry sends the request again on a new one.
  void TakeUpstream(std::chrono::steady_clock::time_point now) {
    if (!pool_.TakeInto(req_->up->key, UpstreamPool::kProxyUnchecked, up_, now)) up_.Reset();
  }

  // The state of the forward before, its buffers kept.
  void Clear() {
    Unhold();
    resolver_.reset();
    phase_ = Phase::kConnect;
    mem_body_ = {};
    has_mem_body_ = stream_body_ = chunked_up_ = false;
    length_up_ = 0;
    ubuf_.clear();
    reused_ = body_pumped_ = got_reply_bytes_ = up_failed_ = false;
    request_sent_ = client_reading_ = chunked_down_ = false;
    keep_alive_ = true;
    head_pending_ = head_written_ = replied_ = false;
    outcome_set_ = finished_ = false;
    outcome_ = {};
  }

  void Begin() {
    if (up_.is_open()) {
      Counters().reused.fetch_add(1, std::memory_order_relaxed);
      reused_ = true;
      return SendHead();
    }
    Connect();
  }

  // The reference to this exchange for an operation about to start: the one the
  // running completion lent (see Lend), or a new one. On the exchange's executor.
  std::shared_ptr<ProxyExchange> Ref() {
    if (carry_) return std::move(carry_);
    return this->shared_from_this();
  }
  // A completion's reference to the exchange, lent for the time it runs to the
  // first operation it starts (Ref): a chain of operations hands one reference on
  // instead of taking a new one at each step. One that no operation took goes when
  // the completion returns.
  class Lend {
   public:
    explicit Lend(std::shared_ptr<ProxyExchange>& self) : me_(self.get()), lent_(!me_->carry_) {
      if (lent_) me_->carry_ = std::move(self);
    }
    ~Lend() {
      if (lent_) me_->carry_.reset();
    }
    Lend(const Lend&) = delete;
    Lend& operator=(const Lend&) = delete;
    ProxyExchange* operator->() const { return me_; }
    ProxyExchange& operator*() const { return *me_; }

   private:
    ProxyExchange* me_;
    bool lent_;
  };

  // Starts start(handler), the handler being f bound to the connection's strand:
  // an upstream stream runs on its I/O context, never on the connection's strand.
  // The strand is bound by its own type, which spares each operation the
  // polymorphic executor's copies and calls.
  template <class Start, class F>
  void OnConn(Start&& start, F&& f) {
    start(net::bind_executor(strand_, std::forward<F>(f)));
  }

  // The completion f of one operation on the upstream socket itself, handed to the
  // connection's strand as it completes, on the I/O context: no copy of the strand
  // is bound to the operation, and no work count kept for it while it is pending.
  // Only for an operation that is not made of steps (those would run off the
  // strand). f holds the exchange, and with it the strand, until f has run; the
  // strand may run f within the call, so the call runs on a copy of it.
  template <class F>
  struct ToStrand {
    const ConnStream::executor_type* strand;
    F f;
    void operator()(error_code ec, size_t n) {
      const ConnStream::executor_type on = *strand;
      on.execute([f = std::move(f), ec, n]() mutable { f(ec, n); });
    }
  };

  static constexpr size_t kBuf = kCopyBuffer;
  static constexpr size_t kHeaderLimit = 64u << 10;
  using Clock = std::chrono::steady_clock;
  enum class Phase { kConnect, kRequest, kHeader, kBody, kDone };

  // ---- Request body -------------------------------------------------------------
  void PrepareBody() {
    switch (req_->body) {
      case ProxyRequest::Body::kNone:
        break;
      case ProxyRequest::Body::kGiven:
        mem_body_ = req_->given_body;
        has_mem_body_ = true;
        break;
      case ProxyRequest::Body::kOwn:
        if (d_.parser.is_done()) {
          // Read whole already (a small body, or the handler read it).
          auto b = d_.ctx.BodyView(SIZE_MAX);
          mem_body_ = b ? *b : std::string_view();
          has_mem_body_ = true;
        } else {
          stream_body_ = true;
          chunked_up_ = d_.parser.chunked();
          if (!chunked_up_) {
            auto rem = d_.parser.content_length_remaining();
            length_up_ = rem ? *rem : 0;
          }
        }
        break;
    }
  }

  // ---- Upstream connection (and the TLS handshake) ----------------------------------
  void Connect() {
    phase_ = Phase::kConnect;
    phase_start_ = concurrent::CoarseNow();
    Rearm();
    Counters().opened.fetch_add(1, std::memory_order_relaxed);
    pool_.opened.fetch_add(1, std::memory_order_relaxed);
    reused_ = false;
    ++pending_;
    ConnectUpstream(strand_, up_, resolver_, *req_->up, [self = Ref()](error_code ec, const char* what) mutable {
      Lend me(self);
      --me->pending_;
      if (me->stopped()) return me->MaybeFinish();
      if (ec) return me->NoReply(ec == net::error::operation_aborted ? 504 : 502, what, ec);
      me->SendHead();
    });
  }

  void SendHead() {
    phase_ = Phase::kRequest;
    Touch();
    // The request line and headers as given, then the body's framing.
    std::string_view frame = "\r\n";
    if (has_mem_body_ || (stream_body_ && !chunked_up_)) {
      static constexpr std::string_view kLength = "Content-Length: ";
      char* at = std::copy(kLength.begin(), kLength.end(), frame_.data());
      at = std::to_chars(at, frame_.data() + 40, has_mem_body_ ? uint64_t(mem_body_.size()) : length_up_).ptr;
      at = std::copy_n("\r\n\r\n", 4, at);
      frame = std::string_view(frame_.data(), size_t(at - frame_.data()));
    } else if (stream_body_) {
      frame = "Transfer-Encoding: chunked\r\n\r\n";
    } else if (req_->length_without_body) {
      frame = "Content-Length: 0\r\n\r\n";
    }
    std::array<net::const_buffer, 3> bufs{net::buffer(req_->head), net::buffer(frame.data(), frame.size()),
                                          net::buffer(mem_body_.data(), mem_body_.size())};
    error_code ec;
    // Most requests fit the socket at once: sent here, no round through the loop.
    // (Touched just before: no new progress to enter.)
    if (!up_.tls() && SendNow(up_.socket().native_handle(), bufs, ec)) return HeadSent(ec, false);
    ++pending_;
    OnConn([&](auto h) { net::async_write(up_, bufs, std::move(h)); },
           [self = Ref()](error_code ec, size_t) mutable {
             Lend me(self);
             --me->pending_;
             if (me->stopped()) return me->MaybeFinish();
             me->HeadSent(ec, true);
           });
  }
  void HeadSent(error_code ec, bool progress) {
    if (ec) {
      if (reused_) return Retry();
      return NoReply(502, "write request", ec);
    }
    if (progress) Touch();
    if (stream_body_) {
      PumpUp();
    } else {
      RequestSent();
    }
    ReadReplyHead();
  }

  // A pooled connection the upstream had closed: once more on a new one, when
  // nothing of the exchange that cannot be repeated has happened yet.
  void Retry() {
    if (!reused_ || body_pumped_ || got_reply_bytes_ || pending_ != 0) return NoReply(502, "reused connection", {});
    reused_ = false;
    Connect();
  }

  // ---- Client body -> upstream ------------------------------------------------------
  void PumpUp() {
    if (stopped() || up_failed_) return MaybeFinish();
    if (d_.parser.is_done()) {
      if (!chunked_up_) return RequestSent();
      static constexpr std::string_view kLast = "0\r\n\r\n";
      ++pending_;
      OnConn([&](auto h) { net::async_write(up_, net::buffer(kLast.data(), kLast.size()), std::move(h)); },
             [self = Ref()](error_code ec, size_t) mutable {
               Lend me(self);
               --me->pending_;
               if (ec) me->up_failed_ = true;
               else me->RequestSent();
               me->MaybeFinish();
             });
      return;
    }
    if (!chunked_up_ && d_.buf.size() == 0) return PumpDeclared();
    if (!up_buf_) up_buf_ = std::make_unique_for_overwrite<char[]>(kBuf);
    if (d_.buf.capacity() < kBuf) d_.buf.reserve(kBuf);
    d_.buf.max_size(f_.buffer_max);
    d_.parser.body_data = up_buf_.get();
    d_.parser.body_size = kBuf;
    ++pending_;
    client_reading_ = true;
    http::async_read_some(d_.stream, d_.buf, d_.parser, [self = Ref()](error_code ec, size_t) mutable {
      Lend me(self);
      --me->pending_;
      me->client_reading_ = false;
      if (ec == http::error::need_buffer) ec = {};
      if (me->stopped() || me->up_failed_) return me->MaybeFinish();
      if (ec) return me->Broken("read request body", ec);
      me->body_pumped_ = true;
      size_t n = kBuf - me->d_.parser.body_size;
      me->Touch();
      if (n == 0) return me->PumpUp();
      me->WriteUp(n);
    });
  }

  // A body of declared length, once the connection buffer holds none of it: large
  // reads from the stream, never past the body's end (a pipelined request stays
  // unread), then handed to the parser, which keeps the body's count.
  static constexpr size_t kDeclaredPiece = 1u << 20;
  void PumpDeclared() {
    const uint64_t left = d_.parser.content_length_remaining().value_or(0);
    const size_t want = size_t(std::min<uint64_t>(left, kDeclaredPiece));
    if (!raw_up_) {
      raw_up_ = std::make_unique_for_overwrite<char[]>(kDeclaredPiece);
      up_buf_ = std::make_unique_for_overwrite<char[]>(kDeclaredPiece);
    }
    ++pending_;
    client_reading_ = true;
    d_.stream.async_read_some(net::buffer(raw_up_.get(), want), [self = Ref()](error_code ec, size_t got) mutable {
      Lend me(self);
      --me->pending_;
      me->client_reading_ = false;
      if (me->stopped() || me->up_failed_) return me->MaybeFinish();
      if (ec) return me->Broken("read request body", ec);
      me->body_pumped_ = true;
      me->Touch();
      auto& parser = me->d_.parser;
      parser.body_data = me->up_buf_.get();
      parser.body_size = kDeclaredPiece;
      parser.put(net::buffer(me->raw_up_.get(), got), ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return me->Broken("read request body", ec);
      size_t n = kDeclaredPiece - parser.body_size;
      if (n == 0) return me->PumpUp();
      me->WriteUp(n);
    });
  }

  void WriteUp(size_t n) {
    // Unused slots stay empty buffers: the sequence is copied into the operation.
    std::array<net::const_buffer, 3> bufs;
    if (chunked_up_) {
      int k = std::snprintf(chunk_up_.data(), chunk_up_.size(), "%zx\r\n", n);
      bufs[0] = net::buffer(chunk_up_.data(), size_t(k));
      bufs[2] = net::buffer("\r\n", 2);
    }
    bufs[1] = net::buffer(up_buf_.get(), n);
    ++pending_;
    OnConn([&](auto h) { net::async_write(up_, bufs, std::move(h)); },
           [self = Ref()](error_code ec, size_t) mutable {
             Lend me(self);
             --me->pending_;
             if (me->stopped()) return me->MaybeFinish();
             // An upstream that stops taking the body may still answer (413, ...):
             // the reply side decides.
             if (ec) {
               me->up_failed_ = true;
               return me->MaybeFinish();
             }
             me->Touch();
             me->PumpUp();
           });
  }

  void RequestSent() {
    request_sent_ = true;
    if (phase_ == Phase::kRequest) {
      phase_ = Phase::kHeader;
      phase_start_ = concurrent::CoarseNow();
      Rearm();
    }
  }

  // ---- Upstream reply -> client ------------------------------------------------------
  // The reply is read straight from the socket into ubuf_ and parsed from there:
  // a reply that arrives whole costs one read and no further round through the
  // event loop.
  void ReadReplyHead() {
    rparser_.Reset(f_.head, kHeaderLimit);
    if (ubuf_.capacity() < 4096) ubuf_.reserve(4096);
    ubuf_.max_size(kHeaderLimit + 4096);
    PullHead();
  }

  void PullHead() {
    error_code ec;
    if (ubuf_.size() > 0) {
      const auto data = ubuf_.cdata();
      ubuf_.consume(rparser_.PutHead({static_cast<const char*>(data.data()), data.size()}, ec));
    }
    if (!ec && !rparser_.is_header_done()) {
      if (ubuf_.size() >= ubuf_.max_size()) ec = http::error::buffer_overflow;
      else return ReadUp(&ProxyExchange::PullHead, "read reply head");
    }
    if (ec) return NoReply(502, "read reply head", ec);
    int status = reply_.status;
    if (status >= 100 && status < 200) {
      if (status == 101) return NoReply(502, "unexpected protocol switch", {});
      return ReadReplyHead();  // an interim reply: wait for the final one
    }
    phase_ = Phase::kBody;
    Touch();
    OnReplyHead();
  }

  // One read from the upstream into ubuf_, then `next`. The end of the connection
  // ends a body that runs to it (over TLS, an upstream may close without its
  // close_notify); before any reply byte on a reused connection it sends the
  // request again on a new one.
  void ReadUp(void (ProxyExchange::*next)(), const char* what) {
    ++pending_;
    const auto room = ubuf_.prepare(beast::read_size(ubuf_, 65536));
    auto done = [self = Ref(), next, what](error_code ec, size_t n) mutable {
      Lend me(self);
      --me->pending_;
      me->ubuf_.commit(n);
      if (n > 0) me->got_reply_bytes_ = true;
      if (me->stopped()) return me->MaybeFinish();
      if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
        if (me->rparser_.got_some()) {
          ec = {};
          if (!me->rparser_.is_done()) me->rparser_.PutEof(ec);
          if (!ec && me->rparser_.is_header_done()) return ((*me).*next)();
          if (!ec) ec = http::error::partial_message;
        } else {
          ec = http::error::end_of_stream;
        }
      }
      if (ec) {
        if (me->reused_ && !me->got_reply_bytes_ && StaleConnectionError(ec))
          return me->Retry();
        return me->NoReply(502, what, ec);  // a reply under way breaks off
      }
      me->Touch();
      ((*me).*next)();
    };
    // A plain connection's read is one operation on the socket: it goes to the
    // strand from the I/O context when it completes (ToStrand). Over TLS the read is
    // made of steps, each of which runs on the strand.
    if (up_.tls()) OnConn([&](auto h) { up_.async_read_some(room, std::move(h)); }, std::move(done));
    else up_.async_read_some(room, ToStrand<decltype(done)>{&strand_, std::move(done)});
  }

  // Writes "name: value\r\n" at o; returns its end.
  static char* PutLine(char* o, std::string_view k, std::string_view v) {
    std::memcpy(o, k.data(), k.size());
    o += k.size();
    o[0] = ':';
    o[1] = ' ';
    std::memcpy(o + 2, v.data(), v.size());
    o += 2 + v.size();
    o[0] = '\r';
    o[1] = '\n';
    return o + 2;
  }
  static char* PutText(char* o, std::string_view t) {
    std::memcpy(o, t.data(), t.size());
    return o + t.size();
  }

  // The client's reply head, written once into room sized for its longest form.
  void OnReplyHead() {
    using namespace std::string_view_literals;
    const int status = reply_.status;
    const bool no_body = f_.head || status == 204 || status == 304;
    // A request body the client is still sending when the reply starts is not read
    // to its end: the connection closes after the reply.
    keep_alive_ = f_.keep_alive && d_.parser.is_done();
    std::optional<uint64_t> length;
    if (!no_body) {
      length = rparser_.content_length();
      if (!length) {
        if (f_.version >= 11) chunked_down_ = true;
        else keep_alive_ = false;  // the end of the body is the end of the connection
      }
    }
    auto reason = reply_.Reason();
    if (reason.empty()) reason = http::obsolete_reason(http::status(status));
    const auto& own = d_.ctx.ResponseHeaders().Fields();

    // The longest the head can be: the status line, every field of both lists, and
    // the framing ("Content-Length" with 20 digits; "Connection: keep-alive").
    size_t room = 9 + 24 + 1 + reason.size() + 2 + 64;
    for (const auto& [k, v] : own) room += k.size() + v.size() + 4;
    for (const auto& f : reply_.fields) room += f.name_len + f.value_len + 4;

    head_in_.clear();
    head_in_.resize_and_overwrite(room, [&](char* const start, size_t) {
      char* o = start;
      // The status line, then the reply's headers: those set on the context (but
      // its framing), less each name the upstream sends, then the upstream's in
      // their order (hop-by-hop fields and the length left out; a name given again
      // only with first_reply_value_only off).
      o = PutText(o, f_.version >= 11 ? "HTTP/1.1 "sv : "HTTP/1.0 "sv);
      o = std::to_chars(o, o + 24, status).ptr;
      *o++ = ' ';
      o = PutText(o, reason);
      o = PutText(o, "\r\n"sv);
      for (const auto& [k, v] : own) {
        if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection")) continue;
        if (!IsHopByHopHeader(k) && reply_.Has(k)) continue;  // the upstream's value replaces it
        if (HeaderLineFit(k, v)) o = PutLine(o, k, v);
      }
      // The upstream's own fields passed the parser, which takes no CR, LF or NUL in
      // a value and only token characters in a name: they go out as they came. A
      // name is a repeat when a field before it that was passed has it.
      std::string_view up_length;
      const auto& fields = reply_.fields;
      for (size_t i = 0; i < fields.size(); ++i) {
        const auto& f = fields[i];
        if (f.id == ReplyField::kContentLength) {
          if (up_length.empty()) up_length = reply_.Value(f);
          continue;
        }
        if (HopByHop(f.id)) continue;
        const auto name = reply_.Name(f);
        if (req_->opts.first_reply_value_only) {
          bool dup = false;
          for (size_t j = 0; j < i && !dup; ++j) {
            const auto& g = fields[j];
            dup = g.id == ReplyField::kOther && g.name_len == f.name_len && EqualFold(reply_.Name(g), name);
          }
          if (dup) continue;
        }
        o = PutLine(o, name, reply_.Value(f));
      }

      if (no_body) {
        if (f_.head && !up_length.empty()) o = PutLine(o, "Content-Length"sv, up_length);
      } else if (length) {
        o = PutText(o, "Content-Length: "sv);
        o = std::to_chars(o, o + 24, *length).ptr;
        o = PutText(o, "\r\n"sv);
      } else if (chunked_down_) {
        o = PutText(o, "Transfer-Encoding: chunked\r\n"sv);
      }
      if (!keep_alive_) o = PutText(o, "Connection: close\r\n\r\n"sv);
      else if (f_.version < 11) o = PutText(o, "Connection: keep-alive\r\n\r\n"sv);
      else o = PutText(o, "\r\n"sv);
      return size_t(o - start);
    });
    head_pending_ = true;

    if (no_body || rparser_.is_done()) return WriteDown(0, true);
    PullBody();
  }

  // Parses body bytes from ubuf_ into the copy buffer; reads more when it holds
  // none.
  void PullBody() {
    if (!down_buf_) down_buf_ = std::make_unique_for_overwrite<char[]>(kBuf);
    auto& body = rparser_;
    body.body_data = down_buf_.get();
    body.body_size = kBuf;
    error_code ec;
    if (ubuf_.size() > 0 && !rparser_.is_done()) {
      const auto data = ubuf_.cdata();
      ubuf_.consume(rparser_.PutBody({static_cast<const char*>(data.data()), data.size()}, ec));
    }
    if (ec) {
      if (head_pending_) return NoReply(502, "read reply body", ec);
      return Broken("read reply body", ec);
    }
    size_t n = kBuf - body.body_size;
    // The head goes out as soon as it is known, body bytes or not.
    if (n == 0 && !rparser_.is_done() && !head_pending_) {
      if (ubuf_.size() >= ubuf_.max_size()) return Broken("read reply body", http::error::buffer_overflow);
      return ReadUp(&ProxyExchange::PullBody, "read reply body");
    }
    WriteDown(n, rparser_.is_done());
  }

  // Body bytes held while their write to the client waits.
  void Hold(size_t n) {
    if (n == 0) return;
    buffered_ += n;
    Buffered().Add(n);
  }
  void Unhold() {
    if (buffered_) Buffered().Sub(buffered_);
    buffered_ = 0;
  }

  // Writes the reply head if still pending, n bytes of body from the buffer, and
  // the end of a chunked body when last.
  void WriteDown(size_t n, bool last) {
    // Unused slots stay empty buffers: the sequence is copied into the operation.
    std::array<net::const_buffer, 5> bufs;
    if (head_pending_) {
      bufs[0] = net::buffer(head_in_);
      outcome_.status = reply_.status;
    }
    outcome_.body_sent += n;
    if (n > 0) {
      if (chunked_down_) {
        int k = std::snprintf(chunk_down_.data(), chunk_down_.size(), "%zx\r\n", n);
        bufs[1] = net::buffer(chunk_down_.data(), size_t(k));
        bufs[3] = net::buffer("\r\n", 2);
      }
      bufs[2] = net::buffer(down_buf_.get(), n);
    }
    if (last && chunked_down_) bufs[4] = net::buffer("0\r\n\r\n", 5);
    head_pending_ = false;
    head_written_ = true;
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      error_code ec;
      if (SendNow(d_.stream.socket().native_handle(), bufs, ec)) return Written(ec, last);
    }
    Hold(n);
    ++pending_;
    net::async_write(d_.stream, bufs, [self = Ref(), last](error_code ec, size_t) mutable {
      Lend me(self);
      --me->pending_;
      if (me->stopped()) {
        me->Unhold();
        return me->MaybeFinish();
      }
      me->Written(ec, last);
    });
  }
  void Written(error_code ec, bool last) {
    Unhold();
    if (ec) return Broken("write reply", ec);
    Touch();
    if (last) return ReplyDone();
    PullBody();
  }

  void ReplyDone() {
    replied_ = true;
    phase_ = Phase::kDone;
    // The upstream connection serves the next exchange when this one ended cleanly
    // on both sides; otherwise close it (which also ends a body still being sent).
    bool reusable = request_sent_ && !up_failed_ && rparser_.keep_alive() && ubuf_.size() == 0;
    if (reusable && pending_ == 0) {
      // (The reply's last read, short of its buffer, left the socket known empty.)
      // Idle since the exchange's last progress on it (the reply's last write).
      pool_.Put(req_->up->key, std::move(up_), last_progress_);
    } else {
      CloseUpstream();
      // A request body still coming from the client is left to the session.
      if (client_reading_) CancelClient();
    }
    MaybeFinish();
  }

  // ---- Endings ---------------------------------------------------------------------
  // Set once the outcome is known: every callback then only winds down.
  bool stopped() const { return outcome_set_ || replied_; }

  // No reply was written: the session answers status.
  void NoReply(int status, const char* what, error_code ec) {
    if (outcome_set_) return MaybeFinish();
    if (head_written_) return Broken(what, ec);
    TVL_LOGW("reverse proxy to {}: {} failed{}{}", req_->up->key, what, ec ? ": " : "", ec ? ec.message() : "");
    outcome_set_ = true;
    outcome_.kind = ProxyOutcome::Kind::kNoReply;
    outcome_.status = status;
    CloseUpstream();
    if (client_reading_) CancelClient();
    MaybeFinish();
  }

  // The reply cannot be completed: the client's connection is closed.
  void Broken(const char* what, error_code ec) {
    if (outcome_set_) return MaybeFinish();
    if (ec && ec != net::error::operation_aborted)
      TVL_LOGD("reverse proxy to {}: {}: {}", req_->up->key, what, ec.message());
    outcome_set_ = true;
    outcome_.kind = ProxyOutcome::Kind::kBroken;
    CloseUpstream();
    CancelClient();
    MaybeFinish();
  }

  void CloseUpstream() {
    up_.Close();
    if (resolver_) resolver_->cancel();
  }
  void CancelClient() {
    error_code ec;
    beast::get_lowest_layer(d_.stream).socket().cancel(ec);
  }

  void MaybeFinish() {
    if (finished_ || pending_ != 0) return;
    if (!outcome_set_ && !replied_) return;
    finished_ = true;
    deadlines_.Remove(*this);
    if (!outcome_set_) outcome_.kind = ProxyOutcome::Kind::kReplied;
    outcome_.body_done = d_.parser.is_done();
    outcome_.keep_alive = keep_alive_;
    auto owner = std::move(f_.owner);
    auto finish = std::move(f_.finish);
    finish(outcome_);
    // Whoever called holds this exchange: it is not serving another forward yet.
    Trim();
  }

  // What a connection keeps between its forwards: the reply's copy buffer and heads
  // of the common size. A request body's buffers (up to a MiB each), larger heads
  // and the request itself go.
  void Trim() {
    static constexpr size_t kKeep = 16u << 10;
    req_.reset();
    raw_up_.reset();
    up_buf_.reset();
    if (ubuf_.capacity() > kKeep) {
      ubuf_.clear();
      ubuf_.shrink_to_fit();
    }
    if (head_in_.capacity() > kKeep) std::string().swap(head_in_);
    if (reply_.text.capacity() > kKeep) std::string().swap(reply_.text);
  }

  // ---- Time-outs -------------------------------------------------------------------
  // Progress and each new phase enter the deadline they give; only one that comes
  // earlier than before may set the I/O context's timer again. The phases and the
  // progress are stamped from the coarse clock, and a deadline from them takes its
  // slack: none passes before its time-out.
  void Touch() {
    last_progress_ = concurrent::CoarseNow();
    Rearm();
  }
  void Rearm() {
    if (!finished_) deadlines_.Move(*this, Deadline());
  }

  Clock::time_point Deadline() const {
    switch (phase_) {
      case Phase::kConnect:
        return phase_start_ + connect_timeout_ + concurrent::CoarseSlack();
      case Phase::kHeader:
        return phase_start_ + header_timeout_ + concurrent::CoarseSlack();
      default:
        return last_progress_ + idle_timeout_ + concurrent::CoarseSlack();
    }
  }

  // From the I/O context's timer: looked at again on this exchange's executor.
  void Expired() override {
    net::post(strand_, [self = this->shared_from_this()] {
      if (self->finished_ || Clock::now() < self->Deadline()) return;
      self->TimedOut();
    });
  }

  void TimedOut() {
    if (head_written_) return Broken("idle time-out", {});
    TVL_LOGW("reverse proxy to {}: no reply in time", req_->up->key);
    if (outcome_set_) return MaybeFinish();
    outcome_set_ = true;
    outcome_.kind = ProxyOutcome::Kind::kNoReply;
    outcome_.status = 504;
    CloseUpstream();
    if (client_reading_) CancelClient();
    MaybeFinish();
  }

  Downstream d_;
  Forward f_;
  std::shared_ptr<ProxyRequest> req_;
  using Strand = ConnStream::executor_type;
  static_assert(std::is_same_v<typename Stream::executor_type, Strand>, "a client stream runs on its strand");
  Strand strand_;  // the client connection's
  UpstreamPool& pool_;
  ProxyDeadlines& deadlines_;
  UpstreamStream up_;
  std::optional<tcp::resolver> resolver_;
  std::chrono::milliseconds connect_timeout_{}, header_timeout_{}, idle_timeout_{};
  Phase phase_ = Phase::kConnect;
  Clock::time_point phase_start_{}, last_progress_{};

  std::string head_in_;
  std::array<char, 48> frame_{};  // the request body's framing line
  std::string_view mem_body_;
  bool has_mem_body_ = false, stream_body_ = false, chunked_up_ = false;
  uint64_t length_up_ = 0;
  std::unique_ptr<char[]> up_buf_, down_buf_;
  std::unique_ptr<char[]> raw_up_;  // a declared body's bytes as read, before the parser
  std::array<char, 24> chunk_up_{}, chunk_down_{};
  beast::flat_buffer ubuf_;
  ReplyHead reply_;
  ReplyParser rparser_{reply_};

  std::shared_ptr<ProxyExchange> carry_;  // lent by the completion running (Lend)
  bool entered_ = false;                  // added to deadlines_ once (its owner known)
  int pending_ = 0;
  uint64_t buffered_ = 0;
  bool reused_ = false, body_pumped_ = false, got_reply_bytes_ = false, up_failed_ = false;
  bool request_sent_ = false, client_reading_ = false, chunked_down_ = false, keep_alive_ = true;
  bool head_pending_ = false, head_written_ = false, replied_ = false;
  bool outcome_set_ = false, finished_ = false, started_ = false;
  ProxyOutcome outcome_;
};

}  // namespace tvl::web
