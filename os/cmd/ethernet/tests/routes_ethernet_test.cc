// The interface routes on a real server over the network handler, whose nmcli and
// kernel are doubles: what each body turns into, and the replies of bad bodies and
// refused operations.
#include "os/cmd/ethernet/routes_ethernet.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/web/testing/route_server.h"
#include "os/internal/osservice/network/network_handler.h"
#include "os/internal/osservice/network/testing/fakes.h"
#include "os/internal/osservice/testing/fakes.h"

namespace tvl::ethernetroutes {
namespace {

using osservice::network::testing::FakeKernel;
using osservice::network::testing::ScriptedRunner;
using Reply = web::testing::RouteServer::Reply;

// SetUp scripts a healthy answer under this key and ReadsAnswerWithLists later replaces it with a
// failure, so both must use the same text.
const std::string kDevices = "nmcli -t -f DEVICE,TYPE,STATE device";

// Each test gets its own kernel, runner, handler and server. Requests go in over HTTP through
// server_, and the tests judge the outcome by the reply and by the command lines left in
// runner_->calls.
class EthernetRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second member is false for a command that worked; ReadsAnswerWithLists passes true with
    // an error text to script a failed one.
    runner_->answers[kDevices] = {"eth0:ethernet:connected\neth1:ethernet:connected\n", false};
    runner_->answers["nmcli -t -f GENERAL.TYPE,GENERAL.DEVICE,IP4 device show eth0"] = {
        "GENERAL.TYPE:ethernet\nIP4.ADDRESS[1]:192.168.77.102/24\nIP4.DNS[1]:192.168.77.1\nIP4.METHOD:auto\n", false};
    runner_->answers["nmcli -t -f GENERAL.TYPE,GENERAL.DEVICE,IP4 device show eth1"] = {
        "GENERAL.TYPE:ethernet\nIP4.ADDRESS[1]:192.168.77.103/24\nIP4.DNS[1]:192.168.77.1\nIP4.METHOD:auto\n", false};
    // The explicit length 6 is needed because the bytes include zeros: a string built from the
    // bare literal would end at the first one.
    kernel_->AddLink(2, "eth0", std::string("\x02\x00\x00\x00\x00\x10", 6));
    kernel_->AddV4(2, std::string("\xc0\xa8\x4d\x66", 4), 24);
    osservice::NetworkDeps d{.kernel = kernel_, .runner = runner_};
    d.settings = std::make_shared<osservice::fakes::MemSetting>();
    handler_ = std::make_shared<osservice::NetworkHandler>(d);
    server_ = std::make_unique<web::testing::RouteServer>("/os/ethernet", [this](web::RouteGroup& g) {
      // The routes get a callable and not the handler itself; it reads handler_ from the fixture
      // at the moment it is called.
      RegisterEthernetRoutesWith(g, [this] { return std::static_pointer_cast<osservice::NetworkService>(handler_); });
    });
  }
  void TearDown() override {
    // The server goes first, since its routes hold the callable that reads handler_.
    server_.reset();
    handler_.reset();
  }
  Reply Post(const std::string& path, const std::optional<std::string>& body) {
    return server_->Call("POST", path, "", body);
  }
  // The commands that change something (reads left out).
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    for (const auto& c : runner_->calls) {
      // Scripted reads start with "nmcli -t", while a change such as "nmcli connection modify eth1
      // ..." does not. A command of another program would count as a change too.
      if (!c.starts_with("nmcli -t")) out.push_back(c);
    }
    return out;
  }
  // A reply without the field gives "", which equals no expected code, so the comparison fails
  // with a readable message.
  static std::string Code(const Reply& r) { return r.json.value("code", ""); }
  static std::string Msg(const Reply& r) { return r.json.value("msg", ""); }

  std::shared_ptr<FakeKernel> kernel_ = std::make_shared<FakeKernel>();
  std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>();
  std::shared_ptr<osservice::NetworkHandler> handler_;
  std::unique_ptr<web::testing::RouteServer> server_;
};

// A body that is missing, malformed or of the wrong shape is refused before the operation runs.
// That is why the code is A00400 here and A00500 in the next test.
TEST_F(EthernetRoutesTest, BadBodiesGetTheParameterReplyAndChangeNothing) {
  struct Case {
    std::string path;
    std::optional<std::string> body;
  } cases[] = {
      {"/ip/configs", std::nullopt},
      {"/ip/configs", "{not json"},
      {"/ip/configs", R"({"name":"eth0","useDHCP":true})"},  // one record, not a list
      {"/ip/configs", "[1]"},
      {"/dns/config", R"({"dns":"1.1.1.1"})"},
      {"/dns/config", "[1, 2]"},
      {"/bond/enable", "[]"},
      {"/bond/enable", ""},
      {"/bridge/enable", "\"eth0\""},
      {"/bridge/enable", R"({"name": 5})"},
  };
  for (const auto& c : cases) {
    auto r = Post(c.path, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Code(r), "A00400") << c.path << " " << c.body.value_or("(none)") << ": " << r.body;
    // contains() has to come first: operator[] on this non-const value would insert a null "data"
    // and hide a reply that lacks the key.
    EXPECT_TRUE(r.json.contains("data") && r.json["data"].is_null()) << r.body;
  }
  EXPECT_TRUE(Changes().empty());
}

