// The relay, port and OpenVPN routes on a real server over a network service that
// records what each route asks of it: parameter replies, query defaults, the
// operations' answers and empty lists, the deferred strategy apply and the download.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "common/web/testing/route_server.h"
#include "os/cmd/ethernet/routes_ethernet.h"
#include "os/cmd/tests/test_util.h"
#include "os/internal/osservice/testing/fakes.h"

namespace tvl::ethernetroutes {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Records each call as one line and answers from its switches.
class Recorder : public osservice::fakes::FakeNetwork {
 public:
  Recorder() : FakeNetwork("network", std::make_shared<osservice::fakes::Journal>()) {}

  // Returns a copy made under the lock, because the strategy route records its call in the
  // background while the test thread reads.
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Drops the recorded lines and nothing else: fail, ports and sessions keep their values for the
  // later requests of the same test.
  void Clear() {
    std::lock_guard l(mu_);
    calls_.clear();
  }
  // Waits until a call starting with `prefix` has been made.
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    // The predicate is checked before the first wait, so a call made before WaitFor was entered
    // counts as well. When the limit passes, the result is the predicate's last value, false if no
    // line matched.
    return cv_.wait_for(l, limit, [&] {
      for (auto& c : calls_) {
        if (c.starts_with(prefix)) return true;
      }
      return false;
    });
  }

  // Once set, it stays in force for the rest of the test; Rec hands it out as the error of each
  // operation recorded with can_fail left at true.
  std::string fail;  // every operation that can fail answers this text when set
  // Empty unless a test fills it, and the "/ports" route is expected to answer null for that, not
  // an empty array.
  std::vector<osentity::PortsReqEntity> ports;
  std::vector<osentity::OpenvpnUserSessionEntity> sessions;

