// The HTTP session template (internal; instantiated in server_plain.cc and server_tls.cc).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "common/concurrent/crash_trace.h"
#include "common/web/exchange.h"
#include "common/web/proxy_exchange.h"
#include "common/web/server_core.h"

namespace tvl::web {

// The origin-form of an absolute-form request target ("http://host:8080/a?b" ->
// "/a?b", "http://host" -> "/"); other targets as they are.
inline std::string OriginForm(std::string_view target) {
  if (target.empty() || target.front() == '/') return std::string(target);
  auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::string(target);
  std::string_view scheme = target.substr(0, scheme_end);
  if (!EqualFold(scheme, "http") && !EqualFold(scheme, "https")) return std::string(target);
  std::string_view rest = target.substr(scheme_end + 3);
  auto path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return "/";
  if (rest[path] == '?') return "/" + std::string(rest.substr(path));
  return std::string(rest.substr(path));
}

// The position of an identity header's name (in any case) in kIdentityHeaders, or
// kNotIdentity. The names differ in length or, among those of one length, in the
// low five bits of their third letter: one comparison tells.
inline constexpr size_t kNotIdentity = std::size(kIdentityHeaders);
namespace identity_detail {
constexpr size_t kLongest = std::ranges::max(kIdentityHeaders, {}, [](std::string_view n) { return n.size(); }).size();
using Table = std::array<std::array<uint8_t, 32>, kLongest + 1>;
constexpr Table Make() {
  Table t{};
  for (auto& row : t) row.fill(uint8_t(kNotIdentity));
  for (size_t i = 0; i < std::size(kIdentityHeaders); ++i) {
    const std::string_view id = kIdentityHeaders[i];
    t[id.size()][id[2] & 31] = uint8_t(i);
  }
  return t;
}
inline constexpr Table kAt = Make();
static_assert([] {
  size_t used = 0;
  for (const auto& row : kAt)
    for (uint8_t at : row) used += at != kNotIdentity;
  return used == std::size(kIdentityHeaders);
}(), "two identity names share a place in the table");
}  // namespace identity_detail
inline size_t IdentityHeaderIndex(std::string_view name) {
  if (name.size() < 3 || name.size() > identity_detail::kLongest) return kNotIdentity;
  const size_t at = identity_detail::kAt[name.size()][name[2] & 31];
  if (at == kNotIdentity) return kNotIdentity;
  const std::string_view id = kIdentityHeaders[at];
  return EqualFoldBytes(name.data(), id.data(), id.size()) ? at : kNotIdentity;
}

// ---------------------------------------------------------------------------
// HTTP sessions.

// One connection. It reads a request at a time and is the ReplySink of that
// request's exchange; the context and the reply's message are the connection's,
// reset between requests.
template <class Stream>
class Session : public SessionBase,
                public RequestIo,
                public ReplySink,
                public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(std::shared_ptr<ServerCore> srv, Stream&& s, std::string remote, bool tls, bool tunnelled)
      : srv_(std::move(srv)), stream_(std::move(s)), remote_(std::move(remote)), tls_(tls), tunnelled_(tunnelled) {}
  ~Session() override {
    ctx_.reset();
    ReleasePreload();
    if (registered_) srv_->Unregister(this);
  }

  // Keeps k alive as long as the session (the TLS context it was accepted with).
  void Keep(std::shared_ptr<void> k) { keep_ = std::move(k); }

