// The network routes the core answers itself, on a running server, with the OS
// service played by a recording server: the body and name checks made before any OS
// call, the OS calls each route makes (method, path, query, body), the data answered,
// and the refusals reported with the texts each route gives them. The relay probes
// go for real to a second local server that plays the relay nodes.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/web/app.h"
#include "common/web/testing/route_server.h"
#include "core/internal/tarvehttp/testing/os_settings.h"
#include "core/internal/tarvehttp/testing/recording_server.h"
#include "core/modules/tvlcore/cmd/net/net.h"

namespace tvl::core::net {
namespace {

using json = nlohmann::json;
using tarvehttp::testing::Envelope;
using tarvehttp::testing::Reply;

// Builds an app with the network routes and nothing else. The method is part of what the cases
// rely on: the DNS change is a PUT, while switching the relay on or off is a GET although the OS
// call behind it is a POST.
std::shared_ptr<web::App> NetApp() {
  auto app = std::make_shared<web::App>();
  // The rows are plain data so that a route can be added in one line. SetFrpNodeStrategy stands in
  // two rows, as the local and the remote path share one handler and must behave alike.
  struct {
    const char* method;
    const char* path;
    web::Handler h;
  } rows[] = {
      {"GET", "/tvl/net/info", GetNetworkInfo},
      {"GET", "/tvl/net/dns/cat", NetDNSCat},
      {"PUT", "/tvl/net/dns/change", NetDNSChange},
      {"POST", "/tvl/net/set/hostname", UpdateHostname},
      {"POST", "/tvl/net/set/device/name", UpdateDeviceName},
      {"POST", "/tvl/net/reset/hostname", ResetHostname},
      {"GET", "/tvl/net/broadcast/devices", NetBroadcastTarveDevice},
      {"GET", "/tvl/net/tarve/devices", NetGetAllTarveDevice},
      {"GET", "/tvl/net/frp/list", GetFrpNodeList},
      {"GET", "/tvl/net/frp/strategy", GetFrpNodeStrategy},
      {"POST", "/tvl/net/frp/strategy", SetFrpNodeStrategy},
      {"POST", "/tvl/net/frp/strategy/by/remote", SetFrpNodeStrategy},
      {"GET", "/tvl/net/frp/enable", NetEnableFrp},
      {"GET", "/tvl/net/frp/disable", NetDisableFrp},
      {"GET", "/tvl/net/frp/status", NetStatusFrp},
      {"GET", "/tvl/net/ports", GetAllowPorts},
      {"POST", "/tvl/net/port/allow", AllowPorts},
      {"POST", "/tvl/net/port/disable", DisablePorts},
      {"GET", "/tvl/net/vpn/status", VpnStatus},
  };
  // The handler is the only one in its chain, so no login check runs in front and the cases need
  // no identity headers.
  for (auto& r : rows) app->Handle(r.method, r.path, {r.h});
  return app;
}

// Sets up a fresh OS recorder, relay recorder and route server for a test. A request goes from
// Call through the route server to the handler, whose OS calls land in os_, where Calls reads them
// back.
class NetRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The probe is process-wide state that another test may have replaced; an empty Env makes the
    // handlers fall back to the real HEAD request, which then reaches relay_.
    SetEnv({});  // the program's own relay probe
    // The OS settings must point at the recorder before the route server exists, so that no
    // handler can call a real OS service.
    settings_.emplace(os_.Base(), std::chrono::milliseconds(10000));
    server_.emplace(NetApp());
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp: the server goes first, so no route is still being
    // served when the OS settings are withdrawn.
    server_.reset();
    settings_.reset();
  }
  web::testing::RouteServer::Reply Call(const std::string& method, const std::string& target, const std::string& body) {
    web::ClientRequest req;
    req.method = method;
    req.url = target;
    // A request without a body carries no content type either, so the GET cases look like a plain
    // client read.
    if (!body.empty()) {
      req.body = body;
      req.headers.Set("Content-Type", "application/json");
    }
    return server_->Send(std::move(req));
  }
  // The OS calls so far: "METHOD path" with "?query" when there is one.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    // The query is kept as it was sent, undecoded, so an empty value stays visible: resetting the
    // host name shows up as "POST /os/mdns/set/hostname?name=", which differs from a call without
    // a query.
    for (const auto& r : os_.Requests()) out.push_back(r.method + " " + r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query));
    return out;
  }

  // Declared before the optionals, so both recorders are destroyed after them and outlive whatever
  // still refers to their addresses.
  tarvehttp::testing::RecordingServer os_;
  tarvehttp::testing::RecordingServer relay_;  // the relay nodes' readiness
  std::optional<tarvehttp::testing::ScopedOSSettings> settings_;
  std::optional<web::testing::RouteServer> server_;
};

