// The two transports: a websocket that carries requests, replies and notifications,
// and HTTP (one connection) with an optional websocket for the notifications.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/concurrent/crash_trace.h"
#include "common/log/log.h"
#include "common/web/client.h"
#include "common/web/ws_client.h"
#include "skiff/rpc/rpc.h"

namespace tvl::skiff::rpc {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Hands a message without id to the notifier by its method.
void Notify(Notifier* n, const json& msg) {
  // The websocket caller reads messages even when it was given no notifier; the ones without an id
  // end here.
  if (n == nullptr) return;
  std::vector<Event> events;
  if (auto it = msg.find("params"); it != msg.end() && it->is_array()) {
    for (const auto& e : *it)
      if (e.is_object()) events.push_back(e.get<Event>());
  }
  auto m = msg.find("method");
  // A missing or non-string method becomes an empty name, which Dispatch logs as unexpected.
  // Missing params still reach the handler, as an empty event list.
  Dispatch(*n, m != msg.end() && m->is_string() ? m->get<std::string>() : std::string(), events);
}

// Runs fn; a crash is reported and ends only fn.
template <class F>
void Guard(F&& fn) {
  // Thread bodies run through here because an exception that leaves a std::thread's function
  // terminates the whole process.
  try {
    fn();
  } catch (...) {
    concurrent::ReportCrash(std::current_exception());
  }
}

// Shaped like an error reply from the server, so the handlers in ResponseProcessor decode it as
// usual and the waiting call gets kErrNotConnected as its error text.
ClientResponse Broken() {
  ClientResponse r;
  r.Error = json{{"code", 1}, {"message", std::string(kErrNotConnected)}};
  return r;
}

// One waiting call.
struct Waiter {
  // Guards done, abandoned and res. The waiter is shared by the calling thread, the sender and the
  // reply handler, so it outlives a call that has timed out.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  Result<json> res{json()};

  void Finish(Result<json> r) {
    {
      std::lock_guard lk(m);
      // The first result wins. A failed send and FailAll can both try to finish the same call, and
      // the later one must not overwrite what the caller may be reading.
      if (done) return;
      done = true;
      res = std::move(r);
    }
    cv.notify_all();
  }
};

struct SendRequest {
  uint64_t id = 0;
  std::string text;
  std::shared_ptr<Waiter> waiter;
};

web::WsDialOptions DialOptions(std::chrono::milliseconds timeout) {
  web::WsDialOptions o;
  // The handshake gets at least one second even for short call timeouts: with 200 ms, the
  // handshake may take 1000 ms while a write still gets 200 ms.
  o.handshake_timeout = std::max(timeout, std::chrono::milliseconds(1000));
  o.write_timeout = timeout;
  o.max_message = 64u << 20;
  return o;
}

class WebsocketCaller final : public Caller {
 public:
  WebsocketCaller(std::string url, std::chrono::milliseconds timeout, Notifier* n, Options opts,
                  std::unique_ptr<web::WsConnection> conn)
      : url_(std::move(url)), timeout_(timeout), notifier_(n), opts_(std::move(opts)), conn_(std::move(conn)) {
    // Set before the threads exist, so no lock is needed; both threads start in the body, after
    // the members they use are built.
    connected_ = true;
    reader_ = std::thread([this] { Guard([this] { ReadLoop(); }); });
    sender_ = std::thread([this] { Guard([this] { SendLoop(); }); });
  }
  ~WebsocketCaller() override { (void)Close(); }

  Result<json> Call(std::string_view method, json params) override {
    auto w = std::make_shared<Waiter>();
    SendRequest req;
    req.text = EncodeClientRequest(method, params, &req.id);
    req.waiter = w;
    // Kept apart because req is moved into the queue, while the timeout path below still needs the
    // id.
    const uint64_t id = req.id;
    {
      std::lock_guard lk(mu_);
      if (stopping_ || !connected_) return Err(std::string(kErrNotConnected));
      if (queue_.size() >= kSendQueue) return Err(std::string(kErrQueueFull));
      queue_.push_back(std::move(req));
    }
    cv_.notify_all();
    std::unique_lock lk(w->m);
    // The timeout covers the time in the queue, the send and the wait for the reply together.
    if (!w->cv.wait_for(lk, timeout_, [&] { return w->done; })) {
      // The flag makes SendLoop skip the request if it is still queued; Remove drops its handler
      // if it was already registered.
      w->abandoned = true;
      lk.unlock();
      processor_.Remove(id);
      return Err(std::string(kErrDeadline));
    }
    return std::move(w->res);
  }

