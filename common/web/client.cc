// The local HTTP client. Calls are synchronous for the caller; underneath, every
// socket operation is an asynchronous Asio operation with a deadline, run on the
// client's own I/O thread, so a timeout always ends the wait.
#include "common/web/client.h"

#include "common/concurrent/blocking.h"
#include "common/web/cancel.h"

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tvl::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

Result<ParsedURL> ParseURL(std::string_view url) {
  ParsedURL u;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return Err(fmt::format("bad URL {}", url));
  u.scheme = std::string(url.substr(0, sep));
  for (auto& c : u.scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (u.scheme != "http" && u.scheme != "https") return Err(fmt::format("unsupported URL scheme {}", u.scheme));
  std::string_view rest = url.substr(sep + 3);
  auto slash = rest.find_first_of("/?");
  std::string_view hostport = rest.substr(0, slash);
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!target.empty() && target.front() == '?') target = "/" + target;
  u.target = target;
  int def = u.scheme == "https" ? 443 : 80;
  if (!hostport.empty() && hostport.front() == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return Err(fmt::format("bad URL {}", url));
    u.host = std::string(hostport.substr(1, end - 1));
    hostport.remove_prefix(end + 1);
    if (!hostport.empty() && hostport.front() == ':') hostport.remove_prefix(1);
    else hostport = {};
  } else {
    auto colon = hostport.rfind(':');
    u.host = std::string(hostport.substr(0, colon));
    hostport = colon == std::string_view::npos ? std::string_view() : hostport.substr(colon + 1);
  }
  if (u.host.empty()) return Err(fmt::format("bad URL {}", url));
  u.port = def;
  if (!hostport.empty()) {
    int p = 0;
    for (char c : hostport) {
      if (c < '0' || c > '9') return Err(fmt::format("bad port in URL {}", url));
      p = p * 10 + (c - '0');
      if (p > 65535) return Err(fmt::format("bad port in URL {}", url));
    }
    u.port = p;
  }
  return u;
}

Result<std::string> ClientResponse::ReadAll(size_t limit) {
  std::string out;
  char buf[32768];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return Err("response body too large");
    out.append(buf, *n);
  }
}

Result<nlohmann::json> ClientResponse::JSON(size_t limit) {
  auto body = ReadAll(limit);
  if (!body) return std::unexpected(body.error());
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded()) return Err("response body is not JSON");
  return j;
}

namespace {

// The stop token of the innermost ClientStopScope of this thread.
thread_local std::stop_token tl_stop;

}  // namespace

ClientStopScope::ClientStopScope(std::stop_token stop) : prev_(std::move(tl_stop)) { tl_stop = std::move(stop); }
ClientStopScope::~ClientStopScope() { tl_stop = std::move(prev_); }
std::stop_token ClientStopScope::Current() { return tl_stop; }

namespace {

struct Conn {
  // Beast reads at most the buffer's free capacity per call: give it room.
  explicit Conn(net::io_context& ioc) : stream(ioc) { buf.reserve(64u << 10); }
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  std::chrono::steady_clock::time_point idle_since;
};

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  ClientOptions opts;
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> guard = net::make_work_guard(ioc);
  std::thread thread;
  mutable std::mutex mu;
  std::map<std::string, std::deque<std::unique_ptr<Conn>>> idle;
  std::atomic<uint64_t> opened{0};

  // Runs an asynchronous operation on the client thread and waits for it.
  template <class Init>
  std::pair<error_code, size_t> Blocking(Init init) {
    concurrent::ScopedBlocking blocking;
    auto p = std::make_shared<std::promise<std::pair<error_code, size_t>>>();
    auto f = p->get_future();
    net::post(ioc, [init = std::move(init), p]() mutable {
      init([p](error_code ec, size_t n) { p->set_value({ec, n}); });
    });
    return f.get();
  }

