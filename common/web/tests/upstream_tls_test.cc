// TLS upstreams of the asynchronous client and the reverse proxy, against a real
// TLS server on 127.0.0.1 whose certificate comes from a certificate authority
// made for the test: the certificate chain and the host name are checked, an
// explicit insecure setting skips the checks, and pooled TLS connections are reused.
#include <future>
#include <set>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "common/web/client.h"
#include "common/web/client_async.h"
#include "common/web/proxy.h"
#include "common/web/tests/test_util.h"
#include "common/web/tests/upstream_testing.h"

namespace tvl::web {
namespace {

namespace net = boost::asio;
using testing::TempDir;
using testing::TestCA;
using testing::TestServer;

// A TLS server with a certificate for "localhost" only, issued by `ca`; `other`
// is a second authority that issued nothing the server shows.
struct TlsUpstream {
  TlsUpstream() {
    EXPECT_TRUE(ca.ok && other.ok);
    EXPECT_TRUE(ca.Issue("server", "DNS:localhost"));
    auto& a = *server.app;
    a.GET("/hello", [](Context& c) { c.String(200, c.IsTLS() ? "hello over tls" : "hello in clear"); });
    a.GET("/peer", [](Context& c) { c.String(200, c.RemoteAddr()); });
    a.POST("/echo", [](Context& c) {
      auto b = c.Body(64u << 20);
      c.Data(200, "application/octet-stream", b ? *b : "<" + b.error().msg + ">");
    });
    auto p = server.server->ListenTLS("127.0.0.1", 0, dir.path + "/server.pem", dir.path + "/server.key");
    EXPECT_TRUE(p.has_value()) << p.error().msg;
    tls_port = p.value_or(0);
    server.Start();
  }
  std::string URL(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(tls_port) + path;
  }
  TempDir dir;
  TestCA ca{dir.path, "good"}, other{dir.path, "other"};
  TestServer server;
  int tls_port = 0;
};

struct IoThread {
  IoThread() : thread([this] { ioc.run(); }) {}
  ~IoThread() {
    guard.reset();
    ioc.stop();
    thread.join();
  }
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> guard = net::make_work_guard(ioc);
  std::thread thread;
};

// One whole call; "" and the body, or the error.
std::pair<std::string, std::string> Call(net::io_context& ioc, AsyncRequest req) {
  auto p = std::make_shared<std::promise<std::pair<std::string, std::string>>>();
  auto f = p->get_future();
  auto holder = std::make_shared<std::shared_ptr<AsyncCall>>();
  net::post(ioc, [&ioc, p, holder, req = std::move(req)]() mutable {
    *holder = StartCall(ioc.get_executor(), std::move(req), [p, holder](Status st) {
      auto call = *holder;
      holder->reset();
      if (!st) return p->set_value({st.error().msg, ""});
      call->ReadAll(64u << 20, [p, call](Result<std::string> b) {
        if (!b) return p->set_value({b.error().msg, ""});
        p->set_value({"", std::move(*b)});
      });
    });
  });
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {"test: no answer in time", ""};
  return f.get();
}

TEST(UpstreamTls, CertificateAndHostNameChecked) {
  TlsUpstream up;
  IoThread io;
  struct Case {
    const char* name;
    std::string host;
    bool good_ca;
    std::string server_name;
    bool insecure;
    bool ok;
  } cases[] = {
      {"good certificate", "localhost", true, "", false, true},
      {"address not in the certificate", "127.0.0.1", true, "", false, false},
      {"address with the expected name given", "127.0.0.1", true, "localhost", false, true},
      {"expected name not in the certificate", "localhost", true, "files.example", false, false},
      {"unknown authority", "localhost", false, "", false, false},
      {"system trust store only", "localhost", false, "", false, false},
      {"insecure on purpose", "127.0.0.1", false, "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncRequest req;
    req.url = up.URL(c.host, "/hello");
    if (std::string_view(c.name) != "system trust store only") req.tls.ca_file = c.good_ca ? up.ca.CAFile() : up.other.CAFile();
    req.tls.server_name = c.server_name;
    req.tls.insecure = c.insecure;
    auto [err, body] = Call(io.ioc, req);
    if (c.ok) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(body, "hello over tls");
    } else {
      EXPECT_NE(err.find("tls handshake"), std::string::npos) << err;
    }
  }
  // The three accepted went back to the pool (one key each), nothing refused did.
  EXPECT_EQ(IdleUpstreamConnections(io.ioc.get_executor()), 3u);
}

TEST(UpstreamTls, PooledConnectionsAreReused) {
  TlsUpstream up;
  IoThread io;
  AsyncRequest req;
  req.url = up.URL("localhost", "/peer");
  req.tls.ca_file = up.ca.CAFile();
  auto before = GetAsyncClientStats();
  std::set<std::string> peers;
  for (int i = 0; i < 5; ++i) {
    auto [err, body] = Call(io.ioc, req);
    ASSERT_EQ(err, "");
    peers.insert(body);
  }
  // A body larger than one TLS record both ways, on the same connection.
  std::string big(2u << 20, 'z');
  for (size_t i = 0; i < big.size(); i += 13) big[i] = char('a' + i % 26);
  AsyncRequest post = req;
  post.method = "POST";
  post.url = up.URL("localhost", "/echo");
  post.body = big;
  auto [err, body] = Call(io.ioc, post);
  ASSERT_EQ(err, "");
  EXPECT_TRUE(body == big) << body.size();
  auto after = GetAsyncClientStats();
  EXPECT_EQ(peers.size(), 1u);
  EXPECT_EQ(after.connections_opened - before.connections_opened, 1u);
  EXPECT_EQ(after.connections_reused - before.connections_reused, 5u);
}

TEST(UpstreamTls, ReverseProxyToATlsUpstream) {
  TlsUpstream up;
  ServerOptions front_opts;
  front_opts.io_threads = 1;  // one pool: every exchange may reuse the connection
  TestServer front(std::make_shared<App>(), front_opts);
  auto route = [&](const std::string& prefix, const std::string& host, bool good_ca, bool insecure) {
    front.app->Any(prefix + "/*rest", [&, host, good_ca, insecure](Context& c) {
      ProxyOptions o;
      o.target = c.Param("rest");
      o.tls.ca_file = good_ca ? up.ca.CAFile() : up.other.CAFile();
      o.tls.insecure = insecure;
      if (auto st = ReverseProxy(c, up.URL(host, ""), o); !st) c.String(500, st.error().msg);
    });
  };
  route("/good", "localhost", true, false);
  route("/unknown", "localhost", false, false);
  route("/wrongname", "127.0.0.1", true, false);
  route("/insecure", "127.0.0.1", false, true);
  front.app->GET("/badca", [&](Context& c) {
    ProxyOptions o;
    o.tls.ca_file = up.dir.path + "/none.pem";
    auto st = ReverseProxy(c, up.URL("localhost", ""), o);
    c.String(st ? 200 : 500, st ? "" : st.error().msg);
  });
  front.Start();

  Client client;
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/good/hello", 200, "hello over tls"},
      {"/unknown/hello", 502, ""},
      {"/wrongname/hello", 502, ""},
      {"/insecure/hello", 200, "hello over tls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ClientRequest req;
    req.url = front.URL(c.path);
    auto r = client.Do(req);
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ((*r)->Status(), c.status);
    EXPECT_EQ((*r)->ReadAll().value_or("<error>"), c.body);
  }

  // Sequential exchanges through one pooled TLS connection, a large body both ways.
  auto before = GetProxyStats();
  std::string big(3u << 20, 'q');
  for (size_t i = 0; i < big.size(); i += 17) big[i] = char('a' + i % 26);
  for (int i = 0; i < 4; ++i) {
    ClientRequest req;
    req.method = "POST";
    req.url = front.URL("/good/echo");
    req.body = big;
    auto r = client.Do(req);
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ((*r)->Status(), 200);
    EXPECT_TRUE((*r)->ReadAll().value_or("") == big);
  }
  auto after = GetProxyStats();
  EXPECT_EQ(after.connections_opened - before.connections_opened, 0u);  // the one from /good/hello
  EXPECT_EQ(after.connections_reused - before.connections_reused, 4u);

  // An unreadable CA file is the caller's error, not a reply from afar.
  ClientRequest req;
  req.url = front.URL("/badca");
  auto r = client.Do(req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->Status(), 500);
  EXPECT_NE((*r)->ReadAll().value_or("").find("CA file"), std::string::npos);
}

}  // namespace
}  // namespace tvl::web
