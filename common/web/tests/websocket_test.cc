// Websocket sends to clients that read slowly or not at all: the queue stays
// within its bound, a stuck client is dropped, and a sender never blocks; and the
// frames a message becomes on the wire, shared between connections or not.
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/web/tests/test_util.h"
#include "common/web/websocket.h"

namespace tvl::web {
namespace {

using testing::StatusOf;
using testing::TestServer;

// A loopback connection with a small receive buffer, so that a client that stops
// reading soon stops the server's writes.
int DialSmallWindow(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(WebSocketSend, SlowAndStuckClients) {
  constexpr size_t kMessage = 64u << 10;
  struct Case {
    std::string name;
    size_t max_send_queue;
    std::chrono::milliseconds send_timeout;
    bool client_reads;    // the client reads everything the server sends
    bool sender_paces;    // the sender waits while QueuedBytes() is above half the bound
    size_t total;         // bytes the sender tries to send
    bool dropped;         // the connection ends with 1006 before the client closes it
  } cases[] = {
      // The queue passes its bound: dropped, the queue never held more than the bound.
      {"stuck client, bound", 256u << 10, std::chrono::seconds(60), false, false, 256u << 20, true},
      // Under a large bound, the write deadline drops it.
      {"stuck client, deadline", size_t(1) << 30, std::chrono::milliseconds(300), false, false, 32u << 20, true},
      // A client that reads, fed by a sender that watches the queue, keeps its connection.
      {"reading client", 256u << 10, std::chrono::seconds(10), true, true, 8u << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server: its shutdown may still call on_close.
    std::promise<std::shared_ptr<WebSocket>> opened;
    std::promise<int> closed;
    TestServer ts;
    ts.app->GET("/ws", [&](Context& ctx) {
      WebSocketHandlers h;
      h.max_send_queue = c.max_send_queue;
      h.send_timeout = c.send_timeout;
      h.on_open = [&](const std::shared_ptr<WebSocket>& ws) { opened.set_value(ws); };
      h.on_close = [&](const std::shared_ptr<WebSocket>&, int code) { closed.set_value(code); };
      ctx.UpgradeWebSocket(std::move(h));
    });
    ts.Start();
    int fd = DialSmallWindow(ts.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(StatusOf(testing::WsHandshake(fd, "/ws")), 101);
    auto ws_f = opened.get_future();
    ASSERT_EQ(ws_f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto ws = ws_f.get();

    // The sender: every send returns at once; the bytes it has queued are watched.
    std::atomic<size_t> most_queued{0}, sent{0};
    std::atomic<bool> refused{false};
    std::atomic<int64_t> longest_send_us{0};
    std::thread sender([&] {
      std::string msg(kMessage, 'm');
      while (sent < c.total) {
        if (c.sender_paces) {
          auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (ws->QueuedBytes() > c.max_send_queue / 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto t0 = std::chrono::steady_clock::now();
        bool ok = ws->SendBinary(msg);
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
        if (us > longest_send_us) longest_send_us = us;
        size_t q = ws->QueuedBytes();
        if (q > most_queued) most_queued = q;
        if (!ok) {
          refused = true;
          break;
        }
        sent += kMessage;
      }
    });
    size_t got = 0;
    if (c.client_reads) {
      while (got < c.total) {
        auto f = testing::WsRecv(fd);
        if (f.opcode != 2) break;
        got += f.payload.size();
      }
    }
    sender.join();
    auto closed_f = closed.get_future();
    if (c.dropped) {
      ASSERT_EQ(closed_f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "never dropped";
      EXPECT_EQ(closed_f.get(), 1006);
      EXPECT_FALSE(ws->IsOpen());
      EXPECT_FALSE(ws->SendText("after the drop"));
    } else {
      EXPECT_FALSE(refused);
      EXPECT_EQ(got, c.total);
      EXPECT_TRUE(ws->IsOpen());
      EXPECT_EQ(closed_f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    }
    // Memory stays within the bound (one message may pass it when it is alone).
    EXPECT_LE(most_queued.load(), std::max(c.max_send_queue, kMessage)) << "queued " << most_queued;
    // Sending never waits for the client.
    EXPECT_LT(longest_send_us.load(), 1'000'000) << "a send blocked";
    // Once ended, nothing stays queued.
    if (c.dropped) {
      EXPECT_TRUE(testing::WaitUntil([&] { return ws->QueuedBytes() == 0; }));
    }
    close(fd);
    ws.reset();
  }
}

// One websocket over plain TCP or TLS, read and written as raw bytes.
struct RawWs {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~RawWs() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
  }
  bool Open(int port, bool tls) {
    fd = testing::Dial(port);
    if (fd < 0) return false;
    if (tls) {
      ctx = SSL_CTX_new(TLS_client_method());
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) != 1) return false;
    }
    std::string req =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (ssl ? SSL_write(ssl, req.data(), int(req.size())) != int(req.size()) : !testing::SendAll(fd, req)) return false;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ReadExact(&c, 1)) head.push_back(c);
    return StatusOf(head) == 101;
  }
  bool ReadExact(char* buf, size_t n) {
    if (!ssl) return testing::RecvExact(fd, buf, n);
    while (n > 0) {
      int k = SSL_read(ssl, buf, int(n));
      if (k <= 0) return false;
      buf += k;
      n -= size_t(k);
    }
    return true;
  }
  std::string Read(size_t n) {
    std::string out(n, '\0');
    return ReadExact(out.data(), n) ? out : std::string();
  }
};

// A server frame as the protocol defines it: final, unmasked, the shortest length.
std::string ServerFrame(int opcode, const std::string& payload) {
  std::string f(1, char(0x80 | opcode));
  size_t n = payload.size();
  if (n < 126) {
    f.push_back(char(n));
  } else if (n < 65536) {
    f.push_back(char(126));
    f.push_back(char(n >> 8));
    f.push_back(char(n & 0xff));
  } else {
    f.push_back(char(127));
    for (int i = 7; i >= 0; --i) f.push_back(char((uint64_t(n) >> (8 * i)) & 0xff));
  }
  return f + payload;
}

TEST(WebSocketSend, ASharedMessageIsTheSameFrameOnEveryConnection) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::MakeSelfSignedCert(dir.path, "ws"));
  std::mutex mu;
  std::vector<std::shared_ptr<WebSocket>> opened;
  TestServer ts;
  ts.app->GET("/ws", [&](Context& ctx) {
    WebSocketHandlers h;
    h.on_open = [&](const std::shared_ptr<WebSocket>& ws) {
      std::lock_guard l(mu);
      opened.push_back(ws);
    };
    ctx.UpgradeWebSocket(std::move(h));
  });
  auto tls_port = ts.server->ListenTLS("127.0.0.1", 0, dir.path + "/ws.pem", dir.path + "/ws.key");
  ASSERT_TRUE(tls_port.has_value()) << tls_port.error().msg;
  ts.Start();
  auto count = [&] {
    std::lock_guard l(mu);
    return opened.size();
  };
  // A plain and a TLS connection, in that order.
  RawWs plain, tls;
  ASSERT_TRUE(plain.Open(ts.port, false));
  ASSERT_TRUE(testing::WaitUntil([&] { return count() == 1; }));
  ASSERT_TRUE(tls.Open(*tls_port, true));
  ASSERT_TRUE(testing::WaitUntil([&] { return count() == 2; }));
  RawWs* readers[] = {&plain, &tls};

  struct Case {
    size_t size;
    bool binary;
  } cases[] = {{0, false}, {1, true}, {125, false}, {126, true}, {65535, false}, {65536, true}, {200000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << (c.binary ? " binary" : " text"));
    std::string payload(c.size, 'a');
    for (size_t i = 0; i < c.size; ++i) payload[i] = c.binary ? char(i * 31 + 7) : char('a' + i % 26);
    auto shared = std::make_shared<const std::string>(payload);
    for (auto& ws : opened) {
      // The shared bytes, then a copy of them the ordinary way: the same frame twice.
      ASSERT_TRUE(ws->SendShared(shared, c.binary));
      ASSERT_TRUE(c.binary ? ws->SendBinary(payload) : ws->SendText(payload));
    }
    const std::string frame = ServerFrame(c.binary ? 2 : 1, payload);
    for (RawWs* r : readers) {
      std::string got = r->Read(2 * frame.size());
      ASSERT_EQ(got.size(), 2 * frame.size()) << (r->ssl ? "tls" : "plain") << ": connection ended";
      EXPECT_TRUE(got == frame + frame) << (r->ssl ? "tls" : "plain") << ": other bytes than the frame";
    }
    EXPECT_EQ(*shared, payload) << "a send changed the shared buffer";
  }
  // No buffer, no message.
  EXPECT_FALSE(opened[0]->SendShared(nullptr, false));
  std::lock_guard l(mu);
  opened.clear();
}

}  // namespace
}  // namespace tvl::web
