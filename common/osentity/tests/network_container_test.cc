/*
 * Checks network and container records: the interface kind read from a name, the order in which
 * interfaces must be set up, the probing of tunnel addresses, and the JSON keys of both record
 * groups. The ordering works on the list inside NetworkConfig and puts members ahead of the bond
 * or bridge that uses them. The tunnel test passes in its own probe function, so no network is
 * needed. Iface and Names build the input lists and reduce the results to names for comparison.
 */
#include <gtest/gtest.h>

#include "common/osentity/container.h"
#include "common/osentity/network.h"

namespace tvl::osentity {
namespace {

using nlohmann::json;

// The kind is decided by how the name starts, so "en" alone is enough for ethernet. "br0" stays
// unknown because the prefix looked for is "bridge". An unknown kind has an empty prefix, which
// callers must expect before they build a name from it.
TEST(InterfaceType, KindOfNameAndPrefix) {
  struct Case {
    std::string name, kind, prefix;
  } cases[] = {
      {"enp3s0", "ethernet", "ethernet"}, {"eth0", "ethernet", "ethernet"}, {"en", "ethernet", "ethernet"},
      {"bond0", "bond", "bond"},          {"bridge1", "bridge", "bridge"},  {"br0", "unknown", ""},
      {"wlan0", "unknown", ""},           {"thunderbolt0", "thunderbolt", "thunderbolt"}, {"", "unknown", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseIfaceNameToInterfaceType(c.name);
    EXPECT_EQ(t.value, c.kind) << c.name;
    EXPECT_EQ(t.Prefix(), c.prefix) << c.name;
  }
}

NetInterface Iface(std::string name, std::vector<std::string> slaves = {}) {
  NetInterface i;
  i.Name = std::move(name);
  i.Slaves = std::move(slaves);
  return i;
}

// Keeps the order of the list, which is the thing under test.
std::vector<std::string> Names(const NetworkConfig& c) {
  std::vector<std::string> n;
  for (const auto& i : c.Interfaces) n.push_back(i.Name);
  return n;
}

// An interface is placed after its members, and otherwise the given order is kept. For the bridge
// case, br needs bond0, which needs eth1, so the list becomes eth1, bond0, br, and eth2 follows as
// the next one not yet placed. In the cycle, a leads to b, b leads back to a which is already in
// progress, so b is placed first and then a. A repeated name is dropped.
TEST(BuildInterfaceOrder, MembersComeFirst) {
  struct Case {
    const char* what;
    std::vector<NetInterface> in;
    std::vector<std::string> want;
  } cases[] = {
      {"bond before its members", {Iface("bond0", {"eth0", "eth1"}), Iface("eth0"), Iface("eth1")},
       {"eth0", "eth1", "bond0"}},
      {"already ordered", {Iface("eth0"), Iface("eth1"), Iface("bond0", {"eth1", "eth0"})}, {"eth0", "eth1", "bond0"}},
      {"bridge over bond", {Iface("br", {"bond0"}), Iface("bond0", {"eth1"}), Iface("eth1"), Iface("eth2")},
       {"eth1", "bond0", "br", "eth2"}},
      {"member order kept", {Iface("bond0", {"eth1", "eth0"}), Iface("eth0"), Iface("eth1")}, {"eth1", "eth0", "bond0"}},
      {"cycle stands once", {Iface("a", {"b"}), Iface("b", {"a"})}, {"b", "a"}},
      {"duplicate name once", {Iface("eth0"), Iface("eth0")}, {"eth0"}},
      {"empty", {}, {}},
  };
  for (auto& c : cases) {
    NetworkConfig cfg;
    cfg.Interfaces = c.in;
    ASSERT_TRUE(cfg.BuildInterfaceOrder().has_value()) << c.what;
    EXPECT_EQ(Names(cfg), c.want) << c.what;
  }
}

// By the time eth2 turns out to be missing, eth0 has already been resolved. The list must still be
// as it was before the call, so the new order may be stored just when the whole of it has
// succeeded.
TEST(BuildInterfaceOrder, UndefinedMemberFailsAndLeavesListAlone) {
  NetworkConfig cfg;
  cfg.Interfaces = {Iface("eth0"), Iface("bond0", {"eth0", "eth2"})};
  auto st = cfg.BuildInterfaceOrder();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().msg, "interface eth2 not defined");
  EXPECT_EQ(Names(cfg), (std::vector<std::string>{"eth0", "bond0"}));
}

TEST(BuildInterfaceOrder, DeepChainDoesNotOverflow) {
  NetworkConfig cfg;
  const int n = 50000;
  // Each interface depends on the next one, so if0 leads through 50000 links to the last. A
  // recursive walk would need a stack frame for every link and could exhaust the stack. The result
  // is the input in reverse.
  for (int i = 0; i < n; ++i) cfg.Interfaces.push_back(Iface("if" + std::to_string(i), {"if" + std::to_string(i + 1)}));
  cfg.Interfaces.push_back(Iface("if" + std::to_string(n)));
  ASSERT_TRUE(cfg.BuildInterfaceOrder().has_value());
  EXPECT_EQ(cfg.Interfaces.front().Name, "if" + std::to_string(n));
  EXPECT_EQ(cfg.Interfaces.back().Name, "if0");
}

// Type 1 addresses end up in the first list and type 2 in the second, each in input order. Type 3
// is neither probed nor returned, even though its address would have answered.
TEST(TestFrpURLs, SortsByTypeInOrderAndProbesReadyPath) {
  std::vector<std::string> probed;
  // Records the addresses in call order without a lock, so the probes have to run one after
  // another.
  URLProbe probe = [&](const std::string& url) {
    probed.push_back(url);
    return url.find("up") != std::string::npos;
  };
  auto [data, meta] = TestFrpURLs(probe, {{1, "http://up1"}, {2, "http://down2"}, {3, "http://up3"},
                                          {1, "http://down4"}, {2, "http://up5"}});
  EXPECT_EQ(probed, (std::vector<std::string>{"http://up1/status/ready", "http://down2/status/ready",
                                              "http://down4/status/ready", "http://up5/status/ready"}));
  ASSERT_EQ(data.size(), 2u);
  // "/status/ready" is added for the probe alone, and the result carries the address as it was
  // given. An address that doesn't answer stays in the list, marked as not accessible.
  EXPECT_EQ(data[0].URL, "http://up1");
  EXPECT_TRUE(data[0].IsAccessible);
  EXPECT_FALSE(data[1].IsAccessible);
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta[1].URL, "http://up5");

