// The tunnel through the real tarvellecore program as the run script starts it: the
// signalling routes behind the login check, a data channel whose HTTP request reaches
// the core's own routes as the logged-in user and never as a local caller, a data
// channel carrying a websocket through the core to the OS service's push hub (a real
// hub on a free port), and the firewall calls of its relay candidates at the OS
// service (a recording server).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/web/client.h"
#include "core/internal/tarvehttp/testing/recording_server.h"
#include "core/modules/tvlcore/internal/application/pkg/rtctunnel/testing/peer.h"
#include "core/modules/tvlcore/internal/application/pkg/rtctunnel/testing/turn_server.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/core_program.h"
#include "os/internal/osservice/websocket/testing/hub_fixture.h"

namespace tvl::core::rtctunnel {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using tarvehttp::testing::Envelope;
using testing::TestPeer;

class TunnelProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(turn_.Ready());
    char t[] = "/tmp/core-rtc.XXXXXX";
    root_ = ::mkdtemp(t);
    // The push hub with the device certificate, which the core accepts exactly.
    stdfs::path secret = root_ / "userdata/tarvelle/.secret";
    stdfs::create_directories(secret);
    stdfs::permissions(secret, stdfs::perms::owner_all, stdfs::perm_options::replace);
    hub_ = std::make_unique<osservice::testing::HubFixture>(
        secret.string(), std::make_shared<osservice::testing::TokenUsers>(std::vector<std::string>{"alice"}));
    ASSERT_GT(hub_->port, 0);
    hub_->hub->RegisterHandler(kEchoMethod, [](const osservice::WebsocketReq& r, const osservice::WsConns& self) {
      self.WsSendMsg({{"user", r.UGN.Username}, {"params", r.Payload.Params}});
    });
    os_.Set("/os/user/token/validate",
            Envelope("A00200", {{"username", "alice"}, {"token", "tok"}, {"expireAt", 4102444800000}}));
    os_.Set("/os/user/search/user", Envelope("A00200", {{"username", "alice"}, {"admin", true}}));
    core_.Start(root_, os_.Base(),
                {{"TVL_CORE_RTC_RELAY_HOST", "127.0.0.1"},
                 {"TVL_CORE_RTC_RELAY_PORT", std::to_string(turn_.Port())},
                 {"TVL_CORE_RTC_RELAY_CREDENTIAL", turn_.Credential()},
                 {"TVL_CORE_RTC_PUBLIC_STUN", ""},
                 {"TVL_CORE_RTC_LOCAL_ADDRESSES", "127.0.0.1"},
                 {"TARVELLE_WS_LISTEN", "127.0.0.1:" + std::to_string(hub_->port)}});
  }
  void TearDown() override {
    core_.Stop();
    hub_.reset();
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  nlohmann::json Signal(const std::string& path, const nlohmann::json& body, bool login) {
    web::ClientRequest req{"POST", core_.Url(path), {}, body.dump(), nullptr, 30s};
    req.headers.Set("Content-Type", "application/json");
    if (login) {
      req.headers.Set("x-token", "tok");
      req.headers.Set("x-device-id", "dev1");
    }
    auto r = client_.Do(std::move(req));
    if (!r) return nullptr;
    auto j = (*r)->JSON();
    return j ? *j : nlohmann::json();
  }

  // A connected peer (its signalling as the logged-in user).
  void Connect(TestPeer& peer) {
    auto offer = peer.Offer();
    ASSERT_TRUE(offer.has_value()) << offer.error().msg;
    auto r = Signal("/tvl/webrtc/client/offer", {{"clientOffer", *offer}}, true);
    ASSERT_EQ(r["code"], "A00200") << r.dump() << core_.StderrTail();
    ASSERT_TRUE(peer.Apply(r["data"]["answerToClientOffer"]).has_value());
    ASSERT_TRUE(peer.Connected()) << core_.StderrTail();
  }
  size_t HubConns() {
    auto all = hub_->hub->GetAllConns();
    return all ? all->size() : 0;
  }
  StackConfig PeerConfig() const {
    StackConfig cfg;
    cfg.stun_server = "stun://127.0.0.1:" + std::to_string(turn_.Port());
    cfg.local_addresses = {"127.0.0.1"};
    return cfg;
  }

  static constexpr const char* kEchoMethod = "rtc.program.echo";
  testing::TurnServer turn_;
  stdfs::path root_;
  std::unique_ptr<osservice::testing::HubFixture> hub_;
  tarvehttp::testing::RecordingServer os_;
  tvl::stratafs::testing::CoreProgram core_;
  web::Client client_;
};

