// Pushing notices to connected clients through the websocket hub, beside a plain
// Boost.Beast broadcast server with no hub logic, and logins beside the bare bcrypt
// call, all in one run.
//
//   build/bin/bench_push [clients] [notices] [logins] [rounds]   (default 1000, 2000, 48, 3)
//
// The clients live in a child process forked at start (before any thread), so the
// memory figures of this process are the server side alone. The two sides (our hub
// and the plain server; both TLS on 127.0.0.1 with the same certificate and 8 I/O
// threads) take turns, `rounds` rounds of each, interleaved (the side that goes
// first alternates), and each figure is the median of its side's rounds. In each
// round a side gets `clients` connections that wait idle; then:
//   - memory per idle connection: the growth of this process's heap in use (all malloc
//     arenas) from before the first connection to all connected, divided by `clients`;
//   - notices per second: `notices` notices sent back to back, each to every client
//     (ours: the hub's connections of the user looked up for every notice and sent with
//     WsSendMsg, as the notice service does; plain: one shared buffer queued on every
//     session's strand); the rate is notices over the time from the first call to the
//     last client's receipt of the last notice;
//   - p50/p99 from the call to the last client: 200 notices one every 20 ms; each
//     notice carries the monotonic clock of its call, the client side keeps the latest
//     receipt of each notice.
// Then logins per second of the account service (SQLite in a sandbox root, bcrypt at
// its cost 10) against crypt_r checking the same hash, on 1 and 8 threads.
// Goals: notices per second >= 0.8 of the plain server's, memory per idle connection
// <= 16 KiB, logins >= 0.9 of the bare bcrypt rate.
#include <crypt.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log/log.h"
#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/setting/setting_handler.h"
#include "os/internal/osservice/testing/fakes.h"
#include "os/internal/osservice/sqlite/sqlite_handler.h"
#include "os/internal/osservice/user/secret.h"
#include "os/internal/osservice/user/user_handler.h"
#include "os/internal/osservice/websocket/websocket_handler.h"

using namespace tvl;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// ---- the client side (child process) ---------------------------------------------

// Receipts of one series of notices: for every notice, how many clients have it and
// the latest receipt.
struct Receipts {
  std::vector<std::atomic<int>> count;
  std::vector<std::atomic<int64_t>> last;
  explicit Receipts(size_t n) : count(n), last(n) {}
};

