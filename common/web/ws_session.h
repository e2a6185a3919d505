// The websocket session template (internal; instantiated in ws_plain.cc and ws_tls.cc).
#pragma once

#include <boost/beast/websocket/ssl.hpp>

#include "common/concurrent/crash_trace.h"
#include "common/web/server_core.h"

namespace tvl::web {
// ---------------------------------------------------------------------------
// Websocket connections.

template <class Stream>
class WsSession : public WebSocket, public SessionBase, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(std::shared_ptr<ServerCore> srv, Stream&& s, WebSocketHandlers h, std::string path, std::string remote)
      : srv_(std::move(srv)),
        ws_(std::move(s)),
        h_(std::move(h)),
        path_(std::move(path)),
        remote_(std::move(remote)),
        send_timer_(ws_.get_executor()) {}
  ~WsSession() override { srv_->Unregister(this); }

  template <class Req>
  void Run(const Req& req) {
    srv_->Register(this);
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(h_.max_message);
    ws_.auto_fragment(false);
    ws_.async_accept(req, [self = this->shared_from_this()](error_code ec) { self->OnAccept(ec); });
  }

  bool SendText(std::string m) override { return Queue(Kind::kText, Share(std::move(m)), 0); }
  bool SendBinary(std::string m) override { return Queue(Kind::kBinary, Share(std::move(m)), 0); }
  bool SendShared(std::shared_ptr<const std::string> m, bool binary) override {
    if (!m) return false;
    return Queue(binary ? Kind::kBinary : Kind::kText, std::move(m), 0);
  }
  bool Ping(std::string p) override { return Queue(Kind::kPing, Share(std::move(p)), 0); }
  void Close(int code, std::string reason) override { Queue(Kind::kClose, Share(std::move(reason)), code); }
  bool IsOpen() const override { return open_.load(); }
  size_t QueuedBytes() const override { return queued_bytes_.load(); }
  const std::string& Path() const override { return path_; }
  const std::string& RemoteAddr() const override { return remote_; }

  void CloseIfIdle() override { DoClose(1001, "server shutting down"); }
  void ForceClose() override {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }
  net::any_io_executor Executor() override { return ws_.get_executor(); }

 private:
  enum class Kind { kText, kBinary, kPing, kClose };
  // A queued message: its bytes are shared, never copied per connection (a notice to
  // many clients is one buffer that every queue refers to).
  struct Item {
    Kind kind;
    std::shared_ptr<const std::string> data;
    int code;
    size_t Size() const { return data->size(); }
  };
  static std::shared_ptr<const std::string> Share(std::string s) {
    return std::make_shared<const std::string>(std::move(s));
  }

  // Any thread. The bytes count against the bound from here until written.
  //
  // Senders append to the inbox; only the sender that finds the connection idle
  // (nothing written now, no look at the inbox pending) posts to the I/O lane. While
  // the connection writes, the end of each write takes what has come in since, so a
  // busy connection costs its senders no wake at all.
  bool Queue(Kind kind, std::shared_ptr<const std::string> data, int code) {
    if (!open_.load()) return false;
    size_t size = data->size();
    size_t before = queued_bytes_.fetch_add(size);
    if (before > 0 && before + size > h_.max_send_queue) {
      queued_bytes_.fetch_sub(size);
      if (!dropping_.exchange(true)) {
        TVL_LOGW("websocket {} {}: dropped, {} bytes wait for a client that does not read", path_, remote_, before);
        srv_->PostIo(ws_.get_executor(), [self = this->shared_from_this()] { self->End(1006); });
      }
      return false;
    }
    bool wake;
    {
      std::lock_guard lk(inbox_mu_);
      inbox_.push_back(Item{kind, std::move(data), code});
      wake = !scheduled_;
      scheduled_ = true;
    }
    if (!wake) return true;
    if (srv_->PostIo(ws_.get_executor(), [self = this->shared_from_this()] { self->Drain(); })) return true;
    // The I/O lanes are down: nothing waiting here will be written.
    DropInbox();
    return false;
  }

  // I/O lane: the senders' wake.
  void Drain() {
    if (!open_) {
      DropInbox();
      return;
    }
    if (!writing_) WriteNext();
  }
  // I/O lane: moves the inbox behind the queue. When it is empty the connection goes
  // idle, and the next sender wakes it again.
  bool TakeInbox() {
    std::lock_guard lk(inbox_mu_);
    if (inbox_.empty()) {
      scheduled_ = false;
      return false;
    }
    for (Item& it : inbox_) queue_.push_back(std::move(it));
    inbox_.clear();
    return true;
  }
  // Any thread: what waits in the inbox no longer counts.
  void DropInbox() {
    std::vector<Item> gone;
    {
      std::lock_guard lk(inbox_mu_);
      gone.swap(inbox_);
      scheduled_ = false;
    }
    for (const Item& it : gone) queued_bytes_.fetch_sub(it.Size());
  }

  // The front item was written (or dropped): it no longer counts.
  void PopFront() {
    if (queue_.empty()) return;
    queued_bytes_.fetch_sub(queue_.front().Size());
    queue_.pop_front();
  }
  void ClearQueue() {
    while (!queue_.empty()) PopFront();
  }

