// The request context that every handler and middleware receives.
//
// One Context serves one request at a time. It is used by the one thread that runs
// the request's handler chain; none of its methods may be called from another
// thread (the websocket and stream objects it hands out say otherwise where they
// differ). A connection serves its requests one after another with the same
// context, reset in between: nothing of one request is seen by the next, and no
// reference into a context may be kept past the request's reply.
// The header pulls in no Boost.Beast: handler files compile fast.
#pragma once

#include <any>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"
#include "common/web/headers.h"

namespace tvl::web {

class App;
class Context;
class WebSocket;
struct WebSocketHandlers;

// The identity headers, set by the core server after it has verified the caller.
inline constexpr std::string_view kHeaderUsername = "x-username";
inline constexpr std::string_view kHeaderGroupName = "x-group-name";
inline constexpr std::string_view kHeaderNamespace = "x-namespace";
inline constexpr std::string_view kHeaderPoolName = "x-pool-name";
inline constexpr std::string_view kHeaderToken = "x-token";
inline constexpr std::string_view kHeaderDeviceID = "x-device-id";
inline constexpr std::string_view kHeaderUUID = "x-uuid";
// All seven, for the edge that strips and sets them again.
inline constexpr std::string_view kIdentityHeaders[] = {kHeaderUsername, kHeaderGroupName, kHeaderNamespace,
                                                        kHeaderPoolName, kHeaderToken,     kHeaderDeviceID,
                                                        kHeaderUUID};
// The scans that look for them skip every field whose name does not begin "x-".
static_assert(std::ranges::all_of(kIdentityHeaders, [](std::string_view n) { return n.starts_with("x-"); }),
              "every identity header name begins x-");

// Upper bound of Body() and ReadJSON() when the caller names none: 8 MiB.
inline constexpr size_t kDefaultBodyLimit = 8u << 20;

// A handler or middleware. The chain runs its handlers in order. A middleware may
// call ctx.Next() to run the rest of the chain inside it (and act after it); one that
// returns without calling Next lets the chain go on with the next handler. To stop
// the chain, call ctx.Abort() (usually after writing a reply).
using Handler = std::function<void(Context&)>;

// The sink of a streamed reply body (Context::Stream). Write blocks until the
// bytes are handed to the connection; it fails when the client has gone away or the
// write timed out. Used only by the thread that runs the producer.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual Status Write(std::string_view bytes) = 0;
};
// Produces a streamed body: writes its chunks to the writer and returns. An error
// cuts the reply off (the client sees an incomplete chunked body).
using StreamProducer = std::function<Status(StreamWriter&)>;

// Options of a file reply.
struct FileOptions {
  std::string content_type;         // "" = guessed from the file name's extension
  std::string attachment_name;      // set: Content-Disposition: attachment; filename=...
  bool ranges = true;               // honour a single "Range: bytes=..." request
};

// I/O of the connection that carries a request. Implemented inside the server;
// a Context made by tests may have none (then the body is the preset one).
class RequestIo {
 public:
  virtual ~RequestIo() = default;
  // Reads body bytes until buf holds n of them or the body has ended; 0 at its end.
  virtual Result<size_t> ReadBody(char* buf, size_t n) = 0;
  // The same in two steps: StartBodyRead begins filling buf while the caller goes
  // on (writing the previous piece), FinishBodyRead waits for it and returns what
  // ReadBody would have. One read at a time; buf stays the reader's until
  // FinishBodyRead has returned. By default the read happens in StartBodyRead.
  virtual void StartBodyRead(char* buf, size_t n) { started_ = ReadBody(buf, n); }
  virtual Result<size_t> FinishBodyRead() { return std::exchange(started_, size_t(0)); }
  // True once the client has closed its side or the server is shutting down.
  virtual bool ClientGone() const = 0;
  // Accounts n bytes of a body about to be held whole in memory against the
  // server's budget; false when that would go past it (nothing reserved).
  virtual bool ReserveBodyMemory(size_t) { return true; }
  virtual void ReleaseBodyMemory(size_t) {}

