// The mDNS routes on a real server over the network handler with an in-memory mDNS
// platform: names, records, broadcast and search, and their parameter replies.
#include "os/cmd/mdns/routes_mdns.h"

#include <gtest/gtest.h>

#include "common/web/testing/route_server.h"
#include "os/internal/osservice/network/network_handler.h"
#include "os/internal/osservice/network/testing/fakes.h"
#include "os/internal/osservice/network/testing/mdns_fakes.h"
#include "os/internal/osservice/testing/fakes.h"

namespace tvl::mdnsroutes {
namespace {

using osservice::network::testing::FakeKernel;
using osservice::network::testing::FakeMDNSPlatform;
using osservice::network::testing::ScriptedRunner;
using Reply = web::testing::RouteServer::Reply;

// Puts a real NetworkHandler on fake kernel, settings and mDNS parts and serves it over a
// RouteServer. Requests therefore pass through the route code and the handler, while the tests
// read the effects from mdns_ and announced_.
class MDNSRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel_->AddLink(2, "eth0");
    kernel_->AddV4(2, std::string("\xc0\xa8\x4d\x66", 4), 24);
    osservice::NetworkDeps d{.kernel = kernel_, .runner = std::make_shared<ScriptedRunner>()};
    d.settings = std::make_shared<osservice::fakes::MemSetting>();
    // The tail "cd34" comes back as the default host name "CD34", which the host name test expects
    // after a set without a name.
    d.uuid = [] { return std::string("0f0e0d0c-aaaa-bbbb-cccc-00000000cd34"); };
    d.board_name = []() -> Result<std::string> { return Err("no board configuration"); };
    d.system_hostname = [this]() -> Result<std::string> { return system_name_; };
    d.set_system_hostname = [this](const std::string& n) -> Status {
      // This limit is below the 255 bytes the route lets through, so a 255-byte name passes the
      // route and is refused here, giving the service error instead of the parameter error.
      if (n.size() > 64) return Err("hostname '" + n + "' is invalid.");
      system_name_ = n;
      return Ok();
    };
    d.mdns = mdns_;
    d.search_time = std::chrono::milliseconds(100);
    handler_ = std::make_shared<osservice::NetworkHandler>(d);
    // Creates the first mDNS server, so mdns_->created is 1 before a test begins and 2 after one
    // broadcast that restarts it.
    handler_->InitMDNSServer();
    Services s;
    s.network = [this] { return std::static_pointer_cast<osservice::NetworkService>(handler_); };
    s.go = [this](std::function<void()> fn) {
      fn();  // the announcement before the test looks
      ++announced_;
    };
    server_ = std::make_unique<web::testing::RouteServer>(
        "/os/mdns", [s](web::RouteGroup& g) { RegisterMDNSRoutesWith(g, s); });
  }
  void TearDown() override {
    // The server goes first because its handlers reach handler_ and announced_ through this
    // fixture.
    server_.reset();
    handler_.reset();
  }
  Reply Call(const std::string& method, const std::string& path, const std::optional<std::string>& body = {}) {
    return server_->Call(method, path, "", body);
  }
  static std::string Code(const Reply& r) { return r.json.value("code", ""); }
  static std::string Msg(const Reply& r) { return r.json.value("msg", ""); }

  std::string system_name_ = "debian";
  std::shared_ptr<FakeKernel> kernel_ = std::make_shared<FakeKernel>();
  std::shared_ptr<FakeMDNSPlatform> mdns_ = std::make_shared<FakeMDNSPlatform>();
  std::shared_ptr<osservice::NetworkHandler> handler_;
  std::unique_ptr<web::testing::RouteServer> server_;
  int announced_ = 0;
};

