// The asynchronous client. Every step of a call runs on the call's executor; the
// state below is touched only there. One timer covers the connect, the wait for
// the reply head and the idle time-outs; closing the upstream ends whatever
// operation is under way, and each handler then sees that the call has ended.
#include "common/web/client_async.h"

#include <array>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/log/log.h"
#include "common/sutils/redact.h"
#include "common/web/upstream_pool.h"

namespace tvl::web {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Size of buf_, and so the most bytes one read callback gets: 32768.
constexpr size_t kReadPiece = 32u << 10;

// Whether a caller's header can be written as one line. A CR or LF in a value would end the line
// early: "a\r\nX: 1" would go out as two headers. A name also may not be empty or hold a colon or
// a space.
bool CleanHeader(std::string_view k, std::string_view v) {
  for (char c : k)
    if (c == '\r' || c == '\n' || c == ':' || c == '\0' || c == ' ') return false;
  for (char c : v)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return !k.empty();
}

// Each pending operation's handler holds a shared_ptr to the call, so the call lives until its
// last handler has run. Handlers check ended_ first, because closing the upstream makes them run
// after the call is over.
class Call : public AsyncCall, public std::enable_shared_from_this<Call> {
 public:
  // up_ and timer_ are built from the member ex_, not from the moved-from parameter; this relies
  // on ex_ being declared before them.
  Call(net::any_io_executor ex, AsyncRequest req, std::function<void(tvl::Status)> on_head)
      : ex_(std::move(ex)), req_(std::move(req)), on_head_(std::move(on_head)), up_(ex_), timer_(ex_) {}
  ~Call() override { up_.Close(); }

  // Apart from the constructor because shared_from_this needs a shared_ptr that already owns the
  // call.
  void Begin() {
    net::dispatch(ex_, [self = shared_from_this()] { self->Start(); });
  }

  // Read without a lock: 0 until the final reply head is in, so callers ask after on_head has
  // reported success.
  int Status() const override { return status_; }
  const Headers& ResponseHeaders() const override { return headers_; }

  // The view passed to cb points into buf_, which the next read overwrites; a caller that keeps
  // the bytes must copy them.
  void Read(std::function<void(Result<std::string_view>)> cb) override {
    net::post(ex_, [self = shared_from_this(), cb = std::move(cb)]() mutable { self->DoRead(std::move(cb)); });
  }

  void ReadAll(size_t limit, std::function<void(Result<std::string>)> cb) override {
    auto acc = std::make_shared<std::string>();
    auto step = std::make_shared<std::function<void(Result<std::string_view>)>>();
    // The step holds itself through the call's pending read only.
    *step = [self = shared_from_this(), acc, limit, cb = std::move(cb),
             weak = std::weak_ptr<std::function<void(Result<std::string_view>)>>(step)](
                Result<std::string_view> piece) mutable {
      if (!piece) return cb(std::unexpected(piece.error()));
      if (piece->empty()) return cb(std::move(*acc));
      // Checked before appending, so a body of exactly limit bytes passes. With limit 10 and 8
      // bytes held, a piece of 3 fails. read_cb_ is already empty here, so End does not call back
      // a second time.
      if (acc->size() + piece->size() > limit) {
        self->End(ErrorKind::kOther, "response body too large");
        return cb(Err("response body too large"));
      }
      acc->append(*piece);
      if (auto s = weak.lock()) self->DoRead([s](Result<std::string_view> p) { (*s)(p); });
    };
    net::post(ex_, [self = shared_from_this(), step] {
      self->DoRead([step](Result<std::string_view> p) { (*step)(p); });
    });
  }

  // May come from any thread, as it only posts. Once the body was read whole, ended_ is set and
  // End does nothing, so a connection already back in the pool is not touched.
  void Cancel() override {
    net::post(ex_, [self = shared_from_this()] { self->End(ErrorKind::kCancelled, "cancelled"); });
  }

 private:
  enum class ErrorKind { kOther, kCancelled, kTimeout };

  // Upstream completions run on the call's executor: a pooled connection keeps
  // the executor it was made with.
  template <class F>
  auto Bind(F&& f) {
    return net::bind_executor(ex_, std::forward<F>(f));
  }

