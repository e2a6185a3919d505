// The asynchronous client against real servers on 127.0.0.1: many calls at once
// from one I/O thread on the shared keep-alive pool, bodies streamed both ways,
// back-pressure on the reply, time-outs, cancelling, and pooled connections the
// upstream closed between calls.
#include "common/web/client_async.h"

#include <future>
#include <mutex>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "common/web/tests/test_util.h"
#include "common/web/tests/upstream_testing.h"

namespace tvl::web {
namespace {

namespace net = boost::asio;
using testing::RawUpstream;
using testing::ReadHead;
using testing::SendAll;
using testing::TestServer;

constexpr auto kWait = std::chrono::seconds(20);

// An io_context run by one thread of its own.
struct IoThread {
  IoThread() : thread([this] { ioc.run(); }) {}
  ~IoThread() {
    guard.reset();
    ioc.stop();
    thread.join();
  }
  net::any_io_executor Ex() { return ioc.get_executor(); }
  // Runs fn on the thread and waits for it.
  template <class F>
  void Run(F fn) {
    std::promise<void> p;
    net::post(ioc, [&] {
      fn();
      p.set_value();
    });
    p.get_future().wait();
  }
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> guard = net::make_work_guard(ioc);
  std::thread thread;
};

struct Outcome {
  std::string error;  // "" when the call succeeded
  int status = 0;
  Headers headers;
  std::string body;
};

// One whole call: head, then the whole body; waits for it on the calling thread.
Outcome Call(const net::any_io_executor& ex, AsyncRequest req) {
  auto p = std::make_shared<std::promise<Outcome>>();
  auto f = p->get_future();
  auto holder = std::make_shared<std::shared_ptr<AsyncCall>>();
  // Started on the call's own thread, so that the handle is stored before the
  // head callback can run.
  net::post(ex, [ex, p, holder, req = std::move(req)]() mutable {
    *holder = StartCall(ex, std::move(req), [p, holder](Status st) {
      auto call = *holder;
      if (!st) {
        p->set_value({st.error().msg});
        holder->reset();
        return;
      }
      call->ReadAll(64u << 20, [p, call, holder](Result<std::string> body) {
        Outcome o;
        if (!body) o.error = body.error().msg;
        else o.body = std::move(*body);
        o.status = call->Status();
        o.headers = call->ResponseHeaders();
        p->set_value(std::move(o));
        holder->reset();
      });
    });
  });
  if (f.wait_for(kWait) != std::future_status::ready) return {"test: no answer in time"};
  return f.get();
}

// The upstream of most tests.
struct Upstream {
  Upstream() {
    auto& a = *server.app;
    a.GET("/n", [](Context& c) { c.String(200, "n=" + c.Query("i")); });
    a.Any("/echo", [](Context& c) {
      auto b = c.Body(64u << 20);
      c.SetHeader("X-Framing",
                  c.Header("Transfer-Encoding") == "chunked" ? "chunked" : "length:" + c.Header("Content-Length"));
      c.SetHeader("X-Method", c.Method());
      c.Data(200, "application/octet-stream", b ? *b : "<" + b.error().msg + ">");
    });
    // n bytes, produced as the client takes them; `produced` counts what went out.
    a.GET("/produce", [this](Context& c) {
      uint64_t n = std::strtoull(c.Query("n").c_str(), nullptr, 10);
      c.Stream(200, "application/octet-stream", [this, n](StreamWriter& w) -> tvl::Status {
        std::string piece(64u << 10, 'p');
        tvl::Status st;
        for (uint64_t sent = 0; sent < n && st;) {
          size_t k = size_t(std::min<uint64_t>(piece.size(), n - sent));
          st = w.Write(std::string_view(piece.data(), k));
          if (st) produced += k;
          sent += k;
        }
        std::lock_guard lk(mu);
        producer_ended = true;
        producer_failed = !st;
        cv.notify_all();
        return st;
      });
    });
    server.Start();
  }
  std::string URL(const std::string& path) const { return server.URL(path); }
  bool WaitProducerEnded() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, [&] { return producer_ended; });
  }