  // Blocking, ended early by `stop`: a stop requested while the operation runs closes
  // c's socket on the client thread, so the operation ends at once; the result is
  // then operation_aborted even when the operation had completed.
  template <class Init>
  std::pair<error_code, size_t> Stoppable(const std::stop_token& stop, Conn* c, Init init) {
    if (!stop.stop_possible()) return Blocking(std::move(init));
    if (stop.stop_requested()) return {net::error::operation_aborted, 0};
    // The connection while this call owns it; the stop's closing finds it here.
    struct Target {
      std::mutex mu;
      Conn* c = nullptr;
    };
    auto target = std::make_shared<Target>();
    target->c = c;
    std::pair<error_code, size_t> r;
    {
      std::stop_callback on_stop(stop, [this, target] {
        net::post(ioc, [target] {
          std::lock_guard lk(target->mu);
          if (!target->c) return;
          error_code ig;
          target->c->stream.socket().close(ig);
        });
      });
      r = Blocking(std::move(init));
    }
    {
      std::lock_guard lk(target->mu);
      target->c = nullptr;
    }
    if (stop.stop_requested()) r.first = net::error::operation_aborted;
    return r;
  }

  std::unique_ptr<Conn> TakeIdle(const std::string& key) {
    std::lock_guard lk(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto now = std::chrono::steady_clock::now();
    while (!it->second.empty()) {
      auto c = std::move(it->second.back());
      it->second.pop_back();
      if (now - c->idle_since < opts.idle_ttl) return c;
      Discard(std::move(c));
    }
    return nullptr;
  }

  void PutIdle(const std::string& key, std::unique_ptr<Conn> c) {
    c->idle_since = std::chrono::steady_clock::now();
    std::lock_guard lk(mu);
    auto& q = idle[key];
    if (q.size() >= opts.max_idle_per_host) {
      Discard(std::move(c));
      return;
    }
    q.push_back(std::move(c));
  }

  // Closes a connection on the client thread (its socket belongs to it).
  void Discard(std::unique_ptr<Conn> c) {
    net::post(ioc, [c = std::shared_ptr<Conn>(std::move(c))] {
      error_code ec;
      c->stream.socket().close(ec);
    });
  }

  Result<std::unique_ptr<Conn>> Connect(const ParsedURL& u, const std::stop_token& stop) {
    auto c = std::make_unique<Conn>(ioc);
    Conn* cp = c.get();
    auto [ec, n] = Stoppable(stop, cp, [this, cp, &u](auto done) {
      auto resolver = std::make_shared<tcp::resolver>(ioc);
      cp->stream.expires_after(opts.connect_timeout);
      resolver->async_resolve(u.host, std::to_string(u.port),
                              [this, cp, resolver, done](error_code ec, tcp::resolver::results_type r) mutable {
                                if (ec) return done(ec, 0);
                                cp->stream.async_connect(r, [done](error_code ec2, const tcp::endpoint&) mutable {
                                  done(ec2, 0);
                                });
                              });
    });
    if (ec) {
      Discard(std::move(c));
      if (stop.stop_requested()) return Err(fmt::format("dial tcp {}:{}: cancelled", u.host, u.port));
      if (ec == beast::error::timeout) return Err(fmt::format("dial tcp {}:{}: i/o timeout", u.host, u.port));
      return Err(fmt::format("dial tcp {}:{}: {}", u.host, u.port, ec.message()));
    }
    error_code ig;
    c->stream.socket().set_option(tcp::no_delay(true), ig);
    ++opened;
    return c;
  }
};

namespace {

class ResponseImpl : public ClientResponse {
 public:
  ResponseImpl(std::shared_ptr<Client::Impl> impl, std::unique_ptr<Conn> conn, std::string key,
               std::unique_ptr<http::response_parser<http::buffer_body>> parser,
               std::chrono::milliseconds timeout, std::stop_token stop)
      : impl_(std::move(impl)), conn_(std::move(conn)), key_(std::move(key)), parser_(std::move(parser)),
        timeout_(timeout), stop_(std::move(stop)) {
    auto& res = parser_->get();
    status_ = res.result_int();
    for (const auto& f : res) headers_.Add(f.name_string(), f.value());
    if (parser_->is_done()) Finish();
  }
  ~ResponseImpl() override {
    if (conn_) impl_->Discard(std::move(conn_));
  }
  int Status() const override { return status_; }
  const Headers& ResponseHeaders() const override { return headers_; }

