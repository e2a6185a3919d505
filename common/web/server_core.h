// Internal parts of the server shared by its source files (never included by handlers).
#pragma once

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include "common/log/log.h"

#include "common/web/conn_stream.h"
#include "common/web/handler_pool.h"
#include "common/web/internal.h"
#include "common/web/io_lanes.h"
#include "common/web/request_head_parser.h"
#include "common/web/server.h"
#include "common/web/websocket.h"

namespace tvl::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = beast::error_code;
// A server connection's stream (deadlines without a timer per operation).
using PlainStream = ConnStream;
using TlsStream = beast::ssl_stream<ConnStream>;
using UpgradeRequest = http::request<http::buffer_body>;

// A client's request head as a connection keeps it: the method, the target, the
// version and the fields in their order, their text in one string that keeps its
// room from request to request (no field allocated on its own). Views into it stay
// valid until the connection's next head is parsed.
struct RequestHead {
  struct Field {
    http::field id;  // field::unknown for a name the parser does not know
    uint32_t name_at, name_len, value_at, value_len;
  };
  http::verb method = http::verb::unknown;
  unsigned version = 11;
  uint32_t method_len = 0, target_at = 0, target_len = 0;
  std::string text;  // the method at its start, the target, each field's name and value
  std::vector<Field> fields;

  void Clear() {
    method = http::verb::unknown;
    version = 11;
    method_len = target_at = target_len = 0;
    text.clear();
    fields.clear();
  }
  std::string_view Method() const { return std::string_view(text.data(), method_len); }
  std::string_view Target() const { return std::string_view(text.data() + target_at, target_len); }
  std::string_view Name(const Field& f) const { return std::string_view(text.data() + f.name_at, f.name_len); }
  std::string_view Value(const Field& f) const { return std::string_view(text.data() + f.value_at, f.value_len); }
  // The value of the first field of that name, or empty.
  std::string_view First(http::field id) const {
    for (const auto& f : fields)
      if (f.id == id) return Value(f);
    return {};
  }
  // Keep-alive as a message of this head tells it (its first Connection field
  // and the version).
  bool KeepAlive() const {
    for (const auto& f : fields)
      if (f.id == http::field::connection) {
        http::token_list tokens(Value(f));
        return version >= 11 ? !tokens.exists("close") : tokens.exists("keep-alive");
      }
    return version >= 11;
  }
  // The head as a Beast message, for what needs one (a websocket handshake).
  UpgradeRequest Message() const {
    UpgradeRequest m;
    if (method != http::verb::unknown) m.method(method);
    else m.method_string(Method());
    m.target(Target());
    m.version(version);
    for (const auto& f : fields) m.insert(Name(f), Value(f));
    return m;
  }
};

// Beast's parser of a request (its checks and limits), its head kept in a
// RequestHead and its body copied into the buffer given, as Beast's buffer_body
// does: body_size counts down as bytes arrive; a body with no room left stops the
// parse with need_buffer.
//
// A head given whole in the first put is parsed by ParseSimpleRequestHead when it
// takes it (a head without a body); the parser is then done, and the accessors
// below answer as Beast's would after that head. Any other head, and every body,
// goes through Beast from its first byte. Only these accessors and put know of
// the fast path: Beast's own reads (http::async_read and the like) are for a
// message not done, which such a head never is.
class RequestParser final : public http::basic_parser<true> {
  using Base = http::basic_parser<true>;

 public:
  explicit RequestParser(RequestHead& head) : head_(head) { head_.Clear(); }
  char* body_data = nullptr;
  size_t body_size = 0;