class Clients {
 public:
  Clients() : ssl_(ssl::context::tls_client) {
    ssl_.set_verify_mode(ssl::verify_none);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Clients() {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  // Connects n clients to "/ws" and waits for each one's first message. Returns how
  // many are connected.
  int Connect(int port, int n) {
    std::atomic<int> ready{0}, done{0};
    for (int i = 0; i < n; ++i) {
      auto c = std::make_shared<Conn>(ioc_, ssl_);
      conns_.push_back(c);
      c->Start(port, i, this, [&](bool ok) {
        if (ok) ++ready;
        ++done;
      });
      while (i - done.load() > 64) std::this_thread::sleep_for(1ms);  // a bounded burst of handshakes
    }
    auto end = std::chrono::steady_clock::now() + 60s;
    while (done.load() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return ready.load();
  }
  void Expect(size_t notices) { receipts_ = std::make_shared<Receipts>(notices); }
  // Waits until every connected client has every notice; the latest receipt of each.
  std::vector<int64_t> Wait(int clients) {
    auto r = receipts_;
    auto end = std::chrono::steady_clock::now() + 120s;
    for (size_t i = 0; i < r->count.size(); ++i) {
      while (r->count[i].load() < clients && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    }
    std::vector<int64_t> out;
    for (size_t i = 0; i < r->count.size(); ++i) out.push_back(r->count[i].load() == clients ? r->last[i].load() : -1);
    return out;
  }
  void CloseAll() {
    for (auto& c : conns_) asio::post(c->ws.get_executor(), [c] {
        beast::get_lowest_layer(c->ws).socket().close();
      });
    std::this_thread::sleep_for(500ms);
    conns_.clear();
  }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    ws::stream<ssl::stream<beast::tcp_stream>> ws;
    beast::flat_buffer buf;
    bool greeted = false;
    Conn(asio::io_context& ioc, ssl::context& ctx) : ws(asio::make_strand(ioc), ctx) {}

    void Start(int port, int i, Clients* owner, std::function<void(bool)> on_ready) {
      auto self = shared_from_this();
      std::string device = "d" + std::to_string(i);
      tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
      beast::get_lowest_layer(ws).expires_after(30s);
      beast::get_lowest_layer(ws).async_connect(ep, [self, device, owner, on_ready](beast::error_code ec) {
        if (ec) return on_ready(false);
        self->ws.next_layer().async_handshake(ssl::stream_base::client, [self, device, owner, on_ready](beast::error_code ec2) {
          if (ec2) return on_ready(false);
          beast::get_lowest_layer(self->ws).expires_never();
          self->ws.set_option(ws::stream_base::decorator([device](ws::request_type& r) {
            r.set("x-username", "alice");
            r.set("x-group-name", "alice");
            r.set("x-namespace", "main");
            r.set("x-device-id", device);
            r.set("x-token", "tok-alice-" + device);
          }));
          self->ws.async_handshake("127.0.0.1", "/ws", [self, owner, on_ready](beast::error_code ec3) {
            if (ec3) return on_ready(false);
            self->Read(owner, on_ready);
          });
        });
      });
    }
    void Read(Clients* owner, std::function<void(bool)> on_ready) {
      auto self = shared_from_this();
      ws.async_read(buf, [self, owner, on_ready](beast::error_code ec, size_t) {
        if (ec) {
          if (!self->greeted) on_ready(false);
          return;
        }
        int64_t now = NowNs();
        std::string_view text(static_cast<const char*>(self->buf.data().data()), self->buf.size());
        if (!self->greeted) {
          self->greeted = true;
          on_ready(true);
        } else {
          owner->Receipt(text, now);
        }
        self->buf.consume(self->buf.size());
        self->Read(owner, on_ready);
      });
    }
  };

  // A notice: {"eventName":"server_notify","seq":N,"t":NS}.
  void Receipt(std::string_view text, int64_t now) {
    auto r = receipts_;
    if (!r) return;
    auto p = text.find("\"seq\":");
    if (p == std::string_view::npos) return;
    size_t seq = std::strtoull(text.data() + p + 6, nullptr, 10);
    if (seq >= r->count.size()) return;
    int64_t prev = r->last[seq].load();
    while (prev < now && !r->last[seq].compare_exchange_weak(prev, now)) {
    }
    r->count[seq].fetch_add(1);
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ioc_.get_executor()};
  ssl::context ssl_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::shared_ptr<Receipts> receipts_;
};

// Reads commands from `in` and answers on `out`, one line each:
//   connect PORT N -> "ok CONNECTED";  expect M -> "ready";
//   wait N -> "done T0 T1 ..." (latest receipt of each notice, -1 when one is missing);
//   close -> "closed";  quit.
int ClientMain(FILE* in, FILE* out) {
  Clients clients;
  char line[256];
  while (std::fgets(line, sizeof line, in)) {
    int a = 0, b = 0;
    if (std::sscanf(line, "connect %d %d", &a, &b) == 2) {
      std::fprintf(out, "ok %d\n", clients.Connect(a, b));
    } else if (std::sscanf(line, "expect %d", &a) == 1) {
      clients.Expect(static_cast<size_t>(a));
      std::fprintf(out, "ready\n");
    } else if (std::sscanf(line, "wait %d", &a) == 1) {
      std::string s = "done";
      for (int64_t t : clients.Wait(a)) s += " " + std::to_string(t);
      std::fprintf(out, "%s\n", s.c_str());
    } else if (std::strncmp(line, "close", 5) == 0) {
      clients.CloseAll();
      std::fprintf(out, "closed\n");
    } else {
      break;
    }
    std::fflush(out);
  }
  return 0;
}

// The parent's end of the client process.
class Driver {
 public:
  Driver(FILE* to, FILE* from) : to_(to), from_(from) {}
  std::string Ask(const std::string& cmd) {
    std::fprintf(to_, "%s\n", cmd.c_str());
    std::fflush(to_);
    std::string reply;
    char buf[1 << 16];
    while (std::fgets(buf, sizeof buf, from_)) {
      reply += buf;
      if (!reply.empty() && reply.back() == '\n') break;
    }
    return reply;
  }

 private:
  FILE* to_;
  FILE* from_;
};

// ---- the servers -------------------------------------------------------------------

// One side of the push rows: starts, sends one notice to every client, stops.
class Side {
 public:
  virtual ~Side() = default;
  virtual int Port() const = 0;
  virtual void Send(const std::string& text) = 0;
};

// Tokens "tok-alice-<device>" are valid.
class Users : public osservice::fakes::UserStubs {
 public:
  void Check() override {}
  Status Init() override { return Ok(); }
  Status Destroy() override { return Ok(); }
  Result<osentity::LoginDeviceResp> ValidateToken(const osentity::DeviceToken& t) override {
    if (t.Token == "tok-alice-" + t.DeviceID) return osentity::LoginDeviceResp{"alice", "", 0};
    return Err("token expired");
  }
  std::optional<osentity::UserInfo> SearchUser(const osentity::SearchUserParam& p) override {
    osentity::UserInfo u;
    u.Username = p.Username;
    return u;
  }
};

class OurHub : public Side {
 public:
  OurHub(const std::string& cert, const std::string& key) {
    osservice::HubOptions o;
    o.port = 0;
    o.cert_file = cert;
    o.key_file = key;
    o.ping_interval = 0ms;
    auto users = std::make_shared<Users>();
    o.users = [users]() -> std::shared_ptr<osservice::UserService> { return users; };
    o.mode = [] { return osconst::kModeNormal; };
    hub_ = std::make_shared<osservice::WebsocketHandler>([o] { return Result<osservice::HubOptions>(o); });
    serve_ = std::thread([h = hub_] { (void)h->StartListener(); });
    port_ = hub_->WaitListening(30s).value_or(0);
  }
  ~OurHub() override {
    (void)hub_->Destroy();
    serve_.join();
  }
  int Port() const override { return port_; }
  void Send(const std::string& text) override {
    auto conns = hub_->GetUserConns("alice");
    if (conns) conns->WsSendMsg(nlohmann::json::parse(text));
  }

 private:
  std::shared_ptr<osservice::WebsocketHandler> hub_;
  std::thread serve_;
  int port_ = 0;
};

// The plain broadcast: Beast's websocket over TLS, one write queue a session.
class PlainServer : public Side {
 public:
  PlainServer(const std::string& cert, const std::string& key) : ssl_(ssl::context::tls_server), acceptor_(ioc_) {
    ssl_.use_certificate_chain_file(cert);
    ssl_.use_private_key_file(key, ssl::context::pem);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    Accept();
    for (int i = 0; i < 8; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~PlainServer() override {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  int Port() const override { return port_; }
  void Send(const std::string& text) override {
    auto msg = std::make_shared<const std::string>(text);
    std::lock_guard l(mu_);
    for (auto& weak : sessions_) {
      if (auto s = weak.lock()) s->Queue(msg);
    }
  }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    ws::stream<ssl::stream<beast::tcp_stream>> ws;
    beast::flat_buffer buf;
    std::deque<std::shared_ptr<const std::string>> queue;
    Session(tcp::socket s, ssl::context& ctx) : ws(std::move(s), ctx) {}

    void Run(PlainServer* srv) {
      auto self = shared_from_this();
      ws.next_layer().async_handshake(ssl::stream_base::server, [self, srv](beast::error_code ec) {
        if (ec) return;
        self->ws.async_accept([self, srv](beast::error_code ec2) {
          if (ec2) return;
          {
            std::lock_guard l(srv->mu_);
            srv->sessions_.push_back(self);
          }
          self->Queue(std::make_shared<const std::string>("connected"));
          self->Read();
        });
      });
    }
    void Read() {
      auto self = shared_from_this();
      ws.async_read(buf, [self](beast::error_code ec, size_t) {
        if (ec) return;
        self->buf.consume(self->buf.size());
        self->Read();
      });
    }
    void Queue(std::shared_ptr<const std::string> msg) {
      asio::post(ws.get_executor(), [self = shared_from_this(), msg] {
        self->queue.push_back(msg);
        if (self->queue.size() == 1) self->Write();
      });
    }
    void Write() {
      auto self = shared_from_this();
      ws.text(true);
      ws.async_write(asio::buffer(*queue.front()), [self](beast::error_code ec, size_t) {
        if (ec) return;
        self->queue.pop_front();
        if (!self->queue.empty()) self->Write();
      });
    }
  };

  void Accept() {
    acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<Session>(std::move(s), ssl_)->Run(this);
      Accept();
    });
  }

  asio::io_context ioc_;
  ssl::context ssl_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::weak_ptr<Session>> sessions_;
  std::vector<std::thread> threads_;
};

struct PushFigures {
  double per_conn_bytes = 0;
  double notices_per_s = 0;
  double p50_ms = 0, p99_ms = 0;
  int connected = 0;
  bool complete = true;
};

std::vector<int64_t> ParseDone(const std::string& reply) {
  std::vector<int64_t> out;
  const char* p = reply.c_str();
  if (std::strncmp(p, "done", 4) != 0) return out;
  p += 4;
  char* end = nullptr;
  for (;;) {
    long long v = std::strtoll(p, &end, 10);
    if (end == p) break;
    out.push_back(v);
    p = end;
  }
  return out;
}

std::string Notice(int seq) {
  return fmt::format(R"({{"eventName":"server_notify","seq":{},"t":{},"payload":{{"title":"backup finished","level":"info"}}}})",
                     seq, NowNs());
}

PushFigures RunSide(Side& side, Driver& d, int clients, int notices) {
  PushFigures f;
  malloc_trim(0);
  size_t heap0 = HeapInUse();
  auto reply = d.Ask(fmt::format("connect {} {}", side.Port(), clients));
  f.connected = std::atoi(reply.c_str() + 3);
  std::this_thread::sleep_for(300ms);
  f.per_conn_bytes = (static_cast<double>(HeapInUse()) - static_cast<double>(heap0)) / std::max(1, f.connected);

  // Back to back.
  d.Ask(fmt::format("expect {}", notices));
  int64_t t0 = NowNs();
  for (int i = 0; i < notices; ++i) side.Send(Notice(i));
  auto last = ParseDone(d.Ask(fmt::format("wait {}", f.connected)));
  int64_t end = 0;
  for (int64_t t : last) {
    if (t < 0) f.complete = false;
    end = std::max(end, t);
  }
  f.notices_per_s = notices / (static_cast<double>(end - t0) / 1e9);

  // One every 20 ms.
  constexpr int kPaced = 200;
  d.Ask(fmt::format("expect {}", kPaced));
  std::vector<int64_t> calls;
  for (int i = 0; i < kPaced; ++i) {
    calls.push_back(NowNs());
    side.Send(Notice(i));
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + 20ms);
  }
  last = ParseDone(d.Ask(fmt::format("wait {}", f.connected)));
  std::vector<double> lat;
  for (size_t i = 0; i < last.size() && i < calls.size(); ++i) {
    if (last[i] < 0) f.complete = false;
    else lat.push_back(static_cast<double>(last[i] - calls[i]) / 1e6);
  }
  f.p50_ms = Pct(lat, 0.5);
  f.p99_ms = Pct(lat, 0.99);
  d.Ask("close");
  return f;
}

// ---- logins ------------------------------------------------------------------------

class NoHub : public osservice::WebsocketService {
 public:
  void Check() override {}
  Status Init() override { return Ok(); }
  Status Destroy() override { return Ok(); }
  Status StartListener() override { return Ok(); }
  void RegisterHandler(const std::string&, osservice::WSHandlerFunc) override {}
  void UnregisterHandler(const std::string&) override {}
  Status CloseDeviceConns(const std::string&, const std::vector<std::string>&) override { return Ok(); }
  Result<osservice::WsConns> GetAllConns() override { return osservice::WsConns{}; }
  Result<osservice::WsConns> GetDeviceConns(const std::string&) override { return osservice::WsConns{}; }
  Result<std::vector<std::string>> GetOnlineUserDevices(const std::string&) override { return std::vector<std::string>{}; }
  Result<osservice::WsConns> GetUserConns(const std::string&) override { return osservice::WsConns{}; }
  Result<osservice::WsConns> GetUserGroupNamespaceConns(const osentity::UserGroupNamespace&) override {
    return osservice::WsConns{};
  }
  Result<osservice::WsConns> GetUserGroupNamespaceDeviceConns(const std::string&, const osentity::UserGroupNamespace&) override {
    return osservice::WsConns{};
  }
};

// Runs `total` calls of fn over `threads` threads; calls per second, or -1 when one failed.
double Rate(int threads, int total, const std::function<bool(int)>& fn) {
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&] {
        for (int i = next++; i < total; i = next++) {
          if (!fn(i)) failed = true;
        }
      });
    }
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return failed ? -1 : total / s;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int notices = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int logins = argc > 3 ? std::atoi(argv[3]) : 48;
  const int rounds = std::max(1, argc > 4 ? std::atoi(argv[4]) : 3);
  ::signal(SIGPIPE, SIG_IGN);

  // The client process, before any thread starts.
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(down[1]);
    ::close(up[0]);
    ::_exit(ClientMain(::fdopen(down[0], "r"), ::fdopen(up[1], "w")));
  }
  ::close(down[0]);
  ::close(up[1]);
  Driver driver(::fdopen(down[1], "w"), ::fdopen(up[0], "r"));

  log::UseStderr(log::Level::kError);
  char tmpl[] = "/tmp/tvl-bench-push-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  struct Cleanup {
    std::string dir;
    pid_t child;
    ~Cleanup() {
      ::kill(child, SIGTERM);
      ::waitpid(child, nullptr, 0);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir, child};

  const std::string cert = dir + "/tvl.cert", key = dir + "/key.pem";
  auto made = sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                                                          "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                                                                          "/CN=localhost", "-days", "1", "-keyout", key, "-out", cert}),
                                                 60s));
  if (!made) {
    std::fprintf(stderr, "openssl: %s\n", made.error().msg.c_str());
    return 1;
  }

  std::printf("%d idle websocket clients (TLS, 127.0.0.1), %d notices back to back, 200 paced, %d rounds a side\n",
              clients, notices, rounds);
  std::vector<PushFigures> ours_rounds, plain_rounds;
  for (int r = 0; r < rounds; ++r) {
    auto run_ours = [&]() -> bool {
      OurHub hub(cert, key);
      if (hub.Port() == 0) return false;
      ours_rounds.push_back(RunSide(hub, driver, clients, notices));
      return true;
    };
    auto run_plain = [&] {
      PlainServer srv(cert, key);
      plain_rounds.push_back(RunSide(srv, driver, clients, notices));
    };
    if (r % 2 == 0) {
      if (!run_ours()) {
        std::fprintf(stderr, "the hub did not listen\n");
        return 1;
      }
      run_plain();
    } else {
      run_plain();
      if (!run_ours()) {
        std::fprintf(stderr, "the hub did not listen\n");
        return 1;
      }
    }
    std::printf("  round %d: ours %8.0f notices/s, plain %8.0f notices/s, ratio %.2f\n", r + 1,
                ours_rounds.back().notices_per_s, plain_rounds.back().notices_per_s,
                ours_rounds.back().notices_per_s / plain_rounds.back().notices_per_s);
    std::fflush(stdout);
  }
  driver.Ask("quit");
  // The median of each figure over a side's rounds.
  auto median = [](const std::vector<PushFigures>& all) {
    auto of = [&](double PushFigures::*field) {
      std::vector<double> v;
      for (const auto& f : all) v.push_back(f.*field);
      return Pct(v, 0.5);
    };
    PushFigures m;
    m.per_conn_bytes = of(&PushFigures::per_conn_bytes);
    m.notices_per_s = of(&PushFigures::notices_per_s);
    m.p50_ms = of(&PushFigures::p50_ms);
    m.p99_ms = of(&PushFigures::p99_ms);
    m.connected = all.front().connected;
    for (const auto& f : all) {
      m.connected = std::min(m.connected, f.connected);
      m.complete = m.complete && f.complete;
    }
    return m;
  };
  const PushFigures ours = median(ours_rounds), plain = median(plain_rounds);
  std::vector<double> ratios;
  for (size_t i = 0; i < ours_rounds.size(); ++i) ratios.push_back(ours_rounds[i].notices_per_s / plain_rounds[i].notices_per_s);

  auto row = [](const char* who, const PushFigures& f) {
    std::printf("  %-34s %5d connected  %8.0f notices/s  p50 %6.2f ms  p99 %6.2f ms  %6.1f KiB/idle conn%s\n", who,
                f.connected, f.notices_per_s, f.p50_ms, f.p99_ms, f.per_conn_bytes / 1024, f.complete ? "" : "  (INCOMPLETE)");
  };
  row("ours: hub, registry lookup + send", ours);
  row("plain Beast broadcast", plain);
  std::printf(
      "  notices/s ratio %.2f (of the medians; median of the rounds' ratios %.2f; goal >= 0.8); memory per idle "
      "connection %.1f KiB (goal <= 16, plain %.1f)\n",
      ours.notices_per_s / plain.notices_per_s, Pct(ratios, 0.5), ours.per_conn_bytes / 1024, plain.per_conn_bytes / 1024);

  // Logins.
  {
    sutils::ScopedRoot root(dir + "/root");
    std::filesystem::create_directories(dir + "/root");
    auto sqlite = std::make_shared<osservice::Sqlite3Handler>();
    if (auto st = sqlite->Init(); !st) {
      std::fprintf(stderr, "sqlite: %s\n", st.error().msg.c_str());
      return 1;
    }
    auto settings = std::make_shared<osservice::SettingSqliteHandler>(sqlite);
    auto users = std::make_shared<osservice::UserHandler>(sqlite, std::make_shared<NoHub>(), settings);
    if (!users->Init() || !users->Register({"alice", "correct horse battery", "", ""})) {
      std::fprintf(stderr, "account set-up failed\n");
      return 1;
    }
    const std::string hash = osservice::secret::HashPassword("correct horse battery").value_or("");
    std::printf("\nlogins (bcrypt cost %d), %d a row\n", osservice::secret::kBcryptCost, logins);
    for (int threads : {1, 8}) {
      double ours_rate = Rate(threads, logins, [&](int i) {
        auto r = users->Login({"alice", "correct horse battery", "dev-" + std::to_string(i), "Phone", "bench", "127.0.0.1"});
        return r.has_value();
      });
      double bare = Rate(threads, logins, [&](int) {
        crypt_data data{};
        const char* out = crypt_r("correct horse battery", hash.c_str(), &data);
        return out && hash == out;
      });
      std::printf("  %d thread(s): Login %.1f/s   crypt_r %.1f/s   ratio %.2f (goal >= 0.9)\n", threads, ours_rate, bare,
                  ours_rate / bare);
    }
    (void)sqlite->Destroy();
  }
  return 0;
}
