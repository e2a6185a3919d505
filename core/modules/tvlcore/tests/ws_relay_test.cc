// The push-hub relay of the core API, with real websocket clients on raw sockets
// (so the bytes on the wire are seen) through a real server to the OS service's real
// hub, or to a small TLS hub that tells what it received. The login check runs on
// the verifier of the check fixture; the hub checks the same tokens again.
#include "core/modules/tvlcore/ws_relay.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sutils/root.h"
#include "common/sutils/testing/ports.h"
#include "common/web/tests/test_util.h"
#include "core/modules/tvlcore/middleware.h"
#include "core/modules/tvlcore/tests/check_fixture.h"
#include "os/internal/osservice/websocket/testing/hub_fixture.h"

namespace tvl::core::tvlcore {
namespace {

using namespace std::chrono_literals;
namespace wt = web::testing;
namespace hubt = osservice::testing;

// A loopback connection whose reads and writes are bounded (20 s); a receive buffer
// of `rcvbuf` bytes when it is not 0 (set before connecting, so the kernel does not
// grow it).
int Connect(int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fd;
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A raw websocket client of the relay.
struct Client {
  int fd = -1;
  std::string head;  // the handshake answer ("" when the connection just closed)

  Client(int port, const std::string& target, const std::string& headers = "", int rcvbuf = 0) {
    fd = Connect(port, rcvbuf);
    if (fd < 0) return;
    head = wt::WsHandshake(fd, target, headers);
  }
  ~Client() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int Status() const { return wt::StatusOf(head); }
  bool Send(const std::string& text) { return wt::WsSend(fd, 1, text); }
  std::string Recv() { return wt::WsRecv(fd).payload; }
  // The next message as JSON (null when none came or it is not JSON).
  nlohmann::json RecvJSON() {
    auto j = nlohmann::json::parse(Recv(), nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
  }
  // True when the connection ends (after any frames still on their way, a close
  // frame answered) within the socket's bound.
  bool Ended() {
    for (;;) {
      auto f = wt::WsRecv(fd);
      if (f.opcode == -1) break;
      if (f.opcode == 8) wt::WsSend(fd, 8, f.payload.substr(0, 2));
    }
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
  }
};

std::string Login(const std::string& token, const std::string& device) {
  return "x-token: " + token + "\r\nx-device-id: " + device + "\r\n";
}

// A business request the test hub handlers answer.
std::string Business(const std::string& method, const nlohmann::json& params) {
  return nlohmann::json{{"eventName", "client_business_operation"},
                        {"payload", {{"method", method}, {"requestId", "r1"}, {"params", params}}}}
      .dump();
}

// Reads one HTTP reply with a Content-Length body off a raw connection.
std::string ReadReply(int fd) {
  std::string raw;
  char buf[4096];
  for (;;) {
    auto end = raw.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = raw.find("Content-Length: ");
      size_t want = cl == std::string::npos || cl > end ? 0 : std::stoul(raw.substr(cl + 16));
      if (raw.size() >= end + 4 + want) return raw;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return raw;
    raw.append(buf, size_t(n));
  }
}

// The envelope of a raw reply (null when the body is not JSON).
nlohmann::json EnvelopeOf(const std::string& raw) {
  auto j = nlohmann::json::parse(wt::BodyOf(raw), nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

// The raw upgrade request of a relay route.
std::string Upgrade(const std::string& target, const std::string& headers) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         headers + "\r\n";
}

class HubRelayTest : public testing::CheckFixture {
 protected:
  void SetUp() override {
    CheckFixture::SetUp();
    for (auto [user, dev] : {std::pair{"alice", "d1"}, std::pair{"alice", "d3"}, std::pair{"bob", "d2"}}) {
      os->Login(std::string("tok-") + user + "-" + dev, dev, user, now + 3'600'000);
    }
    char t[] = "/tmp/tvl-relay-XXXXXX";
    dir_ = ::mkdtemp(t);
    ASSERT_TRUE(hubt::MakeHubCert(dir_).has_value());
  }
  void TearDown() override {
    front_.reset();
    hub_.reset();
    std::filesystem::remove_all(dir_);
    CheckFixture::TearDown();
  }

  // The real OS hub with alice (the administrator) and bob.
  void StartHub() {
    hub_ = std::make_unique<hubt::HubFixture>(dir_, std::make_shared<hubt::TokenUsers>(std::vector<std::string>{"alice", "bob"}));
    ASSERT_GT(hub_->port, 0);
    // The hub answers with the identity it took from the connection.
    hub_->hub->RegisterHandler("relay.whoami", [](const osservice::WebsocketReq& r, const osservice::WsConns& self) {
      self.WsSendMsg({{"eventName", "server_business_operation"},
                      {"payload",
                       {{"user", r.UGN.Username},
                        {"group", r.UGN.GroupName},
                        {"ns", r.UGN.Namespace},
                        {"params", r.Payload.Params}}}});
    });
  }
  // The core's side: the edge and both relay routes to `target`.
  void StartFront(Result<HubTarget> target, web::ServerOptions opts = {}) {
    auto app = std::make_shared<web::App>();
    app->Use(StripIdentity());
    StartWebsocketListener(*app, std::move(target));
    front_ = std::make_unique<wt::TestServer>(app, opts);
    front_->Start();
  }
  HubTarget HubOf(int port) { return HubTarget{"127.0.0.1", port, dir_ + "/tvl.cert"}; }
  size_t HubConns() {
    auto all = hub_->hub->GetAllConns();
    return all ? all->size() : 0;
  }

  std::string dir_;
  std::unique_ptr<hubt::HubFixture> hub_;
  std::unique_ptr<wt::TestServer> front_;
};

// Messages go both ways through the relay, large ones (past one copy buffer) too; the
// hub takes the identity the core verified, never what the client claimed.
TEST_F(HubRelayTest, CarriesMessagesBothWaysWithTheVerifiedIdentity) {
  StartHub();
  StartFront(HubOf(hub_->port));
  Client c(front_->port, "/tvl/ws", Login("tok-alice-d1", "d1") + "x-username: bob\r\nx-group-name: bob\r\n");
  ASSERT_EQ(c.Status(), 101) << c.head;
  EXPECT_EQ(c.Recv(), "connected");

  const std::string big(100 * 1024 / 2, 'x');  // 50 KiB: more than one 32 KiB buffer
  ASSERT_TRUE(c.Send(Business("relay.whoami", {{"pad", big}})));
  auto j = c.RecvJSON();
  EXPECT_EQ(j["payload"]["user"], "alice");
  EXPECT_EQ(j["payload"]["group"], "alice");
  EXPECT_EQ(j["payload"]["ns"], "main");
  EXPECT_EQ(j["payload"]["params"]["pad"], big);

  // A push of the hub reaches the client.
  auto conns = hub_->hub->GetUserConns("alice");
  ASSERT_TRUE(conns.has_value());
  ASSERT_EQ(conns->size(), 1u);
  conns->WsSendMsg({{"eventName", "server_notice"}, {"payload", big}});
  EXPECT_EQ(c.RecvJSON()["payload"], big);
  auto bobs = hub_->hub->GetUserConns("bob");
  EXPECT_TRUE(!bobs || bobs->empty());
}

// Without a valid login the core answers "A00401" itself; the upgrade never reaches
// the hub (which would answer in HTTP, not with the envelope).
TEST_F(HubRelayTest, RefusesACallerWithoutAValidLogin) {
  StartHub();
  StartFront(HubOf(hub_->port));
  struct Case {
    std::string name, target, headers;
  };
  const Case cases[] = {
      {"no token", "/tvl/ws", ""},
      {"no token, claimed identity", "/tvl/ws", "x-username: alice\r\nx-device-id: d1\r\n"},
      {"unknown token", "/tvl/ws", Login("tok-mallory-d1", "d1")},
      {"token of another device", "/tvl/ws", Login("tok-alice-d1", "d2")},
      {"query token without its device", "/tvl/ws?token=tok-alice-d1", ""},
      {"bridge, no token", "/tvl/ws/proxy", ""},
      {"bridge, unknown token", "/tvl/ws/proxy", Login("nope", "d1")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int fd = Connect(front_->port);
    ASSERT_GE(fd, 0);
    wt::SendAll(fd, Upgrade(tc.target, tc.headers));
    auto raw = ReadReply(fd);
    ::close(fd);
    EXPECT_EQ(wt::StatusOf(raw), 200) << raw;
    EXPECT_EQ(EnvelopeOf(raw).value("code", ""), "A00401") << raw;
  }
  EXPECT_EQ(HubConns(), 0u);
}

// A logged-in request that is not exactly a websocket upgrade is answered with the
// text, status 200, for any method; the comparisons are on whole values.
TEST_F(HubRelayTest, AnswersARequestThatIsNotAnUpgrade) {
  StartHub();
  StartFront(HubOf(hub_->port));
  struct Case {
    std::string name, method, path, headers;
  };
  const Case cases[] = {
      {"keep-alive and upgrade", "GET", "/tvl/ws", "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"},
      {"no Upgrade header", "GET", "/tvl/ws", "Connection: Upgrade\r\n"},
      {"another protocol", "GET", "/tvl/ws/proxy", "Connection: Upgrade\r\nUpgrade: h2c\r\n"},
      {"plain POST", "POST", "/tvl/ws/proxy", "Content-Length: 0\r\n"},
      {"plain DELETE", "DELETE", "/tvl/ws", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int fd = Connect(front_->port);
    ASSERT_GE(fd, 0);
    wt::SendAll(fd, tc.method + " " + tc.path + " HTTP/1.1\r\nHost: x\r\n" + Login("tok-alice-d1", "d1") + tc.headers +
                        "\r\n");
    auto raw = ReadReply(fd);
    ::close(fd);
    EXPECT_EQ(wt::StatusOf(raw), 200) << raw;
    EXPECT_EQ(wt::BodyOf(raw), kNotWebsocket);
  }
  EXPECT_EQ(HubConns(), 0u);
}

// What the hub receives: its own path with the client's query, the identity headers
// the core set, the client's other headers, and the hub's address as Host. A small
// TLS hub answers with what it saw.
TEST_F(HubRelayTest, TheHubReceivesItsPathTheQueryAndTheVerifiedHeaders) {
  wt::TestServer echo;
  for (const char* path : {"/ws", "/ws/proxy"}) {
    echo.app->GET(path, [](web::Context& c) {
      nlohmann::json seen{{"path", c.Path()}, {"query", c.RawQuery()}, {"host", c.Header("Host")},
                          {"cookie", c.Header("Cookie")}};
      for (auto h : web::kIdentityHeaders) seen[std::string(h)] = c.Header(h);
      web::WebSocketHandlers h;
      h.on_open = [seen](const std::shared_ptr<web::WebSocket>& ws) { ws->SendText(seen.dump()); };
      c.UpgradeWebSocket(std::move(h));
    });
  }
  auto port = echo.server->ListenTLS("127.0.0.1", 0, dir_ + "/tvl.cert", dir_ + "/key.pem");
  ASSERT_TRUE(port.has_value()) << port.error().msg;
  echo.Start();
  StartFront(HubOf(*port));

  struct Case {
    std::string name, target, headers;
    nlohmann::json want;
  };
  const Case cases[] = {
      {"header login, claimed identity replaced",
       "/tvl/ws",
       Login("tok-alice-d1", "d1") + "x-username: bob\r\nx-group-name: bob\r\nx-uuid: forged\r\nCookie: theme=dark\r\n",
       {{"path", "/ws"}, {"query", ""}, {"x-username", "alice"}, {"x-group-name", "alice"}, {"x-namespace", "main"},
        {"x-token", "tok-alice-d1"}, {"x-device-id", "d1"}, {"x-uuid", ""}, {"cookie", "theme=dark"}}},
      {"query login",
       "/tvl/ws?token=tok-bob-d2&deviceId=d2&lang=en",
       "",
       {{"path", "/ws"}, {"query", "token=tok-bob-d2&deviceId=d2&lang=en"}, {"x-username", "bob"},
        {"x-token", "tok-bob-d2"}, {"x-device-id", "d2"}}},
      {"bridge path",
       "/tvl/ws/proxy?port=8080",
       Login("tok-alice-d3", "d3"),
       {{"path", "/ws/proxy"}, {"query", "port=8080"}, {"x-username", "alice"}, {"x-device-id", "d3"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(front_->port, tc.target, tc.headers);
    ASSERT_EQ(c.Status(), 101) << c.head;
    auto seen = c.RecvJSON();
    for (const auto& [k, v] : tc.want.items()) EXPECT_EQ(seen[k], v) << k;
    EXPECT_EQ(seen["host"], "127.0.0.1:" + std::to_string(*port));
  }
}

// A group space's pushes and bridge reach only its members: a caller without read on
// the group space he names is answered "A00403" and the hub never sees him; a member
// with read gets through with the space as the verified identity.
TEST_F(HubRelayTest, AGroupSpaceIsFollowedOnlyByItsMembers) {
  {
    std::lock_guard lk(os->mu);
    os->perms["alice"] = 1;  // read
    os->perms["bob"] = 0;
  }
  StartHub();
  StartFront(HubOf(hub_->port));
  for (const std::string target : {"/tvl/ws", "/tvl/ws/proxy?port=1"}) {
    for (const std::string ns : {"common", "space_1a2"}) {
      SCOPED_TRACE(target + " on " + ns);
      int fd = Connect(front_->port);
      ASSERT_GE(fd, 0);
      wt::SendAll(fd, Upgrade(target, Login("tok-bob-d2", "d2") + "x-namespace: " + ns + "\r\n"));
      auto raw = ReadReply(fd);
      ::close(fd);
      EXPECT_EQ(wt::StatusOf(raw), 200) << raw;
      EXPECT_EQ(EnvelopeOf(raw).value("code", ""), "A00403") << raw;
    }
  }
  EXPECT_EQ(HubConns(), 0u);

  Client c(front_->port, "/tvl/ws", Login("tok-alice-d1", "d1") + "x-namespace: common\r\n");
  ASSERT_EQ(c.Status(), 101) << c.head;
  EXPECT_EQ(c.Recv(), "connected");
  ASSERT_TRUE(c.Send(Business("relay.whoami", {})));
  auto j = c.RecvJSON();
  EXPECT_EQ(j["payload"]["user"], "alice");
  EXPECT_EQ(j["payload"]["group"], "group");
  EXPECT_EQ(j["payload"]["ns"], "common");
}

// Either side's end closes the other: the client going away unregisters it at the
// hub; the hub closing the device, or stopping, ends the client's connection.
TEST_F(HubRelayTest, EachSidesCloseClosesTheOther) {
  StartHub();
  StartFront(HubOf(hub_->port));
  {
    Client c(front_->port, "/tvl/ws", Login("tok-alice-d1", "d1"));
    ASSERT_EQ(c.Status(), 101);
    ASSERT_EQ(c.Recv(), "connected");
    ASSERT_EQ(HubConns(), 1u);
    c.Close();
    EXPECT_TRUE(wt::WaitUntil([&] { return HubConns() == 0; }));
  }
  {
    Client c(front_->port, "/tvl/ws", Login("tok-alice-d1", "d1"));
    ASSERT_EQ(c.Status(), 101);
    ASSERT_EQ(c.Recv(), "connected");
    ASSERT_TRUE(hub_->hub->CloseDeviceConns("alice", {"d1"}).has_value());
    EXPECT_TRUE(c.Ended());
  }
  {
    Client c(front_->port, "/tvl/ws", Login("tok-bob-d2", "d2"));
    ASSERT_EQ(c.Status(), 101);
    ASSERT_EQ(c.Recv(), "connected");
    hub_.reset();  // the hub stops
    EXPECT_TRUE(c.Ended());
  }
}

// The hub's bridge takes the administrator only, by the identity the core verified:
// its refusal passes through unchanged.
TEST_F(HubRelayTest, TheBridgeGetsTheVerifiedIdentity) {
  StartHub();
  StartFront(HubOf(hub_->port));
  struct Case {
    std::string name, headers;
    int status;
  };
  const Case cases[] = {
      {"administrator", Login("tok-alice-d1", "d1"), 101},
      {"another user claiming the administrator", Login("tok-bob-d2", "d2") + "x-username: alice\r\n", 403},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(front_->port, "/tvl/ws/proxy", tc.headers);
    EXPECT_EQ(c.Status(), tc.status) << c.head;
  }
}

// Once taken over, a failure toward the hub just closes the client's connection: no
// status line when the hub is down or presents another certificate.
TEST_F(HubRelayTest, ClosesTheClientWhenTheHubCannotBeReached) {
  StartHub();
  char t[] = "/tmp/tvl-relay-other-XXXXXX";
  std::string other = ::mkdtemp(t);
  ASSERT_TRUE(hubt::MakeHubCert(other).has_value());
  struct Case {
    std::string name;
    HubTarget target;
  };
  const Case cases[] = {
      {"hub down", HubTarget{"127.0.0.1", sutils::testing::FreeServerPort(), dir_ + "/tvl.cert"}},
      {"another certificate", HubTarget{"127.0.0.1", hub_->port, other + "/tvl.cert"}},
      {"no certificate file", HubTarget{"127.0.0.1", hub_->port, dir_ + "/missing.cert"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    StartFront(tc.target);
    Client c(front_->port, "/tvl/ws", Login("tok-alice-d1", "d1"));
    EXPECT_EQ(c.head, "");
    char ch;
    EXPECT_EQ(::recv(c.fd, &ch, 1, 0), 0);  // closed
  }
  EXPECT_EQ(HubConns(), 0u);
  std::filesystem::remove_all(other);
}

// A client that stops reading holds up nobody: while the hub's pushes to it pile up,
// another client's messages go on both ways. Relays take no handler thread each, so
// more of them than the server's handler threads live at once.
TEST_F(HubRelayTest, ASlowClientDoesNotBlockOthers) {
  StartHub();
  web::ServerOptions opts;
  opts.io_threads = 2;
  opts.handler_threads = 2;
  opts.max_handler_threads = 2;
  StartFront(HubOf(hub_->port), opts);

  // A small receive buffer that stays small: what the relay writes to this client
  // backs up at once.
  Client slow(front_->port, "/tvl/ws", Login("tok-alice-d1", "d1"), 8192);
  ASSERT_EQ(slow.Status(), 101);
  ASSERT_EQ(slow.Recv(), "connected");  // and from here on it reads nothing
  auto alice = hub_->hub->GetUserConns("alice");
  ASSERT_TRUE(alice.has_value());
  ASSERT_EQ(alice->size(), 1u);
  const std::string pad(60 * 1024, 'p');
  constexpr int kPushed = 100;  // ~6 MB, more than the relay's socket buffer toward it
  for (int i = 0; i < kPushed; ++i) alice->WsSendMsg({{"i", i}, {"pad", pad}});

  // Bob's devices: each relay a connection of its own at the hub, more relays than
  // the server has handler threads.
  std::vector<std::unique_ptr<Client>> others;
  for (int i = 0; i < 6; ++i) {
    std::string dev = "b" + std::to_string(i);
    os->Login("tok-bob-" + dev, dev, "bob", now + 3'600'000);
    others.push_back(std::make_unique<Client>(front_->port, "/tvl/ws", Login("tok-bob-" + dev, dev)));
    ASSERT_EQ(others.back()->Status(), 101) << i;
    ASSERT_EQ(others.back()->Recv(), "connected") << i;
  }
  for (size_t i = 0; i < others.size(); ++i) {
    ASSERT_TRUE(others[i]->Send(Business("relay.whoami", {{"n", i}})));
    auto j = others[i]->RecvJSON();
    EXPECT_EQ(j["payload"]["user"], "bob");
    EXPECT_EQ(j["payload"]["params"]["n"], i);
  }
  auto bob = hub_->hub->GetUserConns("bob");
  ASSERT_TRUE(bob.has_value());
  bob->WsSendMsg({{"eventName", "server_notice"}});
  for (auto& o : others) EXPECT_EQ(o->RecvJSON()["eventName"], "server_notice");

  // The slow client gets everything, in order, once it reads.
  for (int i = 0; i < kPushed; ++i) {
    auto j = slow.RecvJSON();
    ASSERT_EQ(j.value("i", -1), i);
    ASSERT_EQ(j.value("pad", ""), pad);
  }
}

// The hub's address comes from the hub's own listen setting; an address of every
// interface is dialled on loopback, and a set but unusable value is an error.
TEST(HubRelaySettings, HubAddressFromTheListenSetting) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string host;
    int port;  // 0: an error
  };
  const Case cases[] = {
      {nullptr, "127.0.0.1", 40080}, {"", "127.0.0.1", 40080},     {"127.0.0.1:41080", "127.0.0.1", 41080},
      {"0.0.0.0:40080", "127.0.0.1", 40080}, {":40090", "127.0.0.1", 40090}, {"[::1]:40080", "::1", 40080},
      {"localhost", "", 0},          {"127.0.0.1:99999", "", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value ? tc.value : "(unset)");
    if (tc.value) ::setenv(std::string(kEnvHubListen).c_str(), tc.value, 1);
    else ::unsetenv(std::string(kEnvHubListen).c_str());
    auto hub = HubFromSettings();
    if (tc.port == 0) {
      EXPECT_FALSE(hub.has_value());
      continue;
    }
    ASSERT_TRUE(hub.has_value()) << hub.error().msg;
    EXPECT_EQ(hub->host, tc.host);
    EXPECT_EQ(hub->port, tc.port);
    EXPECT_EQ(hub->cert_file, sutils::RootPath(kHubCertFile));
  }
  ::unsetenv(std::string(kEnvHubListen).c_str());
}

// A hub address that cannot be read is answered with the envelope, before any
// take-over.
TEST_F(HubRelayTest, AnUnreadableHubAddressIsAnswered) {
  StartFront(Err("TARVELLE_WS_LISTEN: bad"));
  int fd = Connect(front_->port);
  ASSERT_GE(fd, 0);
  wt::SendAll(fd, Upgrade("/tvl/ws", Login("tok-alice-d1", "d1")));
  auto raw = ReadReply(fd);
  ::close(fd);
  EXPECT_EQ(wt::StatusOf(raw), 200) << raw;
  EXPECT_EQ(EnvelopeOf(raw).value("code", ""), "A00500") << raw;
}

}  // namespace
}  // namespace tvl::core::tvlcore