TEST_F(TunnelProgramTest, ALoggedInPeerReachesTheCoreRoutesOverADataChannel) {
  StackConfig cfg;
  cfg.stun_server = "stun://127.0.0.1:" + std::to_string(turn_.Port());
  cfg.local_addresses = {"127.0.0.1"};
  TestPeer peer(cfg);
  auto offer = peer.Offer();
  ASSERT_TRUE(offer.has_value()) << offer.error().msg;

  // Without a login the signalling is refused before any peer connection is made.
  for (const char* path : {"/tvl/webrtc/client/offer", "/tvl/webrtc/offer", "/tvl/webrtc/candidate"}) {
    EXPECT_EQ(Signal(path, {{"clientOffer", *offer}}, false)["code"], "A00401") << path;
  }

  auto r = Signal("/tvl/webrtc/client/offer", {{"clientOffer", *offer}}, true);
  ASSERT_EQ(r["code"], "A00200") << r.dump() << core_.StderrTail();
  ASSERT_TRUE(peer.Apply(r["data"]["answerToClientOffer"]).has_value());
  ASSERT_TRUE(peer.Connected()) << core_.StderrTail();

  // The relay candidate's port is opened at the OS service by the system, not kept.
  bool opened = false;
  for (auto end = std::chrono::steady_clock::now() + 10s; !opened && std::chrono::steady_clock::now() < end;) {
    for (const auto& rec : os_.Requests()) {
      if (rec.path != "/os/ethernet/port/allow") continue;
      opened = true;
      EXPECT_NE(rec.body.find("ice-candidate"), std::string::npos) << rec.body;
      EXPECT_NE(rec.raw_query.find("byTarvelle=true"), std::string::npos) << rec.raw_query;
      EXPECT_NE(rec.raw_query.find("persist=false"), std::string::npos) << rec.raw_query;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(opened);

  struct Case {
    std::string name, url;
    bool login;
    std::string want_code;  // "" : an empty reply body
  } cases[] = {
      {"a forward as the logged-in user", "/tvl/task/list?page=1", true, "A00200"},
      {"the login check applies inside the tunnel too", "/tvl/task/list?page=2", false, "A00401"},
      {"the app gate does not answer a tunnelled caller", "/tvl/v2/app/kv/value?key=k", false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os_.Clear();
    auto ch = peer.Open("p" + std::to_string(n++));
    ASSERT_NE(ch, nullptr);
    nlohmann::json head{{"method", "GET"}, {"url", c.url}, {"headers", {{"x-username", "mallory"}}}};
    if (c.login) {
      head["headers"]["x-token"] = "tok";
      head["headers"]["x-device-id"] = "dev1";
    }
    ASSERT_TRUE(TestPeer::SendHead(*ch, head).has_value());
    auto ex = TestPeer::ReadReply(ch);
    ASSERT_TRUE(ex.head_ok) << core_.StderrTail();
    EXPECT_EQ(ex.head["statusCode"], 200);
    EXPECT_TRUE(ex.ended);
    if (c.want_code.empty()) {
      EXPECT_EQ(ex.body, "");
    } else {
      auto body = nlohmann::json::parse(ex.body, nullptr, false);
      EXPECT_EQ(body.is_object() ? body.value("code", "") : "", c.want_code) << ex.body;
    }
    bool forwarded = false;
    for (const auto& rec : os_.Requests()) {
      if (rec.path != "/os/task/list") continue;
      forwarded = true;
      EXPECT_EQ(rec.headers.Get("x-username"), "alice");
      EXPECT_EQ(rec.raw_query, "page=1");
    }
    EXPECT_EQ(forwarded, c.login);
  }
  // The local call of a direct client on the web port is judged by the gate instead.
  web::ClientRequest direct{"GET", core_.Url("/tvl/v2/app/kv/value?key=k"), {}, "", nullptr, 10s};
  auto d = client_.Do(std::move(direct));
  ASSERT_TRUE(d.has_value());
  auto dj = (*d)->JSON();
  ASSERT_TRUE(dj.has_value());
  EXPECT_EQ((*dj)["code"], "A00401");
}

// A websocket over a data channel reaches the push hub through the core's relay route,
// behind the login check, as the logged-in user; the peer's close ends it at the hub.
TEST_F(TunnelProgramTest, ALoggedInPeerTalksToThePushHubOverAWebsocketChannel) {
  TestPeer peer(PeerConfig());
  ASSERT_NO_FATAL_FAILURE(Connect(peer));

  // Without a login the core declines the handshake: no reply head, the channel ends.
  auto refused = peer.Open("ws-no-login");
  ASSERT_NE(refused, nullptr);
  ASSERT_TRUE(TestPeer::SendHead(*refused, {{"proxyMode", 1}, {"url", "/tvl/ws?deviceId=dev1"}}).has_value());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(TestPeer::ReadWithin(refused, 15s, true).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the channel stayed open";
  EXPECT_EQ(HubConns(), 0u);

  auto ch = peer.Open("ws");
  ASSERT_NE(ch, nullptr);
  nlohmann::json head{{"proxyMode", 1},
                      {"url", "/tvl/ws"},
                      {"headers", {{"x-token", "tok-alice-dev1"}, {"x-device-id", "dev1"}, {"x-username", "mallory"}}}};
  ASSERT_TRUE(TestPeer::SendHead(*ch, head).has_value());
  auto reply = TestPeer::ReadWithin(ch, 20s, true);
  ASSERT_TRUE(reply.has_value()) << core_.StderrTail();
  EXPECT_EQ(nlohmann::json::parse(*reply, nullptr, false)["statusCode"], 101) << *reply;
  EXPECT_EQ(TestPeer::ReadWithin(ch, 10s, true), std::optional<std::string>("connected"));

  auto req = nlohmann::json{{"eventName", "client_business_operation"},
                            {"payload", {{"method", kEchoMethod}, {"requestId", "1"}, {"params", {{"n", 7}}}}}};
  ASSERT_TRUE(TestPeer::SendFrame(*ch, req.dump()).has_value());
  auto echo = TestPeer::ReadWithin(ch, 10s, true);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(nlohmann::json::parse(*echo, nullptr, false), (nlohmann::json{{"user", "alice"}, {"params", {{"n", 7}}}}));
  auto conns = hub_->hub->GetUserConns("alice");
  ASSERT_TRUE(conns.has_value());
  conns->WsSendMsg({{"eventName", "server_notice"}});
  auto notice = TestPeer::ReadWithin(ch, 10s, true);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(nlohmann::json::parse(*notice, nullptr, false)["eventName"], "server_notice");

  ch->Close();
  bool gone = false;
  for (auto end = std::chrono::steady_clock::now() + 10s; !gone && std::chrono::steady_clock::now() < end;) {
    gone = HubConns() == 0;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the hub kept the connection";
}

}  // namespace
}  // namespace tvl::core::rtctunnel
