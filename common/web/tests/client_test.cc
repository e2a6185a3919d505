// The local client and the reverse proxies against real servers on 127.0.0.1.
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/sutils/testing/sanitizers.h"
#include "common/web/cancel.h"
#include "common/web/client.h"
#include "common/web/context.h"
#include "common/web/proxy.h"
#include "common/web/tests/test_util.h"
#include "common/web/websocket.h"

namespace tvl::web {
namespace {

using testing::BodyOf;
using testing::RawExchange;
using testing::StatusOf;
using testing::TestServer;

TEST(ParseURL, Forms) {
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    int port;
    std::string target;
  } cases[] = {
      {"http://127.0.0.1:40000/os/x?a=1", true, "127.0.0.1", 40000, "/os/x?a=1"},
      {"http://localhost", true, "localhost", 80, "/"},
      {"http://h:8080?x=1", true, "h", 8080, "/?x=1"},
      {"https://[::1]:443/p", true, "::1", 443, "/p"},
      {"ftp://h/x", false, "", 0, ""},
      {"127.0.0.1:40000/x", false, "", 0, ""},
      {"http://h:99999/", false, "", 0, ""},
      {"http:///x", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}

TEST(Client, KeepsConnectionsAliveAndRecoversFromClosedOnes) {
  ServerOptions opts;
  opts.idle_timeout = std::chrono::seconds(1);
  TestServer ts(std::make_shared<App>(), opts);
  ts.app->GET("/n", [](Context& c) { c.JSON(200, {{"v", c.Query("v")}}); });
  ts.app->POST("/echo", [](Context& c) { c.JSON(200, *c.ReadJSON()); });
  ts.Start();

  Client client;
  for (int i = 0; i < 5; ++i) {
    auto r = client.GetJSON(ts.URL("/n?v=" + std::to_string(i)));
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(r->body["v"], std::to_string(i));
  }
  EXPECT_EQ(client.ConnectionsOpened(), 1u);
  EXPECT_EQ(client.IdleConnections(), 1u);

  auto p = client.PostJSON(ts.URL("/echo"), {{"k", {1, 2}}});
  ASSERT_TRUE(p.has_value()) << p.error().msg;
  EXPECT_EQ(p->body, nlohmann::json({{"k", {1, 2}}}));

  // The server closes the idle connection; the next call notices and redials.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto r = client.GetJSON(ts.URL("/n?v=again"));
  ASSERT_TRUE(r.has_value()) << r.error().msg;
  EXPECT_EQ(r->body["v"], "again");
  EXPECT_EQ(client.ConnectionsOpened(), 2u);

  // A reply dropped before its body was read does not go back to the pool.
  {
    auto res = client.Do({.method = "GET", .url = ts.URL("/n?v=x")});
    ASSERT_TRUE(res.has_value());
  }
  EXPECT_EQ(client.IdleConnections(), 0u);
}

TEST(Client, TimeoutsAndConnectionErrors) {
  TestServer ts;
  ts.app->GET("/sleep", [](Context& c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    c.String(200, "late");
  });
  ts.Start();

  Client client(ClientOptions{.read_timeout = std::chrono::milliseconds(300)});
  auto t0 = std::chrono::steady_clock::now();
  auto r = client.Do({.method = "GET", .url = ts.URL("/sleep")});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().msg.find("timeout"), std::string::npos) << r.error().msg;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));

  // A closed port: refused at once.
  int closed_port;
  {
    TestServer gone;
    gone.Start();
    closed_port = gone.port;
    gone.server->Shutdown(std::chrono::milliseconds(0));
  }
  auto c = client.GetJSON("http://127.0.0.1:" + std::to_string(closed_port) + "/x");
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().msg.find("dial tcp"), std::string::npos) << c.error().msg;

  // A server that accepts but never answers: the read timeout ends the wait.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto s = client.GetJSON("http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/x");
  EXPECT_FALSE(s.has_value());
  close(lfd);
}

