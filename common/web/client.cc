// The local HTTP client: calls are synchronous for the caller and run as
// asynchronous calls (client_async.h) on the client's own I/O thread, each step
// with its deadline, so a timeout always ends the wait.
#include "common/web/client.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <boost/asio.hpp>

#include "common/concurrent/blocking.h"
#include "common/web/cancel.h"
#include "common/web/client_async.h"
#include "common/web/context.h"
#include "common/sutils/redact.h"
#include "common/web/upstream_pool.h"

namespace tvl::web {

namespace net = boost::asio;

Result<ParsedURL> ParseURL(std::string_view url) {
  ParsedURL u;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return Err(fmt::format("bad URL {}", sutils::RedactTarget(url)));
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
    if (end == std::string_view::npos) return Err(fmt::format("bad URL {}", sutils::RedactTarget(url)));
    u.host = std::string(hostport.substr(1, end - 1));
    hostport.remove_prefix(end + 1);
    if (!hostport.empty() && hostport.front() == ':') hostport.remove_prefix(1);
    else hostport = {};
  } else {
    auto colon = hostport.rfind(':');
    u.host = std::string(hostport.substr(0, colon));
    hostport = colon == std::string_view::npos ? std::string_view() : hostport.substr(colon + 1);
  }
  if (u.host.empty()) return Err(fmt::format("bad URL {}", sutils::RedactTarget(url)));
  u.port = def;
  if (!hostport.empty()) {
    int p = 0;
    for (char c : hostport) {
      if (c < '0' || c > '9') return Err(fmt::format("bad port in URL {}", sutils::RedactTarget(url)));
      p = p * 10 + (c - '0');
      if (p > 65535) return Err(fmt::format("bad port in URL {}", sutils::RedactTarget(url)));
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

// The innermost ClientStopScope of this thread: its request's stop source when it
// was made from a context (a token is taken from it only when a call asks, which
// spares a request that calls nothing two counts on the source's shared state),
// else its token.
thread_local std::stop_token tl_stop;
thread_local std::stop_source* tl_source = nullptr;

}  // namespace

ClientStopScope::ClientStopScope(std::stop_token stop) : prev_(std::move(tl_stop)), prev_source_(tl_source) {
  tl_stop = std::move(stop);
  tl_source = nullptr;
}
ClientStopScope::ClientStopScope(Context& ctx) : prev_(std::move(tl_stop)), prev_source_(tl_source) {
  tl_source = &ctx.StopSource();
}
ClientStopScope::~ClientStopScope() {
  tl_stop = std::move(prev_);
  tl_source = prev_source_;
}
std::stop_token ClientStopScope::Current() { return tl_source ? tl_source->get_token() : tl_stop; }

// The blocking client is a thin layer over the asynchronous calls: they run on
// the client's own I/O thread (with its own keep-alive pool) while the caller
// waits. A streamed request body is read on the caller's thread, when the call
// asks for the next piece.
struct Client::Impl {
  ClientOptions opts;
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> guard = net::make_work_guard(ioc);
  std::thread thread;
  UpstreamPool& Pool() { return UpstreamPool::Of(ioc.get_executor()); }
};

namespace {

// What the calling thread waits for: the reply head, or work for it (a piece of a
// streamed body to read from its source).
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> work;
  std::optional<Status> head;

  void Push(std::function<void()> fn) {
    std::lock_guard lk(mu);
    work.push_back(std::move(fn));
    cv.notify_all();
  }
  void SetHead(Status st) {
    std::lock_guard lk(mu);
    head = std::move(st);
    cv.notify_all();
  }
  // Runs the work that comes until the head is there.
  Status Wait() {
    concurrent::ScopedBlocking blocking;
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return head || !work.empty(); });
      if (!work.empty()) {
        auto fn = std::move(work.front());
        work.pop_front();
        lk.unlock();
        fn();
        lk.lock();
        continue;
      }
      return *head;
    }
  }
};

class ResponseImpl : public ClientResponse {
 public:
  ResponseImpl(std::shared_ptr<AsyncCall> call, std::stop_token stop) : call_(std::move(call)), stop_(std::move(stop)) {}
  ~ResponseImpl() override {
    // Read whole: the connection is back in the pool already and this does nothing.
    call_->Cancel();
  }
  int Status() const override { return call_->Status(); }
  const Headers& ResponseHeaders() const override { return call_->ResponseHeaders(); }

  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t(0);
    if (off_ == rest_.size() && !done_) {
      rest_.clear();
      off_ = 0;
      if (stop_.stop_requested()) {
        call_->Cancel();
        return Err("response body read: cancelled");
      }
      concurrent::ScopedBlocking blocking;
      std::promise<Result<std::string>> p;
      call_->Read([&p](Result<std::string_view> piece) {
        if (!piece) return p.set_value(std::unexpected(piece.error()));
        p.set_value(std::string(*piece));
      });
      Result<std::string> piece;
      {
        std::stop_callback on_stop(stop_, [call = call_] { call->Cancel(); });
        piece = p.get_future().get();
      }
      if (!piece) return Err(fmt::format("response body read: {}", piece.error().msg));
      if (piece->empty()) done_ = true;
      rest_ = std::move(*piece);
    }
    size_t k = std::min(n, rest_.size() - off_);
    std::memcpy(buf, rest_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::shared_ptr<AsyncCall> call_;
  std::stop_token stop_;  // of the scope the call was made in
  std::string rest_;
  size_t off_ = 0;
  bool done_ = false;
};

}  // namespace

Client::Client(ClientOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = opts;
  impl_->Pool().Configure(opts.max_idle_per_host,
                          std::chrono::duration_cast<std::chrono::seconds>(opts.idle_ttl));
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

Client::~Client() {
  impl_->guard.reset();
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<ClientResponse>> Client::Do(ClientRequest req) {
  auto stop = ClientStopScope::Current();
  if (stop.stop_requested()) return Err("cancelled");
  auto timeout = req.read_timeout.count() > 0 ? req.read_timeout : impl_->opts.read_timeout;
  AsyncRequest a;
  a.method = std::move(req.method);
  a.url = std::move(req.url);
  a.headers = std::move(req.headers);
  a.body = std::move(req.body);
  a.tls = req.tls ? *req.tls : impl_->opts.tls;
  a.connect_timeout = impl_->opts.connect_timeout;
  a.header_timeout = timeout;
  a.idle_timeout = timeout;
  auto w = std::make_shared<Waiter>();
  if (req.body_source) {
    // Each piece is read on the calling thread, which waits in Wait meanwhile.
    a.body_source = [w, src = std::move(req.body_source)](AsyncBodyGive give) {
      w->Push([src, give = std::move(give)] {
        std::string piece(32u << 10, '\0');
        auto n = src(piece.data(), piece.size());
        if (!n) return give(Err(fmt::format("read request body: {}", n.error().msg)));
        piece.resize(*n);
        give(std::move(piece));
      });
    };
  }
  auto call = StartCall(impl_->ioc.get_executor(), std::move(a), [w](Status st) { w->SetHead(std::move(st)); });
  Status head;
  {
    std::stop_callback on_stop(stop, [call] { call->Cancel(); });
    head = w->Wait();
  }
  if (head && stop.stop_requested()) head = Err("cancelled");
  if (!head) {
    call->Cancel();
    return std::unexpected(head.error());
  }
  return std::unique_ptr<ClientResponse>(new ResponseImpl(std::move(call), std::move(stop)));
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

size_t Client::IdleConnections() const { return impl_->Pool().Idle(); }

uint64_t Client::ConnectionsOpened() const { return impl_->Pool().opened.load(); }

}  // namespace tvl::web