  Status Close() override {
    // The order matters: stopping_ is set first so both loops see it, closing the connection ends
    // a blocked Read, and FailAll runs after the joins, when no thread takes requests any more. It
    // must not run on the reader thread, so not from a notifier or on_reconnect, since it joins
    // that thread.
    std::call_once(close_once_, [this] {
      std::shared_ptr<web::WsConnection> c;
      {
        std::lock_guard lk(mu_);
        stopping_ = true;
        c = conn_;
      }
      cv_.notify_all();
      if (c) c->Close(1000);
      if (reader_.joinable()) reader_.join();
      if (sender_.joinable()) sender_.join();
      FailAll();
    });
    return Ok();
  }

  bool Connected() const override {
    std::lock_guard lk(mu_);
    return connected_ && !stopping_;
  }

 private:
  void SendLoop() {
    for (;;) {
      SendRequest req;
      std::shared_ptr<web::WsConnection> c;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
        // Requests still queued are left for the FailAll in Close.
        if (stopping_) return;
        req = std::move(queue_.front());
        queue_.pop_front();
        // The copy keeps this connection alive during a send outside mu_, even if Redial replaces
        // conn_ meanwhile.
        c = conn_;
      }
      auto w = req.waiter;
      {
        std::lock_guard lk(w->m);
        if (w->abandoned) continue;
      }
      // Registered before the send, because the reply can reach the reader thread before Send
      // returns.
      processor_.Add(req.id, [w](ClientResponse& r) { w->Finish(DecodeClientResponse(std::move(r))); });
      if (!c || !c->Send(req.text, false)) {
        processor_.Remove(req.id);
        w->Finish(Err(std::string(kErrNotConnected)));
      }
    }
  }

  // Ends every call in flight or queued with "not connected".
  void FailAll() {
    std::deque<SendRequest> q;
    {
      std::lock_guard lk(mu_);
      // Taken out under the lock but finished outside it, so waking callers never happens while
      // mu_ is held.
      q.swap(queue_);
    }
    for (auto& r : q) r.waiter->Finish(Err(std::string(kErrNotConnected)));
    for (auto& fn : processor_.TakeAll()) {
      ClientResponse b = Broken();
      fn(b);
    }
  }

  void ReadLoop() {
    // The outer loop runs once per connection, the inner one once per message.
    for (;;) {
      std::shared_ptr<web::WsConnection> c;
      {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        c = conn_;
      }
      for (;;) {
        auto m = c->Read();
        if (!m) {
          {
            std::lock_guard lk(mu_);
            if (stopping_) return;
            // Cleared before FailAll, so that Call refuses new requests instead of queueing them
            // behind the ones being failed.
            connected_ = false;
          }
          TVL_LOGE("conn.ReadJSON|err:{}", m.error().msg);
          break;
        }
        auto j = json::parse(m->data, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
          TVL_LOGE("conn.ReadJSON|err:{}", "invalid JSON message");
          // A malformed message costs only itself; the connection stays in use.
          continue;
        }
        auto id = j.find("id");
        // A non-null id marks a reply to a call; without one the message is a notification.
        if (id != j.end() && !id->is_null()) {
          ClientResponse r = ClientResponseOf(std::move(j));
          processor_.Process(r);
        } else {
          Notify(notifier_, j);
        }
      }
      FailAll();
      if (!Redial()) return;
      // Runs on the reader thread, so no message is read until it returns. An exception in it is
      // reported and reading goes on.
      if (opts_.on_reconnect) Guard(opts_.on_reconnect);
    }
  }

  // Dials again with a growing pause until it holds or the caller closes.
  bool Redial() {
    auto pause = opts_.retry_first;
    for (int tries = 1;; ++tries) {
      {
        std::unique_lock lk(mu_);
        // Waiting on cv_ rather than sleeping lets Close end a long pause at once.
        if (cv_.wait_for(lk, pause, [&] { return stopping_; })) return false;
      }
      // With retry_first at 1 s and retry_max at 10 s the pauses would be 1, 2, 4, 8, 10, 10 s and
      // so on.
      pause = std::min(pause * 2, opts_.retry_max);
      auto c = web::DialWebSocket(url_, DialOptions(timeout_));
      if (!c) continue;
      std::lock_guard lk(mu_);
      // Close may have run during the dial, which holds no lock. It could not see this new
      // connection, so it is closed here.
      if (stopping_) {
        (*c)->Close(1000);
        return false;
      }
      conn_ = std::shared_ptr<web::WsConnection>(std::move(*c));
      connected_ = true;
      TVL_LOGI("aria2 websocket connected again after {} tries", tries);
      return true;
    }
  }