  // ---- Start and connection --------------------------------------------------------
  void Start() {
    Counters().calls.fetch_add(1, std::memory_order_relaxed);
    auto u = ParseURL(req_.url);
    if (!u) return End(ErrorKind::kOther, u.error().msg);
    auto t = MakeUpstreamTarget(*u, req_.tls);
    if (!t) return End(ErrorKind::kOther, t.error().msg);
    target_ = std::move(*t);
    path_ = u->target;
    // The port is left out of Host only when it is the scheme's own: https on 443 gives "name",
    // http on 443 gives "name:443".
    bool default_port = u->port == (target_.tls ? 443 : 80);
    host_header_ = default_port ? u->host : u->host + ":" + std::to_string(u->port);
    if (auto s = UpstreamPool::Of(ex_).Take(target_.key)) {
      Counters().client_reused.fetch_add(1, std::memory_order_relaxed);
      up_ = std::move(*s);
      reused_ = true;
      return SendHead();
    }
    Connect();
  }

  void Connect() {
    Counters().client_opened.fetch_add(1, std::memory_order_relaxed);
    UpstreamPool::Of(ex_).opened.fetch_add(1, std::memory_order_relaxed);
    reused_ = false;
    Arm(req_.connect_timeout);
    // pending_ counts the upstream operations under way. Every start adds one and every handler
    // takes it off before anything else, even when the call has ended; BodyDone pools the
    // connection only at zero.
    ++pending_;
    ConnectUpstream(ex_, up_, resolver_, target_, [self = shared_from_this()](error_code ec, const char* what) {
      --self->pending_;
      if (self->ended_) return;
      if (ec) {
        auto hp = fmt::format("{}:{}", self->target_.host, self->target_.port);
        if (std::string_view(what) == "tls handshake")
          return self->End(ErrorKind::kOther, fmt::format("tls handshake with {}: {}", hp, ec.message()));
        return self->End(ErrorKind::kOther, fmt::format("dial tcp {}: {}", hp, ec.message()));
      }
      self->SendHead();
    });
  }

  // A pooled connection the upstream had closed: once more on a new one, when the
  // request may be sent twice and nothing of it is lost.
  bool Retry() {
    // Refused once a piece was taken from the source, since it can't be asked for again, or once a
    // reply byte came, since the upstream then did see the request. A body held in memory stays in
    // req_ and is simply sent again.
    if (!reused_ || retried_ || source_used_ || got_reply_bytes_ || !IdempotentMethod(req_.method)) return false;
    retried_ = true;
    up_.Close();
    // Bytes left from the old connection would otherwise be parsed as the start of the new one's
    // reply.
    ubuf_.consume(ubuf_.size());
    Connect();
    return true;
  }

  // ---- Request -------------------------------------------------------------------
  void SendHead() {
    // Replaces the connect timer. For a body held in memory this one period covers writing the
    // request and the whole wait for the reply head.
    Arm(req_.header_timeout);
    head_.clear();
    head_ += req_.method;
    head_ += ' ';
    head_ += path_;
    head_ += " HTTP/1.1\r\nHost: ";
    head_ += host_header_;
    head_ += "\r\n";
    for (const auto& [k, v] : req_.headers.Fields()) {
      // Host and the body's framing are written by this call itself, so a caller's copies could
      // contradict them. Headers that fail CleanHeader are left out without an error.
      if (EqualFold(k, "Host") || EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") ||
          EqualFold(k, "Connection") || !CleanHeader(k, v))
        continue;
      head_ += k;
      head_ += ": ";
      head_ += v;
      head_ += "\r\n";
    }
    streamed_ = bool(req_.body_source);
    chunked_ = streamed_ && !req_.body_length;
    if (streamed_) {
      if (chunked_) head_ += "Transfer-Encoding: chunked\r\n";
      else head_ += fmt::format("Content-Length: {}\r\n", *req_.body_length);
    } else if (!req_.body.empty() || req_.method == "POST" || req_.method == "PUT" || req_.method == "PATCH") {
      // An empty POST, PUT or PATCH still announces "Content-Length: 0"; an empty GET sends no
      // length at all.
      head_ += fmt::format("Content-Length: {}\r\n", req_.body.size());
    }
    head_ += "\r\n";
    // The buffers only point at head_ and req_.body, so neither may change until the write has
    // completed.
    std::array<net::const_buffer, 2> bufs{net::buffer(head_), net::buffer(req_.body)};
    if (streamed_) bufs[1] = net::const_buffer();
    ++pending_;
    net::async_write(up_, bufs, Bind([self = shared_from_this()](error_code ec, size_t) {
      --self->pending_;
      if (self->ended_) return;
      if (ec) {
        if (StaleConnectionError(ec) && self->Retry()) return;
        return self->Failed("write request", ec);
      }
      // The reply is read while a streamed body is still being sent, so an upstream's early answer
      // is noticed.
      if (self->streamed_) self->Ask();
      else self->upload_done_ = true;
      self->ReadHead();
    }));
  }

