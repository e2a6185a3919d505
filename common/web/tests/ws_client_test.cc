// The websocket client against the web layer's own websocket server: messages of
// both types both ways, the handshake's fields, the end of either side, the dial's
// failures and the bounds that end a connection.
#include "common/web/ws_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/sutils/testing/ports.h"
#include "common/web/tests/test_util.h"
#include "common/web/websocket.h"

namespace tvl::web {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

// A loopback socket bound to a port: listening (connections are queued but never
// answered) or not (connections are refused). Closed with the object.
class RawPort {
 public:
  explicit RawPort(bool listen) { fd_ = sutils::testing::LoopbackSocket(listen, &port_); }
  ~RawPort() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A server whose "/ws" greets with a binary "hi", answers each message with its type
// and content, closes with 4001 on "bye", sends 2,000 bytes on "long" and holds its
// reading (on_message does not return) on "hold" until released. "/plain" answers
// without upgrading.
class WsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.app->GET("/ws", [this](Context& c) {
      {
        std::lock_guard lk(mu_);
        seen_ = {c.Header("x-test"), c.Header("sec-websocket-extensions"), c.Header("host"), c.RawQuery()};
      }
      WebSocketHandlers h;
      h.on_open = [](const std::shared_ptr<WebSocket>& ws) { ws->SendBinary("hi"); };
      h.on_message = [this](const std::shared_ptr<WebSocket>& ws, std::string_view m, bool binary) {
        if (m == "bye") return ws->Close(4001, "bye");
        if (m == "long") {
          ws->SendText(std::string(2000, 'l'));
          return;
        }
        if (m == "hold") {
          held_.wait();
          return;
        }
        std::string out = (binary ? "B:" : "T:") + std::string(m);
        binary ? ws->SendBinary(std::move(out)) : ws->SendText(std::move(out));
      };
      h.on_close = [this](const std::shared_ptr<WebSocket>&, int code) {
        std::lock_guard lk(mu_);
        closes_.push_back(code);
      };
      c.UpgradeWebSocket(std::move(h));
    });
    server_.app->GET("/plain", [](Context& c) { c.String(200, "no websocket here"); });
    server_.Start();
  }
  void TearDown() override {
    release_.set_value();
    server_.server.reset();
  }

  std::string URL(const std::string& target) const { return "ws://127.0.0.1:" + std::to_string(server_.port) + target; }
  std::vector<int> Closes() {
    std::lock_guard lk(mu_);
    return closes_;
  }

  std::promise<void> release_;
  std::shared_future<void> held_ = release_.get_future().share();
  std::mutex mu_;
  std::vector<std::string> seen_;  // x-test, extensions, host, query of the last handshake
  std::vector<int> closes_;
  TestServer server_;
};

TEST_F(WsClientTest, MessagesOfBothTypesTravelBothWays) {
  WsDialOptions o;
  o.headers.Set("X-Test", "v");
  o.headers.Set("Sec-WebSocket-Extensions", "permessage-deflate");  // the client's own: left out
  o.headers.Set("Host", "elsewhere.example");                         // the client's own: left out
  o.headers.Set("X-Split", "a\r\nX-Injected: 1");                     // not well-formed: left out
  auto ws = DialWebSocket(URL("/ws?room=1"), std::move(o));
  ASSERT_TRUE(ws.has_value()) << ws.error().msg;
  auto& c = **ws;
  EXPECT_TRUE(c.IsOpen());
  EXPECT_EQ(c.CloseCode(), 0);
  EXPECT_EQ(c.HandshakeStatus(), 101);
  EXPECT_TRUE(EqualFold(c.HandshakeHeaders().Get("upgrade"), "websocket"));
  EXPECT_FALSE(c.HandshakeHeaders().Get("sec-websocket-accept").empty());
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(seen_, (std::vector<std::string>{"v", "", "127.0.0.1:" + std::to_string(server_.port), "room=1"}));
  }

  auto greeting = c.Read();
  ASSERT_TRUE(greeting.has_value()) << greeting.error().msg;
  EXPECT_EQ(greeting->data, "hi");
  EXPECT_TRUE(greeting->binary);
  struct Case {
    std::string send;
    bool binary;
    std::string want;
  } cases[] = {
      {"text", false, "T:text"},
      {std::string("\x00\xff", 2), true, std::string("B:\x00\xff", 4)},
      {"", false, "T:"},
      {std::string(100000, 'x'), true, "B:" + std::string(100000, 'x')},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.want.substr(0, 10));
    ASSERT_TRUE(c.Send(k.send, k.binary).has_value());
    auto m = c.Read();
    ASSERT_TRUE(m.has_value()) << m.error().msg;
    EXPECT_EQ(m->data, k.want);
    EXPECT_EQ(m->binary, k.binary);
  }
  c.Close();
}