  const std::string url_;
  const std::chrono::milliseconds timeout_;
  // Not owned, and used from the reader thread, so it has to live until Close has joined that
  // thread.
  Notifier* const notifier_;
  const Options opts_;
  // Guards conn_, connected_, stopping_ and queue_. cv_ goes with it and signals both new requests
  // and the stop.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<web::WsConnection> conn_;
  bool connected_ = false;
  bool stopping_ = false;
  std::deque<SendRequest> queue_;
  ResponseProcessor processor_;
  std::thread reader_, sender_;
  std::once_flag close_once_;
};

class HttpCaller final : public Caller {
 public:
  HttpCaller(std::string url, std::chrono::milliseconds timeout, Notifier* n)
      : url_(std::move(url)), timeout_(timeout), client_(Opts(timeout)) {
    if (n == nullptr) return;
    std::string ws = url_;
    ws.replace(0, ws.find(':'), "ws");
    auto c = web::DialWebSocket(ws, DialOptions(timeout));
    if (!c) return;  // no notifications then
    conn_ = std::move(*c);
    reader_ = std::thread([this, n] {
      Guard([this, n] {
        for (;;) {
          auto m = conn_->Read();
          if (!m) {
            // A read error after Close is expected and not logged. Either way the thread ends:
            // this caller does not dial again, and calls over HTTP go on without notifications.
            if (!stopping_) TVL_LOGE("conn.ReadJSON|err:{}", m.error().msg);
            return;
          }
          auto j = json::parse(m->data, nullptr, false);
          if (j.is_object()) Notify(n, j);
        }
      });
    });
  }
  ~HttpCaller() override { (void)Close(); }

  Result<json> Call(std::string_view method, json params) override {
    web::ClientRequest req;
    req.method = "POST";
    req.url = url_;
    req.headers.Set("Content-Type", "application/json");
    req.body = EncodeClientRequest(method, params);
    req.read_timeout = timeout_;
    auto resp = client_.Do(std::move(req));
    if (!resp) return std::unexpected(resp.error());
    auto body = (*resp)->ReadAll();
    if (!body) return std::unexpected(body.error());
    // The HTTP status is not looked at; the body alone decides between result and error.
    auto r = ParseClientResponse(*body);
    if (!r) return std::unexpected(r.error());
    return DecodeClientResponse(std::move(*r));
  }

  Status Close() override {
    std::call_once(once_, [this] {
      // Set before the connection is closed, so the reader knows the failing Read was wanted.
      stopping_ = true;
      if (conn_) conn_->Close(1000);
      if (reader_.joinable()) reader_.join();
    });
    return Ok();
  }
  // HTTP has no standing connection to lose; an unreachable server shows up as the error of a
  // Call.
  bool Connected() const override { return true; }

 private:
  static web::ClientOptions Opts(std::chrono::milliseconds timeout) {
    web::ClientOptions o;
    o.connect_timeout = timeout;
    o.read_timeout = timeout;
    o.max_idle_per_host = 1;
    return o;
  }

  const std::string url_;
  const std::chrono::milliseconds timeout_;
  web::Client client_;
  std::unique_ptr<web::WsConnection> conn_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
  std::once_flag once_;
};

}  // namespace

Result<std::unique_ptr<Client>> New(std::string_view uri, std::string token, std::chrono::milliseconds timeout,
                                    Notifier* notifier, Options opts) {
  auto colon = uri.find("://");
  if (colon == std::string_view::npos) return Err(std::string(kErrInvalidParameter));
  const std::string scheme(uri.substr(0, colon));
  if (scheme == "ws" || scheme == "wss") {
    // The first dial happens here, so an unreachable server fails New at once; redialling is only
    // for connections that once held.
    auto c = web::DialWebSocket(uri, DialOptions(timeout));
    if (!c) return std::unexpected(c.error());
    return NewWithCaller(std::make_unique<WebsocketCaller>(std::string(uri), timeout, notifier, std::move(opts),
                                                           std::move(*c)),
                         std::move(token));
  }
  if (scheme == "http" || scheme == "https") {
    // Only the form of the URL is checked; no request is sent to the server yet.
    if (auto p = web::ParseURL(uri); !p) return std::unexpected(p.error());
    return NewWithCaller(std::make_unique<HttpCaller>(std::string(uri), timeout, notifier), std::move(token));
  }
  return Err(std::string(kErrInvalidParameter));
}

}  // namespace tvl::skiff::rpc