  void Start() {
    srv_->Register(this);
    registered_ = true;
    Lowest().OnWatchDue([weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->WatchDue();
    });
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->ReadHead(); });
    } else {
      beast::get_lowest_layer(stream_).expires_after(srv_->opts.io_timeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (ec) return self->Close();
        const unsigned char* proto = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(self->stream_.native_handle(), &proto, &len);
        if (std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) == "h2") return self->StartH2({});
        self->ReadHead();
      });
    }
  }

  // SessionBase
  void CloseIfIdle() override {
    if (idle_) Close();
  }
  void ForceClose() override { Close(); }
  net::any_io_executor Executor() override { return stream_.get_executor(); }

  // RequestIo, called from the handler thread. A read fills the whole buffer (or
  // ends with the body): the I/O thread parses piece after piece into it and wakes
  // this thread once.
  Result<size_t> ReadBody(char* buf, size_t n) override {
    StartBodyRead(buf, n);
    return FinishBodyRead();
  }
  void StartBodyRead(char* buf, size_t n) override {
    started_.reset();
    started_result_ = size_t(0);
    if (n == 0 || body_done_.load()) return;
    if (on_io_) {
      started_result_ = Err("request body read on an I/O thread");
      return;
    }
    // Only so many handler threads may wait for a streamed body at once.
    if (srv_->body_streams.fetch_add(1) >= srv_->opts.max_body_streams) {
      srv_->body_streams.fetch_sub(1);
      refused_status_ = 503;
      started_result_ = Err("too many request bodies streamed at once");
      return;
    }
    auto f = PostIo([this, buf, n](auto done) {
      // Beast reads at most the buffer's free capacity per call: give it room
      // (reserve also raises the maximum, which bounds trailers: set it again).
      size_t room = std::min(kCopyBuffer * 2, BodyBufferMax());
      if (buf_.capacity() < room) buf_.reserve(room);
      buf_.max_size(BodyBufferMax());
      SendContinueThen([this, buf, n, done]() mutable { FillBody(buf, n, 0, std::move(done)); });
    });
    if (!f) {
      srv_->body_streams.fetch_sub(1);
      started_result_ = std::unexpected(f.error());
      return;
    }
    started_ = std::move(*f);
  }
  Result<size_t> FinishBodyRead() override {
    if (!started_) return std::exchange(started_result_, size_t(0));
    auto f = std::move(*started_);
    started_.reset();
    auto r = AwaitIo(f);
    srv_->body_streams.fetch_sub(1);
    return r;
  }
  bool ClientGone() const override { return closed_.load() || srv_->stopping.load(); }
  bool ReserveBodyMemory(size_t n) override {
    if (srv_->ReserveBodyMemory(n)) return true;
    refused_status_ = 503;
    return false;
  }
  void ReleaseBodyMemory(size_t n) override { srv_->ReleaseBodyMemory(n); }

 private:
  using Parser = RequestParser;

  // Runs an asynchronous operation on the connection's thread and waits for it, at
  // most the I/O time-out plus a margin after the body last moved: an operation that
  // never completes (its handler lost to an exception inside the stream) closes the
  // connection and fails instead of holding this thread for ever.
  template <class Init>
  Result<size_t> Blocking(Init init) {
    auto f = PostIo(std::move(init));
    if (!f) return std::unexpected(f.error());
    return AwaitIo(*f);
  }
  using IoFuture = std::future<std::pair<error_code, size_t>>;
  // Starts the operation on the connection's thread; AwaitIo waits for it.
  template <class Init>
  Result<IoFuture> PostIo(Init init) {
    auto p = std::make_shared<std::promise<std::pair<error_code, size_t>>>();
    auto f = p->get_future();
    if (!srv_->PostIo(stream_.get_executor(), [init = std::move(init), p]() mutable {
          init([p](error_code ec, size_t n) { p->set_value({ec, n}); });
        }))
      return Err("server stopped");
    return f;
  }
  Result<size_t> AwaitIo(IoFuture& f) {
    concurrent::ScopedBlocking blocking;
    auto margin = srv_->opts.io_timeout + std::chrono::seconds(5);
    auto deadline = std::chrono::steady_clock::now() + margin;
    uint64_t seen = received_.load(std::memory_order_relaxed);
    bool timed_out = false;
    auto closed_on_io = std::make_shared<std::atomic<bool>>(false);
    while (f.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (srv_->stopped.load()) return Err("server stopped");
      auto now = std::chrono::steady_clock::now();
      if (uint64_t r = received_.load(std::memory_order_relaxed); !timed_out && r != seen) {
        // A long fill that still makes progress (its own timer bounds each stretch).
        seen = r;
        deadline = now + margin;
      }
      if (!timed_out && now > deadline) {
        // Closing makes a pending operation complete with an error; give it a
        // moment, then give up on it. Not before the close has run on the
        // connection's strand: a read may still be filling the caller's buffer
        // (the kernel writes straight into it), and only the close ends that. What
        // the strand ran before it has ended; what is left was aborted by it.
        timed_out = true;
        srv_->PostIo(stream_.get_executor(), [self = this->shared_from_this(), closed_on_io] {
          self->Close();
          closed_on_io->store(true);
        });
        deadline = now + std::chrono::seconds(2);
      } else if (timed_out && now > deadline && closed_on_io->load()) {
        closed_ = true;
        return Err("connection I/O timed out");
      }
    }
    try {
      auto [ec, n] = f.get();
      if (ec) return Err(ec.message());
      return n;
    } catch (const std::future_error&) {
      closed_ = true;
      return Err("connection I/O failed");
    }
  }

  // On the I/O thread: reads body bytes into buf until it holds n of them or the
  // body has ended, then calls done once with the count.
  template <class Done>
  void FillBody(char* buf, size_t n, size_t got, Done done) {
    if (got == n || body_done_.load()) return done(error_code{}, got);
    if (!ArmBodyTimer()) return done(net::error::timed_out, got);
    if (ReadsPastParser()) return FillDeclared(buf, n, got, std::move(done));
    parser_->body_data = buf + got;
    parser_->body_size = n - got;
    // The read holds the session: the waiting thread may give up on it first.
    http::async_read_some(stream_, buf_, *parser_,
                          [this, self = this->shared_from_this(), buf, n, got, done = std::move(done)](
                              error_code ec, size_t) mutable {
                            size_t now = n - parser_->body_size;
                            received_.fetch_add(now - got, std::memory_order_relaxed);
                            if (ec == http::error::need_buffer) ec = {};
                            if (parser_->is_done()) body_done_ = true;
                            if (ec) {
                              Close();  // the rest of the body can no longer be read
                              return done(ec, now);
                            }
                            FillBody(buf, n, now, std::move(done));
                          });
  }

  // A body of declared length is read straight from the stream into the caller's
  // buffer, as much as one receive brings, and never past its last byte: what
  // follows it (a pipelined request) stays for the next head. From the first such
  // read on the parser sees no more of this body; the session counts what is left.
  bool ReadsPastParser() {
    if (declared_left_) return true;
    if (parser_->chunked()) return false;
    auto rem = parser_->content_length_remaining();
    if (!rem) return false;
    declared_left_ = *rem;
    return true;
  }
  template <class Done>
  void FillDeclared(char* buf, size_t n, size_t got, Done done) {
    const size_t want = size_t(std::min<uint64_t>(n - got, *declared_left_));
    if (buf_.size() > 0) {
      // Bytes read with the head (or a chunk of the parser's) come first.
      size_t k = net::buffer_copy(net::buffer(buf + got, want), buf_.data());
      buf_.consume(k);
      TookDeclared(k);
      return FillBody(buf, n, got + k, std::move(done));
    }
    // The read holds the session: the waiting thread may give up on it first.
    stream_.async_read_some(net::buffer(buf + got, want), [this, self = this->shared_from_this(), buf, n, got,
                                                           done = std::move(done)](error_code ec, size_t k) mutable {
      TookDeclared(k);
      if (ec) {
        Close();  // the rest of the body can no longer be read
        if (ec == net::error::eof) ec = http::error::partial_message;
        return done(ec, got + k);
      }
      FillBody(buf, n, got + k, std::move(done));
    });
  }
  void TookDeclared(size_t k) {
    received_.fetch_add(k, std::memory_order_relaxed);
    *declared_left_ -= k;
    if (*declared_left_ == 0) body_done_ = true;
  }

  // Sets the connection's timer for the body bytes to come: the I/O time-out from
  // now, but no later than the body's minimum rate allows for the bytes so far. Both
  // points only move later as the body comes, so the timer is set again only once
  // they have moved kBodyTimerSlack past the one it holds (a client is cut off at
  // most that much early), not for every read. False when the rate's point has
  // passed.
  bool ArmBodyTimer() {
    auto now = std::chrono::steady_clock::now();
    auto until = now + srv_->opts.io_timeout;
    if (const uint64_t rate = srv_->opts.min_body_rate; rate > 0) {
      const uint64_t got = received_.load(std::memory_order_relaxed);
      auto allowed = body_start_ + srv_->opts.body_grace + std::chrono::milliseconds(got * 1000 / rate);
      if (allowed <= now) return false;
      until = std::min(until, allowed);
    }
    if (body_timer_set_ && until < body_timer_at_ + kBodyTimerSlack) return true;
    Lowest().expires_at(until);
    body_timer_set_ = true;
    body_timer_at_ = until;
    return true;
  }

  template <class F>
  void SendContinueThen(F f) {
    if (!expect_continue_) return f();
    expect_continue_ = false;
    body_timer_set_ = false;  // the write below sets the timer of its own
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::get_lowest_layer(stream_).expires_after(srv_->opts.io_timeout);
    net::async_write(stream_, net::buffer(kContinue), [f = std::move(f)](error_code, size_t) mutable { f(); });
  }

  void ReadHead() {
    if (srv_->stopping) return Close();
    parser_.emplace(head_in_);
    parser_->header_limit(uint32_t(srv_->opts.header_limit));
    parser_->body_limit(boost::none);
    // What waits in the buffer unparsed: a request head, a chunk header or a
    // trailer. Bounding it bounds trailers (Beast keeps no limit of its own there).
    buf_.max_size(srv_->opts.header_limit + 4096);
    idle_ = true;
    beast::get_lowest_layer(stream_).expires_after(srv_->opts.idle_timeout);
    if (buf_.size() == 0) return ReadMoreHead();
    // Bytes pipelined behind the last request: a head they hold whole is answered
    // from the queue, not from this call (its reply may complete at once and come
    // back here).
    error_code ec;
    if (ParseHead(ec)) {
      net::post(stream_.get_executor(), [self = this->shared_from_this(), ec] { self->OnHead(ec); });
      return;
    }
    ReadMoreHead();
  }

  // The request head, read as Beast's async_read_header reads it but with one
  // receive per round and no composed operation around it: the parser takes what
  // the buffer holds, and the next receive appends to what it left.
  // True when the head is complete or ec holds the reason it cannot be.
  bool ParseHead(error_code& ec) { return PutRequestHead(*parser_, buf_, ec); }
  void ReadMoreHead() {
    const size_t room = beast::read_size(buf_, 65536);
    if (room == 0) return OnHead(http::error::buffer_overflow);
    stream_.async_read_some(buf_.prepare(room), [self = this->shared_from_this()](error_code ec, size_t n) {
      self->buf_.commit(n);
      if (ec == net::error::eof) {
        // A head cut short by the close; put_eof tells what the parser made of it.
        PutRequestEnd(*self->parser_, ec);
        return self->OnHead(ec);
      }
      if (ec) return self->OnHead(ec);
      if (self->ParseHead(ec)) return self->OnHead(ec);
      self->ReadMoreHead();
    });
  }

  // The reason to refuse a parsed request head before any handler runs, or 0. One
  // pass over the fields counts Host, notes a Transfer-Encoding, a Connection and an
  // Expect (head_has_) and finds the identity headers.
  int CheckHead(const RequestHead& req) {
    int hosts = 0;
    bool coded = false;
    head_has_ = {};
    // An identity header given twice is ambiguous: which one did the edge set?
    std::array<bool, std::size(kIdentityHeaders)> seen{};
    for (const auto& f : req.fields) {
      switch (f.id) {
        case http::field::host:
          ++hosts;
          continue;
        case http::field::transfer_encoding:
          coded = true;
          continue;
        case http::field::connection:
          head_has_.connection = true;
          continue;
        case http::field::expect:
          head_has_.expect = true;
          continue;
        case http::field::unknown:
          break;
        default:
          continue;  // a name the parser knows is none of the identity names
      }
      const size_t i = IdentityHeaderIndex(req.Name(f));
      if (i == kNotIdentity) continue;
      if (seen[i]) return 400;
      seen[i] = true;
    }
    // HTTP/1.1 requires exactly one Host.
    if (req.version >= 11 ? hosts != 1 : hosts > 1) return 400;
    if (coded && !TransferCodingsAccepted(req)) return 400;
    return 0;
  }

  // The body's framing must be one that this server and every proxy in front of it
  // read alike: a Transfer-Encoding, over all its fields, is exactly one "chunked",
  // and only on HTTP/1.1. An unknown coding ("xchunked"), a repeated one ("chunked,
  // chunked") or a coding on HTTP/1.0 would otherwise be read as a request without a
  // body whose bytes then pass for the next request.
  static bool TransferCodingsAccepted(const RequestHead& req) {
    int codings = 0;
    bool chunked = false;
    for (const auto& f : req.fields) {
      if (f.id != http::field::transfer_encoding) continue;
      std::string_view v = req.Value(f);
      const int before = codings;
      while (true) {
        auto comma = v.find(',');
        std::string_view item = v.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) {
          ++codings;
          chunked = EqualFold(item, "chunked");
        }
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
      if (codings == before) return false;  // a field that names no coding
    }
    if (codings == 0) return true;
    return codings == 1 && chunked && req.version >= 11;
  }

  void OnHead(error_code ec) {
    idle_ = false;
    bool first = first_request_;
    first_request_ = false;
    // A client that speaks HTTP/2 from its first byte (prior knowledge, plain
    // listeners): its preface starts "PRI * HTTP/2.0", a version the parser refuses
    // before taking any byte from the buffer.
    if (ec == http::error::bad_version && first && !tls_) {
      auto data = buf_.data();
      std::string_view seen(static_cast<const char*>(data.data()), data.size());
      if (seen.starts_with(kH2PrefaceLine)) {
        std::string preread(seen);
        buf_.consume(buf_.size());
        return StartH2(std::move(preread));
      }
    }
    if (ec) {
      if (ec == http::error::header_limit) return WriteError(431);
      if (ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
          ec != http::error::partial_message)
        return WriteError(400);
      return Close();
    }
    const RequestHead& req = head_in_;
    if (int refuse = CheckHead(req)) return WriteError(refuse);
    // The connection's context serves each of its requests in turn, reset after
    // each reply (AfterReply); the request's headers stay in head_in_, the context
    // looks them up in place.
    if (!ctx_) ctx_ = std::make_unique<Context>();
    sent_ = {};
    std::string_view target = req.Target();
    std::string absolute;
    if (!target.empty() && target.front() != '/') target = absolute = OriginForm(target);
    ctx_->BeginRequest(req.Method(), target, remote_, tls_);
    for (const auto& f : req.fields) ctx_->AddRequestHeaderView(req.Name(f), req.Value(f));
    if (tunnelled_) ctx_->MarkTunnelled();
    ctx_->SetIo(this);
    ctx_->MarkOnConnection();
    // Without a Connection field the version alone decides.
    keep_alive_ = head_has_.connection ? req.KeepAlive() : req.version >= 11;
    head_ = req.method == http::verb::head;
    preloaded_ = false;
    refused_status_ = 0;
    received_ = 0;
    declared_left_.reset();
    body_timer_set_ = false;
    body_start_ = std::chrono::steady_clock::now();
    ctx_->SetStarted(body_start_);
    body_done_ = parser_->is_done();
    buf_.max_size(BodyBufferMax());
    expect_continue_ = head_has_.expect && beast::iequals(req.First(http::field::expect), "100-continue");
    auto len = parser_->content_length();
    if (parser_->is_done()) {
      preloaded_ = true;
      ctx_->SetPresetBody(std::string());
      return Dispatch();
    }
    if (len && *len <= kPreloadBody && !parser_->chunked()) {
      // Small bodies are read before the handler runs, within the memory budget.
      if (!srv_->ReserveBodyMemory(size_t(*len))) return WriteError(503);
      preload_reserved_ = size_t(*len);
      preload_.resize(size_t(*len));
      preload_pos_ = 0;
      SendContinueThen([self = this->shared_from_this()] { self->Preload(); });
      return;
    }
    Dispatch();
  }

  void Preload() {
    size_t have = preload_pos_;
    parser_->body_data = preload_.data() + have;
    parser_->body_size = preload_.size() - have;
    if (!ArmBodyTimer()) return Close();
    http::async_read(stream_, buf_, *parser_, [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return self->Close();
      self->preload_pos_ = self->preload_.size() - self->parser_->body_size;
      self->received_ = self->preload_pos_;
      if (!self->parser_->is_done()) return self->Preload();
      self->preload_.resize(self->preload_pos_);
      self->preloaded_ = true;
      self->body_done_ = true;
      // The context owns the bytes from now on; the reservation stays with the
      // session until the reply is written.
      self->ctx_->SetPresetBody(std::move(self->preload_));
      self->preload_ = std::string();
      self->ctx_->SetStarted(std::chrono::steady_clock::now());  // its handler starts now
      self->Dispatch();
    });
  }

  // The most a body's unparsed bytes (a chunk header, the trailer) may take in the
  // buffer. Below 64 KiB whatever the settings: Beast throws on a field value of
  // 64 KiB or more, and a trailer line is such a field.
  size_t BodyBufferMax() const { return std::min(srv_->opts.trailer_limit + 4096, size_t(60u << 10)); }

  void ReleasePreload() {
    if (preload_reserved_) srv_->ReleaseBodyMemory(preload_reserved_);
    preload_reserved_ = 0;
  }

  // On the I/O thread: the route is matched once, here, and kept for the handler.
  void Dispatch() {
    PathCounters().requests.fetch_add(1, std::memory_order_relaxed);
    app_ = srv_->CurrentApp();
    match_ = app_->Match(*ctx_);
    if (preloaded_ && (match_.non_blocking || srv_->opts.inline_handlers)) {
      // The client is watched once the handler waits (RunHandler): a handler that
      // answers at once leaves it unwatched, with no wait set up for nothing.
      on_io_ = true;
      return RunHandler();
    }
    on_io_ = false;
    if (BodyDone()) WatchClientLater();
    srv_->pool->Post([self = this->shared_from_this()] { self->RunHandler(); });
  }

  // ---- A client that goes away while its request is handled ----
  // Waits for the connection to become readable while the handler (or the proxied
  // exchange after it) runs. Setting up the wait costs a system call, so a request
  // that the strand is free for is watched only once the connection's deadline
  // sweep finds it still running (WatchClientLater): a client that leaves is seen
  // at most one sweep period late, and the requests that end before it cost nothing.
  // A handler that blocks while it holds the strand is watched at once.
  // A client that has closed its side ends the request's work: its stop token is
  // requested at once, then (on the connection's strand) a proxied exchange closes
  // its upstream connection and the connection is closed.
  // Bytes that arrive without a close (a pipelined request) end the watch. Only once
  // the request body was read whole: until then the body's own reads find out.
  //
  // The wait completes off the connection's strand, so that it is seen while an
  // inline handler holds the strand; that side touches only the request's watch
  // (under watch_mu_) and hands everything else back to the strand.
  struct ClientWatch {
    const Context* ctx = nullptr;  // the request it belongs to (identity only)
    std::stop_source stop;
    std::atomic<bool> active{true};
  };
  // On the strand.
  void WatchClientLater() {
    watch_later_ = true;
    Lowest().WantWatch(true);
  }
  // On the strand, from the sweep.
  void WatchDue() {
    if (watch_later_ && !detached_ && !closed_) WatchClient();
  }
  // On the strand.
  void WatchClient() {
    watch_made_ = true;
    {
      std::lock_guard lk(watch_mu_);
      if (!watch_ || watch_->ctx != ctx_.get()) {
        watch_ = std::make_shared<ClientWatch>();
        watch_->ctx = ctx_.get();
        watch_->stop = ctx_->StopSource();
      }
    }
    ArmWatch();
  }
  void ArmWatch() {
    if (wait_pending_.exchange(true)) return;  // a wait set earlier serves this request
    auto& sock = Lowest().socket();
    const int fd = sock.native_handle();
    auto strand = Lowest().get_executor();
    auto& ioc = net::query(strand, net::execution::context);
    // The wait holds no reference: a session whose connection went to a websocket,
    // relay or HTTP/2 session (a moved stream) ends as before while the wait is queued.
    sock.async_wait(tcp::socket::wait_read,
                    net::bind_executor(ioc.get_executor(), [weak = this->weak_from_this(), fd, strand](error_code ec) {
                      if (auto self = weak.lock()) self->OnWatchWake(ec, fd, strand);
                    }));
  }
  // Off the strand.
  void OnWatchWake(error_code ec, int fd, const ConnStream::executor_type& strand) {
    wait_pending_ = false;
    if (ec || detached_.load()) return;
    std::shared_ptr<ClientWatch> w;
    {
      std::lock_guard lk(watch_mu_);
      w = watch_;
    }
    if (!w || !w->active) return;
    auto weak = this->weak_from_this();
    switch (Probe(fd)) {
      case Seen::kHangUp:
        w->stop.request_stop();
        srv_->PostIo(strand, [weak, w] {
          if (auto self = weak.lock()) self->OnClientGone(w);
        });
        return;
      case Seen::kNothing:  // woken for bytes another read has taken since
        srv_->PostIo(strand, [weak, w] {
          auto self = weak.lock();
          if (self && w->active && !self->detached_ && !self->closed_) self->ArmWatch();
        });
        return;
      case Seen::kBytes:
        return;
    }
  }
  enum class Seen { kNothing, kBytes, kHangUp };
  static Seen Probe(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return Seen::kNothing;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return Seen::kHangUp;
    return (p.revents & POLLIN) ? Seen::kBytes : Seen::kNothing;
  }
  // On the strand.
  void OnClientGone(const std::shared_ptr<ClientWatch>& w) {
    if (!w->active.exchange(false) || detached_ || closed_) return;
    if (auto p = proxy_.lock()) return p->ClientGone();  // its end closes the connection
    Close();
  }
  // On the strand: the request has ended.
  void EndWatch() {
    if (watch_later_) {
      watch_later_ = false;
      Lowest().WantWatch(false);
    }
    if (!watch_made_) return;
    watch_made_ = false;
    std::lock_guard lk(watch_mu_);
    if (watch_) watch_->active = false;
    watch_.reset();
  }

  // On a handler thread, or on the I/O thread for a non-blocking route.
  void RunHandler() {
    if (on_io_ && match_.non_blocking) {
      concurrent::ScopedDisallowBlocking no_blocking;
      app_->Serve(*ctx_, match_);
    } else if (on_io_) {
      // The lane sees it stall; its first marked wait starts the client watch. The
      // handler starts at once after the request was taken up (Dispatch).
      IoLanes::HandlerScope busy([](void* self) { static_cast<Session*>(self)->WatchClient(); }, this,
                                 ctx_->Started());
      app_->Serve(*ctx_, match_);
      // A streamed reply goes on off the I/O thread: watched from here on.
      if (ctx_->internal().reply.kind == Context::BodyKind::kStream) WatchClientLater();
    } else {
      app_->Serve(*ctx_, match_);
    }
    FinishChain(*ctx_, *this, on_io_, refused_status_.load());
  }

 public:
  // ---- ReplySink ----
  void OnIo(std::function<void()> fn) override {
    srv_->PostIo(stream_.get_executor(), [self = this->shared_from_this(), fn = std::move(fn)] { fn(); });
  }
  void OffIo(std::function<void()> fn) override {
    srv_->pool->Post([self = this->shared_from_this(), fn = std::move(fn)] { fn(); });
  }
  void SendBuffered() override { WriteReply(); }
  void SendFile(std::shared_ptr<FileRange> fs) override { WriteFile(std::move(fs)); }
  void Upgrade() override { WriteReply(); }
  Status StreamHead(std::optional<uint64_t> length) override {
    auto& res = Response();
    FillHeaders(res);
    stream_length_ = length;
    if (!head_ && !length) res.chunked(true);
    // The head as Beast frames it, written from here like every chunk.
    http::response_serializer<http::string_body> sr(res);
    HeadText text;
    error_code ec;
    http::write_header(text, sr, ec);
    if (ec) return Err(ec.message());
    stream_head_ = std::move(text.bytes);
    std::array<net::const_buffer, 1> bufs{net::buffer(stream_head_)};
    auto st = WriteFromProducer(bufs);
    if (st) sent_.status = ctx_->Status();
    return st;
  }
  Status StreamChunk(std::string_view bytes) override {
    net::const_buffer data(bytes.data(), bytes.size());
    Status st;
    if (stream_length_) {
      std::array<net::const_buffer, 1> bufs{data};
      st = WriteFromProducer(bufs);
    } else {
      char size_line[24];
      int k = std::snprintf(size_line, sizeof size_line, "%zx\r\n", bytes.size());
      std::array<net::const_buffer, 3> bufs{net::const_buffer(size_line, size_t(k)), data, net::buffer("\r\n", 2)};
      st = WriteFromProducer(bufs);
    }
    if (st) sent_.body_bytes += bytes.size();
    return st;
  }
  void StreamEnd(bool whole) override {
    if (!whole) return PostClose();
    if (head_ || stream_length_) return PostAfterReply();
    std::array<net::const_buffer, 1> bufs{net::buffer("0\r\n\r\n", 5)};
    if (!WriteFromProducer(bufs)) return PostClose();
    PostAfterReply();
  }

 private:
  // The reply message of the current request, made afresh in the connection's own
  // storage.
  http::response<http::string_body>& Response() {
    res_.emplace(http::status(ctx_->Status()), head_in_.version);
    return *res_;
  }

  bool BodyDone() const { return body_done_.load(); }

  template <class Res>
  void FillHeaders(Res& res) {
    for (const auto& [k, v] : ctx_->ResponseHeaders().Fields()) res.insert(k, v);
    bool ka = keep_alive_ && !srv_->stopping && BodyDone();
    res.keep_alive(ka);
    keep_alive_ = ka;
  }

  void WriteReply() {
    // A reply Beast cannot frame (a header value over 64 KiB, ...).
    if (!concurrent::RunGuarded([&] { WriteReplyUnguarded(); })) WriteError(500);
  }
  void WriteReplyUnguarded() {
    // The client went away while the handler ran: nothing to deliver.
    if (closed_) return AfterReply(net::error::operation_aborted);
    auto& in = ctx_->internal().reply;
    if (in.kind == Context::BodyKind::kWebSocket) return StartWebSocket();
    if (in.kind == Context::BodyKind::kTakeover) return in.proxy ? StartProxy() : StartRelay();
    // A file reply that fell back to a buffered one (no such file, a bad range).
    ctx_->EndReply({ctx_->Status(), head_ ? 0 : ctx_->ResponseBody().size()});
    if (head_) {
      if (FrameHead(HeadReplyLength(*ctx_))) return WriteFramed({net::buffer(head_text_), net::const_buffer()});
    } else if (FrameHead(ctx_->ResponseBody().size())) {
      return WriteFramed({net::buffer(head_text_), net::buffer(ctx_->ResponseBody())});
    }
    auto& res = Response();
    FillHeaders(res);
    if (head_) {
      // Head: the length the body would have, and no body. A handler that wrote
      // no body but named the length itself (a HEAD of a file, a WebDAV resource)
      // keeps its length.
      if (auto len = HeadReplyLength(*ctx_)) res.content_length(*len);
      else res.erase(http::field::content_length);
      sr_.emplace(res);
      beast::get_lowest_layer(stream_).expires_after(srv_->opts.io_timeout);
      http::async_write_header(stream_, *sr_, [self = this->shared_from_this()](error_code ec, size_t) {
        self->AfterReply(ec);
      });
      return;
    }
    res.body() = std::move(ctx_->MutableResponseBody());
    res.prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(srv_->opts.io_timeout);
    http::async_write(stream_, res, [self = this->shared_from_this()](error_code ec, size_t) {
      self->AfterReply(ec);
    });
  }

  // Writes a reply FrameHead framed (its head, then its body). On a plain
  // connection it goes out with one send from here, and when the socket takes it
  // whole the next request is read at once, with no write operation to complete;
  // what the socket leaves is written as over TLS.
  void WriteFramed(std::array<net::const_buffer, 2> bufs) {
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      error_code ec;
      if (SendNow(Lowest().socket().native_handle(), bufs, ec)) return AfterReply(ec);
    }
    Lowest().expires_after(srv_->opts.io_timeout);
    net::async_write(stream_, bufs, [self = this->shared_from_this()](error_code ec, size_t) { self->AfterReply(ec); });
  }

  // The head of the common buffered reply in the connection's own string, with no
  // message object made per request: the status line, the handler's fields in the
  // order it set them, the connection's keep-alive and the length, as Beast would
  // write them. False, and Beast frames the reply instead, on TLS, for a status
  // without a body, framing fields the handler set itself, or a field Beast would
  // trim or refuse.
  bool FrameHead(std::optional<uint64_t> content_length) {
    if constexpr (!std::is_same_v<Stream, PlainStream>) return false;  // TLS: Beast writes it
    const int status = ctx_->Status();
    if (status < 200 || status > 999 || status == 204 || status == 304) return false;
    const auto& fields = ctx_->ResponseHeaders().Fields();
    size_t size = 0;
    for (const auto& [k, v] : fields) {
      if (!FitsHead(k, kUnfitInHeadName) || !FitsHead(v, kUnfitInHeadValue)) return false;
      if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection"))
        return false;
      size += k.size() + v.size() + 4;
    }
    const unsigned version = head_in_.version;
    const bool ka = keep_alive_ && !srv_->stopping && BodyDone();
    keep_alive_ = ka;
    const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    std::string_view connection;
    if (version >= 11 && !ka) connection = "Connection: close\r\n";
    if (version < 11 && ka) connection = "Connection: keep-alive\r\n";
    static constexpr std::string_view kLength = "Content-Length: ";
    char num[24];
    size_t num_len = 0;
    if (content_length) num_len = size_t(std::to_chars(num, num + sizeof num, *content_length).ptr - num);
    // "HTTP/1.1 200 " reason CRLF, the fields, the connection, the length, CRLF.
    size += 13 + reason.size() + 2 + connection.size() + (content_length ? kLength.size() + num_len + 2 : 0) + 2;
    // The length written, not the room given: libstdc++ 12 may hand over more room
    // than asked for.
    head_text_.resize_and_overwrite(size, [&](char* const begin, size_t) {
      char* at = begin;
      auto put = [&at](std::string_view t) { at = std::copy(t.begin(), t.end(), at); };
      const char line[13] = {'H', 'T', 'T', 'P', '/', char('0' + version / 10), '.', char('0' + version % 10), ' ',
                             char('0' + status / 100), char('0' + status / 10 % 10), char('0' + status % 10), ' '};
      put(std::string_view(line, sizeof line));
      put(reason);
      put("\r\n");
      for (const auto& [k, v] : fields) {
        put(k);
        put(": ");
        put(v);
        put("\r\n");
      }
      put(connection);
      if (content_length) {
        put(kLength);
        put(std::string_view(num, num_len));
        put("\r\n");
      }
      put("\r\n");
      return size_t(at - begin);
    });
    return true;
  }

  // A reply field's name or value Beast would write as it stands: at most 8 KiB,
  // no space or tab at either end, none of the characters its place cannot carry
  // (CR, LF and NUL; in a name also ':', space and tab), and a name not empty.
  static constexpr uint8_t kUnfitInHeadName = 1, kUnfitInHeadValue = 2;
  static constexpr auto kHeadUnfit = [] {
    std::array<uint8_t, 256> t{};
    t['\r'] = t['\n'] = t['\0'] = kUnfitInHeadName | kUnfitInHeadValue;
    t[':'] = t[' '] = t['\t'] = kUnfitInHeadName;
    return t;
  }();
  static bool FitsHead(std::string_view t, uint8_t place) {
    if (t.size() > 8192) return false;
    if (t.empty()) return place != kUnfitInHeadName;
    if (t.front() == ' ' || t.front() == '\t' || t.back() == ' ' || t.back() == '\t') return false;
    uint8_t unfit = 0;
    for (char c : t) unfit |= kHeadUnfit[static_cast<unsigned char>(c)];
    return !(unfit & place);
  }

  void WriteError(int status) {
    keep_alive_ = false;
    auto res = std::make_shared<http::response<http::string_body>>(http::status(status), 11);
    res->keep_alive(false);
    res->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
    http::async_write(stream_, *res, [self = this->shared_from_this(), res](error_code, size_t) { self->Close(); });
  }

  void AfterReply(error_code ec) {
    EndWatch();
    TellReplyEnd();
    // Nothing of this request outlives its reply: not its context's state (the
    // context serves the next request), nor its message.
    sr_.reset();
    res_.reset();
    if (ctx_) ctx_->Reset();
    app_.reset();
    ReleasePreload();
    if (!ec && !BodyDone()) return LingerClose();
    if (ec || !keep_alive_ || srv_->stopping) return Close();
    if (buf_.capacity() > 16384) buf_.shrink_to_fit();  // idle connections stay small
    if (head_in_.text.capacity() > 16384) head_in_.text = std::string();
    if (head_in_.fields.capacity() > 256) head_in_.fields = {};
    ReadHead();
  }

  // Closes a connection whose request body was not read to its end: stops sending,
  // then reads and drops what the client still sends (up to 4 MiB, at most 2 s), so
  // that the kernel does not reset the connection before the client has read the
  // reply.
  void LingerClose() {
    if (detached_) return;
    error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    linger_budget_ = 4u << 20;
    Lowest().expires_after(std::chrono::seconds(2));
    Drain();
  }
  void Drain() {
    auto buf = std::make_shared<std::array<char, 16384>>();
    Lowest().async_read_some(net::buffer(*buf), [self = this->shared_from_this(), buf](error_code ec, size_t n) {
      if (ec || n >= self->linger_budget_) return self->Close();
      self->linger_budget_ -= n;
      self->Drain();
    });
  }

  PlainStream& Lowest() { return beast::get_lowest_layer(stream_); }

  // Collects the bytes Beast writes for a head (a synchronous stream into memory).
  struct HeadText {
    std::string bytes;
    template <class Buffers>
    size_t write_some(const Buffers& b, error_code& ec) {
      ec = {};
      size_t n = 0;
      for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b); ++it) {
        net::const_buffer c = *it;
        bytes.append(static_cast<const char*>(c.data()), c.size());
        n += c.size();
      }
      return n;
    }
    template <class Buffers>
    size_t write_some(const Buffers& b) {
      error_code ec;
      return write_some(b, ec);
    }
  };

  // Bytes of a streamed reply, from the producer's thread. On a plain connection
  // they go straight to the socket as far as it takes them now, with no hand-off
  // to the I/O thread; the rest, and every write over TLS, the I/O thread writes
  // while this thread waits. The socket is written here only under close_mu_ and
  // while the connection is open, so a close on the I/O thread never lets these
  // bytes reach a descriptor number reused by another connection.
  template <size_t N>
  Status WriteFromProducer(std::array<net::const_buffer, N>& bufs) {
    size_t first = 0;
    auto skip_empty = [&] {
      while (first < N && bufs[first].size() == 0) ++first;
    };
    skip_empty();
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      std::lock_guard lk(close_mu_);
      if (closed_) return Err("connection closed");
      const int fd = Lowest().socket().native_handle();
      while (first < N) {
        iovec iov[N];
        size_t n = 0;
        for (size_t i = first; i < N; ++i)
          if (bufs[i].size()) iov[n++] = {const_cast<void*>(bufs[i].data()), bufs[i].size()};
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = n;
        ssize_t w = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (w < 0) return Err(std::string("write: ") + std::strerror(errno));
        for (size_t left = size_t(w); left > 0;) {
          size_t take = std::min(left, bufs[first].size());
          bufs[first] += take;
          left -= take;
          skip_empty();
        }
      }
      if (first == N) return Ok();
    }
    if (first == N) return Ok();
    auto r = Blocking([this, &bufs, first](auto done) {
      Lowest().expires_after(srv_->opts.io_timeout);
      std::span<const net::const_buffer> rest(bufs.data() + first, N - first);
      net::async_write(stream_, rest, [done](error_code ec, size_t n) mutable { done(ec, n); });
    });
    if (!r) return std::unexpected(r.error());
    return Ok();
  }

  // A stream cut off: the reply ends with what went out.
  void PostClose() {
    srv_->PostIo(stream_.get_executor(), [self = this->shared_from_this()] { self->EndAndClose(); });
  }
  // A file's or a stream's reply has ended: its hook, when armed, hears what went out.
  // On the I/O thread, once nothing else writes `sent_`.
  void TellReplyEnd() {
    if (ctx_) ctx_->EndReply(sent_);
  }
  void EndAndClose() {
    TellReplyEnd();
    Close();
  }
  void PostAfterReply() {
    srv_->PostIo(stream_.get_executor(), [self = this->shared_from_this()] { self->AfterReply({}); });
  }

  // ---- File replies ----
  using FileState = FileRange;

  void WriteFile(std::shared_ptr<FileState> fs) {
    auto& res = Response();
    FillHeaders(res);
    res.content_length(fs->remaining);
    sr_.emplace(res);
    Lowest().expires_after(srv_->opts.io_timeout);
    http::async_write_header(stream_, *sr_, [self = this->shared_from_this(), fs](error_code ec, size_t) {
      if (ec) return self->EndAndClose();
      self->sent_.status = self->ctx_->Status();
      if (self->head_) return self->AfterReply({});
      self->SendFileBody(fs);
    });
  }

  void SendFileBody(std::shared_ptr<FileState> fs) {
    if (fs->remaining == 0) return AfterReply({});
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      auto& sock = stream_.socket();
      if (!sock.native_non_blocking()) sock.native_non_blocking(true);
      for (;;) {
        off_t off = off_t(fs->offset);
        size_t want = size_t(std::min<uint64_t>(fs->remaining, 1u << 30));
        ssize_t n = ::sendfile(sock.native_handle(), fs->fd, &off, want);
        if (n > 0) {
          fs->offset += uint64_t(n);
          fs->remaining -= uint64_t(n);
          sent_.body_bytes += uint64_t(n);
          if (fs->remaining == 0) return AfterReply({});
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // n == 0: the file shrank under us; other errors: the peer went away.
        return EndAndClose();
      }
      Lowest().expires_after(srv_->opts.io_timeout);
      // On the socket itself: bound to the connection's strand.
      sock.async_wait(tcp::socket::wait_write,
                      net::bind_executor(Lowest().get_executor(), [self = this->shared_from_this(), fs](error_code ec) {
                        if (ec) return self->EndAndClose();
                        self->SendFileBody(fs);
                      }));
    } else {
      if (fs->buf.empty()) fs->buf.resize(256u << 10);
      size_t want = size_t(std::min<uint64_t>(fs->remaining, fs->buf.size()));
      ssize_t n = ::pread(fs->fd, fs->buf.data(), want, off_t(fs->offset));
      if (n <= 0) return EndAndClose();
      fs->offset += uint64_t(n);
      fs->remaining -= uint64_t(n);
      Lowest().expires_after(srv_->opts.io_timeout);
      net::async_write(stream_, net::buffer(fs->buf.data(), size_t(n)),
                       [self = this->shared_from_this(), fs, n](error_code ec, size_t) {
                         if (ec) return self->EndAndClose();
                         self->sent_.body_bytes += uint64_t(n);
                         self->SendFileBody(fs);
                       });
    }
  }

  // ---- Websocket upgrade ----
  void StartWebSocket() {
    auto& in = ctx_->internal().reply;
    StartWebSocketSession(srv_, std::move(stream_), std::move(in.ws), ctx_->Path(), remote_, head_in_.Message());
    Detach();
  }

  // ---- Reverse proxy: the exchange runs on this thread and hands back here ----
  void StartProxy() {
    // A handler that read some of a declared body itself and then proxies: the
    // parser no longer knows where that body stands.
    if (declared_left_) {
      ctx_->Empty(500);
      ctx_->EndReply({500, 0});
      return WriteReply();
    }
    typename ProxyExchange<Stream>::Forward f;
    f.version = head_in_.version;
    f.head = head_;
    f.keep_alive = keep_alive_ && !srv_->stopping;
    f.expect_continue = expect_continue_;
    expect_continue_ = false;
    f.buffer_max = BodyBufferMax();
    f.owner = this->shared_from_this();
    f.finish = [this](const ProxyOutcome& o) { OnProxyDone(o); };
    // The last forward's exchange serves this one when nothing else holds it (a
    // completion or a time-out of its own still queued, or a forward that ends
    // inside another's call). While it runs the session holds it only weakly: the
    // exchange holds the session.
    std::shared_ptr<ProxyExchange<Stream>> exchange = std::move(spare_proxy_);
    if (!exchange || exchange.use_count() != 1)
      exchange = std::make_shared<ProxyExchange<Stream>>(
          typename ProxyExchange<Stream>::Downstream{stream_, buf_, *parser_, *ctx_});
    proxy_ = exchange;
    if (BodyDone()) WatchClientLater();
    exchange->Start(std::move(f), ctx_->internal().reply.proxy);
  }
  void OnProxyDone(const ProxyOutcome& o) {
    spare_proxy_ = proxy_.lock();  // it calls from its end, done with the session
    proxy_.reset();
    body_done_ = o.body_done;
    switch (o.kind) {
      case ProxyOutcome::Kind::kReplied:
        keep_alive_ = o.keep_alive;
        ctx_->EndReply({o.status, o.body_sent});
        return AfterReply({});
      case ProxyOutcome::Kind::kNoReply: {
        // No byte of a reply went out: answer as the caller asked.
        auto req = ctx_->internal().reply.proxy;
        ctx_->Empty(o.status);
        if (req && req->opts.error_reply) {
          concurrent::ScopedDisallowBlocking no_blocking;
          GuardCall(*ctx_, [&] { req->opts.error_reply(*ctx_, o.status); }, nullptr);
        }
        if (ctx_->internal().reply.kind != Context::BodyKind::kBuffer) ctx_->Empty(500);
        ctx_->EndReply({ctx_->Status(), ctx_->ResponseBody().size()});
        return WriteReply();
      }
      case ProxyOutcome::Kind::kBroken:
        ctx_->EndReply({o.status, o.body_sent});
        return Close();
    }
  }

  // ---- Raw relay ----
  void StartRelay() {
    auto& up = ctx_->internal().reply.upstream;
    // The upgrade request as the upstream receives it.
    auto head = std::make_shared<std::string>();
    const RequestHead& req = head_in_;
    std::string target = up.path.empty() ? std::string(req.Target()) : up.path;
    if (!up.path.empty() && !ctx_->RawQuery().empty()) target += "?" + ctx_->RawQuery();
    *head += fmt::format("{} {} HTTP/1.1\r\n", std::string(req.Method()), target);
    for (const auto& [k, v] : ctx_->RequestHeaders().Fields()) {
      if (EqualFold(k, "Host")) continue;
      *head += fmt::format("{}: {}\r\n", k, v);
    }
    *head += fmt::format("Host: {}:{}\r\n\r\n", up.host, up.port);
    // Bytes the client sent after its request head.
    auto data = buf_.data();
    head->append(static_cast<const char*>(data.data()), data.size());
    buf_.consume(buf_.size());
    WebSocketUpstream target_up = up;
    tvl::web::StartRelay(srv_, std::move(stream_), target_up, head);
    Detach();
  }

  // HTTP/2 takes the connection over.
  void StartH2(std::string preread) {
    if constexpr (std::is_same_v<Stream, PlainStream>)
      StartH2Session(srv_, std::move(stream_), remote_, tunnelled_, std::move(preread));
    else
      StartH2Session(srv_, std::move(stream_), remote_, tunnelled_, std::move(preread), keep_);
    Detach();
  }

  // The connection now belongs to another object.
  void Detach() {
    detached_ = true;
    EndWatch();
    if (ctx_) ctx_->Reset();
    app_.reset();
  }

  void Close() {
    if (detached_) return;
    std::lock_guard lk(close_mu_);  // a producer's write in progress ends first
    closed_ = true;
    error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().socket().close(ec);
  }

  std::shared_ptr<ServerCore> srv_;
  std::shared_ptr<void> keep_;
  Stream stream_;
  std::string remote_;
  bool tls_, tunnelled_;
  bool registered_ = false;
  beast::flat_buffer buf_;
  RequestHead head_in_;  // the request's head, kept by parser_
  std::optional<Parser> parser_;
  std::unique_ptr<Context> ctx_;  // made with the first request, reset after each
  std::optional<http::response<http::string_body>> res_;
  std::optional<http::response_serializer<http::string_body>> sr_;
  std::optional<uint64_t> stream_length_;  // of the streamed body being written
  // What a file or streamed reply has sent: its status once its head went out, and
  // its body bytes. Written by the I/O thread for a file, by the producer for a stream.
  Context::ReplyEnd sent_;
  std::string stream_head_;                // its head, until written
  std::string head_text_;                  // the head of a buffered reply (FrameHead)
  std::mutex close_mu_;                    // a close against a producer's own write
  std::shared_ptr<App> app_;  // the application serving the current request
  RouteMatch match_;
  bool keep_alive_ = false, head_ = false, idle_ = false;
  // Fields the request head holds, noted by CheckHead for the reads that follow it.
  struct HeadHas {
    bool connection = false, expect = false;
  } head_has_;
  std::atomic<bool> detached_{false};  // read off the strand by the client watch
  bool preloaded_ = false, expect_continue_ = false;
  std::atomic<bool> body_done_{false};
  std::atomic<int> refused_status_{0};  // set by a body read the layer refused
  std::string preload_;
  size_t preload_pos_ = 0, preload_reserved_ = 0;
  std::atomic<uint64_t> received_{0};  // body bytes read so far (read by the waiting thread)
  std::optional<uint64_t> declared_left_;  // of a body read past the parser (ReadsPastParser)
  bool body_timer_set_ = false;        // the timer holds ArmBodyTimer's point:
  std::chrono::steady_clock::time_point body_timer_at_{};
  std::optional<IoFuture> started_;    // the body read StartBodyRead began
  Result<size_t> started_result_ = size_t(0);  // or its result, when it ended at once
  std::chrono::steady_clock::time_point body_start_{};
  size_t linger_budget_ = 0;
  bool on_io_ = false;
  bool first_request_ = true;
  std::atomic<bool> closed_{false};
  // The client watch (WatchClient), and the proxied exchange it ends, kept for the
  // connection's next forward.
  std::mutex watch_mu_;
  std::shared_ptr<ClientWatch> watch_;  // under watch_mu_
  std::atomic<bool> wait_pending_{false};
  bool watch_later_ = false;  // on the strand: WatchClientLater asked, the sweep not yet seen
  bool watch_made_ = false;   // on the strand: watch_ set since EndWatch
  std::weak_ptr<ProxyExchange<Stream>> proxy_;        // the forward running
  std::shared_ptr<ProxyExchange<Stream>> spare_proxy_;  // the last one, for the next
};


}  // namespace tvl::web