TEST_F(WsClientTest, EitherSideEndsTheConnection) {
  // The server closes: the read ends with its code.
  auto a = DialWebSocket(URL("/ws"));
  ASSERT_TRUE(a.has_value()) << a.error().msg;
  ASSERT_TRUE((*a)->Read().has_value());
  ASSERT_TRUE((*a)->Send("bye", false).has_value());
  EXPECT_FALSE((*a)->Read().has_value());
  EXPECT_EQ((*a)->CloseCode(), 4001);
  EXPECT_FALSE((*a)->IsOpen());
  EXPECT_FALSE((*a)->Send("more", false).has_value());
  EXPECT_FALSE((*a)->Read().has_value());

  // The client closes while another thread waits for a message: the reader wakes,
  // and the server sees the client's code.
  auto b = DialWebSocket(URL("/ws"));
  ASSERT_TRUE(b.has_value()) << b.error().msg;
  ASSERT_TRUE((*b)->Read().has_value());
  auto reader = std::async(std::launch::async, [&] { return (*b)->Read(); });
  std::this_thread::sleep_for(100ms);
  (*b)->Close(1000, "done");
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(reader.get().has_value());
  EXPECT_FALSE((*b)->IsOpen());
  EXPECT_EQ((*b)->CloseCode(), 1000);
  EXPECT_FALSE((*b)->Send("late", false).has_value());
  EXPECT_TRUE(testing::WaitUntil([&] { return Closes().size() == 2; }));
  EXPECT_EQ(Closes().back(), 1000);

  // Dropping an open connection ends it at the server too.
  {
    auto d = DialWebSocket(URL("/ws"));
    ASSERT_TRUE(d.has_value()) << d.error().msg;
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return Closes().size() == 3; }));
}

TEST_F(WsClientTest, DialFailuresAreErrors) {
  RawPort refusing(false), silent(true);
  struct Case {
    std::string name, url, error;
  } cases[] = {
      {"another scheme", "wss://127.0.0.1:1/ws", "unsupported websocket URL"},
      {"no host", "ws:///ws", "bad URL"},
      {"nothing listens", "ws://127.0.0.1:" + std::to_string(refusing.Port()) + "/ws", "dial tcp 127.0.0.1:"},
      {"no such route", URL("/none"), "bad handshake: status 404"},
      {"a route that does not upgrade", URL("/plain"), "bad handshake: status 200"},
      {"no answer", "ws://127.0.0.1:" + std::to_string(silent.Port()) + "/ws", "websocket handshake timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsDialOptions o;
    o.handshake_timeout = 500ms;
    auto start = std::chrono::steady_clock::now();
    auto ws = DialWebSocket(c.url, std::move(o));
    ASSERT_FALSE(ws.has_value());
    EXPECT_NE(ws.error().msg.find(c.error), std::string::npos) << ws.error().msg;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST_F(WsClientTest, BoundsEndTheConnection) {
  // A message over the bound ends the connection with 1009.
  WsDialOptions small;
  small.max_message = 1000;
  auto a = DialWebSocket(URL("/ws"), std::move(small));
  ASSERT_TRUE(a.has_value()) << a.error().msg;
  ASSERT_TRUE((*a)->Read().has_value());
  ASSERT_TRUE((*a)->Send("long", false).has_value());
  EXPECT_FALSE((*a)->Read().has_value());
  EXPECT_EQ((*a)->CloseCode(), 1009);

  // A server that stops reading: a write that cannot go out within its limit ends the
  // connection instead of waiting on.
  WsDialOptions o;
  o.write_timeout = 300ms;
  auto b = DialWebSocket(URL("/ws"), std::move(o));
  ASSERT_TRUE(b.has_value()) << b.error().msg;
  ASSERT_TRUE((*b)->Send("hold", false).has_value());
  const std::string chunk(4u << 20, 'w');
  bool failed = false;
  for (int i = 0; i < 64 && !failed; ++i) {
    auto start = std::chrono::steady_clock::now();
    failed = !(*b)->Send(chunk, true).has_value();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  EXPECT_TRUE(failed);
  EXPECT_FALSE((*b)->IsOpen());
  EXPECT_EQ((*b)->CloseCode(), 1006);
  EXPECT_FALSE((*b)->Send("x", false).has_value());
}

}  // namespace
}  // namespace tvl::web