  // Asks the source for the next piece; its answer comes back on the executor.
  void Ask() {
    source_used_ = true;
    // Held weakly, so a source that keeps its callback does not keep the call alive; an answer
    // that comes after the call is gone is dropped.
    std::weak_ptr<Call> weak = shared_from_this();
    auto ex = ex_;
    auto given = std::make_shared<std::atomic<bool>>(false);
    req_.body_source([weak, ex, given](Result<std::string> piece) {
      if (given->exchange(true)) return;  // once per ask
      net::dispatch(ex, [weak, piece = std::move(piece)]() mutable {
        if (auto self = weak.lock()) self->Given(std::move(piece));
      });
    });
  }

  void Given(Result<std::string> piece) {
    if (ended_ || body_done_) return;
    if (!piece) return End(ErrorKind::kOther, "request body: " + piece.error().msg);
    // Kept in a member because the write below points at it. The next piece is asked for only
    // after that write, so it is not overwritten early.
    piece_ = std::move(*piece);
    bool last = piece_.empty();
    if (!chunked_) {
      sent_ += piece_.size();
      // Checked before the piece is written. With 10 announced, pieces of 6 and 4 and then the
      // empty one pass; 6 and 5 fail at 11, and 6 followed by the empty piece fails as too short.
      if (sent_ > *req_.body_length || (last && sent_ != *req_.body_length))
        return End(ErrorKind::kOther, "request body: not the length announced");
      if (last) {
        upload_done_ = true;
        if (!reading_head_done_) Arm(req_.header_timeout);
        return;
      }
    }
    std::array<net::const_buffer, 3> bufs;
    if (chunked_) {
      // A chunk is its size in hex, the bytes and a line end: 32768 bytes start with "8000\r\n".
      // The empty piece becomes the closing "0\r\n\r\n". The longest size line, 16 digits with its
      // line end and the final zero byte, takes 19 of the 24 bytes.
      int k = last ? std::snprintf(chunk_.data(), chunk_.size(), "0\r\n\r\n")
                   : std::snprintf(chunk_.data(), chunk_.size(), "%zx\r\n", piece_.size());
      bufs[0] = net::buffer(chunk_.data(), size_t(k));
      if (!last) bufs[2] = net::buffer("\r\n", 2);
    }
    bufs[1] = net::buffer(piece_);
    // Covers this write and the wait for the source's next piece. Once the reply head is in, the
    // single timer belongs to the reading of the body, so the upload leaves it alone.
    if (!reading_head_done_) Arm(req_.idle_timeout);
    ++pending_;
    net::async_write(up_, bufs, Bind([self = shared_from_this(), last](error_code ec, size_t) {
      --self->pending_;
      if (self->ended_ || self->body_done_) return;
      // An upstream that stops taking the body may still answer (413, ...): the
      // reply decides; the connection is not reused.
      if (ec) {
        self->upload_failed_ = true;
        return;
      }
      if (last) {
        self->upload_done_ = true;
        if (!self->reading_head_done_) self->Arm(self->req_.header_timeout);
        return;
      }
      self->Ask();
    }));
  }