// Runs the cases one after another against the same servers. Each names a request, the OS replies
// it needs, the reply the client must get and the OS calls that must have been made, so a new
// behaviour usually needs only a new row.
TEST_F(NetRoutesTest, EachRouteChecksCallsAndAnswersAsItShould) {
  // The first two lengths sit on either side of the host name limit: 255 bytes must reach the OS
  // service, 256 must be refused without a call. The 300 bytes go to the device name, which shows
  // that the limit does not apply there.
  const std::string h255(255, 'h'), h256(256, 'h'), d300(300, 'd');
  // Both addresses belong to the one relay recorder and differ in path only, so a single server
  // can play a healthy and a broken node.
  const std::string up = relay_.Base() + "/up", down = relay_.Base() + "/down";
  // The probe adds "/status/ready" to a node's URL, so this is the path it asks for the broken
  // node. The healthy one has no entry and gets the recorder's default reply, which the cases
  // expect to count as accessible.
  relay_.Set("/down/status/ready", Reply{.status = 502, .content_type = "text/plain", .body = "bad gateway"});
  // Shared by the two cases that must look the same to a client: the relay switched off, and its
  // state unknown because the OS call failed.
  const json off = {{"isOn", false}, {"frpURLStatuses", nullptr}, {"metaNodeList", nullptr}};
  // Carries a nested "text" object, so the search case also shows that inner fields come through
  // unchanged.
  const json device = {{"id", "tarvelle-2"}, {"type", "_tarvelle._tcp"}, {"port", 40100}, {"text", {{"sn", "S2"}}}};
  // Used in both directions: as the data read from the OS service and as the body for opening a
  // port. The fields with 0 are written out because the comparison covers whole records.
  const json ports =
      json::array({json{{"type", 1}, {"description", "web"}, {"port", 55000}, {"forwardPort", 0}, {"time", 0}}});
  // The rows are filled by position, so the order of these members is fixed by the table: a member
  // added in the middle would shift the values of each row.
  struct Case {
    std::string name, method, target, body;
    std::map<std::string, Reply> os;  // replies by OS path; others: "ok" without data
    std::string code, msg;
    // A row with std::nullopt skips the check, as the strategy read does. A row with nullptr does
    // check: "data" must then be null, and a reply without the member passes as well, since the
    // lookup yields null for it.
    std::optional<json> data;          // checked when given
    // An empty list is a real expectation, not a gap: it states that the request was refused
    // before the OS service was asked.
    std::vector<std::string> calls;    // the OS calls, in order
    // Only the last body is kept for comparison, which suffices because the rows that give one
    // make a single OS call.
    std::optional<json> sent;          // the last OS call's body (an object: the keys given), when given
  } cases[] = {
      // DNS servers
      {"DNS servers as a list", "PUT", "/tvl/net/dns/change", R"(["1.1.1.1","9.9.9.9"])", {}, "A00200", "ok", nullptr,
       {"POST /os/ethernet/dns/config"}, json{"1.1.1.1", "9.9.9.9"}},
      {"DNS servers in an object", "PUT", "/tvl/net/dns/change", R"({"dns":["1.1.1.1"]})", {}, "A00400", "参数错误",
       nullptr, {}, std::nullopt},
      {"DNS servers that are numbers", "PUT", "/tvl/net/dns/change", "[1]", {}, "A00400", "参数错误", nullptr, {},
       std::nullopt},
      {"DNS servers refused", "PUT", "/tvl/net/dns/change", R"(["bad"])",
       {{"/os/ethernet/dns/config", Envelope("A00500", nullptr, "invalid dns")}}, "A00500", "invalid dns", nullptr,
       {"POST /os/ethernet/dns/config"}, std::nullopt},
      {"DNS servers read without data", "GET", "/tvl/net/dns/cat", "", {}, "A00200", "ok", json::array(),
       {"GET /os/ethernet/dns/config"}, std::nullopt},
      {"DNS servers read", "GET", "/tvl/net/dns/cat", "",
       {{"/os/ethernet/dns/config", Envelope("A00200", {"192.168.1.1"})}}, "A00200", "ok", json{"192.168.1.1"},
       {"GET /os/ethernet/dns/config"}, std::nullopt},
      // Names
      {"a host name of 255 bytes", "POST", "/tvl/net/set/hostname?name=" + h255, "", {}, "A00200", "ok", nullptr,
       {"POST /os/mdns/set/hostname?name=" + h255}, std::nullopt},
      {"a host name of 256 bytes", "POST", "/tvl/net/set/hostname?name=" + h256, "", {}, "A00400", "参数错误", nullptr,
       {}, std::nullopt},
      {"no host name sets the default", "POST", "/tvl/net/set/hostname", "", {}, "A00200", "ok", nullptr,
       {"POST /os/mdns/set/hostname?name="}, std::nullopt},
      {"the host name reset", "POST", "/tvl/net/reset/hostname", "", {}, "A00200", "ok", nullptr,
       {"POST /os/mdns/set/hostname?name="}, std::nullopt},
      {"a host name refused", "POST", "/tvl/net/set/hostname?name=a_b", "",
       {{"/os/mdns/set/hostname", Envelope("A00500", nullptr, "invalid hostname")}}, "A00500", "invalid hostname",
       nullptr, {"POST /os/mdns/set/hostname?name=a_b"}, std::nullopt},
      {"a long device name passes unchecked", "POST", "/tvl/net/set/device/name?name=" + d300, "", {}, "A00200", "ok",
       nullptr, {"POST /os/mdns/set/device/name?name=" + d300}, std::nullopt},
      // Discovery
      {"the appliance announced", "GET", "/tvl/net/broadcast/devices", "", {}, "A00200", "ok", nullptr,
       {"POST /os/mdns/broadcast"}, std::nullopt},
      {"other appliances found", "GET", "/tvl/net/tarve/devices", "",
       {{"/os/mdns/search", Envelope("A00200", json::array({device}))}}, "A00200", "ok", json::array({device}),
       {"GET /os/mdns/search?name=tarvelle"}, std::nullopt},
      {"no appliance answers", "GET", "/tvl/net/tarve/devices", "",
       {{"/os/mdns/search", Envelope("A00500", nullptr, "no searched device")}}, "A00500", "no searched device",
       nullptr, {"GET /os/mdns/search?name=tarvelle"}, std::nullopt},
      {"a search without data", "GET", "/tvl/net/tarve/devices", "", {}, "A00200", "ok", json::array(),
       {"GET /os/mdns/search?name=tarvelle"}, std::nullopt},
      {"interfaces without data", "GET", "/tvl/net/info", "", {}, "A00200", "ok", nullptr,
       {"GET /os/ethernet/network/info"}, std::nullopt},
      {"interfaces refused", "GET", "/tvl/net/info", "",
       {{"/os/ethernet/network/info", Envelope("A00500", nullptr, "nmcli failed")}}, "A00500", "nmcli failed", nullptr,
       {"GET /os/ethernet/network/info"}, std::nullopt},
      // Relay nodes and strategy
      {"the strategy read", "GET", "/tvl/net/frp/strategy", "",
       {{"/os/ethernet/frp/strategy", Envelope("A00200", {{"mode", 2}, {"address", "n1.relay"}})}}, "A00200", "ok",
       std::nullopt, {"GET /os/ethernet/frp/strategy"}, std::nullopt},
      {"a strategy set", "POST", "/tvl/net/frp/strategy", R"({"mode":2,"address":"n1.relay"})", {}, "A00200", "ok",
       nullptr, {"POST /os/ethernet/frp/strategy"}, json{{"mode", 2}, {"address", "n1.relay"}}},
      {"a strategy set by the remote caller", "POST", "/tvl/net/frp/strategy/by/remote",
       R"({"mode":4,"address":"n1.relay,n2.relay"})", {}, "A00200", "ok", nullptr, {"POST /os/ethernet/frp/strategy"},
       json{{"mode", 4}, {"address", "n1.relay,n2.relay"}}},
      {"a strategy that is a list", "POST", "/tvl/net/frp/strategy", "[1]", {}, "A00400", "参数错误", nullptr, {},
       std::nullopt},
      {"a remote strategy that is no JSON", "POST", "/tvl/net/frp/strategy/by/remote", "{mode", {}, "A00400",
       "参数错误", nullptr, {}, std::nullopt},
      {"the node list failing", "GET", "/tvl/net/frp/list", "",
       {{"/os/ethernet/frp/cluster/list", Envelope("A00500", nullptr, "registry away")}}, "A00200", "ok",
       json::array(), {"GET /os/ethernet/frp/cluster/list"}, std::nullopt},
      {"the relay switched on", "GET", "/tvl/net/frp/enable", "", {}, "A00200", "ok", nullptr,
       {"POST /os/ethernet/frp/enable"}, std::nullopt},
      {"the relay switch refused", "GET", "/tvl/net/frp/disable", "",
       {{"/os/ethernet/frp/disable", Envelope("A00500", nullptr, "frpc busy")}}, "A00500", "frpc busy", nullptr,
       {"POST /os/ethernet/frp/disable"}, std::nullopt},
      // Relay status
      {"relay off: nothing probed", "GET", "/tvl/net/frp/status", "",
       {{"/os/ethernet/frp/status", Envelope("A00200", false)}}, "A00200", "ok", off, {"GET /os/ethernet/frp/status"},
       std::nullopt},
      {"relay status unknown: off", "GET", "/tvl/net/frp/status", "",
       {{"/os/ethernet/frp/status", Envelope("A00500", nullptr, "down")}}, "A00200", "ok", off,
       {"GET /os/ethernet/frp/status"}, std::nullopt},
      {"relay on: every node probed", "GET", "/tvl/net/frp/status", "",
       {{"/os/ethernet/frp/status", Envelope("A00200", true)},
        {"/os/ethernet/frp/url", Envelope("A00200", json::array({{{"Type", 1}, {"URL", up}},
                                                                 {{"Type", 2}, {"URL", down}}}))}},
       "A00200", "ok",
       json{{"isOn", true},
            {"frpURLStatuses", json::array({{{"isAccessible", true}, {"url", up}}})},
            {"metaNodeList", json::array({{{"isAccessible", false}, {"url", down}}})}},
       {"GET /os/ethernet/frp/status", "GET /os/ethernet/frp/url"}, std::nullopt},
      // Ports
      {"the open ports", "GET", "/tvl/net/ports", "", {{"/os/ethernet/ports", Envelope("A00200", ports)}}, "A00200",
       "ok", ports, {"GET /os/ethernet/ports"}, std::nullopt},
      {"the open ports failing", "GET", "/tvl/net/ports", "",
       {{"/os/ethernet/ports", Envelope("A00500", nullptr, "iptables")}}, "A00200", "ok", json::array(),
       {"GET /os/ethernet/ports"}, std::nullopt},
      {"a port opened", "POST", "/tvl/net/port/allow", json{{"ports", ports}}.dump(), {}, "A00200", "ok", nullptr,
       {"POST /os/ethernet/port/allow?byTarvelle=false&persist=true"}, json{{"ports", ports}}},
      {"a port the firewall refuses to open", "POST", "/tvl/net/port/allow",
       R"({"ports":[{"type":1,"port":45000}]})",
       {{"/os/ethernet/port/allow", Envelope("A00500", nullptr, "port 45000 is not a user port")}}, "A00500",
       "port 45000 is not a user port", nullptr, {"POST /os/ethernet/port/allow?byTarvelle=false&persist=true"},
       std::nullopt},
      {"ports to open that are a list", "POST", "/tvl/net/port/allow", "[1]", {}, "A00400", "参数错误", nullptr, {},
       std::nullopt},
      {"a port closed", "POST", "/tvl/net/port/disable", R"({"ports":[55000]})", {}, "A00200", "ok", nullptr,
       {"POST /os/ethernet/port/disable?byTarvelle=false&persist=true"}, json{{"ports", {55000}}}},
      {"ports to close that are a list", "POST", "/tvl/net/port/disable", "[1]", {}, "A00500", "设置失败", nullptr, {},
       std::nullopt},
      {"a port the firewall refuses to close", "POST", "/tvl/net/port/disable", R"({"ports":[55001]})",
       {{"/os/ethernet/port/disable", Envelope("A00500", nullptr, "no such rule")}}, "A00500", "设置失败:no such rule",
       nullptr, {"POST /os/ethernet/port/disable?byTarvelle=false&persist=true"}, std::nullopt},
      // VPN
      {"the VPN state", "GET", "/tvl/net/vpn/status", "",
       {{"/os/ethernet/vpn/status", Envelope("A00200", true)},
        {"/os/ethernet/vpn/status/frp/proxy", Envelope("A00200", false)}},
       "A00200", "ok", json{{"vpn", true}, {"frpProxy", false}, {"DDNSProxy", false}},
       {"GET /os/ethernet/vpn/status", "GET /os/ethernet/vpn/status/frp/proxy"}, std::nullopt},
      {"the VPN proxy state without data", "GET", "/tvl/net/vpn/status", "",
       {{"/os/ethernet/vpn/status", Envelope("A00200", false)},
        {"/os/ethernet/vpn/status/frp/proxy", Envelope("A00500", nullptr, "openvpn not installed")}},
       "A00500", "openvpn not installed", nullptr,
       {"GET /os/ethernet/vpn/status", "GET /os/ethernet/vpn/status/frp/proxy"}, std::nullopt},
  };
  // Gathers the OS paths that any row gives a reply for, not just those of the current row, so the
  // loop can undo what earlier rows have set. A path named by several rows appears more than once,
  // which merely resets it again.
  std::vector<std::string> os_paths;
  for (const auto& c : cases)
    for (const auto& [path, r] : c.os) os_paths.push_back(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replies stay set until they are replaced. Without this reset the refusal "invalid dns" of
    // one row would still be served on "/os/ethernet/dns/config" in the next one, which expects
    // "ok" and an empty list.
    for (const auto& path : os_paths) os_.Set(path, Reply{});
    // Must follow the reset, or the row's own replies would be overwritten by the default one.
    for (const auto& [path, r] : c.os) os_.Set(path, r);
    // Forgets the requests of the row before, so that Calls and Last see this row's alone. The
    // replies just set have to survive it.
    os_.Clear();
    auto got = Call(c.method, c.target, c.body);
    // Refusals also travel with HTTP 200; success and failure differ only in the envelope's code,
    // which is compared next.
    EXPECT_EQ(got.status, 200);
    // The whole body is printed on a mismatch, since the code alone would not tell which error
    // came back.
    EXPECT_EQ(got.code(), c.code) << got.body;
    EXPECT_EQ(got.msg(), c.msg) << got.body;
    if (c.data) {
      EXPECT_EQ(got.json["data"], *c.data) << got.body;
    }
    // Compares number, order and text at once. For the VPN state this means both switches are
    // asked, the plain one first; for the relay that is off it means no request for the URLs.
    EXPECT_EQ(Calls(), c.calls);
    if (c.sent) {
      // With exceptions turned off, a body that is not JSON gives a discarded value instead of
      // throwing at this point.
      const json sent = json::parse(os_.Last().body, nullptr, false);
      // Lists are compared whole, so the DNS servers must arrive in the same number and order.
      if (!c.sent->is_object()) {
        EXPECT_EQ(sent, *c.sent);
        // Moves on to the next row; the comparison by keys below is meant for objects alone.
        continue;
      }
      // Looks only at the keys the row names, so the OS body may carry further fields of the
      // record. A missing key reads as null and fails against a value such as "mode" 2, and the
      // message then shows the key with the full body.
      for (const auto& [k, v] : c.sent->items()) EXPECT_EQ(sent.value(k, json()), v) << k << " in " << sent.dump();
    }
  }
}

}  // namespace
}  // namespace tvl::core::net