  template <class Buffers>
  size_t put(const Buffers& buffers, error_code& ec) {
    if (simple_) {
      ec = http::error::stale_parser;  // as Beast answers a put after the message's end
      return 0;
    }
    if constexpr (std::is_convertible_v<const Buffers&, net::const_buffer>) {
      if (!Base::got_some()) {
        const net::const_buffer b(buffers);
        const size_t n = ParseSimpleRequestHead(static_cast<const char*>(b.data()), b.size(), limit_, head_,
                                                tokens_);
        if (n > 0) {
          simple_ = true;
          ec = {};
          return n;
        }
      }
    }
    return Base::put(buffers, ec);
  }
  void header_limit(std::uint32_t v) {
    limit_ = v;
    Base::header_limit(v);
  }
  // True when the head went through the fast path.
  bool simple() const { return simple_; }

  bool got_some() const { return simple_ || Base::got_some(); }
  bool is_done() const { return simple_ || Base::is_done(); }
  bool is_header_done() const { return simple_ || Base::is_header_done(); }
  bool upgrade() const { return simple_ ? (tokens_ & kConnectionUpgrade) != 0 : Base::upgrade(); }
  bool chunked() const { return !simple_ && Base::chunked(); }
  bool need_eof() const { return !simple_ && Base::need_eof(); }
  bool keep_alive() const {
    if (!simple_) return Base::keep_alive();
    return head_.version >= 11 ? (tokens_ & kConnectionClose) == 0 : (tokens_ & kConnectionKeepAlive) != 0;
  }
  boost::optional<std::uint64_t> content_length() const {
    if (simple_) return boost::none;
    return Base::content_length();
  }
  boost::optional<std::uint64_t> content_length_remaining() const {
    if (simple_) return boost::none;
    return Base::content_length_remaining();
  }

 private:
  void on_request_impl(http::verb method, beast::string_view method_str, beast::string_view target, int version,
                       error_code&) override {
    head_.method = method;
    head_.version = unsigned(version);
    head_.text.assign(method_str.data(), method_str.size());
    head_.text.append(target.data(), target.size());
    head_.method_len = head_.target_at = uint32_t(method_str.size());
    head_.target_len = uint32_t(target.size());
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field id, beast::string_view name, beast::string_view value, error_code&) override {
    // A chunked body's trailer is not kept: the head's text may not move while the
    // request's context holds views into it.
    if (is_header_done()) return;
    RequestHead::Field f{id, uint32_t(head_.text.size()), uint32_t(name.size()), 0, uint32_t(value.size())};
    head_.text.append(name.data(), name.size());
    f.value_at = uint32_t(head_.text.size());
    head_.text.append(value.data(), value.size());
    head_.fields.push_back(f);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, beast::string_view body, error_code& ec) override { return Take(body, ec); }
  void on_finish_impl(error_code&) override {}

  size_t Take(beast::string_view body, error_code& ec) {
    const size_t n = std::min(body.size(), body_size);
    if (n > 0) std::memcpy(body_data, body.data(), n);
    body_data += n;
    body_size -= n;
    if (n < body.size()) ec = http::error::need_buffer;
    return n;
  }

  RequestHead& head_;
  std::uint32_t limit_ = 8192;  // the header limit (Beast's default until set)
  bool simple_ = false;
  uint8_t tokens_ = 0;  // ConnectionTokens of a head the fast path took
};

// One round of a connection's read of a request head: the parser takes what buf
// holds (a head that Beast parses in pieces keeps its unparsed rest there), and
// the bytes it took leave the buffer; a pipelined request behind the head stays.
// True when the head is complete or ec holds the reason it cannot be.
inline bool PutRequestHead(RequestParser& parser, beast::flat_buffer& buf, error_code& ec) {
  const size_t used = parser.put(buf.data(), ec);
  buf.consume(used);
  if (ec == http::error::need_more) ec = {};
  return ec || parser.is_header_done();
}
// The stream ended before the head was complete: ec gets the reason
// (end_of_stream when no byte of it came).
inline void PutRequestEnd(RequestParser& parser, error_code& ec) {
  if (!parser.got_some()) {
    ec = http::error::end_of_stream;
    return;
  }
  ec = {};
  parser.put_eof(ec);
}