// A failed call's error names its target without the secrets of its query: callers
// log that text, and some answer it.
TEST(Client, FailuresNeverCarryTheSecretsOfTheURL) {
  TestServer ts;
  ts.app->GET("/sleep", [](Context& c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    c.String(200, "late");
  });
  ts.Start();
  int closed_port;
  {
    TestServer gone;
    gone.Start();
    closed_port = gone.port;
    gone.server->Shutdown(std::chrono::milliseconds(0));
  }
  const std::string query = "?token=t0k3n-secret&pinCode=9876&password=pw-secret&a=1";
  ClientOptions opts;
  opts.read_timeout = std::chrono::milliseconds(200);
  Client client(opts);
  auto get = [&client](const std::string& url) {
    ClientRequest req;
    req.method = "GET";
    req.url = url;
    return client.Do(std::move(req));
  };
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(closed_port) + "/x" + query,
                                ts.URL("/sleep") + query, "http//no-scheme/x" + query}) {
    SCOPED_TRACE(url);
    auto r = get(url);
    ASSERT_FALSE(r.has_value());
    for (const char* secret : {"t0k3n-secret", "9876", "pw-secret"}) {
      EXPECT_EQ(r.error().msg.find(secret), std::string::npos) << r.error().msg;
    }
  }
  auto late = get(ts.URL("/sleep") + query);
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().msg.find("/sleep?a=1"), std::string::npos) << "the rest of the target stays";
}

// A stop token in scope ends a call wherever it waits: before it starts, in the wait
// for the reply head, and in a read of the body; the client then serves new calls.
TEST(Client, StopScopeEndsCallsWhereverTheyWait) {
  std::promise<void> release_p;
  std::shared_future<void> release = release_p.get_future().share();
  std::atomic<int> entered{0};
  // Declared after what its routes use, so that it stops, and its handlers end, before
  // those go. The handlers hold their own copy of the future: one may still be waking
  // from it when the test's last call returns.
  TestServer ts;
  ts.app->GET("/hold", [&entered, release](Context& c) {
    ++entered;
    release.wait_for(std::chrono::seconds(30));
    c.String(200, "late");
  });
  ts.app->GET("/stream", [&entered, release](Context& c) {
    c.Stream(200, "text/plain", [&entered, release](StreamWriter& w) -> Status {
      if (auto st = w.Write("first"); !st) return st;
      ++entered;
      release.wait_for(std::chrono::seconds(30));
      return w.Write("rest");
    });
  });
  ts.app->GET("/n", [](Context& c) { c.String(200, "n"); });
  ts.Start();
  auto client_holder = std::make_unique<Client>();  // read time-out 60 s: only the stop can end these waits
  Client& client = *client_holder;

  {
    std::stop_source stop;
    stop.request_stop();
    ClientStopScope scope(stop.get_token());
    auto r = client.Do({.method = "GET", .url = ts.URL("/n")});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().msg.find("cancelled"), std::string::npos) << r.error().msg;
  }
  auto stop_when_entered = [&](std::stop_source& stop, int n) {
    return std::thread([&stop, &entered, n] {
      for (int i = 0; i < 2000 && entered.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      stop.request_stop();
    });
  };
  {
    std::stop_source stop;
    auto t = stop_when_entered(stop, 1);
    ClientStopScope scope(stop.get_token());
    auto r = client.Do({.method = "GET", .url = ts.URL("/hold")});
    t.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().msg.find("cancelled"), std::string::npos) << r.error().msg;
  }
  {
    std::stop_source stop;
    std::unique_ptr<ClientResponse> reply;
    {
      ClientStopScope scope(stop.get_token());
      auto r = client.Do({.method = "GET", .url = ts.URL("/stream")});
      ASSERT_TRUE(r.has_value()) << r.error().msg;
      reply = std::move(*r);
    }
    // The reply keeps the token of the scope it was made in.
    auto t = stop_when_entered(stop, 2);
    auto all = reply->ReadAll();
    t.join();
    ASSERT_FALSE(all.has_value());
    EXPECT_NE(all.error().msg.find("cancelled"), std::string::npos) << all.error().msg;
  }
  release_p.set_value();
  auto after = client.Do({.method = "GET", .url = ts.URL("/n")});
  ASSERT_TRUE(after.has_value()) << after.error().msg;
  EXPECT_EQ(*(*after)->ReadAll(), "n");
  // The released handlers still write to connections the client has left. The test
  // ends once they have returned and their connections are gone: a handler still
  // running when the server stops is left to end by itself, which on a busy machine
  // could be after this program has begun to exit.
  after->reset();
  client_holder.reset();
  EXPECT_TRUE(testing::WaitUntil([&] { return ts.server->OpenConnections() == 0; }, std::chrono::seconds(30)));
}

