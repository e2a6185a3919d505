// Listener sets applied as a whole while clients keep asking: listeners added and
// removed, certificates replaced, ALPN offered, and no request dropped.
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/web/client.h"
#include "common/sutils/testing/descriptors.h"
#include "common/web/tests/test_util.h"

extern char** environ;

namespace tvl::web {
namespace {

using testing::BodyOf;
using testing::RawExchange;
using testing::StatusOf;

bool MakeCert(const std::string& dir, const std::string& cn) {
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=" + cn + " -days 1 -keyout " + dir + "/" +
                    cn + ".key -out " + dir + "/" + cn + ".pem >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

struct TlsReply {
  std::string cn, alpn, raw;
};
// One HTTPS exchange offering the ALPN protocols in `offer` (wire format).
TlsReply TlsGet(int port, const std::string& offer) {
  TlsReply out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  int fd = testing::Dial(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (!offer.empty()) SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(offer.data()), unsigned(offer.size()));
  if (SSL_connect(ssl) == 1) {
    if (X509* cert = SSL_get1_peer_certificate(ssl)) {
      char cn[128] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
      out.cn = cn;
      X509_free(cert);
    }
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl, &p, &n);
    out.alpn.assign(reinterpret_cast<const char*>(p), n);
    std::string req = "GET /v HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, req.data(), int(req.size()));
    char buf[4096];
    int k;
    while ((k = SSL_read(ssl, buf, sizeof buf)) > 0) out.raw.append(buf, size_t(k));
  }
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  return out;
}

TEST(Listeners, SetsAppliedUnderLoadDropNoRequest) {
  testing::TempDir dir;
  ASSERT_TRUE(MakeCert(dir.path, "one"));
  ASSERT_TRUE(MakeCert(dir.path, "two"));
  testing::TestServer ts;
  ts.app->GET("/v", [](Context& c) { c.String(200, c.IsTunnelled() ? "tunnelled" : "v"); });
  auto tls = [&](int port, const std::string& cn) {
    return ListenerConfig{.host = "127.0.0.1", .port = port, .tls = true, .cert_file = dir.path + "/" + cn + ".pem",
                          .key_file = dir.path + "/" + cn + ".key", .alpn = {"http/1.1"}, .mark_tunnelled = false};
  };
  auto plain = [](int port, bool tunnelled = false) {
    return ListenerConfig{.host = "127.0.0.1", .port = port, .tls = false, .cert_file = {}, .key_file = {}, .alpn = {},
                          .mark_tunnelled = tunnelled};
  };
  auto first = ts.server->ApplyListeners({plain(0), tls(0, "one")});
  ASSERT_TRUE(first.has_value()) << first.error().msg;
  const int pa = (*first)[0], pb = (*first)[1];
  ts.server->Start();
  EXPECT_EQ(TlsGet(pb, std::string("\x08http/1.1", 9)).cn, "one");

  // Clients keep asking on the plain listener through every change below.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, served{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      Client client;
      ClientRequest req;
      req.url = "http://127.0.0.1:" + std::to_string(pa) + "/v";
      while (!stop) {
        auto r = client.Do(req);
        if (r && (*r)->Status() == 200 && (*r)->ReadAll().value_or("") == "v") ++served;
        else ++failures;
      }
    });
  }
  // A keep-alive connection opened before the plain listener goes away.
  int kept = testing::Dial(pa);
  ASSERT_TRUE(testing::SendAll(kept, "GET /v HTTP/1.1\r\nHost: x\r\n\r\n"));
  char buf[512];
  ASSERT_GT(recv(kept, buf, sizeof buf, 0), 0);

  // Add a tunnel listener, replace the certificate.
  auto second = ts.server->ApplyListeners({plain(pa), plain(0, true), tls(pb, "two")});
  ASSERT_TRUE(second.has_value()) << second.error().msg;
  EXPECT_EQ((*second)[0], pa);
  EXPECT_EQ((*second)[2], pb);
  const int pc = (*second)[1];
  EXPECT_EQ(BodyOf(RawExchange(pc, "GET /v HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "tunnelled");
  struct Case {
    std::string offer, alpn;
  } cases[] = {{std::string("\x08http/1.1", 9), "http/1.1"}, {std::string("\x02h2", 3), ""}, {"", ""}};
  for (const auto& c : cases) {
    auto r = TlsGet(pb, c.offer);
    EXPECT_EQ(r.cn, "two") << c.alpn;
    EXPECT_EQ(r.alpn, c.alpn);
    EXPECT_EQ(BodyOf(r.raw), "v") << "a client without a common protocol is still served";
  }

  // A set that cannot be applied changes nothing.
  auto bad = ts.server->ApplyListeners({plain(pa), plain(pc, true), tls(pb, "missing")});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().msg.find("missing"), std::string::npos) << bad.error().msg;
  EXPECT_EQ(BodyOf(RawExchange(pc, "GET /v HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "tunnelled");
  EXPECT_EQ(TlsGet(pb, "").cn, "two");

  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(served.load(), 0);

  // Only the tunnel listener stays: the others refuse new connections, while the
  // connection already open on the removed one is still served.
  auto last = ts.server->ApplyListeners({plain(pc, true)});
  ASSERT_TRUE(last.has_value()) << last.error().msg;
  EXPECT_TRUE(testing::WaitUntil([&] {
    int fd = testing::Dial(pa);
    if (fd >= 0) close(fd);
    return fd < 0;
  }));
  ASSERT_TRUE(testing::SendAll(kept, "GET /v HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(BodyOf(testing::ReadToClose(kept)), "v");
  close(kept);
  EXPECT_EQ(StatusOf(RawExchange(pc, "GET /v HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 200);
}

// The server's listening sockets and the connections it accepted are close-on-exec:
// a program that this process starts through a path that closes nothing itself (a
// library's, say) holds none of them, so it cannot keep the service's port when it
// outlives the service. Plain and TLS listeners alike (the push hub is a TLS one).
TEST(Listeners, ListenersAndAcceptedConnectionsAreCloseOnExec) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::MakeSelfSignedCert(dir.path, "srv"));
  auto app = std::make_shared<App>();
  app->GET("/v", [](Context& c) { c.String(200, "v"); });
  Server srv(app, {.io_threads = 1});
  auto plain = srv.Listen("127.0.0.1", 0);
  auto tls = srv.ListenTLS("127.0.0.1", 0, dir.path + "/srv.pem", dir.path + "/srv.key");
  ASSERT_TRUE(plain && tls);
  srv.Start();
  // A kept-alive connection on the plain listener, a handshaken one on the TLS one.
  int conn = testing::Dial(*plain);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(testing::SendAll(conn, "GET /v HTTP/1.1\r\nHost: x\r\n\r\n"));
  char buf[256];
  ASSERT_GT(::recv(conn, buf, sizeof buf, 0), 0);
  (void)TlsGet(*tls, "");
  std::vector<std::string> held;
  for (int port : {*plain, *tls})
    for (auto& s : sutils::testing::SocketsOnPort(port)) held.push_back(s);
  ASSERT_GE(held.size(), 3u) << "two listeners and the accepted connection";

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);  // nothing closed besides
  std::string sh = "/bin/sh", c = "-c", script = "ls -l /proc/$$/fd; true";
  char* argv[] = {sh.data(), c.data(), script.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, sh.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string listing;
  char chunk[4096];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) listing.append(chunk, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  ASSERT_NE(listing.find(" 0 -> "), std::string::npos) << listing;
  for (const auto& s : held) EXPECT_EQ(listing.find(s), std::string::npos) << s << " crossed into the child:\n" << listing;
  ::close(conn);
  srv.Shutdown(std::chrono::seconds(2));
}

}  // namespace
}  // namespace tvl::web