TEST_F(MDNSRoutesTest, HostNameLengthAndCharactersAreChecked) {
  struct Case {
    std::string name;
    std::string code;
  } cases[] = {
      {std::string(255, 'a'), "A00500"},  // the length passes; the system refuses it
      {std::string(256, 'a'), "A00400"},
      {"bad%0Aname", "A00500"},
      {"nas-2", "A00200"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/set/hostname?name=" + c.name);
    EXPECT_EQ(Code(r), c.code) << c.name.substr(0, 20) << " " << r.body;
  }
  // Of the four names just "nas-2" was accepted, so a refused name must not lead to an
  // announcement.
  EXPECT_EQ(announced_, 1);
  EXPECT_EQ(Call("GET", "/get/hostname").json["data"], "nas-2");
  // Live records are looked up by type and port, joined with a colon.
  EXPECT_EQ(mdns_->Last()->Live()["_tarvelle._tcp:40100"].instance, "nas-2");

  // no name: the default host name
  ASSERT_EQ(Code(Call("POST", "/set/hostname")), "A00200");
  EXPECT_EQ(Call("GET", "/get/hostname").json["data"], "CD34");
}

TEST_F(MDNSRoutesTest, TheDeviceNameIsAnnouncedAfterTheAnswer) {
  // With no device name set, the reply is the system host name.
  EXPECT_EQ(Call("GET", "/get/device/name").json["data"], "debian");
  auto r = Call("POST", "/set/device/name?name=Den%20%26%20attic");
  ASSERT_EQ(Code(r), "A00200") << r.body;
  EXPECT_EQ(Msg(r), "ok");
  EXPECT_EQ(Call("GET", "/get/device/name").json["data"], "Den & attic");
  // The announced text is query-escaped, a space as "+" and "&" as "%26", while the route above
  // returns the plain name.
  EXPECT_EQ(mdns_->Last()->Live()["_tarvelle._tcp:40100"].text.at("deviceName"), "Den+%26+attic");
  EXPECT_EQ(mdns_->created, 2);
}

TEST_F(MDNSRoutesTest, RecordsAreAddedAndDeleted) {
  struct Case {
    const char* path;
    std::optional<std::string> body;
    std::string code, msg;
  } cases[] = {
      {"/add/service", std::nullopt, "A00400", ""},
      {"/add/service", "{not json", "A00400", ""},
      {"/add/service", "[1]", "A00400", ""},
      {"/add/service", R"({"type":"_smb._tcp","port":0})", "A00500", "invalid port \"0\""},
      {"/add/service", R"({"type":"","port":445})", "A00500", "invalid type \"\""},
      {"/add/service", R"({"id":"smb","type":"_smb._tcp","port":445,"text":{"path":"/"}})", "A00200", "ok"},
      {"/del/service", std::nullopt, "A00400", ""},
      {"/del/service", R"({"type":"_never._tcp","port":1})", "A00200", "ok"},
  };
  // The rows share one handler and run in order: the sixth adds the smb record, and the two delete
  // rows after it must leave it in place for the checks below. An empty msg means the message is
  // not compared.
  for (const auto& c : cases) {
    auto r = Call("POST", c.path, c.body);
    EXPECT_EQ(Code(r), c.code) << c.path << " " << c.body.value_or("(none)") << ": " << r.body;
    if (!c.msg.empty()) { EXPECT_EQ(Msg(r), c.msg); }
  }
  EXPECT_EQ(mdns_->Last()->Live()["_smb._tcp:445"].text.at("path"), "/");
  // This key is built from the type alone, with no id and port 0, yet it matches the record added
  // with id "smb". The delete that follows names the record by its id alone.
  EXPECT_TRUE(handler_->wantedMDNS().count(osservice::NetworkHandler::parseMDNSKey({"", "_smb._tcp", 0, {}})));
  ASSERT_EQ(Code(Call("POST", "/del/service", R"({"id":"smb"})")), "A00200");
  EXPECT_FALSE(mdns_->Last()->Live().count("_smb._tcp:445"));
}

TEST_F(MDNSRoutesTest, BroadcastRestartsOnceAndNotDuringARestart) {
  ASSERT_EQ(Code(Call("POST", "/broadcast")), "A00200");
  EXPECT_EQ(mdns_->created, 2);
  {
    // Holding the handler's mutex imitates a restart in progress. Call returns only with the
    // answer, so the test would hang here if the broadcast waited for the lock; it must skip the
    // restart and still answer ok.
    std::lock_guard restart(handler_->mDNSMu);
    auto r = Call("POST", "/broadcast");
    EXPECT_EQ(Code(r), "A00200");
  }
  EXPECT_EQ(mdns_->created, 2);
}

TEST_F(MDNSRoutesTest, SearchNeedsANameAndFindsOtherAppliances) {
  EXPECT_EQ(Code(Call("GET", "/search")), "A00400");
  EXPECT_EQ(Code(Call("GET", "/search?name=")), "A00400");
  // The fake has no entries yet, so the search itself succeeds with an empty list and the route
  // turns that into the error.
  auto none = Call("GET", "/search?name=x");
  EXPECT_EQ(Code(none), "A00500");
  EXPECT_EQ(Msg(none), "no searched device");

  osservice::network::MDNSEntry e;
  e.instance = "other";
  e.type = "_tarvelle._tcp";
  e.port = 40100;
  // The address is part of the browsed entry but not of the record the route returns, as the
  // expected JSON below shows.
  e.addrs4 = {"192.168.77.9"};
  e.text = {{"suid", "u-2"}};
  mdns_->entries = {e};
  // The name "whatever" still finds the instance "other", so the name does not filter by instance.
  // The service is left out to exercise its default.
  auto found = Call("GET", "/search?name=whatever&domain=local");
  ASSERT_EQ(Code(found), "A00200") << found.body;
  EXPECT_EQ(found.json["data"],
            nlohmann::json::parse(R"([{"id":"other","type":"_tarvelle._tcp","port":40100,"text":{"suid":"u-2"}}])"));
  // The browsed name is the default service, the domain and a closing dot.
  EXPECT_EQ(mdns_->browsed.back(), "_tarvelle._tcp.local.");
}

}  // namespace
}  // namespace tvl::mdnsroutes