  // ---- Reply -----------------------------------------------------------------------
  void ReadHead() {
    // A parser handles one message, so each interim reply and each retry needs a new one. ubuf_ is
    // kept, as it may already hold the start of the next head.
    parser_.emplace();
    parser_->header_limit(64u << 10);
    // Lifts Beast's own body limit: the body is handed out in pieces, and ReadAll applies the
    // caller's limit.
    parser_->body_limit(boost::none);
    // A reply to HEAD may announce a length but has no body; without this the parser would wait
    // for one.
    if (req_.method == "HEAD") parser_->skip(true);
    if (ubuf_.capacity() < 4096) ubuf_.reserve(4096);
    ubuf_.max_size((64u << 10) + 4096);
    ++pending_;
    http::async_read_header(up_, ubuf_, *parser_, Bind([self = shared_from_this()](error_code ec, size_t n) {
      --self->pending_;
      if (self->ended_) return;
      if (n > 0) self->got_reply_bytes_ = true;
      if (ec) {
        // No write may still be using up_ when Retry closes it and connects again.
        if (StaleConnectionError(ec) && self->pending_ == 0 && self->Retry()) return;
        return self->Failed("read reply head", ec);
      }
      self->got_reply_bytes_ = true;
      int status = int(self->parser_->get().result_int());
      if (status >= 100 && status < 200) {
        if (status == 101) return self->End(ErrorKind::kOther, "unexpected protocol switch");
        // The timer is not armed again, so interim replies do not extend the wait for the final
        // head.
        return self->ReadHead();  // an interim reply: wait for the final one
      }
      self->OnHead();
    }));
  }

  void OnHead() {
    reading_head_done_ = true;
    Disarm();
    auto& res = parser_->get();
    status_ = int(res.result_int());
    for (const auto& f : res) headers_.Add(f.name_string(), f.value());
    // Done before the callback: for a reply without a body the connection is already pooled or
    // closed when the caller learns of the head.
    if (parser_->is_done()) BodyDone();
    if (auto cb = std::move(on_head_)) {
      on_head_ = nullptr;
      cb(Ok());
    }
  }

  void DoRead(std::function<void(Result<std::string_view>)> cb) {
    // The order matters: a failed call repeats its error on every later read, while a body read to
    // its end keeps giving the empty piece. One read at a time, as there is one buffer and one
    // callback.
    if (failed_) return cb(std::unexpected(error_));
    if (!reading_head_done_) return cb(Err("no reply head yet"));
    if (body_done_) return cb(std::string_view());
    if (read_cb_) return cb(Err("a read is under way"));
    read_cb_ = std::move(cb);
    if (!buf_) buf_ = std::make_unique<char[]>(kReadPiece);
    ReadSome();
  }

  void ReadSome() {
    parser_->get().body().data = buf_.get();
    parser_->get().body().size = kReadPiece;
    Arm(req_.idle_timeout);
    ++pending_;
    http::async_read_some(up_, ubuf_, *parser_, Bind([self = shared_from_this()](error_code ec, size_t) {
      --self->pending_;
      if (self->ended_) return;
      // need_buffer only says that buf_ is full, which is normal for a long body.
      if (ec == http::error::need_buffer) ec = {};
      // A body without a length or chunks ends when the connection closes, so a TLS stream that
      // ends without its closing message counts as the end there. For other bodies it stays an
      // error.
      if (ec == ssl::error::stream_truncated && self->parser_->need_eof()) {
        ec = {};
        self->parser_->put_eof(ec);
      }
      if (ec == http::error::end_of_stream && self->parser_->is_done()) ec = {};
      if (ec) return self->Failed("read reply body", ec);
      // The parser lowers size to the space left: 32000 left means 768 bytes were read.
      size_t n = kReadPiece - self->parser_->get().body().size;
      bool done = self->parser_->is_done();
      // Only framing was read, such as a chunk's size line. An empty piece would tell the caller
      // that the body had ended, so read on.
      if (n == 0 && !done) return self->ReadSome();
      self->Disarm();
      if (done) self->BodyDone();
      // Emptied before the call, because the callback may start the next read at once, as
      // ReadAll's does. A last piece with data is delivered first; the read after it gets the
      // empty one.
      auto cb = std::move(self->read_cb_);
      self->read_cb_ = nullptr;
      cb(std::string_view(self->buf_.get(), n));
    }));
  }

  // The reply was read whole: the connection serves the next call when the
  // exchange ended cleanly on both sides.
  void BodyDone() {
    body_done_ = true;
    Disarm();
    // Left-over bytes in ubuf_ would be missing from, or mistaken for, the next call's reply, and
    // an operation still pending would act on a connection another call owns. A reply that came
    // before the upload was complete also closes it.
    bool reusable = upload_done_ && !upload_failed_ && parser_->keep_alive() && ubuf_.size() == 0 && pending_ == 0;
    if (reusable) UpstreamPool::Of(ex_).Put(target_.key, std::move(up_));
    else up_.Close();
    // Set without failed_: later handlers and Cancel do nothing, yet DoRead still reports a normal
    // end.
    ended_ = true;
  }