  Result<size_t> Read(char* buf, size_t n) override {
    if (failed_) return Err("response body read failed");
    while (!done_) {
      if (n == 0) return size_t(0);
      Conn* c = conn_.get();
      auto* p = parser_.get();
      auto [ec, unused] = impl_->Stoppable(stop_, c, [c, p, buf, n, this](auto done) {
        p->get().body().data = buf;
        p->get().body().size = n;
        c->stream.expires_after(timeout_);
        http::async_read_some(c->stream, c->buf, *p, [done](error_code ec, size_t k) mutable { done(ec, k); });
      });
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        impl_->Discard(std::move(conn_));
        if (stop_.stop_requested()) return Err("response body read: cancelled");
        if (ec == beast::error::timeout) return Err("response body read: i/o timeout");
        return Err(fmt::format("response body read: {}", ec.message()));
      }
      size_t got = n - p->get().body().size;
      if (p->is_done()) Finish();
      if (got > 0) return got;
    }
    return size_t(0);
  }

 private:
  void Finish() {
    done_ = true;
    if (!conn_) return;
    if (parser_->get().keep_alive()) impl_->PutIdle(key_, std::move(conn_));
    else impl_->Discard(std::move(conn_));
  }

  std::shared_ptr<Client::Impl> impl_;
  std::unique_ptr<Conn> conn_;
  std::string key_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  std::chrono::milliseconds timeout_;
  std::stop_token stop_;
  int status_ = 0;
  Headers headers_;
  bool done_ = false, failed_ = false;
};

bool Retryable(const error_code& ec) {
  return ec == net::error::eof || ec == http::error::end_of_stream || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == http::error::partial_message;
}

}  // namespace