// A scope made from a request's context follows that request's stop, and scopes of
// either kind nest: the innermost rules, and its end brings back the one before.
TEST(Client, StopScopesOfContextsAndTokensNest) {
  Context ctx;
  ctx.BeginRequest("GET", "/a", "127.0.0.1:1", false);
  std::stop_source outer;
  EXPECT_FALSE(ClientStopScope::Current().stop_possible());
  {
    ClientStopScope a(outer.get_token());
    {
      ClientStopScope b(ctx);
      EXPECT_TRUE(ClientStopScope::Current().stop_possible());
      EXPECT_FALSE(ClientStopScope::Current().stop_requested());
      {
        std::stop_source inner;
        inner.request_stop();
        ClientStopScope c(inner.get_token());
        EXPECT_TRUE(ClientStopScope::Current().stop_requested());
      }
      EXPECT_FALSE(ClientStopScope::Current().stop_requested());
      std::stop_token taken = ClientStopScope::Current();  // taken before the stop, as a call takes it
      ctx.StopSource().request_stop();
      EXPECT_TRUE(taken.stop_requested());
      EXPECT_TRUE(ClientStopScope::Current().stop_requested());
    }
    EXPECT_FALSE(ClientStopScope::Current().stop_requested());
    outer.request_stop();
    EXPECT_TRUE(ClientStopScope::Current().stop_requested());
  }
  EXPECT_FALSE(ClientStopScope::Current().stop_possible());
}

// Peak resident memory of this process in KiB.
long PeakRSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

TEST(ReverseProxy, StreamsLargeBodiesBothWaysWithoutHoldingThem) {
  const uint64_t kTotal = 256ull << 20;  // 256 MiB each way
  TestServer upstream;
  upstream.app->POST("/os/blob", [&](Context& c) {
    uint64_t n = 0, sum = 0;
    std::vector<char> buf(64 << 10);
    for (;;) {
      auto r = c.ReadBody(buf.data(), buf.size());
      if (!r || *r == 0) break;
      n += *r;
      for (size_t i = 0; i < *r; i += 4096) sum += uint8_t(buf[i]);
    }
    c.SetHeader("X-Upload-Bytes", std::to_string(n));
    c.Stream(200, "application/octet-stream", [kTotal](StreamWriter& w) -> Status {
      std::string chunk(64 << 10, 'd');
      for (uint64_t sent = 0; sent < kTotal; sent += chunk.size())
        if (auto st = w.Write(chunk); !st) return st;
      return Ok();
    });
  });
  upstream.Start();

  Client proxy_client;
  TestServer front;
  std::string up = "http://127.0.0.1:" + std::to_string(upstream.port);
  front.app->Any("/tvl/*rest", [&](Context& c) {
    if (auto st = ReverseProxy(c, proxy_client, up, {.target = "/os" + c.Param("rest")}); !st)
      c.JSON(200, {{"code", "A00600"}, {"data", nullptr}, {"msg", "请求错误，请重试"}});
  });
  front.Start();

  long before = PeakRSSKiB();
  Client client;
  ClientRequest req;
  req.method = "POST";
  req.url = front.URL("/tvl/blob");
  uint64_t sent = 0;
  req.body_source = [&](char* buf, size_t n) -> Result<size_t> {
    size_t k = size_t(std::min<uint64_t>(n, kTotal - sent));
    std::memset(buf, 'u', k);
    sent += k;
    return k;
  };
  auto res = client.Do(req);
  ASSERT_TRUE(res.has_value()) << res.error().msg;
  EXPECT_EQ((*res)->Status(), 200);
  EXPECT_EQ((*res)->ResponseHeaders().Get("X-Upload-Bytes"), std::to_string(kTotal));
  uint64_t got = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = (*res)->Read(buf.data(), buf.size());
    ASSERT_TRUE(n.has_value()) << n.error().msg;
    if (*n == 0) break;
    got += *n;
  }
  EXPECT_EQ(got, kTotal);
  long grown = PeakRSSKiB() - before;
  if (sutils::testing::kMemoryFiguresHold) {
    EXPECT_LT(grown, 64 * 1024) << "peak memory grew by " << grown << " KiB for 2 x 256 MiB";
  }
}

