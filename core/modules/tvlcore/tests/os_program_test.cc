// The push-hub relay from websocket clients of the core to the OS service's own hub:
// `tarvelleos` and `tarvellecore` on a new appliance (system mode 2, the virtual
// disks, each in the test's own sandbox root and on free loopback ports). The route
// groups through the core as `make run` starts it are in make_run_program_test.cc.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sutils/testing/ports.h"
#include "common/web/client.h"
#include "common/web/ws_client.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/core_program.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "core/modules/tvlcore/tests/program_call.h"
#include "os/cmd/tests/test_util.h"
#include "os/internal/osservice/websocket/testing/hub_fixture.h"
#include "os/internal/osservice/websocket/websocket_handler.h"

namespace tvl::core::tvlcore {
namespace {

using namespace cmd::testutil;

using testutil::Call;
using testutil::Got;
using testutil::RegisterAndLogin;

// The appliance's owner (the first account).
constexpr const char* kOwner = "alice01";

// A TCP echo server on 127.0.0.1, one connection at a time, for the hub's bridge; it
// counts the connections whose far end has gone.
class EchoServer {
 public:
  EchoServer() {
    fd_ = sutils::testing::LoopbackSocket(true, &port_);
    th_ = std::thread([this] {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        conn_ = c;
        char buf[4096];
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) (void)::send(c, buf, size_t(n), MSG_NOSIGNAL);
        conn_ = -1;
        ::close(c);
        ended_++;
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (int c = conn_; c >= 0) ::shutdown(c, SHUT_RDWR);
    th_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Ended() const { return ended_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> conn_{-1};
  std::atomic<int> ended_{0};
  std::thread th_;
};

// The next message of `ws`, or its end; a connection with nothing to read within
// `limit` is closed (and *timed_out set), so the test never waits longer.
Result<web::WsMessage> ReadWithin(web::WsConnection& ws, bool* timed_out = nullptr,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto next = std::async(std::launch::async, [&ws] { return ws.Read(); });
  bool late = next.wait_for(limit) != std::future_status::ready;
  if (late) ws.Close(1000, "test time limit");
  if (timed_out) *timed_out = late;
  return next.get();
}

class CoreOnTheRealOSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Write("/tarvelle-mode", "2");
    ASSERT_TRUE(SimInit(root_));
    // The device certificate of the OS service's hub, which the core accepts alone.
    const std::string secret = root_.path() + "/userdata/tarvelle/.secret";
    std::filesystem::create_directories(secret);
    ASSERT_TRUE(osservice::testing::MakeHubCert(secret).has_value());
    os_port_ = FreePort();
    const std::string hub = std::string(osservice::kHubListenSetting) + "=127.0.0.1:" + std::to_string(FreePort());
    const std::string nats = std::to_string(FreePort()), bouncer = std::to_string(FreePort());
    os_ = std::make_unique<OSProgram>(
        root_, std::vector<std::string>{std::string(cmd::kListenSetting) + "=127.0.0.1:" + std::to_string(os_port_),
                                        "NATS_PORT=" + nats, "PGBOUNCER_PORT=" + bouncer, hub,
                                        std::string(osservice::kHubProxyPortsSetting) + "=" +
                                            std::to_string(echo_.Port())});
    ASSERT_GT(os_->pid(), 0);
    ASSERT_TRUE(WaitReady(os_port_)) << root_.Read("/stderr.txt");
    core_.Start(root_.path(), OSBase(),
                {{"NATS_PORT", nats},
                 {"PGBOUNCER_HOST", "127.0.0.1"},
                 {"PGBOUNCER_PORT", bouncer},
                 {hub.substr(0, hub.find('=')), hub.substr(hub.find('=') + 1)}});
    // The owner registers and logs in through the core.
    std::string why;
    token_ = RegisterAndLogin(client_, CoreBase(), kOwner, "alice-pw", "dev1", &why);
    ASSERT_FALSE(token_.empty()) << why << core_.StderrTail();
  }
  void TearDown() override {
    core_.Stop();
    os_.reset();
  }
  std::string OSBase() const { return "http://127.0.0.1:" + std::to_string(os_port_); }
  std::string CoreBase() const { return "http://127.0.0.1:" + std::to_string(core_.Port()); }

  // Logs the owner in on another device through the core; its token.
  std::string LoginOn(const std::string& device) {
    auto login = Call(client_, CoreBase(), "POST", "/tvl/user/login", {{"x-device-id", device}},
                      nlohmann::json{{"username", kOwner}, {"password", "alice-pw"}}.dump());
    return login.json.value("code", "") == "A00200" ? login.json["data"].value("token", "") : "";
  }
  std::string WsUrl(const std::string& target) const {
    return "ws://127.0.0.1:" + std::to_string(core_.Port()) + target;
  }

  TempRoot root_;
  EchoServer echo_;
  int os_port_ = 0;
  std::unique_ptr<OSProgram> os_;
  stratafs::testing::CoreProgram core_;
  web::Client client_;
  std::string token_;
};

// Websocket clients of the core reach the OS service's own hub through "/tvl/ws" and
// "/tvl/ws/proxy": the hub checks the token the core verified again, pushes notices to
// the logged-in device, ends the relay when it closes the device, and bridges the
// administrator to an allowed port until the client goes.
TEST_F(CoreOnTheRealOSTest, WebsocketClientsReachTheOSHubThroughTheCore) {
  using namespace std::chrono_literals;
  // Refused by the core's login check, with its envelope (status 200): the hub would
  // have declined the upgrade with 400 or 401.
  struct Refusal {
    std::string name, target;
  };
  for (const auto& r : {Refusal{"no token", "/tvl/ws?deviceId=dev1"},
                        Refusal{"forged token", "/tvl/ws?token=forged&deviceId=dev1"},
                        Refusal{"bridge without a token", "/tvl/ws/proxy?deviceId=dev1"}}) {
    SCOPED_TRACE(r.name);
    auto ws = web::DialWebSocket(WsUrl(r.target));
    ASSERT_FALSE(ws.has_value());
    EXPECT_NE(ws.error().msg.find("status 200"), std::string::npos) << ws.error().msg;
  }
  // A logged-in request that is not an upgrade gets the relay's text.
  auto plain = Request(core_.Port(), "GET", "/tvl/ws",
                       "x-token: " + token_ + "\r\nx-device-id: dev1\r\nConnection: keep-alive, Upgrade\r\n"
                       "Upgrade: websocket\r\n");
  EXPECT_EQ(plain.status, 200) << plain.head;
  EXPECT_EQ(plain.body, "Must be a websocket request");

  // The token in the query as a browser sends it, or in the headers as apps do; a
  // claimed identity of the client's own counts for nothing.
  const std::string token2 = LoginOn("dev2");
  ASSERT_FALSE(token2.empty());
  auto by_query = web::DialWebSocket(WsUrl("/tvl/ws?token=" + token_ + "&deviceId=dev1"));
  ASSERT_TRUE(by_query.has_value()) << by_query.error().msg << core_.StderrTail();
  web::WsDialOptions o;
  o.headers.Set("x-token", token2);
  o.headers.Set("x-device-id", "dev2");
  o.headers.Set("x-username", "bob");
  auto by_header = web::DialWebSocket(WsUrl("/tvl/ws"), std::move(o));
  ASSERT_TRUE(by_header.has_value()) << by_header.error().msg << core_.StderrTail();
  for (auto* ws : {by_query->get(), by_header->get()}) {
    EXPECT_EQ(ws->HandshakeStatus(), 101);
    auto hello = ReadWithin(*ws);
    ASSERT_TRUE(hello.has_value()) << hello.error().msg;
    EXPECT_EQ(hello->data, "connected");
  }
  auto publish = [&](const std::string& title) {
    const std::string notice = R"({"eventName":"server_notice","payload":{"source":"system","type":"normal","title":")" +
                               title + R"(","content":"c"},"persist":false})";
    return Call(client_, OSBase(), "POST", "/os/notify/publish/to/user?username=" + std::string(kOwner), {}, notice).json.value("code", "");
  };
  ASSERT_EQ(publish("first"), "A00200");
  for (auto* ws : {by_query->get(), by_header->get()}) {
    auto m = ReadWithin(*ws);
    ASSERT_TRUE(m.has_value()) << m.error().msg;
    auto j = nlohmann::json::parse(m->data, nullptr, false);
    EXPECT_EQ(j["eventName"], "server_notice") << m->data;
    EXPECT_EQ(j["payload"]["title"], "first") << m->data;
  }

  // The OS service revokes the second device: the hub closes it, and the relay ends
  // the client's connection; the first device goes on.
  auto revoke = Call(client_, OSBase(), "POST", "/os/user/device/revoke", {},
                     nlohmann::json{{"username", kOwner}, {"deviceIds", {"dev2"}}}.dump());
  ASSERT_EQ(revoke.json.value("code", ""), "A00200") << revoke.json.dump();
  bool timed_out = false;
  auto ended = ReadWithin(**by_header, &timed_out);
  EXPECT_FALSE(ended.has_value());
  EXPECT_FALSE(timed_out);
  ASSERT_EQ(publish("second"), "A00200");
  auto second = ReadWithin(**by_query);
  ASSERT_TRUE(second.has_value()) << second.error().msg;
  EXPECT_EQ(nlohmann::json::parse(second->data, nullptr, false)["payload"]["title"], "second");
  (*by_query)->Close();

  // The bridge: the administrator's bytes go to the allowed port and back; the
  // client's end closes the hub's TCP connection.
  auto bridge = web::DialWebSocket(WsUrl("/tvl/ws/proxy?token=" + token_ + "&deviceId=dev1"));
  ASSERT_TRUE(bridge.has_value()) << bridge.error().msg << core_.StderrTail();
  const auto open = nlohmann::json{
      {"eventName", "client_business_operation"},
      {"payload", {{"method", "proxy"}, {"requestId", "1"}, {"params", {{"port", echo_.Port()}}}}}};
  ASSERT_TRUE((*bridge)->Send(open.dump(), false).has_value());
  ASSERT_TRUE((*bridge)->Send("through the bridge", true).has_value());
  std::string echoed;
  while (echoed.size() < std::string("through the bridge").size()) {
    auto m = ReadWithin(**bridge);
    ASSERT_TRUE(m.has_value()) << m.error().msg;
    echoed += m->data;
  }
  EXPECT_EQ(echoed, "through the bridge");
  EXPECT_EQ(echo_.Ended(), 0);
  (*bridge)->Close();
  EXPECT_TRUE(WaitUntil([&] { return echo_.Ended() == 1; }, 20s));
}

}  // namespace
}  // namespace tvl::core::tvlcore
