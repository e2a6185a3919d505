// The HTTP/2 session template (internal; instantiated in h2_plain.cc and h2_tls.cc).
//
// A second carrier of the same exchanges as the HTTP/1.1 session: each stream
// becomes a Context (one of the connection's, reset between streams), is matched
// and served by the application, and is the ReplySink of its reply (a buffered
// body, a file range, a streamed body), which goes out as HEADERS and DATA frames
// framed by libnghttp2. Everything that touches the nghttp2 session runs on
// the connection's executor; handlers run on handler threads (a non-blocking
// route on the I/O thread), so that a slow stream never holds the others of its
// connection. A small request body (a declared length up to kPreloadBody) is
// received whole before the handler runs, within the server's body memory budget
// and kH2BodyLimit; any other is streamed to the handler as it reads: the I/O
// thread copies each DATA frame straight into the buffer of the read under way and
// wakes the handler once that buffer is full, and each stream's flow-control window
// is opened only as far as its handler has taken the bytes (into a read's buffer,
// or out of what waited for one). The connection's window is opened as bytes
// arrive, so a slow reader holds its own stream and no other. Websockets and
// connection take-overs belong to HTTP/1.1 (501 here); a reverse proxy goes through
// a blocking client on the handler thread.
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "common/concurrent/blocking.h"
#include "common/web/exchange.h"
#include "common/web/server_core.h"

namespace tvl::web {

// Largest request body of an HTTP/2 stream received whole; larger is answered 413.
inline constexpr size_t kH2BodyLimit = 64u << 20;
// The flow-control window of each stream (what a streamed body may have waiting for
// its handler) and of the connection.
inline constexpr uint32_t kH2StreamWindow = 1u << 20;
inline constexpr int32_t kH2ConnectionWindow = 16 << 20;

template <class Stream>
class H2Session : public SessionBase, public std::enable_shared_from_this<H2Session<Stream>> {
 public:
  H2Session(std::shared_ptr<ServerCore> srv, Stream&& s, std::string remote, bool tls, bool tunnelled)
      : srv_(std::move(srv)),
        stream_(std::move(s)),
        remote_(std::move(remote)),
        tls_(tls),
        tunnelled_(tunnelled),
        watchdog_(stream_.get_executor()) {}
  ~H2Session() override {
    CloseStreams();
    if (ng_) nghttp2_session_del(ng_);
    if (registered_) srv_->Unregister(this);
  }

  void Keep(std::shared_ptr<void> k) { keep_ = std::move(k); }