  // Each write has a deadline: a client that has stopped reading holds the write
  // past it and is dropped. One timer serves every write: it is armed when a write
  // starts and none is armed, and when it fires during a write that started later
  // it waits again for that write's own deadline (no timer call per message).
  void ArmSendTimer() {
    write_started_ = std::chrono::steady_clock::now();
    if (timer_armed_) return;
    WaitSendTimer(write_started_ + h_.send_timeout);
  }
  void WaitSendTimer(std::chrono::steady_clock::time_point at) {
    timer_armed_ = true;
    send_timer_.expires_at(at);
    send_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      self->timer_armed_ = false;
      if (ec || !self->writing_ || self->ended_) return;
      auto deadline = self->write_started_ + self->h_.send_timeout;
      if (std::chrono::steady_clock::now() < deadline) return self->WaitSendTimer(deadline);
      TVL_LOGW("websocket {} {}: dropped, a write took longer than {} ms", self->path_, self->remote_,
               self->h_.send_timeout.count());
      self->End(1006);
    });
  }

  void WriteNext() {
    if (open_ && queue_.empty()) TakeInbox();
    if (queue_.empty() || !open_) {
      writing_ = false;
      if (!open_) DropInbox();
      return;
    }
    writing_ = true;
    ArmSendTimer();
    auto self = this->shared_from_this();
    Item& it = queue_.front();
    switch (it.kind) {
      case Kind::kText:
      case Kind::kBinary:
        ws_.binary(it.kind == Kind::kBinary);
        ws_.async_write(net::buffer(*it.data), [self](error_code ec, size_t) { self->OnWrite(ec); });
        break;
      case Kind::kPing:
        ws_.async_ping(ws::ping_data(it.data->substr(0, 125)), [self](error_code ec) { self->OnWrite(ec); });
        break;
      case Kind::kClose: {
        int code = it.code;
        std::string reason = it.data->substr(0, 120);
        // Nothing goes after the close frame.
        ClearQueue();
        DropInbox();
        writing_ = false;
        DoClose(code, reason);
        break;
      }
    }
  }

  void OnWrite(error_code ec) {
    PopFront();
    if (ec) {
      End(1006);
      return;
    }
    WriteNext();
  }

  void DoClose(int code, std::string reason) {
    if (closing_ || !open_) return;
    closing_ = true;
    ws_.async_close(ws::close_reason(ws::close_code(code), reason),
                    [self = this->shared_from_this(), code](error_code) { self->End(code); });
  }

  void OnAccept(error_code ec) {
    if (ec) return;
    open_ = true;
    auto self = this->shared_from_this();
    srv_->pool->Post([self] {
      if (self->h_.on_open) Guarded([&] { self->h_.on_open(self); });
      self->srv_->PostIo(self->ws_.get_executor(), [self] { self->Read(); });
    });
  }

  void Read() {
    if (!open_) return;
    if (srv_->stopping) {
      DoClose(1001, "server shutting down");
      return;
    }
    reading_ = true;
    ws_.async_read(buf_, [self = this->shared_from_this()](error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(error_code ec) {
    reading_ = false;
    if (ec) {
      int code = ec == ws::error::closed ? int(ws_.reason().code) : 1006;
      if (ec == ws::error::message_too_big) code = 1009;
      End(code);
      return;
    }
    auto self = this->shared_from_this();
    bool binary = ws_.got_binary();
    auto msg = std::make_shared<std::string>(beast::buffers_to_string(buf_.data()));
    buf_.consume(buf_.size());
    srv_->pool->Post([self, msg, binary] {
      if (self->h_.on_message) Guarded([&] { self->h_.on_message(self, *msg, binary); });
      self->srv_->PostIo(self->ws_.get_executor(), [self] { self->Read(); });
    });
  }

  void End(int code) {
    if (ended_) return;
    ended_ = true;
    open_ = false;
    // A write in flight still reads its message: that one goes when it completes.
    if (writing_) {
      while (queue_.size() > 1) {
        queued_bytes_.fetch_sub(queue_.back().Size());
        queue_.pop_back();
      }
    } else {
      ClearQueue();
    }
    DropInbox();
    writing_ = false;
    send_timer_.cancel();
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    auto self = this->shared_from_this();
    srv_->pool->Post([self, code] {
      if (self->h_.on_close) Guarded([&] { self->h_.on_close(self, code); });
    });
  }

  static void Guarded(const std::function<void()>& fn) { concurrent::RunGuarded(fn); }

  std::shared_ptr<ServerCore> srv_;
  ws::stream<Stream> ws_;
  WebSocketHandlers h_;
  std::string path_, remote_;
  beast::flat_buffer buf_;
  std::deque<Item> queue_;  // I/O lane
  std::mutex inbox_mu_;
  std::vector<Item> inbox_;  // under inbox_mu_: sent, not yet taken by the lane
  bool scheduled_ = false;   // under inbox_mu_: the lane will look at the inbox again
  bool writing_ = false, reading_ = false, closing_ = false, ended_ = false;
  bool timer_armed_ = false;
  std::chrono::steady_clock::time_point write_started_;
  std::atomic<bool> open_{false};
  std::atomic<size_t> queued_bytes_{0};  // queued from any thread, not yet written
  std::atomic<bool> dropping_{false};
  net::steady_timer send_timer_;
};


template <class Stream>
void StartWs(std::shared_ptr<ServerCore> core, Stream&& s, WebSocketHandlers h, std::string path, std::string remote,
             const UpgradeRequest& req) {
  auto wss = std::make_shared<WsSession<Stream>>(std::move(core), std::move(s), std::move(h), std::move(path),
                                                 std::move(remote));
  wss->Run(req);
}

}  // namespace tvl::web