  std::atomic<uint64_t> produced{0};
  std::mutex mu;
  std::condition_variable cv;
  bool producer_ended = false, producer_failed = false;
  TestServer server;  // last: stopped before what its routes use goes
};

TEST(AsyncClient, ManyCallsAtOnceFromOneIoThreadShareThePool) {
  Upstream up;
  IoThread io;
  constexpr int kCalls = 200;
  auto run_batch = [&] {
    std::mutex mu;
    std::vector<std::string> got(kCalls);
    std::vector<std::shared_ptr<AsyncCall>> calls(kCalls);
    std::promise<void> all;
    int left = kCalls;
    auto done = [&](int i, std::string v) {
      std::lock_guard lk(mu);
      got[i] = std::move(v);
      if (--left == 0) all.set_value();
    };
    // Every call starts from the I/O thread, in one go: none may wait for another.
    io.Run([&] {
      for (int i = 0; i < kCalls; ++i) {
        AsyncRequest req;
        req.url = up.URL("/n?i=" + std::to_string(i));
        calls[i] = StartCall(io.Ex(), req, [&, i](Status st) {
          if (!st) return done(i, "<" + st.error().msg + ">");
          calls[i]->ReadAll(1024, [&, i](Result<std::string> b) { done(i, b ? *b : "<" + b.error().msg + ">"); });
        });
      }
    });
    ASSERT_EQ(all.get_future().wait_for(kWait), std::future_status::ready);
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(got[i], "n=" + std::to_string(i));
    io.Run([&] { calls.clear(); });
  };
  auto s0 = GetAsyncClientStats();
  run_batch();
  auto s1 = GetAsyncClientStats();
  EXPECT_EQ(s1.calls - s0.calls, uint64_t(kCalls));
  EXPECT_LE(s1.connections_opened - s0.connections_opened, uint64_t(kCalls));
  size_t idle = IdleUpstreamConnections(io.Ex());
  EXPECT_GT(idle, 0u);
  // The second batch runs on the connections the first one left in the pool.
  run_batch();
  auto s2 = GetAsyncClientStats();
  EXPECT_EQ(s2.connections_reused - s1.connections_reused, uint64_t(kCalls) - (s2.connections_opened - s1.connections_opened));
  EXPECT_EQ(s2.connections_opened - s1.connections_opened, kCalls - std::min<uint64_t>(idle, kCalls));
}

TEST(AsyncClient, BodiesStreamedBothWays) {
  Upstream up;
  IoThread io, producer;  // the body source answers from another thread
  std::string big(3u << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 11) big[i] = char('a' + i % 26);
  struct Case {
    const char* name;
    std::string method;
    bool streamed;
    bool with_length;
    std::string body;
    std::string framing;
  } cases[] = {
      {"in memory", "POST", false, false, big, "length:" + std::to_string(big.size())},
      {"streamed chunked", "PUT", true, false, big, "chunked"},
      {"streamed with a length", "POST", true, true, big, "length:" + std::to_string(big.size())},
      {"empty POST", "POST", false, false, "", "length:0"},
      {"empty stream", "POST", true, false, "", "chunked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncRequest req;
    req.method = c.method;
    req.url = up.URL("/echo");
    if (!c.streamed) {
      req.body = c.body;
    } else {
      auto pos = std::make_shared<size_t>(0);
      auto asks = std::make_shared<std::atomic<int>>(0);
      std::string body = c.body;
      req.body_source = [&producer, pos, asks, body](AsyncBodyGive give) {
        ++*asks;
        net::post(producer.ioc, [pos, body, give = std::move(give)] {
          size_t k = std::min<size_t>(100000, body.size() - *pos);
          std::string piece = body.substr(*pos, k);
          *pos += k;
          give(std::move(piece));
        });
      };
      if (c.with_length) req.body_length = c.body.size();
    }
    auto o = Call(io.Ex(), req);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.headers.Get("X-Framing"), c.framing);
    EXPECT_EQ(o.headers.Get("X-Method"), c.method);
    EXPECT_TRUE(o.body == c.body) << o.body.size() << " bytes back";
  }

  // A source that gives more or less than the length it announced fails the call.
  for (uint64_t announced : {uint64_t(10), uint64_t(1000)}) {
    AsyncRequest req;
    req.method = "POST";
    req.url = up.URL("/echo");
    req.body_length = announced;
    auto given = std::make_shared<bool>(false);
    req.body_source = [given](AsyncBodyGive give) {
      give(*given ? std::string() : std::string(100, 'y'));
      *given = true;
    };
    EXPECT_NE(Call(io.Ex(), req).error.find("not the length announced"), std::string::npos);
  }
  // So does a source that fails.
  AsyncRequest req;
  req.method = "POST";
  req.url = up.URL("/echo");
  req.body_source = [](AsyncBodyGive give) { give(Err("disk gone")); };
  EXPECT_NE(Call(io.Ex(), req).error.find("disk gone"), std::string::npos);
}

