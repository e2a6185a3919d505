// The asynchronous reverse proxy against real servers on 127.0.0.1: framing both
// ways, streamed bodies, broken and silent upstreams, the connection pool, memory
// under a slow client, and handler threads under many exchanges at once.
#include <sys/resource.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/concurrent/blocking.h"
#include "common/web/client.h"
#include "common/web/internal.h"
#include "common/web/proxy.h"
#include "common/web/tests/test_util.h"
#include "common/web/tests/upstream_testing.h"
#include "common/web/websocket.h"

namespace tvl::web {
namespace {

using testing::BodyOf;
using testing::HeadOf;
using testing::RawUpstream;
using testing::Dechunk;
using testing::ReadHead;
using testing::RawExchange;
using testing::StatusOf;
using testing::TestServer;

long StatusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t len = std::strlen(field);
  while (std::getline(f, line))
    if (line.compare(0, len, field) == 0) return std::atol(line.c_str() + len);
  return 0;
}

// A port with a bound socket that does not listen: connections to it are refused.
struct RefusedPort {
  RefusedPort() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      if (fd >= 0) close(fd);
      fd = -1;
      return;
    }
    url = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  ~RefusedPort() {
    if (fd >= 0) close(fd);
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string url;
};

// The upstream every test proxies to, under /os, and a front server that proxies
// /tvl/<rest> to it as /os/<rest>.
struct ProxyPair {
  explicit ProxyPair(ProxyOptions popts = {}, ServerOptions front_opts = {}, ServerOptions up_opts = {})
      : upstream(std::make_shared<App>(), up_opts), front(std::make_shared<App>(), front_opts) {
    auto& os = upstream.app->Group("/os");
    os.GET("/small", [](Context& c) {
      c.SetHeader("X-Up", "1");
      c.JSON(201, {{"path", c.Path()}, {"q", c.RawQuery()}, {"host", c.Header("Host")}});
    });
    os.GET("/none", [](Context& c) { c.Empty(204); });
    // The body back, with how it was framed.
    os.Any("/echo", [](Context& c) {
      auto b = c.Body(64u << 20);
      c.SetHeader("X-Framing", c.Header("Transfer-Encoding") == "chunked" ? "chunked" : "length:" + c.Header("Content-Length"));
      c.SetHeader("X-Method", c.Method());
      c.Data(200, "application/octet-stream", b ? *b : "<" + b.error().msg + ">");
    });
    // A body of n bytes, produced with or without a Content-Length.
    os.Any("/produce", [](Context& c) {
      uint64_t n = std::strtoull(c.Query("n").c_str(), nullptr, 10);
      if (c.Query("length") == "1") c.SetHeader("Content-Length", std::to_string(n));
      c.Stream(200, "application/octet-stream", [n](StreamWriter& w) -> Status {
        std::string piece(64u << 10, 'p');
        for (uint64_t sent = 0; sent < n;) {
          size_t k = size_t(std::min<uint64_t>(piece.size(), n - sent));
          if (auto st = w.Write(std::string_view(piece.data(), k)); !st) return st;
          sent += k;
        }
        return Ok();
      });
    });
    front.app->Any("/tvl/*rest", [this, popts](Context& c) {
      ProxyOptions o = popts;
      o.target = "/os" + c.Param("rest") + (c.RawQuery().empty() ? "" : "?" + c.RawQuery());
      if (auto st = ReverseProxy(c, up, o); !st) c.Empty(500);
    });
  }
  // Starts both, once the test has added its own routes.
  void Start() {
    upstream.Start();
    up = "http://127.0.0.1:" + std::to_string(upstream.port);
    front.Start();
  }
  TestServer upstream, front;
  std::string up;
};

TEST(AsyncProxy, FramingBothWays) {
  ProxyPair p;
  p.Start();
  std::string big(300u << 10, 'b');  // over the size read before the handler runs
  for (size_t i = 0; i < big.size(); i += 7) big[i] = char('a' + i % 26);
  std::string chunked_big;
  for (size_t i = 0; i < big.size(); i += 50000) {
    size_t k = std::min<size_t>(50000, big.size() - i);
    char head[32];
    std::snprintf(head, sizeof head, "%zx\r\n", k);
    chunked_big += head + big.substr(i, k) + "\r\n";
  }
  chunked_big += "0\r\n\r\n";

  struct Case {
    std::string name, request;
    int status;
    std::string body;              // expected body (decoded)
    std::vector<std::string> has;  // lines the reply head holds
    std::vector<std::string> lacks;
  } cases[] = {
      {"small reply, upstream headers and Host",
       "GET /tvl/small?x=1 HTTP/1.1\r\nHost: front\r\nConnection: close\r\n\r\n", 201,
       "{\"host\":\"127.0.0.1:" + std::to_string(p.upstream.port) + "\",\"path\":\"/os/small\",\"q\":\"x=1\"}\n",
       {"X-Up: 1", "Content-Length: "}, {"Transfer-Encoding"}},
      {"HEAD keeps the upstream's length and sends no body",
       "HEAD /tvl/produce?n=5&length=1 HTTP/1.1\r\nHost: front\r\nConnection: close\r\n\r\n", 200, "",
       {"Content-Length: 5"}, {}},
      {"204 has no body", "GET /tvl/none HTTP/1.1\r\nHost: front\r\nConnection: close\r\n\r\n", 204, "", {},
       {"Content-Length", "Transfer-Encoding"}},
      {"small body with a length",
       "POST /tvl/echo HTTP/1.1\r\nHost: front\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello", 200, "hello",
       {"X-Framing: length:5"}, {}},
      {"large body with a length is streamed with its length",
       "PUT /tvl/echo HTTP/1.1\r\nHost: front\r\nConnection: close\r\nContent-Length: " + std::to_string(big.size()) +
           "\r\n\r\n" + big,
       200, big, {"X-Framing: length:" + std::to_string(big.size())}, {}},
      {"chunked body is streamed chunked",
       "POST /tvl/echo HTTP/1.1\r\nHost: front\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_big,
       200, big, {"X-Framing: chunked"}, {}},
      {"small chunked PUT",
       "PUT /tvl/echo HTTP/1.1\r\nHost: front\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       200, "hello world", {"X-Method: PUT"}, {}},
      {"large POST with a length",
       "POST /tvl/echo HTTP/1.1\r\nHost: front\r\nConnection: close\r\nContent-Length: " + std::to_string(big.size()) +
           "\r\n\r\n" + big,
       200, big, {"X-Method: POST", "X-Framing: length:" + std::to_string(big.size())}, {}},
      {"empty POST sends a zero length",
       "POST /tvl/echo HTTP/1.1\r\nHost: front\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 200, "",
       {"X-Framing: length:0"}, {}},
      {"a GET body is not forwarded",
       "GET /tvl/echo HTTP/1.1\r\nHost: front\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc", 200, "",
       {"X-Framing: length:"}, {}},
      {"a reply without length goes out chunked",
       "GET /tvl/produce?n=200000 HTTP/1.1\r\nHost: front\r\nConnection: close\r\n\r\n", 200,
       std::string(200000, 'p'), {"Transfer-Encoding: chunked"}, {"Content-Length"}},
      {"a reply with length keeps it",
       "GET /tvl/produce?n=200000&length=1 HTTP/1.1\r\nHost: front\r\nConnection: close\r\n\r\n", 200,
       std::string(200000, 'p'), {"Content-Length: 200000"}, {"Transfer-Encoding"}},
      {"HTTP/1.0 client: no chunks, the body ends with the connection",
       "GET /tvl/produce?n=100000 HTTP/1.0\r\n\r\n", 200, std::string(100000, 'p'), {"HTTP/1.0 200", "Connection: close"},
       {"Transfer-Encoding", "Content-Length"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = RawExchange(p.front.port, c.request);
    EXPECT_EQ(StatusOf(raw), c.status) << HeadOf(raw);
    std::string head = HeadOf(raw), body = BodyOf(raw);
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      std::string decoded;
      EXPECT_TRUE(Dechunk(body, decoded));
      body = decoded;
    }
    EXPECT_EQ(body.size(), c.body.size());
    EXPECT_TRUE(body == c.body);
    for (const auto& h : c.has) EXPECT_NE(head.find(h), std::string::npos) << h << "\n" << head;
    for (const auto& h : c.lacks) EXPECT_EQ(head.find(h), std::string::npos) << h << "\n" << head;
  }
}

// A large upload goes through whole, declared or chunked, and a request sent right
// behind it on the same connection is answered next: the body is read up to its end
// and no further.
TEST(AsyncProxy, ALargeBodyGoesThroughWhole) {
  ProxyPair p;
  auto at = [](uint64_t i) { return static_cast<char>((i * 131) ^ (i >> 11)); };
  p.upstream.app->PUT("/os/count", [at](Context& c) {
    uint64_t seen = 0;
    bool intact = true;
    BodySink sink;
    sink.write = [&](std::string_view piece) -> Status {
      for (size_t k = 0; k < piece.size(); ++k) intact = intact && piece[k] == at(seen + k);
      seen += piece.size();
      return Ok();
    };
    auto n = c.ReceiveBody(sink);
    c.String(200, n ? std::to_string(*n) + (intact ? " intact" : " corrupt") : "error:" + n.error().msg);
  });
  p.Start();
  const uint64_t size = (64u << 20) + 3;
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared");
    int fd = testing::Dial(p.front.port);
    ASSERT_GE(fd, 0);
    timeval wait{120, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::thread sender([&, fd] {
      std::string head = "PUT /tvl/count HTTP/1.1\r\nHost: front\r\n";
      head += chunked ? std::string("Transfer-Encoding: chunked\r\n\r\n")
                      : "Content-Length: " + std::to_string(size) + "\r\n\r\n";
      if (!testing::SendAll(fd, head)) return;
      std::string piece;
      for (uint64_t i = 0; i < size;) {
        size_t k = size_t(std::min<uint64_t>(size - i, 300000));
        piece.clear();
        if (chunked) {
          char line[32];
          piece += std::string(line, size_t(std::snprintf(line, sizeof line, "%zx\r\n", k)));
        }
        for (size_t j = 0; j < k; ++j) piece += at(i + j);
        if (chunked) piece += "\r\n";
        if (!testing::SendAll(fd, piece)) return;
        i += k;
      }
      (void)testing::SendAll(fd, std::string(chunked ? "0\r\n\r\n" : "") +
                                     "GET /tvl/small HTTP/1.1\r\nHost: front\r\nConnection: close\r\n\r\n");
    });
    std::string raw = testing::ReadToClose(fd);
    sender.join();
    close(fd);
    EXPECT_EQ(StatusOf(raw), 200) << HeadOf(raw);
    auto second = raw.find("HTTP/1.1 201");
    ASSERT_NE(second, std::string::npos) << raw.substr(0, 400);
    EXPECT_EQ(BodyOf(raw.substr(0, second)), std::to_string(size) + " intact");
  }
}

TEST(AsyncProxy, ExpectContinueAndKeepAliveOnOneConnection) {
  ProxyPair p;
  p.Start();
  int fd = testing::Dial(p.front.port);
  ASSERT_GE(fd, 0);
  std::string body(100000, 'x');
  // The client waits for "100 Continue" before it sends its body.
  ASSERT_TRUE(testing::SendAll(fd, "PUT /tvl/echo HTTP/1.1\r\nHost: f\r\nExpect: 100-continue\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n"));
  std::string interim = ReadHead(fd);
  EXPECT_EQ(StatusOf(interim), 100);
  ASSERT_TRUE(testing::SendAll(fd, body));
  std::string head = ReadHead(fd);
  ASSERT_EQ(StatusOf(head), 200) << head;
  std::string got(body.size(), '\0');
  ASSERT_TRUE(testing::RecvExact(fd, got.data(), got.size()));
  EXPECT_TRUE(got == body);
  // The same connection serves the next request.
  ASSERT_TRUE(testing::SendAll(fd, "GET /tvl/small HTTP/1.1\r\nHost: f\r\nConnection: close\r\n\r\n"));
  std::string rest = testing::ReadToClose(fd);
  EXPECT_EQ(StatusOf(rest), 201) << rest;
  close(fd);
}

// A rewrite that sends a POST on as GET leaves the request's body behind (small or
// streamed). A small body read with the head leaves the connection open for the next
// request; one still on the wire closes it after the reply.
TEST(AsyncProxy, RewriteToASafeMethodLeavesTheBodyBehind) {
  ProxyOptions o;
  o.rewrite = [](ClientRequest& r) { r.method = "GET"; };
  ProxyPair p(o);
  p.Start();
  const std::string big(300u << 10, 'b');
  for (const std::string& body : {std::string("hello"), big}) {
    SCOPED_TRACE(body.size());
    int fd = testing::Dial(p.front.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, "POST /tvl/echo HTTP/1.1\r\nHost: f\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body));
    std::string head = ReadHead(fd);
    ASSERT_EQ(StatusOf(head), 200) << head;
    EXPECT_NE(head.find("X-Method: GET"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: 0"), std::string::npos) << head;  // the upstream got no body
    if (body.size() > 1000) {
      EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
      close(fd);
      continue;
    }
    ASSERT_TRUE(testing::SendAll(fd, "GET /tvl/small HTTP/1.1\r\nHost: f\r\nConnection: close\r\n\r\n"));
    std::string rest = testing::ReadToClose(fd);
    EXPECT_EQ(StatusOf(rest), 201) << rest;
    close(fd);
  }
}

TEST(AsyncProxy, OneUpstreamConnectionServesSequentialRequests) {
  // The upstream closes idle connections after 1 s: a pooled connection it has
  // closed must not fail the next request.
  ServerOptions up_opts;
  up_opts.idle_timeout = std::chrono::seconds(1);
  ServerOptions front_opts;
  front_opts.io_threads = 1;
  ProxyPair p({}, front_opts, up_opts);
  std::mutex mu;
  std::set<std::string> peers;
  p.upstream.app->GET("/os/peer", [&](Context& c) {
    std::lock_guard lk(mu);
    peers.insert(c.RemoteAddr());
    c.String(200, "ok");
  });
  p.Start();

  auto before = GetProxyStats();
  Client client;  // one keep-alive connection to the front
  for (int i = 0; i < 50; ++i) {
    ClientRequest req;
    req.url = p.front.URL("/tvl/peer");
    auto r = client.Do(req);
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    ASSERT_EQ((*r)->Status(), 200);
    ASSERT_EQ(*(*r)->ReadAll(), "ok");
  }
  // Separate client connections on the same I/O thread share the pool too.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(StatusOf(RawExchange(p.front.port, "GET /tvl/peer HTTP/1.1\r\nHost: f\r\nConnection: close\r\n\r\n")),
              200);
  EXPECT_EQ(peers.size(), 1u);
  auto after = GetProxyStats();
  EXPECT_EQ(after.connections_opened - before.connections_opened, 1u);
  EXPECT_EQ(after.connections_reused - before.connections_reused, 59u);

  // After the upstream closed the idle connection: a new one, no error.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ClientRequest req;
  req.url = p.front.URL("/tvl/peer");
  auto r = client.Do(req);
  ASSERT_TRUE(r.has_value()) << r.error().msg;
  EXPECT_EQ((*r)->Status(), 200);
  EXPECT_EQ(peers.size(), 2u);
}

// Forwards to two upstreams in turn from one client connection: each takes back its
// own pooled connection (their keys as long as each other, differing in the port
// alone), never the other's.
TEST(AsyncProxy, TwoUpstreamsInTurnEachKeepTheirOwnConnection) {
  auto serve = [](char letter) {
    return [letter](int fd) {
      const std::string reply = std::string("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n") + letter;
      while (!ReadHead(fd).empty())
        if (!testing::SendAll(fd, reply)) return;
    };
  };
  RawUpstream a(serve('a')), b(serve('b'));
  ServerOptions one;
  one.io_threads = 1;
  TestServer front(std::make_shared<App>(), one);
  front.app->Any("/a", [&](Context& c) { (void)ReverseProxy(c, a.URL(), {}); });
  front.app->Any("/b", [&](Context& c) { (void)ReverseProxy(c, b.URL(), {}); });
  front.Start();
  ASSERT_EQ(a.URL().size(), b.URL().size());
  int fd = testing::Dial(front.port);
  ASSERT_GE(fd, 0);
  for (const char* path : {"/a", "/b", "/b", "/a", "/b", "/a", "/a", "/b"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(testing::SendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: f\r\n\r\n"));
    const std::string head = ReadHead(fd);
    ASSERT_EQ(StatusOf(head), 200) << head;
    char body = 0;
    ASSERT_TRUE(testing::RecvExact(fd, &body, 1));
    EXPECT_EQ(body, path[1]);
  }
  close(fd);
  EXPECT_EQ(a.Accepted(), 1);
  EXPECT_EQ(b.Accepted(), 1);
}

// An upstream that closes its side right after each reply (keep-alive offered): the
// next request finds the pooled connection closed, whether or not the pool looks
// first, and is answered from a new connection, its body sent whole.
TEST(AsyncProxy, APooledConnectionTheUpstreamClosedIsReplacedUnseen) {
  std::atomic<int> closed{0};
  RawUpstream up([&](int fd) {
    std::string head = ReadHead(fd);
    if (head.empty()) return;
    std::string body;
    if (auto p = head.find("Content-Length: "); p != std::string::npos) {
      body.resize(std::stoul(head.substr(p + 16)));
      testing::RecvExact(fd, body.data(), body.size());
    }
    std::string reply = head.substr(0, head.find(' ')) + ":" + body;
    testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) + "\r\n\r\n" + reply);
    shutdown(fd, SHUT_RDWR);
    closed.fetch_add(1);
  });
  ServerOptions one;
  one.io_threads = 1;  // one pool serves every request
  TestServer front(std::make_shared<App>(), one);
  front.app->Any("/p", [&](Context& c) { (void)ReverseProxy(c, up.URL(), {}); });
  front.Start();

  struct Case {
    std::string method, body;
  } cases[] = {{"GET", ""}, {"POST", "a body"}, {"DELETE", ""}, {"PUT", std::string(5000, 'b')}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    for (int i = 0; i < 2; ++i) {
      // The upstream has closed the connection it served before this request.
      for (int w = 0; w < 500 && closed.load() < n; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(closed.load(), n);
      std::string req = c.method + " /p HTTP/1.1\r\nHost: f\r\nConnection: close\r\n";
      if (!c.body.empty()) req += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
      auto raw = RawExchange(front.port, req + "\r\n" + c.body);
      EXPECT_EQ(StatusOf(raw), 200) << raw.substr(0, 300);
      EXPECT_EQ(BodyOf(raw), c.method + ":" + c.body);
      ++n;
    }
  }
  EXPECT_EQ(up.Accepted(), n);
}

// Replies an upstream gives on one keep-alive connection, sent whole in one write
// or a byte per write: the client receives the same bytes either way, and a request
// pipelined behind another is answered after it on the same connection.
TEST(AsyncProxy, RepliesPassWholeHoweverTheUpstreamWritesThem) {
  struct Reply {
    std::string name, upstream, client;  // what the upstream sends, what the client receives
  } replies[] = {
      {"a length", "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-B: two words\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-B: two words\r\nContent-Length: 5\r\n\r\nhello"},
      {"an empty body", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"},
      {"no body", "HTTP/1.1 204 No Content\r\nX-C: 3\r\n\r\n", "HTTP/1.1 204 No Content\r\nX-C: 3\r\n\r\n"},
      {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", ""},
      {"an interim reply first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok"},
      {"a status without a reason", "HTTP/1.1 200 \r\nContent-Length: 1\r\n\r\nz", ""},
  };
  // The request target names the reply and how it is written ("/r/<i>/whole" or
  // "/r/<i>/bytes").
  RawUpstream up([&](int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (;;) {
      std::string head = ReadHead(fd);
      if (head.empty()) return;
      size_t at = head.find("/r/") + 3;
      const Reply& r = replies[std::stoul(head.substr(at))];
      if (head.compare(head.find('/', at) + 1, 5, "bytes") == 0) {
        for (char c : r.upstream)
          if (!testing::SendAll(fd, std::string_view(&c, 1))) return;
      } else if (!testing::SendAll(fd, r.upstream)) {
        return;
      }
    }
  });
  ServerOptions one;
  one.io_threads = 1;
  TestServer front(std::make_shared<App>(), one);
  front.app->GET("/r/*rest", [&](Context& c) { (void)ReverseProxy(c, up.URL(), {}); });
  front.Start();

  // What the client receives: as given, or for a chunked upstream the chunks as the
  // proxy read them, decoded back to the same body.
  auto expect = [](const Reply& r, const std::string& got) {
    if (!r.client.empty()) {
      EXPECT_EQ(got, r.client);
    } else if (r.name == "chunks") {
      std::string body;
      EXPECT_EQ(HeadOf(got), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n");
      EXPECT_TRUE(Dechunk(BodyOf(got), body)) << got;
      EXPECT_EQ(body, "abcde");
    } else {
      EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz");
    }
  };
  // Reads one reply from fd: its head, then its body by its framing.
  auto read_reply = [](int fd) {
    std::string raw = ReadHead(fd);
    if (auto p = raw.find("Content-Length: "); p != std::string::npos) {
      std::string body(std::stoul(raw.substr(p + 16)), '\0');
      if (!testing::RecvExact(fd, body.data(), body.size())) return raw + "<cut>";
      raw += body;
    } else if (raw.find("chunked") != std::string::npos) {
      char c;
      while (raw.find("\r\n0\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) raw.push_back(c);
    }
    return raw;
  };

  int fd = testing::Dial(front.port);
  ASSERT_GE(fd, 0);
  for (const char* mode : {"whole", "bytes"}) {
    for (size_t i = 0; i < std::size(replies); ++i) {
      SCOPED_TRACE(replies[i].name + std::string(", ") + mode);
      ASSERT_TRUE(testing::SendAll(fd, "GET /r/" + std::to_string(i) + "/" + mode + " HTTP/1.1\r\nHost: f\r\n\r\n"));
      expect(replies[i], read_reply(fd));
    }
  }
  // Two requests in one write: both answered, in order.
  ASSERT_TRUE(testing::SendAll(fd, "GET /r/0/bytes HTTP/1.1\r\nHost: f\r\n\r\nGET /r/2/whole HTTP/1.1\r\nHost: f\r\n\r\n"));
  expect(replies[0], read_reply(fd));
  expect(replies[2], read_reply(fd));
  close(fd);
  EXPECT_EQ(up.Accepted(), 1);  // every exchange on the one pooled connection
}

// Bytes that reach one side of a forward while it waits on the other are read, and
// so are bytes that come one at a time: a read that emptied a socket leaves the
// next read waiting for the socket's next event, which must never be one that came
// before. The upstream answers "/hold/<k>" once the test released k answers;
// "/early/<k>" at once, and then, once released again, the answer to the next
// request before it reads that request.
TEST(AsyncProxy, BytesThatArriveWhileAForwardWaitsAreRead) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int released = 0, seen = 0, early_sent = 0;
    void Add(int Gate::*n) {
      std::lock_guard lk(mu);
      ++(this->*n);
      cv.notify_all();
    }
    // False when the count has not reached n within 5 s (the test then fails).
    bool Await(int Gate::*n, int want) {
      std::unique_lock lk(mu);
      return cv.wait_for(lk, std::chrono::seconds(5), [&] { return this->*n >= want; });
    }
  };
  auto answer = [](int fd, const std::string& body) {
    return testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  enum class Next { kWholeWhileHeld, kSplitAcrossTheReply, kSingleBytes, kReplyBeforeRequest };
  struct Case {
    const char* name;
    Next next;
  } cases[] = {
      {"the next request whole while the upstream holds the reply", Next::kWholeWhileHeld},
      {"the next request's head split across the reply", Next::kSplitAcrossTheReply},
      {"the next request in single bytes", Next::kSingleBytes},
      {"the upstream's reply there before its request", Next::kReplyBeforeRequest},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Gate gate;
    RawUpstream up([&](int fd) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      for (int held = 0;;) {
        std::string head = ReadHead(fd);
        if (head.empty()) return;
        gate.Add(&Gate::seen);
        const size_t at = head.find('/', head.find("/b/") + 3) + 1;
        const std::string k = head.substr(at, head.find(' ', at) - at);
        if (head.find("/b/after/") != std::string::npos) continue;  // answered before it came
        if (head.find("/b/early/") != std::string::npos) {
          if (!answer(fd, k) || !gate.Await(&Gate::released, 1) || !answer(fd, "early")) return;
          gate.Add(&Gate::early_sent);
          continue;
        }
        if (!gate.Await(&Gate::released, ++held) || !answer(fd, k)) return;
      }
    });
    ServerOptions one;
    one.io_threads = 1;
    TestServer front(std::make_shared<App>(), one);
    front.app->GET("/b/*rest", [&](Context& c) { (void)ReverseProxy(c, up.URL(), {}); });
    front.Start();

    int fd = testing::Dial(front.port);
    ASSERT_GE(fd, 0);
    int nodelay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    auto body_of_reply = [&] {
      std::string head = ReadHead(fd);
      auto p = head.find("Content-Length: ");
      if (p == std::string::npos) return "<no reply: " + head + ">";
      std::string body(std::stoul(head.substr(p + 16)), '\0');
      return testing::RecvExact(fd, body.data(), body.size()) ? body : "<cut>";
    };
    auto request = [](const std::string& path) { return "GET /b/" + path + " HTTP/1.1\r\nHost: f\r\n\r\n"; };
    const std::string second = request("hold/2");
    switch (tc.next) {
      case Next::kWholeWhileHeld:
        ASSERT_TRUE(testing::SendAll(fd, request("hold/1")));
        ASSERT_TRUE(gate.Await(&Gate::seen, 1));
        ASSERT_TRUE(testing::SendAll(fd, second));
        gate.Add(&Gate::released);
        EXPECT_EQ(body_of_reply(), "1");
        gate.Add(&Gate::released);
        EXPECT_EQ(body_of_reply(), "2");
        break;
      case Next::kSplitAcrossTheReply:
        ASSERT_TRUE(testing::SendAll(fd, request("hold/1")));
        ASSERT_TRUE(gate.Await(&Gate::seen, 1));
        ASSERT_TRUE(testing::SendAll(fd, second.substr(0, 11)));
        gate.Add(&Gate::released);
        EXPECT_EQ(body_of_reply(), "1");
        ASSERT_TRUE(testing::SendAll(fd, second.substr(11)));
        gate.Add(&Gate::released);
        EXPECT_EQ(body_of_reply(), "2");
        break;
      case Next::kSingleBytes:
        gate.Add(&Gate::released);
        gate.Add(&Gate::released);
        for (const std::string& r : {request("hold/1"), second})
          for (char c : r) ASSERT_TRUE(testing::SendAll(fd, std::string_view(&c, 1)));
        EXPECT_EQ(body_of_reply(), "1");
        EXPECT_EQ(body_of_reply(), "2");
        break;
      case Next::kReplyBeforeRequest:
        ASSERT_TRUE(testing::SendAll(fd, request("early/1")));
        EXPECT_EQ(body_of_reply(), "1");
        gate.Add(&Gate::released);
        ASSERT_TRUE(gate.Await(&Gate::early_sent, 1));
        ASSERT_TRUE(testing::SendAll(fd, request("after/2")));
        EXPECT_EQ(body_of_reply(), "early");
        break;
    }
    close(fd);
    EXPECT_EQ(up.Accepted(), 1);  // both forwards on the one pooled connection
  }
}

// The request head the upstream receives, byte for byte: the request line, the
// client's headers in their order (a repeated name once with its values joined;
// hop-by-hop headers and the client's Host and length left out), Host for the
// upstream, then the body's framing. A rewritten request the same way, with a
// header line unfit for the wire left out; and one whose identity a middleware set.
TEST(AsyncProxy, TheUpstreamReceivesTheRequestHeadAsForwarded) {
  std::mutex mu;
  std::vector<std::string> seen;
  RawUpstream up([&](int fd) {
    for (;;) {
      std::string head = ReadHead(fd);
      if (head.empty()) return;
      std::string body;
      if (auto p = head.find("Content-Length: "); p != std::string::npos) {
        body.resize(std::stoul(head.substr(p + 16)));
        if (!testing::RecvExact(fd, body.data(), body.size())) return;
      }
      {
        std::lock_guard lk(mu);
        seen.push_back(head + body);
      }
      if (!testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
    }
  });
  ServerOptions one;
  one.io_threads = 1;
  TestServer front(std::make_shared<App>(), one);
  front.app->Any("/plain/*rest", [&](Context& c) { (void)ReverseProxy(c, up.URL(), {}); });
  front.app->Any("/rewritten/*rest", [&](Context& c) {
    ProxyOptions o;
    o.target = "/os" + c.Param("rest");
    o.rewrite = [](ClientRequest& r) {
      r.headers.Set("X-Added", "yes");
      r.headers.Add("X-Bad", "a\r\nInjected: 1");
    };
    (void)ReverseProxy(c, up.URL(), o);
  });
  // As a login check leaves a request: the identity set in place of what the client
  // sent or added after its fields, the token taken from the query.
  front.app->Any("/identity/*rest", [&](Context& c) {
    const std::string token = c.Query("token");
    const std::pair<std::string_view, std::string_view> identity[] = {
        {kHeaderUsername, "alice"}, {kHeaderToken, token}, {kHeaderDeviceID, "dev1"}};
    c.MutableRequestHeaders().SetEach(identity);
    (void)ReverseProxy(c, up.URL(), {});
  });
  front.Start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(up.Port()) + "\r\n";
  const std::string client_headers =
      "Host: front\r\nX-Multi: a\r\nAccept: */*\r\nConnection: keep-alive, TE\r\nTE: trailers\r\n"
      "Keep-Alive: 5\r\nProxy-Authorization: x\r\nX-Multi: b\r\n";

  struct Case {
    std::string name, request, upstream;
  } cases[] = {
      {"a GET", "GET /plain/b HTTP/1.1\r\nHost: front\r\nUser-Agent: t\r\n\r\n",
       "GET /plain/b HTTP/1.1\r\nUser-Agent: t\r\n" + host + "\r\n"},
      {"a POST with its headers and body",
       "POST /plain/a?x=1 HTTP/1.1\r\n" + client_headers + "Content-Length: 5\r\n\r\nhello",
       "POST /plain/a?x=1 HTTP/1.1\r\nX-Multi: a, b\r\nAccept: */*\r\n" + host + "Content-Length: 5\r\n\r\nhello"},
      {"a rewritten POST", "POST /rewritten/a HTTP/1.1\r\n" + client_headers + "Content-Length: 2\r\n\r\nhi",
       "POST /os/a HTTP/1.1\r\nX-Multi: a, b\r\nAccept: */*\r\nX-Added: yes\r\n" + host +
           "Content-Length: 2\r\n\r\nhi"},
      {"a PUT without a body", "PUT /plain/c HTTP/1.1\r\nHost: front\r\n\r\n",
       "PUT /plain/c HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n"},
      // Names in any case; names as long as those left out pass.
      {"a GET with the client's identity",
       "GET /plain/i HTTP/1.1\r\nhost: front\r\nx-token: tok\r\nx-device-id: dev1\r\nte: trailers\r\n"
       "X-Te: 1\r\nproxy-connection: keep-alive\r\nX-Forwarded-Proto: https\r\nPROXY-AUTHENTICATE: y\r\n"
       "trailer: X\r\nx-multi: a\r\nX-Expect: z\r\nX-MULTI: b\r\n\r\n",
       "GET /plain/i HTTP/1.1\r\nx-token: tok\r\nx-device-id: dev1\r\nX-Te: 1\r\nX-Forwarded-Proto: https\r\n"
       "x-multi: a, b\r\nX-Expect: z\r\n" + host + "\r\n"},
      // A known name only whole, in any case: names of its length and letters pass.
      // Accept and Accept-Language fall on one bit of the forward's name set.
      {"names near those left out",
       "GET /plain/k HTTP/1.1\r\nhOST: front\r\nConnectiom: 1\r\nkEEP-aLIVE: 5\r\nKeep-Alivf: 2\r\nTf: 3\r\n"
       "Hosu: 4\r\nx-tokem: 5\r\nX-UUID: u\r\nAccept: a\r\nAccept-Language: l\r\naccept: b\r\n"
       "PROXY-AUTHORIZATION: x\r\nProxy-Authorizatioo: 6\r\n\r\n",
       "GET /plain/k HTTP/1.1\r\nConnectiom: 1\r\nKeep-Alivf: 2\r\nTf: 3\r\nHosu: 4\r\nx-tokem: 5\r\nX-UUID: u\r\n"
       "Accept: a, b\r\nAccept-Language: l\r\nProxy-Authorizatioo: 6\r\n" + host + "\r\n"},
      {"the identity added", "GET /identity/a?token=t1 HTTP/1.1\r\nHost: front\r\nAccept: */*\r\n\r\n",
       "GET /identity/a?token=t1 HTTP/1.1\r\nAccept: */*\r\nx-username: alice\r\nx-token: t1\r\nx-device-id: dev1\r\n" +
           host + "\r\n"},
      {"the identity in place of the client's",
       "GET /identity/b?token=t2 HTTP/1.1\r\nHost: front\r\nX-Token: forged\r\nx-multi: a\r\nX-Username: mallory\r\n"
       "Connection: keep-alive\r\nx-multi: b\r\n\r\n",
       "GET /identity/b?token=t2 HTTP/1.1\r\nX-Token: t2\r\nx-multi: a, b\r\nX-Username: alice\r\nx-device-id: dev1\r\n" +
           host + "\r\n"},
      {"an identity value unfit for the wire left out",
       "GET /identity/c?token=a%0D%0AInjected:%201 HTTP/1.1\r\nHost: front\r\n\r\n",
       "GET /identity/c?token=a%0D%0AInjected:%201 HTTP/1.1\r\nx-username: alice\r\nx-device-id: dev1\r\n" + host + "\r\n"},
      {"the identity with a body", "PUT /identity/d?token=t3 HTTP/1.1\r\nHost: front\r\nContent-Length: 3\r\n\r\nabc",
       "PUT /identity/d?token=t3 HTTP/1.1\r\nx-username: alice\r\nx-token: t3\r\nx-device-id: dev1\r\n" + host +
           "Content-Length: 3\r\n\r\nabc"},
      // Lines past the room a forward keeps for its head, before and after a
      // repeated name.
      {"long lines", "GET /plain/l HTTP/1.1\r\nHost: front\r\nX-A: " + std::string(3000, 'a') + "\r\nX-B: b\r\n\r\n",
       "GET /plain/l HTTP/1.1\r\nX-A: " + std::string(3000, 'a') + "\r\nX-B: b\r\n" + host + "\r\n"},
      {"long lines and a repeated name",
       "GET /plain/m HTTP/1.1\r\nHost: front\r\nX-M: 1\r\nX-A: " + std::string(2000, 'a') + "\r\nx-m: 2\r\n\r\n",
       "GET /plain/m HTTP/1.1\r\nX-M: 1, 2\r\nX-A: " + std::string(2000, 'a') + "\r\n" + host + "\r\n"},
  };
  int fd = testing::Dial(front.port);
  ASSERT_GE(fd, 0);
  // First, on the connection's first forwards, lines of every length about the room
  // a forward's head keeps (and about the room it grows to): each passes whole with
  // the line after it.
  for (size_t n = 600; n <= 1600; ++n) {
    const std::string pad(n, 'p');
    ASSERT_TRUE(testing::SendAll(fd, "GET /plain/p HTTP/1.1\r\nHost: front\r\nX-Pad: " + pad + "\r\nX-After: 1\r\n\r\n"));
    std::string reply = ReadHead(fd);
    ASSERT_EQ(StatusOf(reply), 200) << reply;
    char body[2];
    ASSERT_TRUE(testing::RecvExact(fd, body, sizeof body));
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.back(), "GET /plain/p HTTP/1.1\r\nX-Pad: " + pad + "\r\nX-After: 1\r\n" + host + "\r\n") << n;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::SendAll(fd, c.request));
    std::string reply = ReadHead(fd);
    ASSERT_EQ(StatusOf(reply), 200) << reply;
    char body[2];
    ASSERT_TRUE(testing::RecvExact(fd, body, sizeof body));
    std::lock_guard lk(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.upstream);
  }
  close(fd);
  EXPECT_EQ(up.Accepted(), 1);
}

// The head the client receives for an upstream's reply: the status line (the
// status's own reason when the upstream gives none), the front's own fields less
// framing and those the upstream sends too, the upstream's fields in their order
// without hop-by-hop ones (a repeated name once with first_reply_value_only, in any
// case), then the framing and the connection's fate as the client's request asks.
TEST(AsyncProxy, TheClientGetsTheReplyHeadAsComposed) {
  std::string many_up, many_client;  // past any small fixed count of names
  for (int i = 0; i < 40; ++i) {
    const std::string line = "X-N" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    many_up += line;
    many_client += line;
    if (i % 3 == 0) many_up += "x-n" + std::to_string(i) + ": again\r\n";
  }
  struct Case {
    std::string name, request_line, extra, upstream, client;
    bool first_only = false;
    std::vector<std::pair<std::string, std::string>> own;  // the front's own fields
  } cases[] = {
      {"a repeated name once", "GET", "",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nx-a: 2\r\nSet-Cookie: s=1\r\nSET-COOKIE: s=2\r\nX-B: 3\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nSet-Cookie: s=1\r\nX-B: 3\r\nContent-Length: 2\r\n\r\n", true},
      {"a repeated name each time", "GET", "",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nx-a: 2\r\nSet-Cookie: s=1\r\nSET-COOKIE: s=2\r\nX-B: 3\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nx-a: 2\r\nSet-Cookie: s=1\r\nSET-COOKIE: s=2\r\nX-B: 3\r\nContent-Length: 2\r\n\r\n"},
      {"many names, repeats once", "GET", "", "HTTP/1.1 200 OK\r\n" + many_up + "Content-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\n" + many_client + "Content-Length: 2\r\n\r\n", true},
      {"the front's fields but those the upstream sends", "GET", "",
       "HTTP/1.1 200 OK\r\nX-B: 3\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nX-Front: f\r\nX-B: 3\r\nContent-Length: 2\r\n\r\n", false,
       {{"X-Front", "f"}, {"x-b", "front"}, {"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}}},
      {"hop-by-hop fields left out", "GET", "",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\nX-C: 1\r\nTrailer: X\r\n"
       "Proxy-Authenticate: p\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nX-C: 1\r\nContent-Length: 2\r\n\r\n"},
      {"a HEAD keeps the upstream's length", "HEAD", "", "HTTP/1.1 200 OK\r\nX-D: 1\r\nContent-Length: 12345\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-D: 1\r\nContent-Length: 12345\r\n\r\n"},
      {"no body for 304", "GET", "", "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n"},
      {"the status's own reason", "GET", "", "HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {"a client that closes", "GET", "Connection: close\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"},
      {"an HTTP/1.0 client that keeps its connection", "GET", "Connection: keep-alive\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\n"},
      {"an HTTP/1.0 client and no length", "GET", "", "HTTP/1.1 200 OK\r\nX-E: 1\r\nConnection: close\r\n\r\nok",
       "HTTP/1.0 200 OK\r\nX-E: 1\r\nConnection: close\r\n\r\n"},
  };
  RawUpstream up([&](int fd) {
    for (;;) {
      std::string head = ReadHead(fd);
      if (head.empty()) return;
      const Case& c = cases[std::stoul(head.substr(head.find("/h/") + 3))];
      if (!testing::SendAll(fd, c.upstream)) return;
      if (c.upstream.find("Content-Length") == std::string::npos && c.upstream.find(" 304 ") == std::string::npos) return;
    }
  });
  ServerOptions one;
  one.io_threads = 1;
  TestServer front(std::make_shared<App>(), one);
  front.app->Any("/h/:i", [&](Context& c) {
    const Case& k = cases[std::stoul(c.Param("i"))];
    for (const auto& [n, v] : k.own) c.SetHeader(n, v);
    (void)ReverseProxy(c, up.URL(), {.first_reply_value_only = k.first_only});
  });
  front.Start();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const bool v10 = c.name.find("HTTP/1.0") != std::string::npos;
    int fd = testing::Dial(front.port);
    ASSERT_GE(fd, 0);
    const std::string req = c.request_line + " /h/" + std::to_string(i) + (v10 ? " HTTP/1.0" : " HTTP/1.1") +
                            "\r\nHost: front\r\n" + c.extra + "\r\n";
    ASSERT_TRUE(testing::SendAll(fd, req));
    EXPECT_EQ(ReadHead(fd), c.client);
    // Ended from this side, the rest read: the server has closed it before the next.
    shutdown(fd, SHUT_WR);
    char rest[64];
    while (recv(fd, rest, sizeof rest, 0) > 0) {
    }
    close(fd);
  }
}

// A header line is written only when its name and value are fit for the wire,
// wherever in them an unfit character stands.
TEST(AsyncProxy, HeaderLinesUnfitForTheWireAreLeftOut) {
  const std::string long_value = "0123456789abcdefghij";  // past two words and a tail
  struct Case {
    std::string name, value;
    bool written;
  } cases[] = {
      {"X-A", "plain", true},
      {"X-A", long_value + "\twith a tab: and a colon, caf\xc3\xa9 \x7f", true},
      {"X-A", "", true},
      {"", "v", false},
      {"X-A", "\r\nInjected: 1", false},
      {"X-A", "abcdefg\n", false},
      {"X-A", long_value.substr(0, 9) + '\r' + long_value, false},
      {"X-A", long_value + std::string(1, '\0'), false},
      {"X-Long-Name-Of-Many-Words:", "v", false},
      {"X-Long-Name Of-Many-Words", "v", false},
      {"X-Long-Name-Of\rMany-Words", "v", false},
      {"X-Long-Name-Of-Many-Words" + std::string(1, '\0'), "v", false},
      {"X-Long-Name-Of-Many-Words", "v", true},
      // Short names and values, an unfit character at each place of a word's halves.
      {"X-B", "ab\r", false},
      {"X-B", "a\nbc", false},
      {"X-B", "abcd\r", false},
      {"X-B", "abc" + std::string(1, '\0') + "def", false},
      {"X-B", "abcdef\n", false},
      {"X-B", "a\tb:c d", true},
      {"X-A:B", "v", false},
      {"X:", "v", false},
      {"X-ABCD", "abcdefgh", true},
      {"X-ABCDEFG", "abcdefghi\r", false},
      // Bytes above CR pass wherever they stand, beside one below it or not.
      {"X-C", "\x0e\x1f \t\x7f\x80\xff\x8d", true},
      {"X-C", "\x8d\x8a\xff\r", false},
      {"X-C", "\x0e\x0e\x0e\x0e\x0e\x0e\x0e\n", false},
      {"x-token", "\x0e\x0e\x0e\n", false},
      // Lines of every length of a copied piece: 1 to 3, 4 to 7, 8 to 16, longer.
      {"X", "v", true},
      {"X-", "ab", true},
      {"X-Sixteen-Bytes!", "0123456789abcdef", true},
      {"X-Seventeen-Bytes", "0123456789abcdefg", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " = " + c.value);
    std::string head = "GET / HTTP/1.1\r\n";
    AppendHeaderLine(head, c.name, c.value);
    EXPECT_EQ(head, "GET / HTTP/1.1\r\n" + (c.written ? c.name + ": " + c.value + "\r\n" : std::string()));
  }
}

// One client connection whose forwards end every way in turn, each after
// another: every reply whole and as its upstream gave it, none of a forward's
// state left to the next.
TEST(AsyncProxy, ForwardsOnOneConnectionEndingEveryWay) {
  RefusedPort refused_port;
  ASSERT_GE(refused_port.fd, 0);
  const std::string refused = refused_port.url;
  // Reads the request and waits for the test's end.
  std::atomic<bool> release{false};
  RawUpstream silent([&](int fd) {
    ReadHead(fd);
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });

  ServerOptions one;
  one.io_threads = 1;
  ProxyPair p({}, one);
  ProxyOptions quick;
  quick.header_timeout = std::chrono::milliseconds(200);
  p.front.app->GET("/refused", [&](Context& c) { (void)ReverseProxy(c, refused, {}); });
  p.front.app->GET("/silent", [&](Context& c) { (void)ReverseProxy(c, silent.URL(), quick); });
  p.Start();

  struct Case {
    std::string name, request;
    int status;
    std::string body;  // decoded
    bool chunked;
  } cases[] = {
      {"a GET", "GET /tvl/small?a=1 HTTP/1.1\r\nHost: f\r\n\r\n", 201,
       R"({"host":"127.0.0.1:)" + std::to_string(p.upstream.port) + R"(","path":"/os/small","q":"a=1"})" "\n", false},
      {"an unreachable upstream", "GET /refused HTTP/1.1\r\nHost: f\r\n\r\n", 502, "", false},
      {"a chunked reply", "GET /tvl/produce?n=70000 HTTP/1.1\r\nHost: f\r\n\r\n", 200, std::string(70000, 'p'), true},
      {"a POST with its length", "POST /tvl/echo HTTP/1.1\r\nHost: f\r\nContent-Length: 3\r\n\r\nabc", 200, "abc",
       false},
      {"no reply in time", "GET /silent HTTP/1.1\r\nHost: f\r\n\r\n", 504, "", false},
      {"a HEAD", "HEAD /tvl/produce?n=9&length=1 HTTP/1.1\r\nHost: f\r\n\r\n", 200, "", false},
      {"a chunked POST", "PUT /tvl/echo HTTP/1.1\r\nHost: f\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       200, "hi", false},
      {"a reply with no body", "GET /tvl/none HTTP/1.1\r\nHost: f\r\n\r\n", 204, "", false},
      {"a GET again", "GET /tvl/small HTTP/1.1\r\nHost: f\r\n\r\n", 201,
       R"({"host":"127.0.0.1:)" + std::to_string(p.upstream.port) + R"(","path":"/os/small","q":""})" "\n", false},
  };
  int fd = testing::Dial(p.front.port);
  ASSERT_GE(fd, 0);
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(testing::SendAll(fd, c.request));
      std::string head = ReadHead(fd);
      ASSERT_EQ(StatusOf(head), c.status) << head;
      EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
      std::string body;
      if (c.chunked) {
        ASSERT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
        std::string raw;
        char ch;
        while (raw.find("\r\n0\r\n\r\n") == std::string::npos && recv(fd, &ch, 1, 0) == 1) raw.push_back(ch);
        ASSERT_TRUE(Dechunk(raw, body));
      } else if (auto at = head.find("Content-Length: "); at != std::string::npos) {
        size_t n = std::stoul(head.substr(at + 16));
        if (c.request.starts_with("HEAD")) {
          EXPECT_EQ(n, 9u);
        } else {
          body.resize(n);
          ASSERT_TRUE(testing::RecvExact(fd, body.data(), n));
        }
      }
      if (c.status < 500) {
        EXPECT_EQ(body, c.body);
      }
    }
  }
  close(fd);
  release = true;
}

TEST(AsyncProxy, UnreachableSilentAndBrokenUpstreams) {
  RefusedPort refused_port;
  ASSERT_GE(refused_port.fd, 0);
  const std::string refused = refused_port.url;

  std::atomic<bool> release{false};
  auto wait_release = [&] {
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  // Reads the request and never answers.
  RawUpstream silent([&](int fd) {
    ReadHead(fd);
    wait_release();
  });
  // Answers a head and part of the body, then closes.
  RawUpstream dies_length([](int fd) {
    ReadHead(fd);
    testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'd'));
  });
  RawUpstream dies_chunked([](int fd) {
    ReadHead(fd);
    testing::SendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'd') + "\r\n");
  });
  // Answers a head and part of the body, then goes quiet.
  RawUpstream stalls([&](int fd) {
    ReadHead(fd);
    testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 's'));
    wait_release();
  });
  // Closes without a reply.
  RawUpstream hangs_up([](int fd) { ReadHead(fd); });
  // Replies with a head the proxy refuses: a folded line, two lengths.
  RawUpstream folded([](int fd) {
    ReadHead(fd);
    testing::SendAll(fd, "HTTP/1.1 200 OK\r\nX-A: a\r\n b\r\nContent-Length: 2\r\n\r\nok");
  });
  RawUpstream two_lengths([](int fd) {
    ReadHead(fd);
    testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok!");
  });

  TestServer front;
  ProxyOptions quick;
  quick.header_timeout = std::chrono::milliseconds(300);
  quick.idle_timeout = std::chrono::milliseconds(300);
  auto route = [&](const std::string& path, const std::string& upstream, ProxyOptions o) {
    front.app->GET(path, [upstream, o](Context& c) { (void)ReverseProxy(c, upstream, o); });
  };
  route("/refused", refused, {});
  route("/silent", silent.URL(), quick);
  route("/dies-length", dies_length.URL(), {});
  route("/dies-chunked", dies_chunked.URL(), {});
  route("/stalls", stalls.URL(), quick);
  route("/hangs-up", hangs_up.URL(), {});
  route("/folded", folded.URL(), {});
  route("/two-lengths", two_lengths.URL(), {});
  ProxyOptions custom;
  custom.error_reply = [](Context& c, int status) {
    c.JSON(200, {{"code", "A00600"}, {"status", status}});
  };
  route("/refused-custom", refused, custom);
  front.Start();

  struct Case {
    std::string path;
    int status;
    bool complete;       // the reply body arrived whole
    std::string body;    // expected body when complete ("" = not checked)
  } cases[] = {
      {"/refused", 502, true, ""},
      {"/refused-custom", 200, true, "{\"code\":\"A00600\",\"status\":502}\n"},
      {"/silent", 504, true, ""},
      {"/hangs-up", 502, true, ""},
      {"/folded", 502, true, ""},
      {"/two-lengths", 502, true, ""},
      {"/dies-length", 200, false, ""},
      {"/dies-chunked", 200, false, ""},
      {"/stalls", 200, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto start = std::chrono::steady_clock::now();
    auto raw = RawExchange(front.port, "GET " + c.path + " HTTP/1.1\r\nHost: f\r\nConnection: close\r\n\r\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(StatusOf(raw), c.status) << raw.substr(0, 300);
    std::string head = HeadOf(raw), body = BodyOf(raw);
    bool complete;
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      std::string decoded;
      complete = Dechunk(body, decoded);
    } else if (auto p = head.find("Content-Length: "); p != std::string::npos) {
      complete = body.size() == std::stoul(head.substr(p + 16));
    } else {
      complete = true;
    }
    EXPECT_EQ(complete, c.complete) << head;
    if (!c.body.empty()) {
      EXPECT_EQ(body, c.body);
    }
  }
  release = true;
}

// Exchanges on one I/O thread share its deadline timer: one with a short time-out
// that starts while another waits with a long one still answers 504 after its own
// time-out, not the other's; the one that waits is answered once its upstream is.
TEST(AsyncProxy, AShortTimeOutIsKeptBesideALongerOne) {
  std::atomic<bool> release{false};
  std::atomic<int> waiting{0};
  RawUpstream silent([&](int fd) {
    ReadHead(fd);
    waiting.fetch_add(1);
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (release) testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
  });
  ServerOptions one;
  one.io_threads = 1;
  TestServer front(std::make_shared<App>(), one);
  ProxyOptions slow;
  slow.connect_timeout = slow.header_timeout = slow.idle_timeout = std::chrono::seconds(60);
  ProxyOptions quick = slow;
  quick.header_timeout = std::chrono::milliseconds(200);
  front.app->GET("/slow", [&](Context& c) { (void)ReverseProxy(c, silent.URL(), slow); });
  front.app->GET("/quick", [&](Context& c) { (void)ReverseProxy(c, silent.URL(), quick); });
  front.Start();

  int fd = testing::Dial(front.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::SendAll(fd, "GET /slow HTTP/1.1\r\nHost: f\r\nConnection: close\r\n\r\n"));
  for (int i = 0; i < 500 && waiting.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(waiting.load(), 1);
  // Read with a 5 s limit: a time-out kept only by the long one's timer never comes.
  auto raw = RawExchange(front.port, "GET /quick HTTP/1.1\r\nHost: f\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(raw), 504) << raw.substr(0, 200);
  release = true;
  std::string slow_reply = testing::ReadToClose(fd);
  close(fd);
  EXPECT_EQ(StatusOf(slow_reply), 200) << slow_reply.substr(0, 200);
  EXPECT_EQ(BodyOf(slow_reply), "late");
}

TEST(AsyncProxy, SlowClientKeepsTheServerBufferBounded) {
  const uint64_t kTotal = 200ull << 20;
  ProxyPair p;
  p.Start();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 16 << 10;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(p.front.port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  long rss_before = StatusKiB("VmRSS:");
  ResetProxyPeak();
  ASSERT_TRUE(testing::SendAll(fd, "GET /tvl/produce?length=1&n=" + std::to_string(kTotal) +
                                       " HTTP/1.1\r\nHost: f\r\nConnection: close\r\n\r\n"));
  std::string head = ReadHead(fd);
  ASSERT_EQ(StatusOf(head), 200) << head;
  // Read slowly for a while: 4 KiB every 5 ms.
  uint64_t got = 0;
  std::vector<char> buf(1 << 20);
  for (int i = 0; i < 200; ++i) {
    ssize_t n = recv(fd, buf.data(), 4096, 0);
    ASSERT_GT(n, 0);
    got += uint64_t(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto mid = GetProxyStats();
  long rss_mid = StatusKiB("VmRSS:");
  EXPECT_LT(got, 16u << 20);
  // At most one copy buffer holds reply bytes, however far the upstream is ahead.
  EXPECT_LE(mid.buffered_peak, 64u << 10);
  EXPECT_GT(mid.buffered_peak, 0u);  // the reply waiting for the client is counted
  EXPECT_LT(rss_mid - rss_before, 32 * 1024) << "resident memory grew by " << (rss_mid - rss_before) << " KiB";
  // Then the rest at full speed, whole.
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += uint64_t(n);
  }
  close(fd);
  EXPECT_EQ(got, kTotal);
  EXPECT_LE(GetProxyStats().buffered_peak, 64u << 10);
}

TEST(AsyncProxy, ManyExchangesAtOnceHoldNoHandlerThread) {
  constexpr int kClients = 64;
  ServerOptions front_opts;
  front_opts.handler_threads = 2;  // the proxied routes run on these, then let go
  ServerOptions up_opts;
  up_opts.handler_threads = kClients + 8;
  ProxyPair p({}, front_opts, up_opts);
  // The upstream answers once every request is in, or after 10 s with what it saw.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  p.upstream.app->GET("/os/gather", [&](Context& c) {
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return arrived >= kClients; });
    c.String(200, std::to_string(arrived));
  });
  p.Start();
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < kClients; ++i)
    replies.push_back(std::async(std::launch::async, [&] {
      int fd = testing::Dial(p.front.port);
      timeval tv{20, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      testing::SendAll(fd, "GET /tvl/gather HTTP/1.1\r\nHost: f\r\nConnection: close\r\n\r\n");
      std::string raw = testing::ReadToClose(fd);
      close(fd);
      return raw;
    }));
  for (auto& f : replies) {
    auto raw = f.get();
    EXPECT_EQ(StatusOf(raw), 200);
    EXPECT_EQ(BodyOf(raw), std::to_string(kClients));
  }
}

// Hundreds of forwards at once on four I/O threads, twice on the same client
// connections: each in flight at once needs its own upstream connection, the
// second round finds them all kept, and the counts summed from every thread add up.
TEST(AsyncProxy, ABurstOfForwardsIsCountedAndItsConnectionsKept) {
  // Four descriptors a forward in this one process (client, front, front's upstream,
  // upstream's side), within the descriptors this process may open.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  const int clients = int(std::min<rlim_t>(512, (lim.rlim_cur - 200) / 4));
  ASSERT_GE(clients, 64);
  ServerOptions front_opts;
  front_opts.io_threads = 4;
  ServerOptions up_opts;
  up_opts.handler_threads = size_t(clients) + 8;
  ProxyPair p({}, front_opts, up_opts);
  // Each round is answered once all its requests are in (or after 20 s): every
  // forward of a round is in flight at once.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::set<std::string> peers;
  p.upstream.app->GET("/os/gather", [&](Context& c) {
    const int want = std::atoi(c.Query("n").c_str());
    std::unique_lock lk(mu);
    ++arrived;
    peers.insert(c.RemoteAddr());
    if (arrived >= want) cv.notify_all();  // the last one in wakes the others, once
    concurrent::ScopedBlocking blocking;  // the pool brings in the next thread at once
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return arrived >= want; });
    c.String(200, std::to_string(arrived));
  });
  p.Start();

  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    int fd = testing::Dial(p.front.port);
    ASSERT_GE(fd, 0);
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    fds.push_back(fd);
  }
  auto round = [&](int n) {
    const std::string req = "GET /tvl/gather?n=" + std::to_string(n) + " HTTP/1.1\r\nHost: f\r\n\r\n";
    for (int fd : fds) ASSERT_TRUE(testing::SendAll(fd, req));
    const std::string body = std::to_string(n);
    for (int fd : fds) {
      std::string head = ReadHead(fd);
      ASSERT_EQ(StatusOf(head), 200) << head;
      std::string got(body.size(), '\0');
      ASSERT_TRUE(testing::RecvExact(fd, got.data(), got.size()));
      EXPECT_EQ(got, body);
    }
  };
  auto s0 = GetProxyStats();
  round(clients);
  auto s1 = GetProxyStats();
  round(2 * clients);
  auto s2 = GetProxyStats();
  for (int fd : fds) close(fd);

  EXPECT_EQ(s1.exchanges - s0.exchanges, uint64_t(clients));
  EXPECT_EQ(s1.connections_opened - s0.connections_opened, uint64_t(clients));
  EXPECT_EQ(s2.exchanges - s1.exchanges, uint64_t(clients));
  EXPECT_EQ(s2.connections_opened - s1.connections_opened, 0u);
  EXPECT_EQ(s2.connections_reused - s1.connections_reused, uint64_t(clients));
  std::lock_guard lk(mu);
  EXPECT_EQ(peers.size(), size_t(clients));
}

TEST(AsyncProxy, UpgradeGoesThroughTheRelay) {
  TestServer hub;
  hub.app->GET("/os/ws", [](Context& c) {
    std::string q = c.RawQuery();
    WebSocketHandlers h;
    h.on_open = [q](const std::shared_ptr<WebSocket>& ws) { ws->SendText("hello " + q); };
    c.UpgradeWebSocket(std::move(h));
  });
  hub.Start();
  TestServer front;
  std::string up = "http://127.0.0.1:" + std::to_string(hub.port);
  front.app->GET("/tvl/ws", [up](Context& c) { (void)ReverseProxy(c, up, {.target = "/os/ws"}); });
  front.Start();
  int fd = testing::Dial(front.port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(StatusOf(testing::WsHandshake(fd, "/tvl/ws?k=v")), 101);
  EXPECT_EQ(testing::WsRecv(fd).payload, "hello k=v");
  close(fd);
}

}  // namespace
}  // namespace tvl::web
