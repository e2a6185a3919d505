/*
 * Tests a websocket hub end to end: a real TLS server on a loopback port, with clients that go
 * through the HTTP upgrade. HubTest makes a certificate, runs StartListener on its own thread and
 * hands tests the port; Users stands in for the user service and TcpPeer for the local program
 * behind the bridge. Join returns only after the greeting, by which time the connection is in the
 * registry, so tests can query the hub straight away. Effects that come from the server's threads,
 * such as removal after an end, are polled or waited for with a time limit.
 */
#include "os/internal/osservice/websocket/websocket_handler.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "common/sutils/cmd.h"
#include "os/internal/osservice/testing/fakes.h"
#include "os/internal/osservice/websocket/testing/hub_client.h"

namespace tvl::osservice {
namespace {

using namespace std::chrono_literals;
using testing::HubClient;

// Tokens "tok-<user>-<device>" are valid; "admin" is the administrator.
class Users : public fakes::UserStubs {
 public:
  void Check() override {}
  Status Init() override { return Ok(); }
  Status Destroy() override { return Ok(); }
  // The expected token is rebuilt from the device id given, so a token is tied to both user and
  // device: tok-alice-d2 sent with device d1 is compared with tok-alice-d1 and fails.
  Result<osentity::LoginDeviceResp> ValidateToken(const osentity::DeviceToken& t) override {
    for (const char* u : {"alice", "bob", "admin", "init"}) {
      if (t.Token == std::string("tok-") + u + "-" + t.DeviceID) return osentity::LoginDeviceResp{u, "", 0};
    }
    return Err("token expired");
  }
  // Every name is found, so a refusal on the bridge for alice comes from the Admin flag and not
  // from a failed lookup.
  std::optional<osentity::UserInfo> SearchUser(const osentity::SearchUserParam& p) override {
    osentity::UserInfo u;
    u.Username = p.Username;
    u.Admin = p.Username == "admin";
    return u;
  }
};

std::string TempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "tvl-hub-XXXXXX").string();
  return mkdtemp(t.data());
}