  // ---- Endings ---------------------------------------------------------------------
  void Failed(const char* what, error_code ec) {
    End(ErrorKind::kOther, fmt::format("{} {}: {}: {}", req_.method, sutils::RedactTarget(req_.url), what, ec.message()));
  }

  // Ends the call with an error (nothing once it has ended): the connection is
  // closed, and a callback still waiting gets the error, from the executor's queue.
  void End(ErrorKind kind, std::string msg) {
    if (ended_) return;
    ended_ = true;
    failed_ = true;
    if (kind == ErrorKind::kTimeout) msg = "timeout: " + msg;
    error_ = tvl::Error(std::move(msg));
    if (kind != ErrorKind::kCancelled && !error_.msg.empty())
      TVL_LOGD("client call {} {}: {}", req_.method, sutils::RedactTarget(req_.url), error_.msg);
    up_.Close();
    // Closing up_ does not stop a name lookup, which runs on the resolver. It is empty while no
    // connect was needed.
    if (resolver_) resolver_->cancel();
    Disarm();
    // Posted so that the callbacks never run inside the code that ended the call, such as
    // StartCall when the URL is bad.
    net::post(ex_, [self = shared_from_this()] {
      if (auto cb = std::move(self->on_head_)) {
        self->on_head_ = nullptr;
        cb(std::unexpected(self->error_));
      }
      if (auto cb = std::move(self->read_cb_)) {
        self->read_cb_ = nullptr;
        cb(std::unexpected(self->error_));
      }
    });
  }

  // ---- Time-outs -------------------------------------------------------------------
  void Arm(std::chrono::milliseconds d) {
    timer_.expires_after(d);
    // Cancelling can't recall a handler that is already queued with success. If wait 3 is queued
    // when Arm starts wait 4, the numbers differ and wait 3 does nothing.
    timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](error_code ec) {
      if (ec || self->ended_ || gen != self->timer_gen_) return;
      self->timed_out_ = true;
      self->End(ErrorKind::kTimeout, fmt::format("{} {}", self->req_.method, sutils::RedactTarget(self->req_.url)));
    });
  }
  void Disarm() {
    ++timer_gen_;
    timer_.cancel();
  }

  net::any_io_executor ex_;
  AsyncRequest req_;
  std::function<void(tvl::Status)> on_head_;
  std::function<void(Result<std::string_view>)> read_cb_;
  UpstreamTarget target_;
  std::string path_, host_header_, head_, piece_;
  UpstreamStream up_;
  std::optional<tcp::resolver> resolver_;
  net::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  // Bytes received but not yet parsed; shared by the head and body reads of one connection.
  beast::flat_buffer ubuf_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  std::unique_ptr<char[]> buf_;
  std::array<char, 24> chunk_{};
  uint64_t sent_ = 0;
  int pending_ = 0;
  int status_ = 0;
  Headers headers_;
  tvl::Error error_;
  bool reused_ = false, retried_ = false, source_used_ = false, got_reply_bytes_ = false;
  bool streamed_ = false, chunked_ = false, upload_done_ = false, upload_failed_ = false;
  bool reading_head_done_ = false, body_done_ = false, ended_ = false, failed_ = false, timed_out_ = false;
};

}  // namespace

// The running operations keep the call alive up to on_head. After that, with no read pending,
// dropping the returned pointer destroys the call and closes its connection.
std::shared_ptr<AsyncCall> StartCall(const boost::asio::any_io_executor& ex, AsyncRequest req,
                                     std::function<void(Status)> on_head) {
  auto call = std::make_shared<Call>(ex, std::move(req), std::move(on_head));
  call->Begin();
  return call;
}

// A call retried after a stale pooled connection counts as both reused and opened, so the two can
// add up to more than the calls.
AsyncClientStats GetAsyncClientStats() {
  auto c = CounterTotals();
  return {c.calls, c.client_opened, c.client_reused};
}

size_t IdleUpstreamConnections(const boost::asio::any_io_executor& ex) { return UpstreamPool::Of(ex).Idle(); }

}  // namespace tvl::web