// Both "null" and "[]" count as an empty list, not as a bad body. They pass the parameter check,
// and the operation itself refuses them with its own text under A00500.
TEST_F(EthernetRoutesTest, EmptyContentReachesTheOperationAndItsRefusal) {
  struct Case {
    std::string path, body, msg;
  } cases[] = {
      {"/ip/configs", "null", "empty IP config"},
      {"/ip/configs", "[]", "empty IP config"},
      {"/dns/config", "[]", "dns list empty"},
      {"/dns/config", "null", "dns list empty"},
  };
  for (const auto& c : cases) {
    auto r = Post(c.path, c.body);
    EXPECT_EQ(Code(r), "A00500") << c.path << " " << c.body;
    EXPECT_EQ(Msg(r), c.msg);
  }
  EXPECT_TRUE(Changes().empty());
}

TEST_F(EthernetRoutesTest, ReadsAnswerWithLists) {
  auto info = server_->Call("GET", "/network/info");
  ASSERT_EQ(Code(info), "A00200") << info.body;
  ASSERT_TRUE(info.json["data"].is_array());
  for (const auto& d : info.json["data"]) {
    EXPECT_TRUE(d["dns"].is_array()) << d;
    // No IPv6 address is scripted for either interface, so this holds an empty list to being an
    // array and not null.
    EXPECT_TRUE(d["ipv6"].is_array()) << d;
  }
  auto dns = server_->Call("GET", "/dns/config");
  ASSERT_EQ(Code(dns), "A00200");
  EXPECT_EQ(dns.json["data"], nlohmann::json::array({"192.168.77.1"}));

  // The answer changes while the server keeps running, so the next request must run the listing
  // again to notice the failure.
  runner_->answers[kDevices] = {"Error: NetworkManager is not running.", true};
  auto down = server_->Call("GET", "/dns/config");
  EXPECT_EQ(Code(down), "A00500");
  EXPECT_TRUE(Msg(down).starts_with("get interfaces failed: ")) << down.body;
}

TEST_F(EthernetRoutesTest, ChangesGoThroughTheApply) {
  auto dns = Post("/dns/config", R"(["1.1.1.1","9.9.9.9"])");
  ASSERT_EQ(Code(dns), "A00200") << dns.body;
  auto changes = Changes();
  // The search accepts the wanted command at any position, so the other commands of the apply and
  // their order stay free.
  EXPECT_NE(std::find_if(changes.begin(), changes.end(),
                         [](const std::string& c) {
                           // eth1 (eth0 keeps the address the kernel double never flushes)
                           return c.starts_with("nmcli connection modify eth1 ") &&
                                  c.ends_with("ipv4.dns 1.1.1.1,9.9.9.9");
                         }),
            changes.end())
      << ::testing::PrintToString(changes);

  // an address that is no IP address is refused by the apply's validation
  auto bad = Post("/dns/config", R"(["1.1.1.1","dns.example"])");
  // The body is a well-formed list of strings, so it passes the parameter check and the refusal
  // carries the operation's code.
  EXPECT_EQ(Code(bad), "A00500");

  // without "brName" the current configuration is applied unchanged: nothing to do
  runner_->calls.clear();
  auto none = Post("/bridge/disable", std::nullopt);
  EXPECT_EQ(Code(none), "A00200") << none.body;
  EXPECT_TRUE(Changes().empty()) << ::testing::PrintToString(Changes());

  // the bridge of eth0 is built with its one port
  runner_->calls.clear();
  // The key "unknown" goes along to show that a field the record does not have leaves the request
  // valid.
  auto br = Post("/bridge/enable", R"({"name":"eth0","useDHCP":true,"unknown":1})");
  EXPECT_EQ(Code(br), "A00200") << br.body;
  changes = Changes();
  EXPECT_NE(std::find_if(changes.begin(), changes.end(),
                         [](const std::string& c) {
                           // The bridge takes its name from the port: "bridge-" plus "eth0".
                           // Matching the prefix leaves the options after it free.
                           return c.starts_with("nmcli connection add type bridge con-name bridge-eth0 ifname bridge-eth0");
                         }),
            changes.end())
      << ::testing::PrintToString(changes);
}

}  // namespace
}  // namespace tvl::ethernetroutes