// A TCP echo-and-record server on a free loopback port for the bridge.
class TcpPeer {
 public:
  TcpPeer() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~TcpPeer() {
    ::shutdown(lfd_, SHUT_RDWR);
    ::close(lfd_);
    if (cfd_ >= 0) ::close(cfd_);
  }
  // Accepts one connection and reads until `n` bytes have come (bounded by the
  // socket's time-out); returns them.
  std::string AcceptAndRead(size_t n) {
    // The connection is kept in cfd_ because Write sends on it; Write therefore works only after
    // this call.
    cfd_ = ::accept(lfd_, nullptr, nullptr);
    if (cfd_ < 0) return {};
    // Without this a bridge that loses bytes would block recv for good; after 10 s recv fails and
    // the bytes so far are returned.
    timeval tv{10, 0};
    ::setsockopt(cfd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[65536];
    while (got.size() < n) {
      ssize_t r = ::recv(cfd_, buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  // A short count is taken as failure. MSG_NOSIGNAL turns a closed connection into a false result
  // instead of a SIGPIPE.
  bool Write(const std::string& s) { return ::send(cfd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  int port = 0;

 private:
  int lfd_ = -1, cfd_ = -1;
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    auto st = sutils::RunCmd(sutils::WithTimeout(
        sutils::Cmd("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-days",
                                "1", "-keyout", dir_ + "/key.pem", "-out", dir_ + "/tvl.cert"}),
        60s));
    ASSERT_TRUE(st.has_value()) << st.error().msg;
  }
  // Destroy comes first: it ends the server, which lets StartListener return and serve_ become
  // ready. serve_ is not valid when the test stopped before Start. The directory goes last, after
  // the server that reads the certificate.
  void TearDown() override {
    if (hub_) (void)hub_->Destroy();
    if (serve_.valid()) serve_.wait_for(10s);
    std::filesystem::remove_all(dir_);
  }
  // Starts the hub and returns once it listens. Ping 0 turns pinging off, so only a test that asks
  // for pings gets them; with_users=false leaves the hub without a user service.
  void Start(std::vector<int> proxy_ports = {}, std::chrono::milliseconds ping = 0ms, bool with_users = true) {
    HubOptions o;
    o.port = 0;
    o.cert_file = dir_ + "/tvl.cert";
    o.key_file = dir_ + "/key.pem";
    o.proxy_ports = std::move(proxy_ports);
    o.ping_interval = ping;
    o.max_message = 4096;
    o.max_proxy_message = 1u << 20;
    auto users = std::make_shared<Users>();
    if (with_users) o.users = [users]() -> std::shared_ptr<UserService> { return users; };
    o.mode = [this] { return mode_.load(); };
    hub_ = std::make_shared<WebsocketHandler>([o] { return Result<HubOptions>(o); });
    // StartListener blocks until the server ends, hence the extra thread. The lambda holds its own
    // reference to the hub, so the hub outlives the call.
    serve_ = std::async(std::launch::async, [h = hub_] { return h->StartListener(); });
    auto p = hub_->WaitListening(20s);
    ASSERT_TRUE(p.has_value());
    port_ = *p;
  }
  // Without tok the matching valid token is made, e.g. tok-alice-d1; a given tok is sent as it is,
  // even when empty.
  static HubClient::Headers Id(const std::string& u, const std::string& g, const std::string& n,
                               const std::string& d, std::optional<std::string> tok = std::nullopt) {
    HubClient::Headers h{{"x-username", u}, {"x-group-name", g}, {"x-namespace", n}, {"x-device-id", d}};
    h.emplace_back("x-token", tok ? *tok : "tok-" + u + "-" + d);
    return h;
  }
  // Connects and reads the greeting.
  std::unique_ptr<HubClient> Join(const std::string& u, const std::string& g, const std::string& n,
                                  const std::string& d) {
    auto c = std::make_unique<HubClient>();
    EXPECT_EQ(c->Connect(port_, "/ws", Id(u, g, n, d)), 101) << u << "/" << d;
    EXPECT_EQ(c->Recv().value_or("<none>"), "connected");
    return c;
  }
  size_t Count(const Result<WsConns>& r) { return r ? r->size() : 0; }

  std::string dir_;
  std::shared_ptr<WebsocketHandler> hub_;
  std::future<Status> serve_;
  int port_ = 0;
  std::atomic<osconst::Mode> mode_{osconst::kModeNormal};
};

TEST(ParseWebsocketReqTest, FormsAndDepth) {
  // nested(2) gives [[]]. Depth 60 must pass, and depth 100000 must be turned down by the depth
  // check that runs ahead of the parser.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"eventName":"e","payload":{"method":"m","requestId":"1","params":{"a":1}}})", true},
      {R"({"eventName":"e","payload":{"method":"m","requestId":"1","params":)" + nested(60) + "}}", true},
      {R"({"eventName":"e","payload":{"method":"m","requestId":"1","params":)" + nested(100000) + "}}", false},
      {R"({"eventName":1})", false},
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseWebsocketReq(c.text).has_value(), c.ok) << c.text.substr(0, 80);
}

TEST_F(HubTest, RefusedConnections) {
  Start();
  struct Case {
    std::string name, target;
    HubClient::Headers headers;
    osconst::Mode mode;
    int status;
  };
  // A field that is empty or absent gives 400, a token that does not fit gives 401, and 403 comes
  // from the administrator check after a valid login. The init row gets 400 because the mode is
  // not the initial one, so its empty token counts as missing.
  const Case cases[] = {
      {"no user", "/ws", {{"x-group-name", "alice"}, {"x-namespace", "main"}, {"x-device-id", "d1"}}, 3, 400},
      {"no group", "/ws", {{"x-username", "alice"}, {"x-namespace", "main"}, {"x-device-id", "d1"}}, 3, 400},
      {"no namespace", "/ws", {{"x-username", "alice"}, {"x-group-name", "alice"}, {"x-device-id", "d1"}}, 3, 400},
      {"no device", "/ws", {{"x-username", "alice"}, {"x-group-name", "alice"}, {"x-namespace", "main"}}, 3, 400},
      {"no token", "/ws", Id("alice", "alice", "main", "d1", ""), 3, 400},
      {"token in the query only", "/ws?token=tok-alice-d1", Id("alice", "alice", "main", "d1", ""), 3, 400},
      {"expired token", "/ws", Id("alice", "alice", "main", "d1", "stale"), 3, 401},
      {"another user's token", "/ws", Id("alice", "alice", "main", "d1", "tok-bob-d1"), 3, 401},
      {"token of another device", "/ws", Id("alice", "alice", "main", "d1", "tok-alice-d2"), 3, 401},
      {"init outside the setup", "/ws", Id("init", "init", "main", "d1", ""), 3, 400},
      {"member on the bridge", "/ws/proxy", Id("alice", "alice", "main", "d1"), 3, 403},
  };
  for (const auto& c : cases) {
    mode_ = c.mode;
    HubClient cl;
    EXPECT_EQ(cl.Connect(port_, c.target, c.headers), c.status) << c.name;
  }
  auto all = hub_->GetAllConns();
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty()) << "a refused connection was registered";

  // Identity in the query (the token in its header) and the setup's pseudo-user.
  HubClient q;
  EXPECT_EQ(q.Connect(port_, "/ws?username=bob&groupname=bob&namespace=main&deviceId=q1", {{"x-token", "tok-bob-q1"}}),
            101);
  EXPECT_EQ(q.Recv().value_or(""), "connected");
  mode_ = osconst::kModeInitial;
  HubClient init;
  EXPECT_EQ(init.Connect(port_, "/ws", Id("init", "init", "main", "i1", "")), 101);
  EXPECT_EQ(init.Recv().value_or(""), "connected");  // registered before the greeting
  EXPECT_EQ(Count(hub_->GetUserConns("init")), 1u);
}

// A hub with no user service reports an error that does not begin with Missing, so even a
// well-formed token gets 401 and not 400.
TEST_F(HubTest, WithoutTheUserServiceEveryTokenIsRefused) {
  Start({}, 0ms, /*with_users=*/false);
  HubClient c;
  EXPECT_EQ(c.Connect(port_, "/ws", Id("alice", "alice", "main", "d1")), 401);
}

TEST_F(HubTest, RegistryFollowsConnectionsAndTheirEnds) {
  Start();
  // alice's d1 joins three spaces and bob's d9 two. The counts below add up from these five
  // connections: group/common holds one of each user, hence 2.
  auto a1 = Join("alice", "alice", "main", "d1");
  auto a1priv = Join("alice", "alice", "private", "d1");
  auto b = Join("bob", "bob", "main", "d9");
  auto bg = Join("bob", "group", "common", "d9");
  auto ag = Join("alice", "group", "common", "d1");

  auto dev = hub_->GetOnlineUserDevices("alice");
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ(*dev, std::vector<std::string>{"d1"}) << "a device in three spaces is listed once";
  EXPECT_EQ(Count(hub_->GetUserConns("alice")), 3u);
  EXPECT_EQ(Count(hub_->GetUserGroupNamespaceConns({"group", "group", "common"})), 2u);
  EXPECT_EQ(Count(hub_->GetUserGroupNamespaceConns({"alice", "alice", "main"})), 1u);
  EXPECT_EQ(Count(hub_->GetDeviceConns("d9")), 2u);
  EXPECT_EQ(Count(hub_->Listeners().GetUserDeviceConn("alice", "d1")), 3u);
  EXPECT_EQ(hub_->GetUserConns("carol").error().msg, "user not connect");
  EXPECT_EQ(hub_->GetOnlineUserDevices("carol").error().msg, "未找到在线设备");
  EXPECT_EQ(hub_->GetUserGroupNamespaceConns({"alice", "alice", "nope"}).error().msg, "namespace not connect");
  EXPECT_EQ(hub_->GetUserGroupNamespaceDeviceConns("d1", {"alice", "alice", "nope"}).error().msg,
            "user namespace not connect");
  EXPECT_EQ(hub_->GetUserGroupNamespaceDeviceConns("d7", {"alice", "alice", "main"}).error().msg,
            "user device not connect");

  // The same device again in the same space: the older one is closed, the newer kept,
  // also after the older one's end has come in.
  auto a1again = Join("alice", "alice", "main", "d1");
  EXPECT_TRUE(a1->WaitEnded()) << "the replaced connection stays open";
  // Gives the old connection's on_close time to run. Had it removed the entry by name alone, the
  // newer connection would be gone and the count below 0.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Count(hub_->GetUserGroupNamespaceDeviceConns("d1", {"alice", "alice", "main"})), 1u);
  auto sent = hub_->GetUserGroupNamespaceDeviceConns("d1", {"alice", "alice", "main"});
  ASSERT_TRUE(sent.has_value());
  sent->WsSendMsg({{"eventName", "server_meta_status"}});
  EXPECT_EQ(a1again->Recv().value_or(""), R"({"eventName":"server_meta_status"})");

  // Ends with and without a close frame both leave the registry.
  b->Close();
  bg->Drop();
  auto gone = [&] { return Count(hub_->GetUserConns("bob")) == 0; };
  // Removal happens on the server's side after the client's end, so this polls for up to 500 x 10
  // ms = 5 s.
  for (int i = 0; i < 500 && !gone(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone()) << "bob's connections are still registered";

  // Closing a device's connections closes it in every space.
  ASSERT_TRUE(hub_->CloseDeviceConns("alice", {"d1", "unknown"}).has_value());
  EXPECT_TRUE(a1again->WaitEnded());
  EXPECT_TRUE(a1priv->WaitEnded());
  EXPECT_TRUE(ag->WaitEnded());
}

TEST_F(HubTest, AStalledClientDoesNotHoldUpTheOthers) {
  Start();
  auto stalled = Join("alice", "alice", "main", "slow");  // never reads again
  auto live = Join("alice", "alice", "main", "fast");
  const std::string big(3000, 'x');
  auto conns = hub_->GetUserConns("alice");
  ASSERT_TRUE(conns.has_value());
  ASSERT_EQ(conns->size(), 2u);
  auto start = std::chrono::steady_clock::now();
  constexpr int kMessages = 2000;  // ~6 MB: far beyond the socket buffers of the stalled one
  // If a send waited for the stalled client, this loop would stop once that client's buffers were
  // full, and the live one would miss messages.
  for (int i = 0; i < kMessages; ++i) conns->WsSendMsg({{"i", i}, {"pad", big}});
  int got = 0;
  while (got < kMessages) {
    auto m = live->Recv(10s);
    if (!m) break;
    ++got;
  }
  EXPECT_EQ(got, kMessages);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(HubTest, BusinessRequestsCarryTheConnectionsIdentity) {
  Start();
  std::promise<WebsocketReq> seen;
  std::atomic<int> calls{0};
  hub_->RegisterHandler("test.echo", [&](const WebsocketReq& r, const WsConns& self) {
    // A promise takes one value and throws on the second, so only the first call sets it; calls
    // still counts the rest.
    if (calls++ == 0) seen.set_value(r);
    osentity::BusinessOpResult res{r.Payload.Method, r.Payload.RequestID, r.Payload.Params};
    nlohmann::json payload;
    osentity::to_json(payload, res);
    self.WsSendMsg({{"eventName", "server_business_operation"}, {"payload", payload}});
  });
  auto c = Join("alice", "alice", "main", "d1");
  // Names bob and a made-up token. The handler must see alice's identity, because ServeHub
  // overwrites both from the connection's login.
  const std::string forged =
      R"({"ugn":{"username":"bob","groupname":"bob","namespace":"private"},"token":"x","eventName":"client_business_operation",)"
      R"("payload":{"method":"test.echo","requestId":"r1","params":{"n":1}}})";
  const std::string unknown =
      R"({"eventName":"client_business_operation","payload":{"method":"test.none","requestId":"r0"}})";
  // The first three are dropped without an answer, each at another check: parsing, event name,
  // handler lookup. The connection stays open, so the fourth gets through.
  ASSERT_TRUE(c->Send("not json"));
  ASSERT_TRUE(c->Send(R"({"eventName":"other","payload":{"method":"test.echo","requestId":"rx"}})"));
  ASSERT_TRUE(c->Send(unknown));
  ASSERT_TRUE(c->Send(forged));
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  WebsocketReq r = f.get();
  EXPECT_EQ(r.UGN, (osentity::UserGroupNamespace{"alice", "alice", "main"}));
  EXPECT_EQ(r.Token, "tok-alice-d1");
  auto reply = nlohmann::json::parse(c->Recv().value_or("{}"));
  EXPECT_EQ(reply["payload"]["requestId"], "r1") << "only the business request is answered";
  EXPECT_EQ(reply["payload"]["response"]["n"], 1);
  EXPECT_EQ(calls.load(), 1);
  hub_->UnregisterHandler("test.echo");

  // A message above the limit ends the connection.
  ASSERT_TRUE(c->Send(std::string(8192, 'a')));
  EXPECT_TRUE(c->WaitEnded());
}

TEST_F(HubTest, IdleConnectionsArePinged) {
  Start({}, 100ms);
  auto c = Join("alice", "alice", "main", "d1");
  // Two pings show that PingLoop goes on after its first round. At 100 ms each they are due long
  // before the 10 s limit.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (c->Pings() < 2 && std::chrono::steady_clock::now() < until) (void)c->Recv(200ms);
  EXPECT_GE(c->Pings(), 2);
}

TEST_F(HubTest, BridgeRefusalsAndBytesBothWays) {
  // off_list listens too, so its port could be dialled; a refusal there comes from the allow list
  // and not from a failed connect.
  TcpPeer peer, off_list;
  Start({peer.port});
  auto admin = Id("admin", "admin", "main", "a1");
  struct Case {
    std::string name, first;
  };
  const Case refused[] = {
      {"no params", R"({"eventName":"x","payload":{"method":"proxy","requestId":"1"}})"},
      {"port 0", R"({"eventName":"x","payload":{"method":"proxy","requestId":"1","params":{"port":0}}})"},
      {"port off the list",
       R"({"eventName":"x","payload":{"method":"proxy","requestId":"1","params":{"port":)" + std::to_string(off_list.port) + "}}}"},
      {"a service port", R"({"eventName":"x","payload":{"method":"proxy","requestId":"1","params":{"port":40000}}})"},
      {"not json", "hello"},
  };
  for (const auto& c : refused) {
    HubClient cl;
    // The upgrade succeeds in each case because the port comes in the first message; the refusal
    // shows as a closed connection.
    ASSERT_EQ(cl.Connect(port_, "/ws/proxy", admin), 101) << c.name;
    ASSERT_TRUE(cl.Send(c.first)) << c.name;
    EXPECT_TRUE(cl.WaitEnded()) << c.name;
  }

  HubClient cl;
  ASSERT_EQ(cl.Connect(port_, "/ws/proxy", admin), 101);
  ASSERT_TRUE(cl.Send(R"({"eventName":"x","payload":{"method":"proxy","requestId":"1","params":{"port":)" +
                      std::to_string(peer.port) + "}}}"));
  std::string up;
  for (int i = 0; i < 100000; ++i) up.push_back(static_cast<char>('a' + i % 26));
  // Runs beside the sends, so that the peer drains bytes while they come. It waits for 2 x 100000
  // = 200000 bytes.
  auto reading = std::async(std::launch::async, [&] { return peer.AcceptAndRead(2 * up.size()); });
  ASSERT_TRUE(cl.Send(up, true));
  ASSERT_TRUE(cl.Send(up.substr(0, 7) + up.substr(7), true));
  ASSERT_EQ(reading.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(reading.get(), up + up) << "the bytes reached the TCP side out of order or cut";

  // 300000 bytes exceed the bridge's 64 KiB read buffer, so they arrive as at least five messages.
  std::string down(300000, '\0');
  // Multiplying by 7 runs through all 256 byte values, zero included, so text handling on the way
  // would show.
  for (size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(peer.Write(down));
  std::string got;
  while (got.size() < down.size()) {
    auto m = cl.Recv(10s);
    if (!m) break;
    EXPECT_TRUE(cl.LastBinary());
    got += *m;
  }
  EXPECT_EQ(got, down);
}

}  // namespace
}  // namespace tvl::osservice
