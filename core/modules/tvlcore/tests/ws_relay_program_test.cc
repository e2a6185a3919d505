// The push-hub relay through the real tarvellecore program as the run script starts
// it: its own sandbox root holding the device certificate, the OS service's token
// check played by a small server, and the OS service's real hub on a free port named
// by the hub's listen setting.
#include <sys/socket.h>
#include <sys/time.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sutils/testing/ports.h"
#include "common/web/tests/test_util.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/core_program.h"
#include "os/internal/osservice/websocket/testing/hub_fixture.h"

namespace tvl::core::tvlcore {
namespace {

namespace stdfs = std::filesystem;
namespace wt = web::testing;
namespace hubt = osservice::testing;

// The OS service's account routes as far as the login check needs them: tokens
// "tok-<user>-<device>" of alice (the administrator) are valid; every other route
// answers success with no data.
class AccountsStandIn {
 public:
  AccountsStandIn() {
    auto app = std::make_shared<web::App>();
    app->Root().AnyMethod("/*path", {[](web::Context& c) {
      nlohmann::json data = nullptr;
      std::string code = "A00200";
      if (c.Path() == "/os/user/token/validate") {
        auto body = nlohmann::json::parse(c.Body().value_or(""), nullptr, false);
        std::string token = body.is_object() ? body.value("token", "") : "";
        std::string device = body.is_object() ? body.value("deviceId", "") : "";
        if (!device.empty() && token == "tok-alice-" + device) {
          data = {{"username", "alice"}, {"token", token}, {"expireAt", 4102444800000}};
        } else {
          code = "A00500";
        }
      } else if (c.Path() == "/os/user/search/user") {
        data = {{"username", "alice"}, {"admin", true}};
      }
      c.JSON(200, nlohmann::json{{"code", code}, {"data", data}, {"msg", code == "A00200" ? "ok" : "token expired"}});
    }});
    server_ = std::make_unique<wt::TestServer>(app);
    server_->Start();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->port); }

 private:
  std::unique_ptr<wt::TestServer> server_;
};

int Connect(int port) {
  int fd = wt::Dial(port);
  if (fd < 0) return fd;
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

class HubRelayProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/core-relay.XXXXXX";
    root_ = ::mkdtemp(t);
    stdfs::path secret = root_ / "userdata/tarvelle/.secret";
    stdfs::create_directories(secret);
    stdfs::permissions(secret, stdfs::perms::owner_all, stdfs::perm_options::replace);
    // The device certificate: the hub serves it, the core accepts exactly it.
    hub_ = std::make_unique<hubt::HubFixture>(secret.string(),
                                              std::make_shared<hubt::TokenUsers>(std::vector<std::string>{"alice"}));
    ASSERT_GT(hub_->port, 0);
    hub_->hub->RegisterHandler("relay.program.echo", [](const osservice::WebsocketReq& r, const osservice::WsConns& self) {
      self.WsSendMsg({{"user", r.UGN.Username}, {"params", r.Payload.Params}});
    });
    core_.Start(root_, os_.Base(), {{"TARVELLE_WS_LISTEN", "127.0.0.1:" + std::to_string(hub_->port)}});
  }
  void TearDown() override {
    core_.Stop();
    hub_.reset();
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  size_t HubConns() {
    auto all = hub_->hub->GetAllConns();
    return all ? all->size() : 0;
  }

  stdfs::path root_;
  AccountsStandIn os_;
  std::unique_ptr<hubt::HubFixture> hub_;
  tvl::stratafs::testing::CoreProgram core_;
};

// A logged-in client (token in the query, as browsers send it) reaches the hub and
// talks both ways; without a valid login the core refuses, and so it does for a group
// space the caller holds no right on (the stand-in grants none); the client's end
// unregisters it at the hub.
TEST_F(HubRelayProgramTest, ALoggedInClientTalksToTheHubThroughTheCore) {
  struct Refusal {
    std::string name, target, headers, code;
  };
  for (const auto& r : {Refusal{"no token", "/tvl/ws?deviceId=d1", "", "A00401"},
                        Refusal{"bad token", "/tvl/ws?token=forged&deviceId=d1", "", "A00401"},
                        Refusal{"a group space without a right", "/tvl/ws?token=tok-alice-d1&deviceId=d1",
                                "x-namespace: space_1a2\r\n", "A00403"},
                        Refusal{"the bridge of a group space without a right",
                                "/tvl/ws/proxy?token=tok-alice-d1&deviceId=d1", "x-namespace: common\r\n", "A00403"}}) {
    SCOPED_TRACE(r.name);
    int fd = Connect(core_.Port());
    ASSERT_GE(fd, 0);
    auto head = wt::WsHandshake(fd, r.target, r.headers);
    std::string body;
    char buf[4096];
    auto cl = head.find("Content-Length: ");
    size_t want = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
    while (body.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      body.append(buf, size_t(n));
    }
    ::close(fd);
    EXPECT_EQ(wt::StatusOf(head), 200) << head;
    auto j = nlohmann::json::parse(body, nullptr, false);
    EXPECT_EQ(j.is_object() ? j.value("code", "") : "", r.code) << body;
  }
  EXPECT_EQ(HubConns(), 0u);

  int fd = Connect(core_.Port());
  ASSERT_GE(fd, 0);
  auto head = wt::WsHandshake(fd, "/tvl/ws?token=tok-alice-d1&deviceId=d1");
  ASSERT_EQ(wt::StatusOf(head), 101) << head << core_.StderrTail();
  EXPECT_EQ(wt::WsRecv(fd).payload, "connected");
  auto req = nlohmann::json{{"eventName", "client_business_operation"},
                            {"payload", {{"method", "relay.program.echo"}, {"requestId", "1"}, {"params", {{"n", 7}}}}}};
  ASSERT_TRUE(wt::WsSend(fd, 1, req.dump()));
  auto echo = nlohmann::json::parse(wt::WsRecv(fd).payload, nullptr, false);
  EXPECT_EQ(echo, (nlohmann::json{{"user", "alice"}, {"params", {{"n", 7}}}}));
  auto conns = hub_->hub->GetUserConns("alice");
  ASSERT_TRUE(conns.has_value());
  conns->WsSendMsg({{"eventName", "server_notice"}});
  EXPECT_EQ(nlohmann::json::parse(wt::WsRecv(fd).payload, nullptr, false)["eventName"], "server_notice");

  ::close(fd);
  EXPECT_TRUE(wt::WaitUntil([&] { return HubConns() == 0; }));
}

}  // namespace
}  // namespace tvl::core::tvlcore