  auto [d0, m0] = TestFrpURLs(probe, {});
  EXPECT_TRUE(d0.empty() && m0.empty());
}

TEST(NetworkJson, KeysOfTunnelAndConfigRecords) {
  FrpStatus st;
  st.IsOn = true;
  st.FrpURLStatusList = {{true, "u"}};
  EXPECT_EQ(jsonrec::ToJson(st),
            json::parse(R"({"isOn":true,"frpURLStatuses":[{"isAccessible":true,"url":"u"}],"metaNodeList":[]})"));

  // A null member list is read as an empty one and a null "ipConfig" as no configuration, so
  // interfaces without either still load.
  auto cfg = jsonrec::Parse<NetworkConfig>(
      R"({"interfaces":[{"name":"bond0","type":"bond","mode":"802.3ad","slaves":["eth0"],
          "ipConfig":{"useDHCP":false,"ipAddress":"192.0.2.2/24","gateway":"192.0.2.1","dns":"192.0.2.1"}},
          {"name":"eth0","type":"ethernet","slaves":null,"ipConfig":null}]})");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().msg;
  EXPECT_EQ(cfg->Interfaces[0].Type, InterfaceType("bond"));
  EXPECT_EQ(cfg->Interfaces[0].IP->IPAddress, "192.0.2.2/24");
  EXPECT_FALSE(cfg->Interfaces[1].IP.has_value());
  // An unset configuration is written back as null, which keeps the form it was read in.
  EXPECT_EQ(jsonrec::ToJson(cfg->Interfaces[1])["ipConfig"], nullptr);

  MDNSInfo m{"id", "_http._tcp", 80, {{"path", "/"}}};
  EXPECT_EQ(jsonrec::ToJson(m)["text"]["path"], "/");
  DeviceNetworkInfoExport ex;
  EXPECT_TRUE(jsonrec::ToJson(ex)["frpStatus"].is_null());
  EXPECT_TRUE(jsonrec::ToJson(ex).contains("IPs"));
}

// The error message and the compose project are left out when empty, while unset metrics read as
// null. The same habit applies to the network name and to the two sources of a compose file.
TEST(ContainerJson, OmittedKeysAndStatusKey) {
  ContainerInfo c;
  c.ID = "abc";
  json j = jsonrec::ToJson(c);
  EXPECT_FALSE(j.contains("message"));
  EXPECT_FALSE(j.contains("composeProject"));
  EXPECT_TRUE(j["metrics"].is_null());
  c.Message = "exited";
  c.ComposeProject = "p";
  j = jsonrec::ToJson(c);
  EXPECT_EQ(j["message"], "exited");
  EXPECT_EQ(j["composeProject"], "p");

  FeaturedImageInfo f;
  f.Status = 2;
  j = jsonrec::ToJson(f);
  // This record uses a capital "Status", unlike most keys here. Changing the case would break
  // readers, since JSON keys are case-sensitive.
  EXPECT_EQ(j["Status"], 2);
  EXPECT_FALSE(j.contains("status"));

  NetworkInfo n;
  EXPECT_FALSE(jsonrec::ToJson(n).contains("name"));

  ComposeParam cp;
  cp.ProjectName = "p";
  j = jsonrec::ToJson(cp);
  EXPECT_FALSE(j.contains("configUFI"));
  EXPECT_FALSE(j.contains("configContent"));
}

// "customData" is free-form JSON that must survive unchanged, while the container parameters are
// decoded into typed fields.
TEST(ContainerJson, CreateParamsRoundTrip) {
  auto p = jsonrec::Parse<CreateContainerParams>(R"({"containerParams":{"name":"web","imageName":"nginx",
      "tagName":"latest","mounts":[{"source":"/a","destination":"/b"}],"ports":[{"hostIP":"0.0.0.0",
      "hostPort":8080,"containerPort":80,"protocol":"tcp"}],"memoryLimit":1048576,"rm":true},
      "customData":{"icon":"x"}})");
  ASSERT_TRUE(p.has_value()) << p.error().msg;
  EXPECT_EQ(p->Params.Ports.at(0).HostPort, 8080);
  EXPECT_EQ(p->Params.MemoryLimit, 1048576u);
  EXPECT_EQ(p->CustomData["icon"], "x");
  auto again = jsonrec::Decode<CreateContainerParams>(jsonrec::ToJson(*p));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(jsonrec::ToJson(*again), jsonrec::ToJson(*p));

  // 99999999999 is too large for a port field and must fail, not wrap. The message gives the
  // nested position joined with a dot, which tells the user which part of the request is wrong.
  auto bad = jsonrec::Parse<CreateContainerParams>(R"({"containerParams":{"ports":[{"hostPort":99999999999}]}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().msg.find("containerParams.ports"), std::string::npos) << bad.error().msg;
}

}  // namespace
}  // namespace tvl::osentity