inline std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    if (a.to_v6().is_v4_mapped()) return fmt::format("{}:{}", net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string(), ep.port());
    return fmt::format("[{}]:{}", a.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

inline constexpr size_t kPreloadBody = 64u << 10;  // bodies up to this size are read before the handler runs
inline constexpr size_t kCopyBuffer = 32u << 10;
// How far a request body's deadline moves before the connection's timer is set again.
inline constexpr std::chrono::milliseconds kBodyTimerSlack{1000};

// ---------------------------------------------------------------------------
// Server state shared by listeners and sessions.

// A TLS listener's context and the protocols it offers through ALPN (wire format;
// the selection callback points into it, so sessions keep it alive).
struct TlsConfig {
  ssl::context ctx{ssl::context::tls_server};
  std::string alpn_wire;
};

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Called on the session's own executor.
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
  virtual net::any_io_executor Executor() = 0;
};

// An io_context whose queued handlers can be destroyed on demand: a stopped server
// drops the handlers still queued (they hold sessions, and sessions hold the
// server's state), so that everything the server made is freed.
// With inline handlers several threads take turns running one context (io_lanes.h),
// so it keeps its locks; otherwise one thread runs it and it goes without.
class IoContext : public net::io_context {
 public:
  explicit IoContext(bool shared) : net::io_context(shared ? BOOST_ASIO_CONCURRENCY_HINT_DEFAULT : 1) {}
  using net::execution_context::shutdown;
};

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerOptions opts;
  // The application. SetApp bumps the generation; a thread reads the shared pointer
  // again only when the generation changed (CurrentApp), not on every request.
  void SetApp(std::shared_ptr<App> a) {
    {
      std::lock_guard lk(app_mu);
      app_ptr = std::move(a);
    }
    app_gen.fetch_add(1, std::memory_order_release);
  }
  // The current application as the calling thread last saw it; the reference is
  // valid until this thread's next call.
  const std::shared_ptr<App>& CurrentApp();
  std::mutex app_mu;
  std::shared_ptr<App> app_ptr;  // under app_mu
  std::atomic<uint64_t> app_gen{1};
  const uint64_t id = NextCoreId();
  static uint64_t NextCoreId() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
  }
  std::vector<std::unique_ptr<IoContext>> iocs;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::unique_ptr<IoLanes> lanes;  // the threads running iocs, from Start
  std::atomic<size_t> next_ioc{0};
  std::unique_ptr<HandlerPool> pool;

  struct Listener {
    std::unique_ptr<tcp::acceptor> acceptor;
    std::shared_ptr<TlsConfig> tls;  // under mu; replaced by a listener set
    ListenOptions opts;              // under mu
    std::string key;                 // "host:port" as configured
    bool closed = false;             // under mu: removed by a listener set
  };
  std::mutex mu;
  std::list<std::shared_ptr<Listener>> listeners;
  std::unordered_set<SessionBase*> sessions;
  std::condition_variable sessions_cv;
  std::atomic<bool> started{false}, stopping{false}, stopped{false};
  // Start and Shutdown decide under it whether the server runs: a Start that
  // comes after a Shutdown has begun does nothing, and a Shutdown that comes
  // during a Start waits for it and then stops what it started.
  std::mutex life_mu;
  // Set once Shutdown has finished (threads joined); Wait waits for it.
  bool finished = false;  // under stop_mu
  std::mutex stop_mu;
  std::condition_variable stop_cv;

  net::io_context& NextIoc() { return *iocs[next_ioc++ % iocs.size()]; }
  // The executor of a new connection's socket: the next lane's context. Its stream
  // serves it on a strand of that context (ConnStream), whether several threads
  // may run the context (inline handlers) or one.
  net::io_context::executor_type ConnectionExecutor() { return NextIoc().get_executor(); }
  net::any_io_executor ListenerExecutor() {
    if (opts.inline_handlers) return net::make_strand(*iocs[0]);
    return iocs[0]->get_executor();
  }
  // Frees what the I/O contexts still queue, once no thread runs them.
  void FinishIo() {
    {
      std::unique_lock lk(io_mu);
      io_down = true;
    }
    for (auto& ioc : iocs) ioc->shutdown();
  }

  // Posts fn to an I/O executor; false (fn dropped) once the I/O contexts are shut
  // down. Every hand-back from another thread goes through here: a handler queued on
  // a stopped context would never run nor be freed.
  template <class Executor, class F>
  bool PostIo(const Executor& ex, F&& fn) {
    std::shared_lock lk(io_mu);
    if (io_down) return false;
    PathCounters().posts.fetch_add(1, std::memory_order_relaxed);
    net::post(ex, std::forward<F>(fn));
    return true;
  }
  std::shared_mutex io_mu;
  bool io_down = false;  // under io_mu

  // Memory of request bodies held whole (preloaded or read with Body): a request
  // that would take the total past opts.body_memory_budget is refused (503).
  // True when n bytes were reserved; release them with ReleaseBodyMemory.
  bool ReserveBodyMemory(size_t n) {
    size_t cur = body_memory.load(std::memory_order_relaxed);
    do {
      if (cur + n > opts.body_memory_budget) return false;
    } while (!body_memory.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
  }
  void ReleaseBodyMemory(size_t n) { body_memory.fetch_sub(n, std::memory_order_relaxed); }
  std::atomic<size_t> body_memory{0};
  // Handler threads waiting in a streamed body read now (capped by opts.max_body_streams).
  std::atomic<int> body_streams{0};

  void Register(SessionBase* s) {
    std::lock_guard lk(mu);
    sessions.insert(s);
  }
  void Unregister(SessionBase* s) {
    std::lock_guard lk(mu);
    sessions.erase(s);
    sessions_cv.notify_all();
  }
  void Accept(std::shared_ptr<Listener> l);
  // The most connections taken from a listener's queue at one wake-up.
  static constexpr int kAcceptBatch = 64;
  void AcceptWaiting(const std::shared_ptr<Listener>& l);
  void StartSession(ConnStream::socket_type sock, const std::shared_ptr<Listener>& l);
};