TEST(ReverseProxy, HeadersStatusAndUnreachableUpstream) {
  TestServer upstream;
  upstream.app->GET("/os/h", [](Context& c) {
    c.ResponseHeaders().Add("Set-Cookie", "a=1");
    c.ResponseHeaders().Add("Set-Cookie", "b=2");
    c.JSON(404, {{"seen", c.RequestHeaders().Values("X-Multi")},
                 {"user", c.Username()},
                 {"host", c.Header("Host")},
                 {"q", c.RawQuery()},
                 {"has_body", !c.Body()->empty()}});
  });
  upstream.Start();

  Client pc;
  std::string up = "http://127.0.0.1:" + std::to_string(upstream.port);
  TestServer front;
  front.app->GET("/tvl/h", [&](Context& c) {
    c.MutableRequestHeaders().Set("x-username", "verified");  // as the login check would
    c.SetHeader("Set-Cookie", "front=1");
    (void)ReverseProxy(c, pc, up, {.target = "/os/h?" + c.RawQuery(), .first_reply_value_only = true});
  });
  front.app->GET("/tvl/down", [&](Context& c) {
    ProxyOptions o;
    o.error_reply = [](Context& c, int) {
      c.JSON(200, {{"code", "A00600"}, {"data", nullptr}, {"msg", "请求错误，请重试"}});
    };
    (void)ReverseProxy(c, pc, "http://127.0.0.1:1", o);
  });
  front.Start();

  auto raw = RawExchange(front.port,
                         "GET /tvl/h?x=1&y=2 HTTP/1.1\r\nHost: front\r\nX-Multi: a\r\nX-Multi: b\r\n"
                         "x-username: forged\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
  EXPECT_EQ(StatusOf(raw), 404);
  auto j = nlohmann::json::parse(BodyOf(raw));
  EXPECT_EQ(j["seen"], nlohmann::json::array({"a, b"}));
  EXPECT_EQ(j["user"], "verified");
  EXPECT_EQ(j["host"], "127.0.0.1:" + std::to_string(upstream.port));
  EXPECT_EQ(j["q"], "x=1&y=2");
  EXPECT_EQ(j["has_body"], false);  // a GET body is not forwarded
  // Only the first Set-Cookie of the upstream, replacing the one set before.
  EXPECT_NE(raw.find("Set-Cookie: a=1"), std::string::npos);
  EXPECT_EQ(raw.find("Set-Cookie: b=2"), std::string::npos);
  EXPECT_EQ(raw.find("front=1"), std::string::npos);

  raw = RawExchange(front.port, "GET /tvl/down HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(raw), 200);
  EXPECT_EQ(nlohmann::json::parse(BodyOf(raw))["code"], "A00600");
}

TEST(ReverseProxy, WebSocketRelayIsByteForByte) {
  TestServer hub;
  hub.app->GET("/ws", [](Context& c) {
    std::string user = c.Username(), query = c.RawQuery();
    WebSocketHandlers h;
    h.on_open = [user, query](const std::shared_ptr<WebSocket>& ws) { ws->SendText("hi " + user + " " + query); };
    h.on_message = [](const std::shared_ptr<WebSocket>& ws, std::string_view m, bool) {
      ws->SendText("hub:" + std::string(m));
    };
    c.UpgradeWebSocket(std::move(h));
  });
  hub.Start();

  TestServer front;
  front.app->Any("/tvl/ws", [&](Context& c) {
    c.MutableRequestHeaders().Set("x-username", "alice");
    if (!ProxyWebSocket(c, {.host = "127.0.0.1", .port = hub.port, .path = "/ws"}))
      c.String(200, "Must be a websocket request");
  });
  front.app->Any("/tvl/nohub", [&](Context& c) { ProxyWebSocket(c, {.host = "127.0.0.1", .port = 1}); });
  front.Start();

  // Not an upgrade ("Connection: Upgrade, close" is not the whole value "upgrade").
  auto raw = RawExchange(front.port,
                         "GET /tvl/ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, close\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_EQ(BodyOf(raw), "Must be a websocket request");

  int fd = testing::Dial(front.port);
  ASSERT_GE(fd, 0);
  auto head = testing::WsHandshake(fd, "/tvl/ws?token=abc");
  ASSERT_EQ(StatusOf(head), 101) << head;
  auto f = testing::WsRecv(fd);
  EXPECT_EQ(f.payload, "hi alice token=abc");
  ASSERT_TRUE(testing::WsSend(fd, 1, "ping?"));
  EXPECT_EQ(testing::WsRecv(fd).payload, "hub:ping?");
  // The client goes away: the relay closes the hub side as well.
  close(fd);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (hub.server->OpenConnections() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(hub.server->OpenConnections(), 0u);

  // No hub: the client's connection just closes, with no HTTP status line.
  fd = testing::Dial(front.port);
  head = testing::WsHandshake(fd, "/tvl/nohub");
  EXPECT_EQ(head, "");
  close(fd);
}

TEST(ReverseProxy, WebSocketRelayToTLSAcceptsOnlyThePinnedCertificate) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::MakeSelfSignedCert(dir.path, "hub"));
  ASSERT_TRUE(testing::MakeSelfSignedCert(dir.path, "other"));
  TestServer hub;
  hub.app->GET("/ws", [](Context& c) {
    WebSocketHandlers h;
    h.on_message = [](const std::shared_ptr<WebSocket>& ws, std::string_view m, bool) {
      ws->SendText("tls:" + std::string(m));
    };
    c.UpgradeWebSocket(std::move(h));
  });
  auto hub_port = hub.server->ListenTLS("127.0.0.1", 0, dir.path + "/hub.pem", dir.path + "/hub.key");
  ASSERT_TRUE(hub_port.has_value()) << hub_port.error().msg;
  hub.Start();

  TestServer front;
  auto relay_to = [&](const std::string& pin) {
    return [&, pin](Context& c) {
      ProxyWebSocket(c, {.host = "127.0.0.1", .port = *hub_port, .path = "/ws", .tls = true, .pinned_cert_file = pin});
    };
  };
  front.app->GET("/pinned", relay_to(dir.path + "/hub.pem"));
  front.app->GET("/wrong", relay_to(dir.path + "/other.pem"));
  front.Start();

  int fd = testing::Dial(front.port);
  ASSERT_EQ(StatusOf(testing::WsHandshake(fd, "/pinned")), 101);
  ASSERT_TRUE(testing::WsSend(fd, 1, "x"));
  EXPECT_EQ(testing::WsRecv(fd).payload, "tls:x");
  close(fd);

  fd = testing::Dial(front.port);
  EXPECT_EQ(testing::WsHandshake(fd, "/wrong"), "");  // another certificate: closed
  close(fd);
}

}  // namespace
}  // namespace tvl::web
