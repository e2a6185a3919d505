// The network calls of the typed OS client against a recording OS service.
#include "core/internal/gateway/network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/internal/gateway/gateway.h"
#include "core/internal/tarvehttp/testing/recording_server.h"

namespace tvl::core::gateway {
namespace {

using tarvehttp::testing::Envelope;
using tarvehttp::testing::RecordingServer;

// The server lives as long as one test. SetUp has to run before a network call is made, since the
// calls take no address and use whatever the shared settings name.
class NetworkCallsTest : public ::testing::Test {
 protected:
  void SetUp() override { tarvehttp::SetOSSettings({os.Base(), std::chrono::milliseconds(3000)}); }
  void TearDown() override { tarvehttp::SetOSSettings({}); }
  RecordingServer os;
};

TEST_F(NetworkCallsTest, EachCallReachesItsRouteWithItsQueryAndBody) {
  // The same record is used to add and to remove the service, and both calls must send it in full,
  // not just its id.
  osentity::MDNSInfo info;
  info.ID = "smb";
  info.Type = "_smb._tcp";
  info.Port = 445;
  info.Text = {{"k", "v"}};
  // The forward port and the time are left unset and are expected in the body as 0, not left out.
  osentity::PortsReqEntity port;
  port.Type = 1;
  port.Description = "cam";
  port.Port = 50001;
  // The expected body is made from this object by the same JSON conversion, so the case shows that
  // the strategy is sent whole but does not pin its key names.
  osentity::DeviceClusterStrategy strategy;
  strategy.Mode = 2;
  strategy.Address = "node.example";
  // There is no identity column, because the loop requires for each of these calls that no
  // x-username header is sent.
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string method, path, query;
    nlohmann::json body;  // null: no body
  } cases[] = {
      {"GetNetworkInfo", [] { (void)GetNetworkInfo(); }, "GET", "/os/ethernet/network/info", "", nullptr},
      {"ListCurrentDNSConfig", [] { (void)ListCurrentDNSConfig(); }, "GET", "/os/ethernet/dns/config", "", nullptr},
      {"UpdateCurrentDNSConfig", [] { (void)UpdateCurrentDNSConfig({"1.1.1.1", "9.9.9.9"}); }, "POST",
       "/os/ethernet/dns/config", "", {"1.1.1.1", "9.9.9.9"}},
      {"GetFrpNodeList", [] { (void)GetFrpNodeList(); }, "GET", "/os/ethernet/frp/cluster/list", "", nullptr},
      {"GetFrpNodeStrategy", [] { osentity::DeviceClusterStrategy s; (void)GetFrpNodeStrategy(s); }, "GET",
       "/os/ethernet/frp/strategy", "", nullptr},
      {"SetFrpNodeStrategy", [&] { (void)SetFrpNodeStrategy(strategy); }, "POST", "/os/ethernet/frp/strategy", "",
       nlohmann::json(strategy)},
      {"EnableFrp", [] { (void)EnableFrp(); }, "POST", "/os/ethernet/frp/enable", "", nullptr},
      {"DisableFrp", [] { (void)DisableFrp(); }, "POST", "/os/ethernet/frp/disable", "", nullptr},
      {"RefreshFrp false", [] { (void)RefreshFrp(false); }, "POST", "/os/ethernet/frp/refresh", "forceAuto=false",
       nullptr},
      {"RefreshFrp true", [] { (void)RefreshFrp(true); }, "POST", "/os/ethernet/frp/refresh", "forceAuto=true",
       nullptr},
      {"StatusFrp", [] { (void)StatusFrp(); }, "GET", "/os/ethernet/frp/status", "", nullptr},
      {"GetFrpURL", [] { (void)GetFrpURL(); }, "GET", "/os/ethernet/frp/url", "", nullptr},
      {"UpdateHostname", [] { (void)UpdateHostname("my nas"); }, "POST", "/os/mdns/set/hostname", "name=my+nas",
       nullptr},
      {"GetHostname", [] { (void)GetHostname(); }, "GET", "/os/mdns/get/hostname", "", nullptr},
      {"SetDeviceName", [] { (void)SetDeviceName("Den"); }, "POST", "/os/mdns/set/device/name", "name=Den", nullptr},
      {"GetDeviceName", [] { (void)GetDeviceName(); }, "GET", "/os/mdns/get/device/name", "", nullptr},
      {"BroadcastDevice", [] { (void)BroadcastDevice(); }, "POST", "/os/mdns/broadcast", "", nullptr},
      {"AddMDNSService", [&] { (void)AddMDNSService(info); }, "POST", "/os/mdns/add/service", "",
       {{"id", "smb"}, {"type", "_smb._tcp"}, {"port", 445}, {"text", {{"k", "v"}}}}},
      {"DelMDNSService", [&] { (void)DelMDNSService(info); }, "POST", "/os/mdns/del/service", "",
       {{"id", "smb"}, {"type", "_smb._tcp"}, {"port", 445}, {"text", {{"k", "v"}}}}},
      {"TarveDevices", [] { (void)TarveDevices(); }, "GET", "/os/mdns/search", "name=tarvelle", nullptr},
      {"GetAllowPorts", [] { (void)GetAllowPorts(); }, "GET", "/os/ethernet/ports", "", nullptr},
      {"AllowPorts user, kept", [&] { (void)AllowPorts({port}, false, true); }, "POST", "/os/ethernet/port/allow",
       "byTarvelle=false&persist=true",
       {{"ports", {{{"type", 1}, {"description", "cam"}, {"port", 50001}, {"forwardPort", 0}, {"time", 0}}}}}},
      {"AllowPorts system, kept", [&] { (void)AllowPorts({}, true, true); }, "POST", "/os/ethernet/port/allow",
       "byTarvelle=true&persist=true", {{"ports", nlohmann::json::array()}}},
      {"DisablePorts", [] { (void)DisablePorts({50001}, false, false); }, "POST", "/os/ethernet/port/disable",
       "byTarvelle=false&persist=false", {{"ports", {50001}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os.Clear();
    c.call();
    auto reqs = os.Requests();
    // The check stops the test before reqs[0] is read from an empty list, and it also rules out
    // hidden extra requests.
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    // Flags are sent when false too, as in byTarvelle=false&persist=false, so the service need not
    // assume a default. The space in "my nas" arrives as a plus sign.
    EXPECT_EQ(r.raw_query, c.query);
    EXPECT_FALSE(r.headers.Has("x-username"));
    // No body and an empty list are different things: AllowPorts without ports must still send
    // {"ports":[]}, while EnableFrp must send nothing. The DNS servers go out as a bare array with
    // no object around it.
    if (c.body.is_null()) {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(nlohmann::json::parse(r.body), c.body);
    }
  }
}

TEST_F(NetworkCallsTest, RepliesAreJudgedByTheirCodeAndTheirData) {
  // Success with a msg other than "ok" is a success; null data is an empty list.
  os.Set("/os/ethernet/network/info", Envelope("A00200", nullptr, "done"));
  auto info = GetNetworkInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->empty());
  // The relay URLs: null data is an error carrying the reply's msg.
  os.Set("/os/ethernet/frp/url", Envelope("A00200", nullptr, "nothing yet"));
  auto urls = GetFrpURL();
  ASSERT_FALSE(urls.has_value());
  EXPECT_EQ(urls.error().msg, "nothing yet");
  // The keys of a relay entry start with capitals, Type and URL, unlike the lower-case mode and
  // address of the strategy below.
  os.Set("/os/ethernet/frp/url", Envelope("A00200", {{{"Type", 2}, {"URL", "https://m.example"}}}));
  urls = GetFrpURL();
  ASSERT_TRUE(urls.has_value());
  ASSERT_EQ(urls->size(), 1u);
  EXPECT_EQ((*urls)[0].Type, 2);
  EXPECT_EQ((*urls)[0].URL, "https://m.example");
  // A code that differs in letter case or one character is a failure with its msg.
  for (const char* code : {"a00200", "A00201", "A00500"}) {
    SCOPED_TRACE(code);
    os.Set("/os/ethernet/port/allow", Envelope(code, nullptr, "端口超出范围"));
    auto st = AllowPorts({}, false, false);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().msg, "端口超出范围");
    // The code is passed on exactly as received, so a00200 stays in lower case in the error.
    EXPECT_EQ(st.error().code, code);
  }
  // The stored strategy: filled on success, emptied after a failure.
  os.Set("/os/ethernet/frp/strategy", Envelope("A00200", {{"mode", 2}, {"address", "n1"}}));
  // The same object is used for both calls on purpose of the check: n1 from the first must be gone
  // after the second fails, which a fresh object could not show.
  osentity::DeviceClusterStrategy s;
  ASSERT_TRUE(GetFrpNodeStrategy(s).has_value());
  EXPECT_EQ(s.Address, "n1");
  os.Set("/os/ethernet/frp/strategy", Envelope("A00500", nullptr, "bad"));
  EXPECT_FALSE(GetFrpNodeStrategy(s).has_value());
  EXPECT_EQ(s.Address, "");
  // Comparing with a default strategy covers the mode as well, so the 2 from the earlier reply
  // must not survive either.
  EXPECT_EQ(nlohmann::json(s), nlohmann::json(osentity::DeviceClusterStrategy{}));
  // The quiet port list gives none on failure.
  os.Set("/os/ethernet/ports", Envelope("A00500", nullptr, "no"));
  // The result type has no room for an error, so a caller cannot tell a failure from a device with
  // no open ports.
  EXPECT_TRUE(GetAllowPorts().empty());
}

TEST_F(NetworkCallsTest, AStoppedOSServiceGivesTheTransportError) {
  std::string base;
  {
    // The server is destroyed at the end of this block, so its address stays well formed but
    // nothing answers there.
    RecordingServer gone;
    base = gone.Base();
  }
  // This replaces the address of the fixture's running server. No reset is needed in the test,
  // since TearDown does it even after a failed ASSERT.
  tarvehttp::SetOSSettings({base, std::chrono::milliseconds(2000)});
  auto st = EnableFrp();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code, "A00600");
  // No reply exists to take a msg from, so the code and the text both come from the client.
  EXPECT_EQ(st.error().msg, "请求错误，请重试");
  // The settings still name the stopped server, so this call meets the same transport failure and
  // turns it into an empty list.
  EXPECT_TRUE(GetAllowPorts().empty());
}

}  // namespace
}  // namespace tvl::core::gateway