 private:
  Result<size_t> started_ = size_t(0);
};

// Where Context::ReceiveBody puts a request body.
struct BodySink {
  // Takes the body's bytes in order, in pieces of piece_size bytes (the last one may
  // be shorter); runs on the handler's thread. An error ends the body's reading.
  std::function<Status(std::string_view)> write;
  // More body than this is refused: no byte past it reaches write.
  uint64_t limit = UINT64_MAX;
  size_t piece_size = 1u << 20;
  // A stop ends the reading between two pieces.
  std::stop_token stop;
};

class Context {
 public:
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- Request ------------------------------------------------------------
  const std::string& Method() const { return method_; }
  // The path without the query, percent-decoded ("/os/fs/a b").
  const std::string& Path() const { return path_; }
  // The request target as sent ("/os/fs/a%20b?x=1"; an absolute-form target as
  // its path and query).
  const std::string& Target() const { return target_; }
  // The path as sent, not decoded ("/os/fs/a%20b"). Routes match on its segments,
  // each decoded, so an encoded slash never separates segments.
  std::string_view RawPath() const { return std::string_view(target_.data(), raw_path_size_); }
  // The query after "?", undecoded; "" when none.
  const std::string& RawQuery() const { return raw_query_; }
  // The first value of a query parameter (decoded), or `def` when absent.
  std::string Query(std::string_view key, std::string_view def = "") const;
  bool HasQuery(std::string_view key) const;
  std::vector<std::string> QueryValues(std::string_view key) const;
  // Every query pair in order, decoded.
  const std::vector<std::pair<std::string, std::string>>& QueryPairs() const;

  // Request headers (case-insensitive). Middleware may change them. The list is
  // built on first use: the connection's parser holds the fields until then.
  const Headers& RequestHeaders() const;
  Headers& MutableRequestHeaders();
  // The first value of a request header, "" when absent.
  std::string Header(std::string_view name) const { return std::string(HeaderView(name)); }
  // The same without a copy: valid until the headers are changed or the request ends.
  std::string_view HeaderView(std::string_view name) const;
  // A header name whose lookup hash is worked out at compile time, for the names
  // looked up on every request: HeaderView(HeaderName("Upgrade")).
  class HeaderName {
   public:
    explicit consteval HeaderName(std::string_view name) : name_(name), hash_(FoldHash(name)) {}
    std::string_view name() const { return name_; }
    size_t hash() const { return hash_; }