  Status EnableFrp() override { return Rec("EnableFrp"); }
  Status DisableFrp() override { return Rec("DisableFrp"); }
  // Flags are written out as words, so a case can compare the whole call as text, such as
  // "RefreshFrp false".
  Status RefreshFrp(bool f) override { return Rec("RefreshFrp " + B(f)); }
  // The function returns nothing, so no failure can be reported: can_fail is false and the status
  // is discarded.
  void ExportSNWlanIP(bool t) override { (void)Rec("ExportSNWlanIP " + B(t), false); }
  // The comma expression records the call, discards its status and then yields true, which the
  // "/frp/status" case expects as its data.
  bool StatusFrp() override { return (void)Rec("StatusFrp", false), true; }
  // This getter, the node list and GetAllowPorts record nothing, which is why their rows in the
  // table expect an empty call list on success.
  std::vector<qovr::FrpURL> GetFrpURLs() override { return {{1, "https://a.relay/x/tvl"}}; }
  std::vector<osentity::DeviceClusterInfoList> GetFrpNodeList() override { return {}; }
  // Mode, address and flag are separated by single spaces, so an empty address leaves two in a
  // row: "SetFrpNodeStrategy 1  true".
  Status SetFrpNodeStrategy(const osentity::DeviceClusterStrategy& s, bool enable) override {
    return Rec("SetFrpNodeStrategy " + std::to_string(s.Mode) + " " + s.Address + " " + B(enable));
  }
  std::vector<osentity::PortsReqEntity> GetAllowPorts() override { return ports; }
  // Each port adds a space and its number after the two flags, for example "AllowPorts true false
  // 45000". An empty list adds nothing and leaves "AllowPorts false true". The other fields of an
  // entry are not recorded.
  Status AllowPorts(const std::vector<osentity::PortsReqEntity>& e, bool by, bool persist) override {
    std::string p;
    for (auto& x : e) p += " " + std::to_string(x.Port);
    return Rec("AllowPorts " + B(by) + " " + B(persist) + p);
  }
  // Same line format as AllowPorts, but the list holds bare numbers: ports 50001 and 50002 give
  // "DisablePorts false true 50001 50002".
  Status DisablePorts(const std::vector<int64_t>& e, bool by, bool persist) override {
    std::string p;
    for (auto x : e) p += " " + std::to_string(x);
    return Rec("DisablePorts " + B(by) + " " + B(persist) + p);
  }
  Status OpenvpnEnable() override { return Rec("OpenvpnEnable"); }
  Status OpenvpnDisable() override { return Rec("OpenvpnDisable"); }
  bool OpenvpnEnableStatus() override { return (void)Rec("OpenvpnEnableStatus", false), true; }
  // Without a session name the line ends in a space, "OpenvpnAddUserSession alice ", and the table
  // expects exactly that. The returned id is fixed so that the reply can be compared.
  Result<std::string> OpenvpnAddUserSession(const std::string& u, const std::string& n) override {
    if (auto st = Rec("OpenvpnAddUserSession " + u + " " + n); !st) return Err(st.error());
    return std::string("0f3e1b52-aaaa-bbbb-cccc-123456789012");
  }
  Status OpenvpnDelUserSession(const std::string& u, const std::string& s) override {
    return Rec("OpenvpnDelUserSession " + u + " " + s);
  }
  // An empty name leaves two spaces before the flag, as in "OpenvpnUpdateUserSession alice s1
  // false".
  Status OpenvpnUpdateUserSession(const std::string& u, const std::string& s, const std::string& n, bool r) override {
    return Rec("OpenvpnUpdateUserSession " + u + " " + s + " " + n + " " + B(r));
  }
  Result<std::vector<osentity::OpenvpnUserSessionEntity>> OpenvpnGetUserSessions(const std::string& u) override {
    if (auto st = Rec("OpenvpnGetUserSessions " + u); !st) return Err(st.error());
    return sessions;
  }
  // This text differs from the one of GetFrpOpenvpnUserConf in host and port, so the download test
  // can tell from the body which of the two was asked.
  Result<std::string> OpenvpnGetLanConf(const std::string& u, const std::string& s) override {
    if (auto st = Rec("OpenvpnGetLanConf " + u + " " + s); !st) return Err(st.error());
    return std::string("client\nremote 192.168.77.66 1194\n");
  }
  Result<std::string> GetFrpOpenvpnUserConf(const std::string& u, const std::string& s) override {
    if (auto st = Rec("GetFrpOpenvpnUserConf " + u + " " + s); !st) return Err(st.error());
    return std::string("client\nremote registry.test 41194\n");
  }
  // Succeeds with an empty text even when fail is set; the download test uses it to show that an
  // empty configuration is still sent as a file.
  Result<std::string> GetDDNSOpenvpnUserConf(const std::string& u, const std::string& s) override {
    (void)Rec("GetDDNSOpenvpnUserConf " + u + " " + s, false);
    return std::string();
  }
  Status EnableFrpOpenvpnProxy() override { return Rec("EnableFrpOpenvpnProxy"); }
  Status DisableFrpOpenvpnProxy() override { return Rec("DisableFrpOpenvpnProxy"); }
  // Answers false where the other two status calls answer true, so the table covers both values of
  // a status reply.
  bool StatusFrpOpenvpnProxy() override { return (void)Rec("StatusFrpOpenvpnProxy", false), false; }