  // On the connection's executor. `preread`: bytes already read from the
  // connection (the preface an HTTP/1.1 parser took for a request head).
  void Start(std::string preread) {
    srv_->Register(this);
    registered_ = true;
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Session::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Session::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Session::OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Session::OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Session::OnStreamClose);
    // Windows are opened by what was taken (Consume), not by what arrived.
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_server_new2(&ng_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return Close();
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(srv_->opts.header_limit)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kH2StreamWindow},
    };
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kH2ConnectionWindow);
    if (!preread.empty() && !Receive(preread.data(), preread.size())) return;
    if (srv_->stopping) GoAway();
    Flush();
    Read();
  }

  // SessionBase
  void CloseIfIdle() override { GoAway(); }
  void ForceClose() override { Close(); }
  net::any_io_executor Executor() override { return stream_.get_executor(); }

 private:
  static constexpr uint32_t kMaxStreams = 128;
  // What one read of the connection takes: while a request body streams in, and else.
  static constexpr size_t kBodyRead = 256u << 10, kHeadRead = 16u << 10;
  // Bytes a streamed reply may have queued before its producer waits.
  static constexpr size_t kStreamQueueMax = 256u << 10;

  // Contexts of finished streams, reset, for the connection's next streams (a
  // stream may end on a handler thread).
  struct ContextPool {
    std::mutex mu;
    std::vector<std::unique_ptr<Context>> spare;
    std::unique_ptr<Context> Take() {
      std::lock_guard lk(mu);
      if (spare.empty()) return std::make_unique<Context>();
      auto c = std::move(spare.back());
      spare.pop_back();
      return c;
    }
    void Give(std::unique_ptr<Context> c) {
      std::lock_guard lk(mu);
      if (spare.size() < 8) spare.push_back(std::move(c));
    }
  };

  // One request/reply exchange, and the sink of its reply.
  struct H2Stream : RequestIo, ReplySink, std::enable_shared_from_this<H2Stream> {
    int32_t id = 0;
    std::weak_ptr<ServerCore> srv;
    std::weak_ptr<H2Session> session;
    std::shared_ptr<ContextPool> pool;
    std::string method, path, authority;
    Headers headers;
    size_t header_bytes = 0;
    std::string body;
    size_t body_reserved = 0;
    bool request_done = false;  // the request (head and body) is in
    bool in_dropped = false;    // a streamed body's handler is done: the rest is dropped
    bool answered = false;      // a reply was submitted
    std::unique_ptr<Context> ctx;
    std::shared_ptr<App> app;
    RouteMatch match;
    bool head = false;

    // The reply's body source (read by the data callback on the I/O thread).
    enum class Out { kNone, kBuffer, kFile, kStream } out = Out::kNone;
    std::string out_body;
    size_t out_pos = 0;
    std::shared_ptr<FileRange> file;
    // kStream, shared with the producer's thread.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> chunks;
    size_t chunk_pos = 0, queued = 0;
    bool producer_done = false;
    std::atomic<bool> closed{false};
    // What the reply sent: its status once submitted, the body bytes handed to the
    // connection. Written on the I/O thread.
    Context::ReplyEnd sent;

    ~H2Stream() override {
      if (ctx) {
        // A file's or a stream's reply has ended: its hook hears what went out. Here,
        // once the handler and any producer are done with the stream.
        ctx->EndReply(sent);
        ctx->Reset();  // it may still call back into this object
        pool->Give(std::move(ctx));
      }
      if (body_reserved)
        if (auto s = srv.lock()) s->ReleaseBodyMemory(body_reserved);
    }
    // A streamed body (streaming), under mu: what the connection received while no
    // read was under way for it (at most the stream's window), and the read under
    // way, whose buffer the connection fills as the bytes arrive; in_done once the
    // client ended the stream.
    bool streaming = false;
    std::string in;
    size_t in_pos = 0;
    bool in_done = false;
    bool reading = false;    // a read StartBodyRead left to the connection
    char* rd_buf = nullptr;  // set while it fills: rd_got of its rd_want bytes are in
    size_t rd_want = 0, rd_got = 0;
    Result<size_t> started = size_t(0);  // a read that ended within StartBodyRead
    std::chrono::steady_clock::duration io_timeout{};

    // Reads until buf holds n bytes or the body has ended. On the handler's thread.
    Result<size_t> ReadBody(char* buf, size_t n) override {
      StartBodyRead(buf, n);
      return FinishBodyRead();
    }
    // Takes what waits already and leaves the rest of buf to the connection, which
    // fills it while this thread goes on. The window of what was taken here is
    // handed back through the I/O thread.
    void StartBodyRead(char* buf, size_t n) override {
      started = size_t(0);
      if (!streaming || n == 0) return;
      auto s = session.lock();
      if (!s) {
        started = Err("stream closed");
        return;
      }
      size_t take;
      {
        std::lock_guard lk(mu);
        take = std::min(n, in.size() - in_pos);
        std::memcpy(buf, in.data() + in_pos, take);
        in_pos += take;
        if (in_pos == in.size()) {
          in.clear();
          in_pos = 0;
        }
        if (take == n || in_done) started = take;
        else if (closed) started = Err("stream closed by the client");
        else reading = true, rd_buf = buf, rd_want = n, rd_got = take;
      }
      if (take) s->Consume(this->shared_from_this(), take);
    }
    // Waits for the read StartBodyRead began; it gives up once no byte has come
    // for the I/O time-out, and buf is the caller's again whatever the outcome.
    Result<size_t> FinishBodyRead() override {
      std::unique_lock lk(mu);
      if (!std::exchange(reading, false)) return std::exchange(started, size_t(0));
      concurrent::ScopedBlocking blocking;
      for (size_t seen = rd_got;; seen = rd_got) {
        if (cv.wait_for(lk, io_timeout, [&] { return !rd_buf || closed.load(); })) break;
        if (rd_got == seen) {
          rd_buf = nullptr;
          return Err("request body read timed out");
        }
      }
      if (rd_buf) {
        rd_buf = nullptr;
        return Err("stream closed by the client");
      }
      return rd_got;
    }
    bool ClientGone() const override {
      auto s = srv.lock();
      return closed.load() || !s || s->stopping.load();
    }
    bool ReserveBodyMemory(size_t n) override {
      auto s = srv.lock();
      if (s && s->ReserveBodyMemory(n)) return true;
      refused = 503;
      return false;
    }
    std::atomic<int> refused{0};  // a body the layer refused: the status to answer
    void ReleaseBodyMemory(size_t n) override {
      if (auto s = srv.lock()) s->ReleaseBodyMemory(n);
    }

    // ReplySink
    void OnIo(std::function<void()> fn) override {
      auto s = session.lock();
      if (!s) return;
      s->srv_->PostIo(s->stream_.get_executor(), [s, self = this->shared_from_this(), fn = std::move(fn)] {
        fn();
        s->Flush();
      });
    }
    void OffIo(std::function<void()> fn) override {
      auto s = session.lock();
      if (!s) return;
      s->srv_->pool->Post([s, self = this->shared_from_this(), fn = std::move(fn)] { fn(); });
    }
    void SendBuffered() override {
      if (auto s = session.lock()) s->Respond(this->shared_from_this(), nullptr);
    }
    void SendFile(std::shared_ptr<FileRange> fs) override {
      if (auto s = session.lock()) s->Respond(this->shared_from_this(), std::move(fs));
    }
    // Upgrades and connection take-overs belong to HTTP/1.1 connections.
    void Upgrade() override {
      ctx->ResponseHeaders().Clear();
      ctx->Empty(501);
      SendBuffered();
    }
    Status StreamHead(std::optional<uint64_t> length) override {
      auto s = session.lock();
      if (!s) return Err("stream closed");
      out = Out::kStream;
      s->srv_->PostIo(s->stream_.get_executor(), [s, st = this->shared_from_this(), length] {
        if (s->closed_ || st->closed) return;
        s->SubmitReply(st, length, !st->head);
        s->Flush();
      });
      return Ok();
    }
    // Queues the bytes for the data callback; waits while too many are queued.
    Status StreamChunk(std::string_view bytes) override {
      auto s = session.lock();
      if (!s) return Err("stream closed");
      {
        std::unique_lock lk(mu);
        if (queued >= kStreamQueueMax) {
          concurrent::ScopedBlocking blocking;
          auto deadline = std::chrono::steady_clock::now() + s->srv_->opts.io_timeout;
          if (!cv.wait_until(lk, deadline, [&] { return closed.load() || queued < kStreamQueueMax; }))
            return Err("stream write timed out");
        }
        if (closed) return Err("stream closed by the client");
        chunks.emplace_back(bytes);
        queued += bytes.size();
      }
      s->Resume(id);
      return Ok();
    }
    void StreamEnd(bool whole) override {
      if (head && whole) return;  // the head went out without a body
      {
        std::lock_guard lk(mu);
        producer_done = true;
      }
      auto s = session.lock();
      if (!s) return;
      s->srv_->PostIo(s->stream_.get_executor(), [s, st = this->shared_from_this(), whole] {
        if (s->closed_ || !s->Find(st->id)) return;
        // A cut-off body is reset, so the client never takes it for a whole one.
        if (!whole) nghttp2_submit_rst_stream(s->ng_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
        else nghttp2_session_resume_data(s->ng_, st->id);
        s->Flush();
      });
    }
  };
  using StreamPtr = std::shared_ptr<H2Stream>;

  static H2Session* Self(void* user) { return static_cast<H2Session*>(user); }
  StreamPtr Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // ---- nghttp2 callbacks (I/O thread, inside Receive or Flush) ----
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* self = Self(user);
    auto st = std::make_shared<H2Stream>();
    st->id = f->hd.stream_id;
    st->srv = self->srv_;
    st->session = self->weak_from_this();
    st->pool = self->contexts_;
    st->io_timeout = self->srv_->opts.io_timeout;
    self->streams_[st->id] = std::move(st);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers: dropped
    auto* self = Self(user);
    auto st = self->Find(f->hd.stream_id);
    if (!st) return 0;
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > self->srv_->opts.header_limit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") st->method.assign(v);
    else if (n == ":path") st->path.assign(v);
    else if (n == ":authority") st->authority.assign(v);
    else if (!n.empty() && n.front() == ':') return 0;  // :scheme
    else if (n == "cookie") {
      // Cookies may come split over several fields; handlers see one header.
      if (const std::string* c = st->headers.Find("cookie")) st->headers.Set("cookie", *c + "; " + std::string(v));
      else st->headers.Add(n, v);
    } else {
      st->headers.Add(n, v);
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* ng, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* self = Self(user);
    auto st = self->Find(id);
    // The connection's window is opened as bytes arrive; a stream's, for a body
    // received whole, too, and for a streamed one as its handler takes them.
    nghttp2_session_consume_connection(ng, len);
    if (st && st->streaming && !st->in_dropped) return self->Arrived(st, data, len), 0;
    nghttp2_session_consume_stream(ng, id, len);
    if (!st || st->answered) return 0;  // refused already: the rest is dropped
    if (st->body.size() + len > kH2BodyLimit) return self->Refuse(st, 413), 0;
    if (st->body.size() + len > st->body_reserved) {
      size_t want = std::min(kH2BodyLimit, std::max(st->body_reserved * 2, st->body.size() + len + (64u << 10)));
      if (auto cl = DigitsValue(st->headers.Find("content-length")); cl && *cl <= kH2BodyLimit)
        want = std::max<size_t>(want, size_t(*cl));
      if (!self->srv_->ReserveBodyMemory(want - st->body_reserved)) return self->Refuse(st, 503), 0;
      st->body_reserved = want;
      st->body.reserve(want);
    }
    st->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    auto* self = Self(user);
    auto st = self->Find(f->hd.stream_id);
    if (!st || st->request_done) return 0;
    if (!(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      // A request head with a body to come: a small declared body is received
      // whole first, any other is streamed to the handler from now on.
      if (f->hd.type != NGHTTP2_HEADERS || st->answered) return 0;
      auto cl = DigitsValue(st->headers.Find("content-length"));
      if (cl && *cl <= kPreloadBody) return 0;
      st->streaming = true;
      self->Begin(st);
      return 0;
    }
    st->request_done = true;
    if (st->streaming) {
      {
        std::lock_guard lk(st->mu);
        st->in_done = true;
        st->rd_buf = nullptr;  // a read under way ends with what it has
      }
      st->cv.notify_all();
      return 0;
    }
    if (!st->answered) self->Begin(st);
    return 0;
  }

  // A streamed body's bytes: into the buffer of the read under way, which wakes its
  // reader once full; what does not fit waits for the next read (at most the
  // stream's window, as the client may send no more until some is taken).
  void Arrived(const StreamPtr& st, const uint8_t* data, size_t len) {
    size_t placed = 0;
    bool wake = false;
    {
      std::lock_guard lk(st->mu);
      if (st->rd_buf) {
        placed = std::min(len, st->rd_want - st->rd_got);
        std::memcpy(st->rd_buf + st->rd_got, data, placed);
        st->rd_got += placed;
        if (st->rd_got == st->rd_want) {
          st->rd_buf = nullptr;
          wake = true;
        }
      }
      if (placed < len) {
        if (st->in_pos > 0 && st->in_pos >= st->in.size() / 2) {
          st->in.erase(0, st->in_pos);
          st->in_pos = 0;
        }
        st->in.append(reinterpret_cast<const char*>(data) + placed, len - placed);
      }
    }
    // What a read's buffer took is the handler's: its window opens at once.
    if (placed) nghttp2_session_consume_stream(ng_, st->id, placed);
    if (wake) st->cv.notify_all();
  }

  // Opens a streamed body's window by what its handler took. Any thread.
  void Consume(const StreamPtr& st, size_t n) {
    srv_->PostIo(stream_.get_executor(), [self = this->shared_from_this(), st, n] {
      if (self->closed_ || !self->Find(st->id)) return;
      nghttp2_session_consume_stream(self->ng_, st->id, n);
      self->Flush();
    });
  }

  // The handler is done with its request: what of a streamed body is left is
  // taken in and dropped, as for a refused one (some clients take a reset after
  // the reply for a failure). On the I/O thread.
  void DropBody(const StreamPtr& st) {
    if (!st->streaming || st->in_dropped || closed_ || !Find(st->id)) return;
    st->in_dropped = true;
    size_t unread;
    {
      std::lock_guard lk(st->mu);
      unread = st->in.size() - st->in_pos;
      st->in = std::string();
      st->in_pos = 0;
      st->rd_buf = nullptr;
    }
    if (unread) nghttp2_session_consume_stream(ng_, st->id, unread);
    Flush();
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* self = Self(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    auto st = std::move(it->second);
    self->streams_.erase(it);
    {
      std::lock_guard lk(st->mu);
      st->closed = true;
    }
    st->cv.notify_all();
    // Work still under way for the stream (a handler's outgoing calls) ends.
    if (st->ctx) st->ctx->internal().stop.request_stop();
    return 0;
  }

  // ---- Requests ----
  // Answers a stream with a status and no body, and stops its request.
  void Refuse(const StreamPtr& st, int status) {
    if (st->answered) return;
    st->answered = true;
    st->in_dropped = true;  // a streamed body's bytes go nowhere now
    st->body = std::string();
    if (st->body_reserved) srv_->ReleaseBodyMemory(st->body_reserved);
    st->body_reserved = 0;
    std::string code = std::to_string(status);
    nghttp2_nv nv[] = {Nv(":status", code), Nv("content-length", "0")};
    // The rest of its body is taken in and dropped (some clients take a reset
    // after the reply for a failure).
    nghttp2_submit_response(ng_, st->id, nv, 2, nullptr);
  }

  // The request is in: build its context and run the route.
  void Begin(const StreamPtr& st) {
    if (st->method == "CONNECT" || st->path.empty() || (st->path.front() != '/' && st->path != "*"))
      return Refuse(st, st->method == "CONNECT" ? 501 : 400);
    // An identity header given twice is ambiguous: which one did the edge set?
    for (auto name : kIdentityHeaders) {
      int n = 0;
      for (const auto& [k, v] : st->headers.Fields())
        if (EqualFold(k, name)) ++n;
      if (n > 1) return Refuse(st, 400);
    }
    if (!st->authority.empty() && !st->headers.Has("host")) st->headers.Add("host", st->authority);
    st->ctx = contexts_->Take();
    st->head = st->method == "HEAD";
    st->ctx->InitRequest(std::move(st->method), std::move(st->path), std::move(st->headers), remote_, tls_);
    if (tunnelled_) st->ctx->MarkTunnelled();
    st->ctx->SetIo(st.get());
    st->ctx->internal().multiplexed = true;
    // The context owns the body; the reservation stays with the stream. A
    // streamed body is read through the stream.
    if (!st->streaming) st->ctx->SetPresetBody(std::move(st->body));
    st->body = std::string();
    PathCounters().requests.fetch_add(1, std::memory_order_relaxed);
    st->app = srv_->CurrentApp();
    st->match = st->app->Match(*st->ctx);
    st->answered = true;
    if (st->match.non_blocking && !st->streaming) {
      {
        concurrent::ScopedDisallowBlocking no_blocking;
        st->app->Serve(*st->ctx, st->match);
      }
      return FinishChain(*st->ctx, *st, true, 0);
    }
    srv_->pool->Post([self = this->shared_from_this(), st] {
      st->app->Serve(*st->ctx, st->match);
      FinishChain(*st->ctx, *st, false, st->refused.load());
      if (st->streaming) self->srv_->PostIo(self->stream_.get_executor(), [self, st] { self->DropBody(st); });
    });
  }

  static nghttp2_nv Nv(std::string_view n, std::string_view v) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE};
  }

  static bool ConnectionSpecific(std::string_view name) {
    for (std::string_view h : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"})
      if (EqualFold(name, h)) return true;
    return false;
  }

  // Submits the reply's head (and its body source), on the I/O thread.
  // `length`: the Content-Length to announce, none for a streamed body.
  void SubmitReply(const StreamPtr& st, std::optional<uint64_t> length, bool has_body) {
    auto& ctx = *st->ctx;
    st->sent.status = ctx.Status();
    std::string status = std::to_string(ctx.Status());
    std::vector<std::string> names;  // lower-case copies (HTTP/2 field names)
    names.reserve(ctx.ResponseHeaders().Fields().size());
    std::vector<nghttp2_nv> nv;
    nv.reserve(ctx.ResponseHeaders().Fields().size() + 2);
    nv.push_back(Nv(":status", status));
    for (const auto& [k, v] : ctx.ResponseHeaders().Fields()) {
      if (ConnectionSpecific(k) || EqualFold(k, "content-length")) continue;
      std::string& n = names.emplace_back(k);
      for (auto& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    size_t i = 0;
    for (const auto& [k, v] : ctx.ResponseHeaders().Fields()) {
      if (ConnectionSpecific(k) || EqualFold(k, "content-length")) continue;
      nv.push_back(Nv(names[i++], v));
    }
    std::string len = length ? std::to_string(*length) : std::string();
    if (length) nv.push_back(Nv("content-length", len));
    nghttp2_data_provider prd{};
    prd.source.ptr = st.get();
    prd.read_callback = &H2Session::ReadReply;
    int rv = nghttp2_submit_response(ng_, st->id, nv.data(), nv.size(), has_body ? &prd : nullptr);
    if (rv != 0) nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
  }

  // A buffered or file reply, on the I/O thread.
  void Respond(const StreamPtr& st, std::shared_ptr<FileRange> fs) {
    if (closed_ || st->closed) return;
    auto& ctx = *st->ctx;
    if (fs) {
      st->out = H2Stream::Out::kFile;
      st->file = std::move(fs);
      uint64_t n = st->file->remaining;
      return SubmitReply(st, n, !st->head && n > 0);
    }
    int status = ctx.Status();
    std::optional<uint64_t> length;
    if (st->head) length = HeadReplyLength(ctx);
    else if (status >= 200 && status != 204 && status != 304) length = ctx.ResponseBody().size();
    st->out = H2Stream::Out::kBuffer;
    st->out_body = std::move(ctx.MutableResponseBody());
    SubmitReply(st, length, !st->head && !st->out_body.empty());
  }

  void Resume(int32_t id) {
    srv_->PostIo(stream_.get_executor(), [self = this->shared_from_this(), id] {
      if (self->closed_ || !self->Find(id)) return;
      nghttp2_session_resume_data(self->ng_, id);
      self->Flush();
    });
  }

  // The data callback: copies the next piece of a reply body.
  static ssize_t ReadReply(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                           nghttp2_data_source* src, void*) {
    auto* st = static_cast<H2Stream*>(src->ptr);
    ssize_t n = ReadReplyBody(st, buf, len, flags);
    if (n > 0) st->sent.body_bytes += uint64_t(n);
    return n;
  }
  static ssize_t ReadReplyBody(H2Stream* st, uint8_t* buf, size_t len, uint32_t* flags) {
    switch (st->out) {
      case H2Stream::Out::kBuffer: {
        size_t n = std::min(len, st->out_body.size() - st->out_pos);
        std::memcpy(buf, st->out_body.data() + st->out_pos, n);
        st->out_pos += n;
        if (st->out_pos == st->out_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return ssize_t(n);
      }
      case H2Stream::Out::kFile: {
        auto& f = *st->file;
        size_t want = size_t(std::min<uint64_t>(len, f.remaining));
        ssize_t n = ::pread(f.fd, buf, want, off_t(f.offset));
        if (n <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the file shrank: reset the stream
        f.offset += uint64_t(n);
        f.remaining -= uint64_t(n);
        if (f.remaining == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return n;
      }
      case H2Stream::Out::kStream: {
        size_t n = 0;
        {
          std::lock_guard lk(st->mu);
          while (n < len && !st->chunks.empty()) {
            auto& c = st->chunks.front();
            size_t take = std::min(len - n, c.size() - st->chunk_pos);
            std::memcpy(buf + n, c.data() + st->chunk_pos, take);
            n += take;
            st->chunk_pos += take;
            if (st->chunk_pos == c.size()) {
              st->chunks.pop_front();
              st->chunk_pos = 0;
            }
          }
          st->queued -= n;
          if (st->chunks.empty() && st->producer_done) *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        st->cv.notify_all();
        if (n == 0 && !(*flags & NGHTTP2_DATA_FLAG_EOF)) return NGHTTP2_ERR_DEFERRED;
        return ssize_t(n);
      }
      case H2Stream::Out::kNone:
        break;
    }
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }

  // ---- Connection I/O ----
  bool Receive(const char* data, size_t n) {
    ssize_t r = nghttp2_session_mem_recv(ng_, reinterpret_cast<const uint8_t*>(data), n);
    if (r < 0) {
      Close();
      return false;
    }
    return true;
  }

  bool Receiving() const {
    for (const auto& [id, st] : streams_)
      if (!st->request_done) return true;
    return false;
  }
  bool StreamingBodies() const {
    for (const auto& [id, st] : streams_)
      if (st->streaming && !st->request_done && !st->in_dropped) return true;
    return false;
  }

  void Read() {
    if (closed_) return;
    // A connection with nothing in flight may idle so long; a request must keep
    // coming within the I/O time-out; while replies are being made, no limit.
    auto& low = beast::get_lowest_layer(stream_);
    if (streams_.empty()) low.expires_after(srv_->opts.idle_timeout);
    else if (Receiving()) low.expires_after(srv_->opts.io_timeout);
    else low.expires_never();
    // Large reads while a body streams in (fewer wake-ups and calls a mebibyte),
    // small ones otherwise (an idle connection holds little).
    const size_t want = StreamingBodies() ? kBodyRead : kHeadRead;
    if (in_.size() != want) in_ = std::vector<char>(want);
    stream_.async_read_some(net::buffer(in_), [self = this->shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->Close();
      if (!self->Receive(self->in_.data(), n)) return;
      self->Flush();
      self->Read();
    });
  }

  // Sends what nghttp2 has ready, then watches that it keeps going out.
  void Flush() {
    FlushFrames();
    if (!closed_) WatchProgress();
  }

  // True while reply bytes wait to go out: frames being written, or a stream's
  // body not yet handed to nghttp2 (held back by the client's flow-control window).
  bool OutputPending() {
    if (writing_) return true;
    for (const auto& [id, st] : streams_) {
      switch (st->out) {
        case H2Stream::Out::kBuffer:
          if (st->out_pos < st->out_body.size()) return true;
          break;
        case H2Stream::Out::kFile:
          if (st->file && st->file->remaining > 0) return true;
          break;
        case H2Stream::Out::kStream: {
          std::lock_guard lk(st->mu);
          if (st->queued > 0) return true;
          break;
        }
        case H2Stream::Out::kNone:
          break;
      }
    }
    return false;
  }

  // The write deadline of the connection: while reply bytes are pending, some must
  // go out within the I/O time-out. A client that stops reading its socket, or
  // grants no flow-control window, would otherwise hold its streams' bodies and
  // their producers' threads for as long as it keeps the connection open; the
  // connection is closed instead, which ends every stream of it.
  void WatchProgress() {
    if (watching_ || !OutputPending()) return;
    watching_ = true;
    sent_at_watch_ = sent_;
    watchdog_.expires_after(srv_->opts.io_timeout);
    watchdog_.async_wait([self = this->shared_from_this()](error_code ec) {
      self->watching_ = false;
      if (ec || self->closed_) return;
      if (self->sent_ == self->sent_at_watch_ && self->OutputPending()) return self->Close();
      self->WatchProgress();
    });
  }

  void FlushFrames() {
    if (writing_ || closed_) return;
    out_.clear();
    for (;;) {
      const uint8_t* d = nullptr;
      ssize_t n = nghttp2_session_mem_send(ng_, &d);
      if (n < 0) return Close();
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(d), size_t(n));
      if (out_.size() >= (64u << 10)) break;
    }
    if (out_.empty()) {
      if (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_)) Close();
      return;
    }
    writing_ = true;
    beast::get_lowest_layer(stream_).expires_after(srv_->opts.io_timeout);
    net::async_write(stream_, net::buffer(out_), [self = this->shared_from_this()](error_code ec, size_t n) {
      self->writing_ = false;
      self->sent_ += n;
      if (ec) return self->Close();
      self->Flush();
    });
  }

  // Graceful end: no new streams; those in flight finish, then the connection closes.
  void GoAway() {
    if (closed_ || goaway_) return;
    goaway_ = true;
    nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    Flush();
  }

  void CloseStreams() {
    for (auto& [id, st] : streams_) {
      {
        std::lock_guard lk(st->mu);
        st->closed = true;
      }
      st->cv.notify_all();
      if (st->ctx) st->ctx->internal().stop.request_stop();
    }
    streams_.clear();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    CloseStreams();
    watchdog_.cancel();
    error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

  std::shared_ptr<ServerCore> srv_;
  std::shared_ptr<void> keep_;
  std::shared_ptr<ContextPool> contexts_ = std::make_shared<ContextPool>();
  Stream stream_;
  std::string remote_;
  bool tls_, tunnelled_;
  bool registered_ = false;
  nghttp2_session* ng_ = nullptr;
  std::unordered_map<int32_t, StreamPtr> streams_;
  std::vector<char> in_;
  std::string out_;
  bool writing_ = false, closed_ = false, goaway_ = false;
  // The write deadline (WatchProgress): bytes written so far, and at the last look.
  net::steady_timer watchdog_;
  uint64_t sent_ = 0, sent_at_watch_ = 0;
  bool watching_ = false;
};

}  // namespace tvl::web