// Waits for one callback result.
template <class T>
struct Slot {
  std::promise<T> p;
  std::future<T> f = p.get_future();
  bool Ready() { return f.wait_for(kWait) == std::future_status::ready; }
};

TEST(AsyncClient, ReplyBackPressureAndCancelMidBody) {
  Upstream up;
  IoThread io;
  constexpr uint64_t kTotal = 256u << 20;
  AsyncRequest req;
  req.url = up.URL("/produce?n=" + std::to_string(kTotal));
  Slot<Status> head;
  auto call = StartCall(io.Ex(), req, [&](Status st) { head.p.set_value(st); });
  ASSERT_TRUE(head.Ready());
  ASSERT_TRUE(head.f.get().has_value());
  Slot<size_t> first;
  call->Read([&](Result<std::string_view> piece) { first.p.set_value(piece ? piece->size() : 0); });
  ASSERT_TRUE(first.Ready());
  EXPECT_GT(first.f.get(), 0u);
  // Nothing is read while the caller reads nothing: the producer stalls once the
  // socket buffers are full, far short of the whole body.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(up.produced.load(), kTotal / 4);

  // Cancelled mid-body: the connection closes (the producer's write fails), it is
  // not pooled, and the call answers every later read with the error.
  call->Cancel();
  ASSERT_TRUE(up.WaitProducerEnded());
  EXPECT_TRUE(up.producer_failed);
  Slot<std::string> after;
  call->Read([&](Result<std::string_view> piece) { after.p.set_value(piece ? "data" : piece.error().msg); });
  ASSERT_TRUE(after.Ready());
  EXPECT_EQ(after.f.get(), "cancelled");
  EXPECT_EQ(IdleUpstreamConnections(io.Ex()), 0u);
  io.Run([&] { call.reset(); });
}

TEST(AsyncClient, CancelEndsAReadThatWaits) {
  // Half a body, then silence: the second read waits until the call is cancelled.
  std::promise<void> closed;
  RawUpstream raw([&](int fd) {
    ReadHead(fd);
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    char c;
    while (recv(fd, &c, 1, 0) > 0) {
    }
    closed.set_value();  // the client closed its side
  });
  IoThread io;
  AsyncRequest req;
  req.url = raw.URL() + "/half";
  Slot<Status> head;
  auto call = StartCall(io.Ex(), req, [&](Status st) { head.p.set_value(st); });
  ASSERT_TRUE(head.Ready());
  ASSERT_TRUE(head.f.get().has_value());
  Slot<std::string> first, second;
  call->Read([&](Result<std::string_view> p) { first.p.set_value(p ? std::string(*p) : "<error>"); });
  ASSERT_TRUE(first.Ready());
  EXPECT_EQ(first.f.get(), "0123456789");
  call->Read([&](Result<std::string_view> p) { second.p.set_value(p ? std::string(*p) : p.error().msg); });
  call->Cancel();
  ASSERT_TRUE(second.Ready());
  EXPECT_EQ(second.f.get(), "cancelled");
  EXPECT_EQ(closed.get_future().wait_for(kWait), std::future_status::ready);
  io.Run([&] { call.reset(); });
}