 private:
  static std::string B(bool b) { return b ? "true" : "false"; }
  // The call is stored before the failure is decided, so a refused operation still shows up in
  // Calls() and WaitFor.
  Status Rec(std::string call, bool can_fail = true) {
    {
      // The inner block releases the mutex before notify_all, so a woken WaitFor can take it at
      // once.
      std::lock_guard l(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
    if (can_fail && !fail.empty()) return Err(fail);
    return Ok();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// The requests go out through a raw helper to the server's port, because these tests need their
// own headers and must see the head of the reply. The routes talk to net_, where each test sets
// the answers and reads the calls.
class RemoteRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace("/os/ethernet", [this](web::RouteGroup& g) {
      // net_ is created with the fixture, before the server, and TearDown drops the server first,
      // so the routes do not outlive the recorder they reach through this callable.
      RegisterEthernetRoutesWith(g, [this] { return std::static_pointer_cast<osservice::NetworkService>(net_); });
    });
    port_ = server_->Port();
    // Without a port no request can be sent, so the assertion stops the test here.
    ASSERT_GT(port_, 0);
  }
  void TearDown() override { server_.reset(); }

  // Adds the route prefix and returns the unparsed reply: the envelope tests pass it to Json(),
  // while the download test reads head and body directly.
  cmd::testutil::RawReply Call(const std::string& method, const std::string& target, const std::string& user = "",
                               const std::string& body = "") {
    std::string headers;
    // An empty user sends no header at all, which is how the cases with "" test a missing caller
    // name.
    if (!user.empty()) headers += "x-username: " + user + "\r\n";
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return cmd::testutil::Request(port_, method, "/os/ethernet" + target, headers, body);
  }

  std::shared_ptr<Recorder> net_ = std::make_shared<Recorder>();
  std::optional<web::testing::RouteServer> server_;
  int port_ = 0;
};

// Walks one table of requests through the routes. For forceAuto, "false" and "0" switch it off
// while "maybe" falls back to the default true; for rotate, "often" falls back to false. An
// unreadable flag therefore gives the default and no parameter error.
TEST_F(RemoteRoutesTest, EachRouteReachesItsOperationWithItsDefaults) {
  // States the precondition of the "/ports" row: with no ports its data is null, whereas the empty
  // cluster list comes back as [].
  net_->ports = {};
  struct Case {
    std::string method, target, user, body;
    std::string code;
    json data;
    // The exact lines expected from the recorder, in order. An empty list goes with a refused
    // request, with a getter that is not recorded, and with the ddns proxy routes, which succeed
    // without calling a recorded operation.
    std::vector<std::string> calls;
  } cases[] = {
      {"GET", "/frp/cluster/list", "", "", "A00200", json::array(), {}},
      {"GET", "/frp/strategy", "", "", "A00200", json{{"mode", 1}, {"address", ""}}, {}},
      {"POST", "/frp/enable", "", "", "A00200", nullptr, {"EnableFrp"}},
      {"POST", "/frp/disable", "", "", "A00200", nullptr, {"DisableFrp"}},
      {"POST", "/frp/refresh", "", "", "A00200", nullptr, {"RefreshFrp true", "ExportSNWlanIP true"}},
      {"POST", "/frp/refresh?forceAuto=false", "", "", "A00200", nullptr, {"RefreshFrp false", "ExportSNWlanIP true"}},
      {"POST", "/frp/refresh?forceAuto=0", "", "", "A00200", nullptr, {"RefreshFrp false", "ExportSNWlanIP true"}},
      {"POST", "/frp/refresh?forceAuto=maybe", "", "", "A00200", nullptr, {"RefreshFrp true", "ExportSNWlanIP true"}},
      {"GET", "/frp/status", "", "", "A00200", true, {"StatusFrp"}},
      {"GET", "/frp/url", "", "", "A00200", json::array({{{"Type", 1}, {"URL", "https://a.relay/x/tvl"}}}), {}},
      {"GET", "/ports", "", "", "A00200", nullptr, {}},
      {"POST", "/port/allow", "", R"({"ports":[{"type":1,"port":50001}]})", "A00200", nullptr,
       {"AllowPorts false true 50001"}},
      {"POST", "/port/allow?byTarvelle=true&persist=false", "", R"({"ports":[{"type":1,"port":45000}]})", "A00200",
       nullptr, {"AllowPorts true false 45000"}},
      {"POST", "/port/allow", "", R"({"ports":null})", "A00200", nullptr, {"AllowPorts false true"}},
      {"POST", "/port/disable", "", R"({"ports":[50001,50002]})", "A00200", nullptr,
       {"DisablePorts false true 50001 50002"}},
      {"POST", "/port/disable?byTarvelle=1", "", R"({"ports":[22]})", "A00200", nullptr, {"DisablePorts true true 22"}},
      {"POST", "/vpn/enable", "", "", "A00200", nullptr, {"OpenvpnEnable"}},
      {"GET", "/vpn/status", "", "", "A00200", true, {"OpenvpnEnableStatus"}},
      {"POST", "/vpn/disable", "", "", "A00200", nullptr, {"OpenvpnDisable"}},
      {"POST", "/vpn/add/user", "alice", "", "A00200", "0f3e1b52-aaaa-bbbb-cccc-123456789012",
       {"OpenvpnAddUserSession alice "}},
      {"POST", "/vpn/add/user?name=My%20phone", "alice", "", "A00200", "0f3e1b52-aaaa-bbbb-cccc-123456789012",
       {"OpenvpnAddUserSession alice My phone"}},
      {"POST", "/vpn/del/user?sessionId=s1", "alice", "", "A00200", nullptr, {"OpenvpnDelUserSession alice s1"}},
      {"POST", "/vpn/update/user?sessionId=s1", "alice", "", "A00200", nullptr,
       {"OpenvpnUpdateUserSession alice s1  false"}},
      {"POST", "/vpn/update/user?sessionId=s1&name=tab&rotate=true", "alice", "", "A00200", nullptr,
       {"OpenvpnUpdateUserSession alice s1 tab true"}},
      {"POST", "/vpn/update/user?sessionId=s1&rotate=often", "alice", "", "A00200", nullptr,
       {"OpenvpnUpdateUserSession alice s1  false"}},
      {"GET", "/vpn/user/sessions", "alice", "", "A00200", nullptr, {"OpenvpnGetUserSessions alice"}},
      {"POST", "/vpn/enable/frp/proxy", "", "", "A00200", nullptr, {"EnableFrpOpenvpnProxy"}},
      {"POST", "/vpn/disable/frp/proxy", "", "", "A00200", nullptr, {"DisableFrpOpenvpnProxy"}},
      {"GET", "/vpn/status/frp/proxy", "", "", "A00200", false, {"StatusFrpOpenvpnProxy"}},
      {"POST", "/vpn/enable/ddns/proxy", "", "", "A00200", nullptr, {}},
      {"POST", "/vpn/disable/ddns/proxy", "", "", "A00200", nullptr, {}},
      {"GET", "/vpn/status/ddns/proxy", "", "", "A00200", nullptr, {}},
      // parameter replies: nothing is called
      {"POST", "/port/allow", "", "", "A00400", nullptr, {}},
      {"POST", "/port/allow", "", "{bad", "A00400", nullptr, {}},
      {"POST", "/port/allow", "", R"({"ports":{"port":1}})", "A00400", nullptr, {}},
      {"POST", "/port/disable", "", R"({"ports":["x"]})", "A00400", nullptr, {}},
      {"POST", "/vpn/del/user", "alice", "", "A00400", nullptr, {}},
      {"POST", "/vpn/update/user?name=x", "alice", "", "A00400", nullptr, {}},
      {"GET", "/vpn/user/config?type=lan", "alice", "", "A00400", nullptr, {}},
      // the caller's name is required and must be a user name
      {"POST", "/vpn/add/user", "", "", "A00400", nullptr, {}},
      {"GET", "/vpn/user/sessions", "../etc", "", "A00400", nullptr, {}},
      {"POST", "/vpn/del/user?sessionId=s1", "-rf", "", "A00400", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    // The recorder is shared by all rows, so the lines of the previous request must go before the
    // comparison below.
    net_->Clear();
    auto r = Call(c.method, c.target, c.user, c.body);
    // Refusals also travel with HTTP 200; the difference is in the envelope's code.
    ASSERT_EQ(r.status, 200);
    auto j = cmd::testutil::Json(r);
    EXPECT_EQ(j.value("code", ""), c.code) << r.body;
    if (c.code == "A00200") {
      EXPECT_EQ(j.value("msg", ""), "ok");
      if (c.target == "/frp/strategy") {
        // For the strategy the mode alone is compared; the address given in the table is not
        // checked.
        EXPECT_EQ(j["data"]["mode"], 1);
      } else {
        EXPECT_EQ(j["data"], c.data) << r.body;
      }
    } else {
      EXPECT_TRUE(j["data"].is_null());
    }
    // Whole vectors are compared, so an extra call, a missing one or a changed order fails. A
    // refresh, for instance, must record RefreshFrp before ExportSNWlanIP.
    EXPECT_EQ(net_->Calls(), c.calls);
  }
}

TEST_F(RemoteRoutesTest, ListsAndOperationErrors) {
  net_->sessions = {{"s1", "phone", 1765000000000}};
  net_->ports = {{1, "web", 50001, 0, 0}};
  auto sessions = cmd::testutil::Json(Call("GET", "/vpn/user/sessions", "alice"));
  // The expected JSON fixes the wire names of a session as well as its values: sessionId, name and
  // createTime.
  EXPECT_EQ(sessions["data"], json::parse(R"([{"sessionId":"s1","name":"phone","createTime":1765000000000}])"));
  auto ports = cmd::testutil::Json(Call("GET", "/ports"));
  ASSERT_EQ(ports["data"].size(), 1u);
  EXPECT_EQ(ports["data"][0]["port"], 50001);

  // Set after the two list checks, which need success, and kept to the end of the test. The
  // non-ASCII text also shows that an operation's message reaches the reply unaltered.
  net_->fail = "未开启openvpn";
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/vpn/enable"},
           {"POST", "/vpn/add/user"},
           {"POST", "/vpn/update/user?sessionId=s1"},
           {"GET", "/vpn/user/sessions"},
           {"POST", "/vpn/enable/frp/proxy"},
           {"POST", "/vpn/disable/frp/proxy"},
           {"POST", "/frp/enable"},
           {"POST", "/port/allow"},
           {"GET", "/vpn/user/config?sessionId=s1&type=lan"},
           {"GET", "/vpn/user/config?sessionId=s1&type=frp"}}) {
    SCOPED_TRACE(target);
    // The port route needs a body that parses, or it would answer A00400 before asking the
    // operation. The other targets are sent without one.
    auto r = Call(method, target, "alice", target.starts_with("/port") ? R"({"ports":[]})" : "");
    auto j = cmd::testutil::Json(r);
    EXPECT_EQ(j.value("code", ""), "A00500") << r.body;
    EXPECT_EQ(j.value("msg", ""), "未开启openvpn");
  }
  // the switches that always succeed
  for (auto target : {"/vpn/disable", "/frp/disable", "/frp/refresh"}) {
    // fail is still set, so DisableFrp, RefreshFrp and OpenvpnDisable each return an error here,
    // and the routes are expected to answer success all the same.
    EXPECT_EQ(cmd::testutil::Json(Call("POST", target)).value("code", ""), "A00200") << target;
  }
}

// A successful download is the bare file and not an envelope, so head and body are checked as they
// came. The file name is taken from the caller's name, alice, and not from the session id.
TEST_F(RemoteRoutesTest, ConfigurationDownload) {
  struct Case {
    std::string type, body;
  } cases[] = {
      {"lan", "client\nremote 192.168.77.66 1194\n"},
      {"frp", "client\nremote registry.test 41194\n"},
      {"ddns", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto r = Call("GET", "/vpn/user/config?sessionId=s1&type=" + c.type, "alice");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("Content-Type: application/octet-stream"), std::string::npos) << r.head;
    EXPECT_NE(r.head.find("Content-Disposition: attachment; filename=\"alice.ovpn\""), std::string::npos) << r.head;
    // For ddns the expected body is empty, and the headers above must still announce an
    // attachment.
    EXPECT_EQ(r.body, c.body);
  }
  // an unknown or missing type: the untranslated text, nothing called
  for (std::string q : {"&type=smb", ""}) {
    net_->Clear();
    auto j = cmd::testutil::Json(Call("GET", "/vpn/user/config?sessionId=s1" + q, "alice"));
    // A bad type gives A00500, while a missing sessionId gives A00400 in the table of the first
    // test.
    EXPECT_EQ(j.value("code", ""), "A00500");
    EXPECT_EQ(j.value("msg", ""), "配置类型错误");
    EXPECT_TRUE(net_->Calls().empty());
  }
  // a user name with a dot stays a quoted file name
  auto dotted = Call("GET", "/vpn/user/config?sessionId=s1&type=ddns", "a.b");
  // Without the quotes and the full name, the dot could be mistaken for the start of the
  // extension; the expected name keeps both dots.
  EXPECT_NE(dotted.head.find("filename=\"a.b.ovpn\""), std::string::npos) << dotted.head;
}

// Checks the request first and the background apply second. Modes 1 and 3 stand alone, modes 2 and
// 4 need an address, and 0, 5 and the string "2" are refused.
TEST_F(RemoteRoutesTest, StrategyIsAnsweredAtOnceAndAppliedLater) {
  struct Case {
    std::string body, code;
  } refused[] = {
      {"", "A00400"},
      {"{bad", "A00400"},
      {"null", "A00400"},
      {R"({"address":"a.relay"})", "A00400"},       // no mode
      {R"({"mode":2,"address":""})", "A00400"},     // a chosen node needs its address
      {R"({"mode":4})", "A00400"},
      {R"({"mode":5,"address":"a.relay"})", "A00400"},  // unknown mode
      {R"({"mode":0,"address":"a.relay"})", "A00400"},
      {R"({"mode":"2","address":"a.relay"})", "A00400"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto j = cmd::testutil::Json(Call("POST", "/frp/strategy", "", c.body));
    EXPECT_EQ(j.value("code", ""), c.code);
  }
  struct Ok {
    // The line the recorder must show. Modes without an address leave two spaces before the flag.
    std::string body, call;
  } accepted[] = {
      {R"({"mode":1})", "SetFrpNodeStrategy 1  true"},
      {R"({"mode":3})", "SetFrpNodeStrategy 3  true"},
      {R"({"mode":2,"address":"b.relay"})", "SetFrpNodeStrategy 2 b.relay true"},
      {R"({"mode":4,"address":"c.relay"})", "SetFrpNodeStrategy 4 c.relay true"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.body);
    // Without this, WaitFor could be satisfied by a line left from an earlier request.
    net_->Clear();
    auto j = cmd::testutil::Json(Call("POST", "/frp/strategy", "", c.body));
    EXPECT_EQ(j.value("code", ""), "A00200");
    // answered before the strategy is applied; applied in the background afterwards
    EXPECT_TRUE(net_->WaitFor(c.call, 10s)) << ::testing::PrintToString(net_->Calls());
  }
  // a failing apply is only logged; the route has already answered
  net_->fail = "策略设置失败,请稍后重试";
  net_->Clear();
  // The code is A00200 even though the operation is set to fail, because the reply does not wait
  // for its result.
  EXPECT_EQ(cmd::testutil::Json(Call("POST", "/frp/strategy", "", R"({"mode":1})")).value("code", ""), "A00200");
  // Rec stores the line before it returns the error, so a failing apply is seen here as well.
  EXPECT_TRUE(net_->WaitFor("SetFrpNodeStrategy 1", 10s));
}

}  // namespace
}  // namespace tvl::ethernetroutes
