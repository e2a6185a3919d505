// Connection deadlines on the real server: a client that stalls at any point of a
// request (before its first byte, inside its head or body, while its reply is
// written, before its TLS handshake) loses its connection, and one that keeps
// talking keeps it.
#include <sys/socket.h>

#include <cerrno>

#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/concurrent/blocking.h"
#include "common/web/tests/test_util.h"

namespace tvl::web {
namespace {

using testing::StatusOf;
using testing::TestServer;

constexpr size_t kBig = 64u << 20;  // more than the socket buffers of both ends hold

// Reads one whole reply of known length from fd (the head ends the first
// "\r\n\r\n"; its Content-Length counts the rest).
std::string ReadReply(int fd) {
  std::string out;
  char buf[4096];
  size_t want = std::string::npos;
  while (want == std::string::npos || out.size() < want) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
    auto end = out.find("\r\n\r\n");
    if (want != std::string::npos || end == std::string::npos) continue;
    auto cl = out.find("Content-Length: ");
    want = end + 4 + (cl == std::string::npos || cl > end ? 0 : std::stoul(out.substr(cl + 16)));
  }
  return out;
}

TEST(Deadlines, AStalledClientLosesItsConnection) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::MakeSelfSignedCert(dir.path, "srv"));
  struct Case {
    const char* name;
    bool tls;
    std::string send;       // then the client stalls
    bool reply_first;       // a whole reply comes before the stall
    bool big_reply = false; // the client never reads the reply being written
  } cases[] = {
      {"before its first byte", false, "", false},
      {"idle after a reply, kept alive", false, "GET /small HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"inside its head", false, "GET /small HTTP/1.1\r\nHost: x\r\n", false},
      {"inside a small body", false, "PUT /small HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789", false},
      {"inside a streamed body", false,
       fmt::format("PUT /read HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", 1u << 20, std::string(1000, 'b')),
       false},
      {"while its reply is written", false, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", false, true},
      {"before its TLS handshake", true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions opts;
    opts.idle_timeout = std::chrono::seconds(1);
    opts.io_timeout = std::chrono::seconds(1);
    TestServer ts(std::make_shared<App>(), opts);
    ts.app->GET("/small", [](Context& x) { x.String(200, "small"); });
    ts.app->PUT("/small", [](Context& x) { x.String(200, "small"); });
    ts.app->PUT("/read", [](Context& x) {
      std::string buf(1u << 16, '\0');
      while (true) {
        auto n = x.ReadBody(buf.data(), buf.size());
        if (!n) return x.String(400, n.error().msg);
        if (*n == 0) break;
      }
      x.String(200, "read");
    });
    ts.app->GET("/big", [](Context& x) { x.String(200, std::string(kBig, 'z')); });
    if (c.tls) {
      auto p = ts.server->ListenTLS("127.0.0.1", 0, dir.path + "/srv.pem", dir.path + "/srv.key");
      ASSERT_TRUE(p.has_value()) << p.error().msg;
      ts.port = *p;
      ts.server->Start();
    } else {
      ts.Start();
    }
    int fd = testing::Dial(ts.port);
    ASSERT_GE(fd, 0);
    if (c.big_reply) {
      int small = 4096;
      ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    }
    ASSERT_TRUE(testing::SendAll(fd, c.send));
    if (c.reply_first) {
      auto r = ReadReply(fd);
      EXPECT_EQ(StatusOf(r), 200) << r;
      EXPECT_TRUE(r.ends_with("small")) << r;
    }
    // The server holds the connection, then ends it on its own (bounded waits).
    ASSERT_TRUE(testing::WaitUntil([&] { return ts.server->OpenConnections() == 1; }));
    EXPECT_TRUE(testing::WaitUntil([&] { return ts.server->OpenConnections() == 0; })) << ts.server->OpenConnections();
    if (!c.big_reply) {
      // Nothing more comes but the close itself (a reply to a request cut off is
      // not owed), not the client's own receive time-out.
      char b;
      ssize_t n = recv(fd, &b, 1, 0);
      EXPECT_TRUE(n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) << n << " " << errno;
    }
    close(fd);
  }
}

// A client that sends its requests one by one, each after the last reply, keeps
// its connection over many requests, also when the connection lives longer than
// its time-outs in all, and when some of its handlers block, so that the
// connection's lane hands its event loop to another thread.
TEST(Deadlines, ATalkingClientKeepsItsConnection) {
  ServerOptions opts;
  opts.idle_timeout = std::chrono::seconds(1);
  opts.io_timeout = std::chrono::seconds(1);
  opts.io_threads = 1;
  TestServer ts(std::make_shared<App>(), opts);
  ts.app->PUT("/echo", [](Context& x) {
    auto body = x.Body().value_or("?");
    if (body.ends_with("0")) {
      concurrent::ScopedBlocking blocking;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    x.String(200, body);
  });
  ts.Start();
  int fd = testing::Dial(ts.port);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 2000; ++i) {
    std::string body = "n" + std::to_string(i);
    ASSERT_TRUE(testing::SendAll(
        fd, fmt::format("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", body.size(), body)));
    auto r = ReadReply(fd);
    ASSERT_EQ(StatusOf(r), 200) << i << ": " << r;
    ASSERT_TRUE(r.ends_with("\r\n\r\n" + body)) << r;
    // Idle for a while, well within the idle time-out.
    if (i % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  close(fd);
}

}  // namespace
}  // namespace tvl::web