TEST(AsyncClient, TimeOuts) {
  // An upstream that takes the request and never answers, and one that stops in
  // the middle of its body.
  RawUpstream silent([](int fd) {
    ReadHead(fd);
    char c;
    while (recv(fd, &c, 1, 0) > 0) {
    }
  });
  RawUpstream stalls([](int fd) {
    ReadHead(fd);
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    char c;
    while (recv(fd, &c, 1, 0) > 0) {
    }
  });
  IoThread io;
  {
    AsyncRequest req;
    req.url = silent.URL() + "/x";
    req.header_timeout = std::chrono::milliseconds(200);
    auto o = Call(io.Ex(), req);
    EXPECT_NE(o.error.find("timeout"), std::string::npos) << o.error;
  }
  {
    AsyncRequest req;
    req.url = stalls.URL() + "/x";
    req.idle_timeout = std::chrono::milliseconds(200);
    auto o = Call(io.Ex(), req);
    EXPECT_NE(o.error.find("timeout"), std::string::npos) << o.error;
  }
  EXPECT_EQ(IdleUpstreamConnections(io.Ex()), 0u);
}

TEST(AsyncClient, PooledConnectionClosedBetweenCalls) {
  // Each connection answers its first request and keeps alive; on its second
  // request it closes without a word (as an upstream whose idle timer fired just
  // as the request came).
  RawUpstream raw([](int fd) {
    if (ReadHead(fd).empty()) return;
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ReadHead(fd);
  });
  IoThread io;
  auto request = [&](std::string method, bool streamed) {
    AsyncRequest req;
    req.method = std::move(method);
    req.url = raw.URL() + "/r";
    if (streamed) {
      auto given = std::make_shared<bool>(false);
      req.body_source = [given](AsyncBodyGive give) {
        give(*given ? std::string() : std::string("body"));
        *given = true;
      };
    }
    return Call(io.Ex(), req);
  };
  struct Step {
    const char* what;
    std::string method;
    bool streamed;
    bool ok;
    int accepted;  // connections the upstream has taken after the step
  } steps[] = {
      {"first call opens a connection", "GET", false, true, 1},
      {"idempotent, nothing sent: tried again on a new one", "GET", false, true, 2},
      {"POST is not sent twice", "POST", false, false, 2},
      {"a new connection for the next call", "GET", false, true, 3},
      {"a streamed body taken from its source is not sent twice", "PUT", true, false, 3},
      {"a new connection again", "GET", false, true, 4},
      {"DELETE is tried again", "DELETE", false, true, 5},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto o = request(s.method, s.streamed);
    EXPECT_EQ(o.error.empty(), s.ok) << o.error;
    if (s.ok) { EXPECT_EQ(o.body, "ok"); }
    EXPECT_EQ(raw.Accepted(), s.accepted);
  }
}

TEST(AsyncClient, ErrorsBeforeAnyExchange) {
  int refused_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(refused_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(refused_fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/";
  IoThread io;
  struct Case {
    std::string url;
    std::string ca_file;
    std::string error;
  } cases[] = {
      {"127.0.0.1/x", "", "bad URL"},
      {"ftp://127.0.0.1/x", "", "unsupported URL scheme"},
      {"https://127.0.0.1:1/x", "/nonexistent/ca.pem", "CA file"},
      {refused, "", "dial tcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    AsyncRequest req;
    req.url = c.url;
    req.tls.ca_file = c.ca_file;
    auto o = Call(io.Ex(), req);
    EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
  }
  close(refused_fd);
}

}  // namespace
}  // namespace tvl::web