Client::Client(ClientOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = opts;
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

Client::~Client() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->idle.clear();
  }
  impl_->guard.reset();
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<ClientResponse>> Client::Do(ClientRequest req) {
  auto u = ParseURL(req.url);
  if (!u) return std::unexpected(u.error());
  if (u->scheme != "http") return Err("the local client speaks plain http only: " + req.url);
  std::string key = fmt::format("{}:{}", u->host, u->port);
  auto timeout = req.read_timeout.count() > 0 ? req.read_timeout : impl_->opts.read_timeout;

  http::verb verb = http::string_to_verb(req.method);
  bool streamed = bool(req.body_source);
  const std::stop_token stop = ClientStopScope::Current();
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<Conn> conn = impl_->TakeIdle(key);
    bool reused = bool(conn);
    if (!conn) {
      auto c = impl_->Connect(*u, stop);
      if (!c) return std::unexpected(c.error());
      conn = std::move(*c);
    }
    Conn* c = conn.get();
    bool body_started = false;
    error_code ec;

    // Request head (and in-memory body).
    http::request<http::string_body> head;
    if (verb == http::verb::unknown) head.method_string(req.method);
    else head.method(verb);
    head.target(u->target);
    head.version(11);
    for (const auto& [k, v] : req.headers.Fields()) {
      if (EqualFold(k, "Host") || EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") ||
          EqualFold(k, "Connection"))
        continue;
      head.insert(k, v);
    }
    head.set(http::field::host, u->port == 80 ? u->host : key);
    head.keep_alive(true);
    if (streamed) {
      head.chunked(true);
      auto sr = std::make_shared<http::request_serializer<http::string_body>>(head);
      ec = impl_->Stoppable(stop, c, [c, sr, timeout](auto done) {
              c->stream.expires_after(timeout);
              http::async_write_header(c->stream, *sr, [done](error_code e, size_t n) mutable { done(e, n); });
            }).first;
      if (!ec) {
        std::vector<char> buf(32768);
        for (;;) {
          body_started = true;
          auto n = req.body_source(buf.data(), buf.size());
          if (!n) {
            impl_->Discard(std::move(conn));
            return Err(fmt::format("read request body: {}", n.error().msg));
          }
          if (*n == 0) {
            ec = impl_->Stoppable(stop, c, [c, timeout](auto done) {
                    c->stream.expires_after(timeout);
                    net::async_write(c->stream, http::make_chunk_last(),
                                     [done](error_code e, size_t k) mutable { done(e, k); });
                  }).first;
            break;
          }
          char* data = buf.data();
          size_t len = *n;
          ec = impl_->Stoppable(stop, c, [c, data, len, timeout](auto done) {
                  c->stream.expires_after(timeout);
                  net::async_write(c->stream, http::make_chunk(net::const_buffer(data, len)),
                                   [done](error_code e, size_t k) mutable { done(e, k); });
                }).first;
          if (ec) break;
        }
      }
    } else {
      head.body() = std::move(req.body);
      if (!head.body().empty() || verb == http::verb::post || verb == http::verb::put || verb == http::verb::patch)
        head.prepare_payload();
      ec = impl_->Stoppable(stop, c, [c, &head, timeout](auto done) {
              c->stream.expires_after(timeout);
              http::async_write(c->stream, head, [done](error_code e, size_t n) mutable { done(e, n); });
            }).first;
      req.body = std::move(head.body());
    }
    // Reply head.
    auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
    parser->body_limit(boost::none);
    if (verb == http::verb::head) parser->skip(true);
    while (!ec) {
      auto* p = parser.get();
      ec = impl_->Stoppable(stop, c, [c, p, timeout](auto done) {
              c->stream.expires_after(timeout);
              http::async_read_header(c->stream, c->buf, *p, [done](error_code e, size_t n) mutable { done(e, n); });
            }).first;
      // Interim replies ("100 Continue") are skipped.
      int st = ec ? 0 : int(p->get().result_int());
      if (ec || st < 100 || st >= 200 || st == 101) break;
      parser = std::make_unique<http::response_parser<http::buffer_body>>();
      parser->body_limit(boost::none);
      if (verb == http::verb::head) parser->skip(true);
    }
    if (ec) {
      impl_->Discard(std::move(conn));
      if (stop.stop_requested()) return Err(fmt::format("{} {}: cancelled", req.method, req.url));
      if (reused && !(streamed && body_started) && Retryable(ec)) continue;
      if (ec == beast::error::timeout) return Err(fmt::format("{} {}: i/o timeout", req.method, req.url));
      return Err(fmt::format("{} {}: {}", req.method, req.url, ec.message()));
    }
    return std::unique_ptr<ClientResponse>(
        new ResponseImpl(impl_, std::move(conn), key, std::move(parser), timeout, stop));
  }
  return Err(fmt::format("{} {}: connection closed", req.method, req.url));
}

Result<Client::JSONReply> Client::DoJSON(std::string method, const std::string& url, const nlohmann::json* body,
                                         const Headers& headers) {
  ClientRequest req;
  req.method = std::move(method);
  req.url = url;
  req.headers = headers;
  if (body) {
    req.body = body->dump();
    if (!req.headers.Has("Content-Type")) req.headers.Set("Content-Type", "application/json");
  }
  if (!req.headers.Has("Accept")) req.headers.Set("Accept", "application/json");
  auto res = Do(std::move(req));
  if (!res) return std::unexpected(res.error());
  auto j = (*res)->JSON();
  if (!j) return std::unexpected(j.error());
  return JSONReply{(*res)->Status(), std::move(*j)};
}

Result<Client::JSONReply> Client::GetJSON(const std::string& url, const Headers& headers) {
  return DoJSON("GET", url, nullptr, headers);
}

Result<Client::JSONReply> Client::PostJSON(const std::string& url, const nlohmann::json& body,
                                           const Headers& headers) {
  return DoJSON("POST", url, &body, headers);
}

size_t Client::IdleConnections() const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (const auto& [k, q] : impl_->idle) n += q.size();
  return n;
}

uint64_t Client::ConnectionsOpened() const { return impl_->opened.load(); }

}  // namespace tvl::web