   private:
    std::string_view name_;
    size_t hash_;
  };
  std::string_view HeaderView(const HeaderName& name) const;
  // A hash of a header name that ignores ASCII case, eight bytes at a time (the last
  // word overlapping the one before; a name under eight bytes as two overlapping
  // halves). Every byte has its 0x20 bit set first: that folds the letters' case,
  // and two names equal but for case differ in nothing else, so they hash alike
  // (other names may collide more, which the comparison after the look-up sorts
  // out). The same at compile time (HeaderName) as at run time.
  static constexpr size_t FoldHash(std::string_view s) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull, kFold = 0x2020202020202020ull;
    // The k (4 or 8) bytes at `at`, the first one lowest.
    auto load = [&s](size_t at, size_t k) -> uint64_t {
      if !consteval {
        if constexpr (std::endian::native == std::endian::little) {
          if (k == 8) {
            uint64_t w;
            std::memcpy(&w, s.data() + at, 8);
            return w;
          }
          uint32_t w;
          std::memcpy(&w, s.data() + at, 4);
          return w;
        }
      }
      uint64_t w = 0;
      for (size_t i = 0; i < k; ++i) w |= uint64_t(uint8_t(s[at + i])) << (8 * i);
      return w;
    };
    const size_t n = s.size();
    uint64_t h = n * kMul;
    if (n >= 8) {
      for (size_t i = 0;; i += 8) {
        if (i + 8 > n) i = n - 8;  // the last word, overlapping
        h = (h ^ (load(i, 8) | kFold)) * kMul;
        if (i + 8 == n) break;
      }
    } else {
      uint64_t w = 0;
      if (n >= 4) {
        w = load(0, 4) | load(n - 4, 4) << 32;
      } else {
        for (size_t i = 0; i < n; ++i) w |= uint64_t(uint8_t(s[i])) << (8 * i);
      }
      h = (h ^ (w | kFold)) * kMul;
    }
    h ^= h >> 29;
    h *= kMul;
    return size_t(h ^ (h >> 32));
  }
  // Removes every field of each of `names` (any case) from the request, in one pass.
  // Fields not listed yet stay views of the parsed head: no Headers list is built.
  void DelRequestHeaders(std::span<const std::string_view> names);
  // The same for names known at compile time: each is found through the index.
  void DelRequestHeaders(std::span<const HeaderName> names);
  // As Headers::SetEach on the request's headers: each (name, value) in turn replaces
  // every field of that name with one, the first such field keeping its place, or
  // is appended when there is none. The names are distinct. The values are copied
  // into the request's own storage, so that they may die when this returns; views of
  // fields untouched stay as they were. Fields not listed yet stay views: no Headers
  // list is built.
  using SetField = std::pair<HeaderName, std::string_view>;
  void SetRequestHeaders(std::span<const SetField> fields);
  // Calls fn(name, value) for every request header field in order, without building
  // the Headers list.
  template <class Fn>
  void ForEachRequestHeader(const Fn& fn) const {
    if (req_listed_) {
      for (const auto& [name, value] : req_headers_.Fields()) fn(std::string_view(name), std::string_view(value));
    } else {
      for (const auto& f : req_views_)
        if (!f.name.empty()) fn(f.name, f.value);  // an empty name: a removed field
    }
  }

  // A path parameter of the route (":id" or "*path"), decoded; "" when absent.
  // A catch-all value starts with "/" as in the request path.
  std::string Param(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Params() const { return params_; }

  // The peer's address as "ip:port" ("[::1]:5000" for IPv6) and its IP alone.
  const std::string& RemoteAddr() const { return remote_addr_; }
  std::string RemoteIP() const { return std::string(RemoteIPView()); }
  std::string_view RemoteIPView() const;
  // True when the request came over a TLS listener.
  bool IsTLS() const { return tls_; }

  // Content-Length of the request, when it has one.
  std::optional<uint64_t> ContentLength() const;

  // ---- Body ---------------------------------------------------------------
  // The whole body, at most `limit` bytes. A longer body gives an error (and a
  // handler that writes no reply then answers 413). Reading twice returns the same
  // bytes: the body is kept once read whole.
  Result<std::string> Body(size_t limit = kDefaultBodyLimit);
  // The same without a copy: a view of the body the context keeps, valid until
  // the context ends or the body is read again with ReadBody.
  Result<std::string_view> BodyView(size_t limit = kDefaultBodyLimit);
  // Reads the body piece by piece (uploads, proxies): up to n bytes, 0 at the end.
  // Do not mix with Body() on one request. A read returns once buf is full or the
  // body has ended, so a short read is the last one before 0.
  Result<size_t> ReadBody(char* buf, size_t n);
  // Moves the whole body into a sink (uploads): the connection fills one piece
  // while the sink writes the one before, and this thread wakes once a piece.
  // Returns the bytes written. Errors: the body is longer than sink.limit (then
  // BodyTooLarge(), and a handler that writes no reply answers 413; a declared
  // length over it is refused before a byte is read), the connection failed, the
  // sink's error, a stop. Do not mix with Body() or ReadBody on one request.
  Result<uint64_t> ReceiveBody(const BodySink& sink);
  // The body decoded as JSON through the application's JSON reader. Errors: body
  // too large, nested deeper than sutils::kMaxJSONDepth (checked before any
  // decoder runs), malformed JSON.
  Result<nlohmann::json> ReadJSON(size_t limit = kDefaultBodyLimit);
  // Decodes into a type with nlohmann from_json; a type error is an error.
  template <class T>
  Status BindJSON(T& out, size_t limit = kDefaultBodyLimit) {
    auto j = ReadJSON(limit);
    if (!j) return std::unexpected(j.error());
    try {
      j->get_to(out);
    } catch (const std::exception& e) {
      return Err(e.what());
    }
    return Ok();
  }
  // True when a body read ran past its limit.
  bool BodyTooLarge() const { return body_too_large_; }

  // ---- Identity and language ------------------------------------------------
  std::string Username() const { return Header(kHeaderUsername); }
  std::string GroupName() const { return Header(kHeaderGroupName); }
  std::string Namespace() const { return Header(kHeaderNamespace); }
  std::string PoolName() const { return Header(kHeaderPoolName); }
  std::string Token() const { return Header(kHeaderToken); }
  std::string DeviceID() const { return Header(kHeaderDeviceID); }
  std::string UUID() const { return Header(kHeaderUUID); }
  // Removes all seven identity headers from the request (used at the edge).
  void StripIdentityHeaders();
  // The request's language, as the application's language function decides
  // (App::SetLanguageFunc); computed once per request.
  const std::string& Language();

  // "Local but tunnelled": requests that arrived over the relay, the WebRTC tunnel
  // or the websocket bridge. Set by a listener opened with mark_tunnelled, or by the
  // code that relays the request; local-only checks refuse marked requests.
  bool IsTunnelled() const { return tunnelled_; }
  void MarkTunnelled() { tunnelled_ = true; }

  // ---- Per-request values ---------------------------------------------------
  void Set(std::string key, std::any value);
  // The value under key, or nullptr; Value<T> also nullptr when of another type.
  const std::any* Get(std::string_view key) const;
  template <class T>
  const T* Value(std::string_view key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // ---- Chain control ----------------------------------------------------------
  // Runs the next handler of the chain (middleware calls it; returns when it ends).
  void Next();
  // Stops the chain: no further handler runs after the current one returns.
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }
  // The application serving this request.
  App* Application() const { return app_; }

  // ---- Reply --------------------------------------------------------------------
  // The status of the reply (200 until set).
  void SetStatus(int status) { status_ = status; }
  int Status() const { return status_; }
  Headers& ResponseHeaders() { return res_headers_; }
  const Headers& ResponseHeaders() const { return res_headers_; }
  void SetHeader(std::string_view name, std::string_view value) { res_headers_.Set(name, value); }

  // JSON reply through the application's JSON writer (compact, "\n"-terminated,
  // "<", ">" and "&" as they are).
  void JSON(int status, const nlohmann::json& value);
  // Raw bytes with a content type.
  void Data(int status, std::string_view content_type, std::string body);
  void String(int status, std::string body) { Data(status, "text/plain; charset=utf-8", std::move(body)); }
  // A reply with a status and no body.
  void Empty(int status);
  // A redirect (301, 302, 303, 307, 308) to location.
  void Redirect(int status, std::string_view location);
  // A file, streamed from disk (never read whole), with single-range support
  // (206 / 416). A missing or unreadable file answers 404.
  void File(const std::string& path, const FileOptions& opts = {});
  // A body produced after the handler chain has finished; the producer runs on a
  // handler thread and may block. Sent chunked, unless the reply headers hold a
  // Content-Length (then exactly that many bytes must be written; a shortfall or
  // excess closes the connection).
  void Stream(int status, std::string_view content_type, StreamProducer producer);
  // Upgrades the request to a websocket after the chain has finished. When the
  // request is not a websocket upgrade, answers 400 and returns false.
  bool UpgradeWebSocket(WebSocketHandlers handlers);

  // True once a reply has been chosen (JSON, Data, Empty, File, ...).
  bool Written() const { return written_; }
  // The body of a buffered reply (tests and middleware read it).
  const std::string& ResponseBody() const { return res_body_; }
  std::string& MutableResponseBody() { return res_body_; }
  // True when the client has gone away (or the server is stopping).
  bool ClientGone() const;

  // ---- A reply that ends after the chain ----------------------------------------
  // A forward's reply goes out after the chain has returned: the upstream exchange
  // runs then, on the connection's thread. Whoever accounts for requests (an access
  // log, metrics) arms a hook for such a request and is told once when that reply
  // has ended: before the connection reads its next request, while the request's
  // fields are still there.
  struct ReplyEnd {
    int status = 0;           // what the client got; 0 when no reply went out
    uint64_t body_bytes = 0;  // body bytes sent, without the framing
  };
  class ReplyEndHook {
   public:
    virtual ~ReplyEndHook() = default;
    virtual void ReplyEnded(Context& ctx, const ReplyEnd& end) = 0;
  };
  // True when the reply chosen is delivered after the chain returns: a forward, a
  // file or a streamed body.
  bool AnsweredLater() const;
  // Arms this request's hook of type H and returns it: the one the context kept
  // from an earlier request when of that type (no allocation a request), else a new
  // one. The caller fills it in.
  template <class H>
  H& ArmReplyEnd() {
    // The kept hook is reused only when it is of this very type (one comparison of
    // type names; a hook's fields are all set anew by who arms it).
    H* h = reply_end_ && typeid(*reply_end_) == typeid(H) ? static_cast<H*>(reply_end_.get()) : nullptr;
    if (!h) {
      auto made = std::make_unique<H>();
      h = made.get();
      reply_end_ = std::move(made);
    }
    reply_end_armed_ = true;
    return *h;
  }
  // The connection: the reply delivered later has ended. Tells an armed hook, once.
  // A request reset with its hook still armed tells it of no reply.
  void EndReply(const ReplyEnd& end) {
    if (reply_end_armed_) TellReplyEnd(end);
  }

  // ---- Internal: used by the server, the router and tests -------------------------
  enum class BodyKind { kBuffer, kFile, kStream, kWebSocket, kTakeover };
  struct Internal;
  // What a request left in it, Reset clears.
  Internal& internal() { return *internal_; }
  // Marks a request read from an HTTP/1.1 connection (Internal::on_connection)
  // without handing out the state: Reset clears the mark.
  void MarkOnConnection();
  // The request's stop source (RequestStopToken, the client watch). Handing it out
  // leaves the state as built: Reset replaces a source only once it was stopped.
  std::stop_source& StopSource();
  // As ForEachRequestHeader, and removes in the same pass every field for which
  // fn(name, value) returns true (say true for every field of a name, as
  // DelRequestHeaders removes them all). Only while the fields are still the parsed
  // head's views, whose bytes (a removed field's too) stay valid until Reset: then
  // returns true. Once the Headers list was built it calls nothing and returns false:
  // read with ForEachRequestHeader, and remove with DelRequestHeaders after copying
  // what is kept.
  template <class Fn>
  bool ForEachRequestHeaderRemoving(const Fn& fn) {
    if (req_listed_) return false;
    for (auto& f : req_views_)
      if (!f.name.empty() && fn(f.name, f.value)) f = FieldView{};  // an empty name: a removed field
    return true;
  }

  // When the request was taken up: set by the connection once its head (and a
  // small body read with it) is in; unset (the epoch) for a context made by hand.
  // Reset unsets it.
  void SetStarted(std::chrono::steady_clock::time_point t) { started_ = t; }
  std::chrono::steady_clock::time_point Started() const { return started_; }
  // Resets the request side (tests build contexts by hand with it).
  void InitRequest(std::string method, std::string target, Headers headers, std::string remote_addr, bool tls);
  // Makes the context ready for another request: nothing of the last one (request
  // headers, body, values, path parameters, language, status, reply headers and
  // body, the reply's kind, the chain's state) stays. Body memory the last request
  // reserved is given back.
  void Reset();
  // The request side from a parsed head, after Reset: method and target are
  // copied; then each header field as a view whose bytes stay valid until the next
  // Reset (the connection's parser holds them).
  void BeginRequest(std::string_view method, std::string_view target, std::string_view remote_addr, bool tls);
  void AddRequestHeaderView(std::string_view name, std::string_view value);
  // A preset body for contexts without a connection (tests).
  void SetPresetBody(std::string body);
  void SetIo(RequestIo* io) { io_ = io; }
  // Marks the reply as chosen by one of the layer's own helpers (proxies).
  void MarkReplyChosen() { written_ = true; }

 private:
  friend class App;
  void MarkWritten() { written_ = true; }
  void SetTarget();  // path and query from target_

  std::string method_, target_, path_, raw_query_;
  size_t raw_path_size_ = 0;  // target_'s bytes before its "?"
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
  // The request's headers: views of a parsed head's fields, found through a small
  // open-addressed index of their names (beyond kIndexedFields fields, a scan), until
  // someone asks for a Headers list; then they are copied into req_headers_ once,
  // and the list holds them from then on. A removed field's view stays in place with
  // an empty name and value.
  struct FieldView {
    std::string_view name, value;
  };
  static constexpr size_t kIndexedFields = 48;
  const FieldView* FindView(std::string_view name) const { return FindView(name, FoldHash(name)); }
  const FieldView* FindView(std::string_view name, size_t hash) const;
  FieldView* MutableView(const HeaderName& name) { return const_cast<FieldView*>(FindView(name.name(), name.hash())); }
  std::vector<FieldView> req_views_;
  std::array<uint16_t, 64> req_index_{};  // 1 + index of a name's first field; 0: empty
  // True when a name may have more than one field among the views (one was seen
  // twice, or they outgrew the index): only then does a change look past the first.
  bool req_repeats_ = false;
  // Appends a view, indexed by the name's hash while the index holds them all.
  void PushView(std::string_view name, size_t hash, std::string_view value);
  // The bytes of the values SetRequestHeaders set, kept until Reset: blocks that
  // never move while the request lasts; the last one is kept for the next request.
  struct OwnedBytes {
    std::unique_ptr<char[]> block;
    size_t room = 0, used = 0;
    std::vector<std::unique_ptr<char[]>> earlier;  // this request's filled blocks
    char* Take(size_t n);
    void Reset();
  };
  OwnedBytes req_owned_;
  mutable Headers req_headers_;
  mutable bool req_listed_ = false;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string remote_addr_;
  bool tls_ = false;
  bool tunnelled_ = false;

  RequestIo* io_ = nullptr;
  std::optional<std::string> body_;  // whole body once read
  bool body_streamed_ = false;
  bool body_too_large_ = false;
  size_t body_reserved_ = 0;  // bytes reserved through io_

  std::optional<std::string> language_;
  // A request holds a handful of values: a list searched in order, its memory kept
  // for the connection's next request. A deque: a value stays where it is while
  // others are added (Get's pointer stays valid).
  std::deque<std::pair<std::string, std::any>> values_;
  // The values this request set are the first values_used_; those after are spent
  // places (no value) that the next values set take up, so that a request's values
  // cost no allocation once the connection has served a few.
  size_t values_used_ = 0;

  App* app_ = nullptr;
  const std::vector<const Handler*>* chain_ = nullptr;
  size_t chain_pos_ = 0;
  bool aborted_ = false;

  int status_ = 200;
  Headers res_headers_;
  std::string res_body_;
  bool written_ = false;

  std::chrono::steady_clock::time_point started_{};

  std::unique_ptr<ReplyEndHook> reply_end_;  // kept across requests
  bool reply_end_armed_ = false;
  void TellReplyEnd(const ReplyEnd& end);
  void BackToBuffer();
  std::unique_ptr<Internal> internal_;
};

}  // namespace tvl::web