// Session starters, one per stream type, each in its own source file (the Beast
// instantiations are heavy; apart they compile in parallel).
void StartPlainSession(std::shared_ptr<ServerCore> core, ConnStream::socket_type sock, std::string remote,
                       bool tunnelled);
void StartTlsSession(std::shared_ptr<ServerCore> core, ConnStream::socket_type sock, std::shared_ptr<TlsConfig> tls,
                     std::string remote, bool tunnelled);
void StartWebSocketSession(std::shared_ptr<ServerCore> core, PlainStream&& s, WebSocketHandlers h, std::string path,
                           std::string remote, const UpgradeRequest& req);
void StartWebSocketSession(std::shared_ptr<ServerCore> core, TlsStream&& s, WebSocketHandlers h, std::string path,
                           std::string remote, const UpgradeRequest& req);
// The first line of an HTTP/2 client's connection preface.
inline constexpr std::string_view kH2PrefaceLine = "PRI * HTTP/2.0\r\n";
// HTTP/2 on a connection: after ALPN chose "h2", or after the client's preface
// reached an HTTP/1.1 parser (`preread`: the bytes it had taken).
void StartH2Session(std::shared_ptr<ServerCore> core, PlainStream&& s, std::string remote, bool tunnelled,
                    std::string preread);
void StartH2Session(std::shared_ptr<ServerCore> core, TlsStream&& s, std::string remote, bool tunnelled,
                    std::string preread, std::shared_ptr<void> keep);
// Connects to the upstream, writes head to it, and relays both ways.
void StartRelay(std::shared_ptr<ServerCore> core, PlainStream&& client, const WebSocketUpstream& up,
                std::shared_ptr<std::string> head);
void StartRelay(std::shared_ptr<ServerCore> core, TlsStream&& client, const WebSocketUpstream& up,
                std::shared_ptr<std::string> head);

}  // namespace tvl::web
