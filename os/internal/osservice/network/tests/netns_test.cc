// The handler on the virtual appliance's own network: real links of a network
// namespace made by scripts/netns.sh, configured through the nmcli stand-in, read back
// over rtnetlink and sysfs. Every piece of code that touches links runs inside the
// namespace (VirtualNetwork::Run).
#include <chrono>
#include <thread>
#include <fstream>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/sutils/cmd.h"
#include "os/internal/osservice/network/network_handler.h"
#include "os/internal/osservice/network/testing/netns.h"

namespace tvl::osservice {
namespace {

using network::testing::VirtualNetwork;
using nlohmann::json;

std::unique_ptr<VirtualNetwork> StartNet() {
  auto net = VirtualNetwork::Start();
  if (!net) ADD_FAILURE() << net.error().msg;
  return net ? std::move(*net) : nullptr;
}

// Runs a program inside the namespace and fails the child on error.
void Must(const std::string& program, std::vector<std::string> args) {
  auto st = sutils::RunCmd(sutils::WithTimeout(sutils::Cmd(program, std::move(args)), std::chrono::seconds(60)));
  if (!st) throw std::runtime_error(program + ": " + st.error().msg);
}

// True once /sys/class/net/<link>/operstate reads "up" (within ten seconds).
bool WaitOperUp(const std::string& link) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    std::ifstream f("/sys/class/net/" + link + "/operstate");
    std::string state;
    if (f >> state && state == "up") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

json Info(NetworkHandler& h) {
  json by = json::object();
  auto info = h.GetNetworkInfo();
  for (const auto& d : *info) by[d.Name] = d;
  return by;
}

// Link names with their master's name ("" when none).
json Masters(network::NetKernel& k) {
  json out = json::object();
  auto ls = k.Links();
  if (!ls) throw std::runtime_error(ls.error().msg);
  for (const auto& l : *ls) {
    std::string m;
    for (const auto& o : *ls) {
      if (o.index == l.master) m = o.name;
    }
    out[l.name] = m;
  }
  return out;
}

TEST(NetworkOnTheVirtualAppliance, GetNetworkInfoReadsTheRealLinks) {
  auto net = StartNet();
  ASSERT_TRUE(net);
  // eth1 loses its cable; eth2/eth3 are a fresh pair, eth3 a port of bridge0
  for (auto args : std::vector<std::vector<std::string>>{
           {"link", "set", "eth1", "down"},
           {"link", "add", "eth2", "type", "veth", "peer", "name", "eth3"},
           {"link", "add", "bridge0", "type", "bridge"},
           {"link", "set", "eth3", "master", "bridge0"},
           {"link", "set", "eth2", "up"},
           {"link", "set", "eth3", "up"},
           {"link", "set", "bridge0", "up"},
       }) {
    ASSERT_TRUE(net->Ip(args)) << args[0];
  }
  auto out = net->Run([] {
    Must("nmcli", {"connection", "add", "type", "ethernet", "con-name", "eth0", "ifname", "eth0"});
    Must("nmcli", {"connection", "modify", "eth0", "ipv4.method", "manual", "ipv4.addresses", "192.168.77.10/24",
                   "ipv4.gateway", "192.168.77.1", "ipv4.dns", "192.168.77.1"});
    Must("nmcli", {"connection", "up", "eth0"});
    // a second address, IPv6 global addresses and a default route without gateway
    Must("ip", {"addr", "add", "10.9.8.7/16", "brd", "+", "dev", "eth0"});
    Must("ip", {"addr", "add", "2001:db8::10/64", "dev", "eth0", "nodad"});
    Must("ip", {"addr", "add", "fd77::10/64", "dev", "eth0", "nodad"});
    Must("ip", {"route", "add", "default", "dev", "eth0", "metric", "5"});
    // A bridge has carrier only once its port's veth pair is up on both ends: wait for the
    // kernel to say so before reading, as a user's page would show it a moment later.
    for (const char* link : {"eth0", "eth2", "bridge0"}) {
      if (!WaitOperUp(link)) throw std::runtime_error(std::string(link) + " never came up");
    }
    auto v4 = sutils::RunCmdWithRes(sutils::Cmd("ip", {"-j", "-4", "addr", "show", "dev", "eth0"}));
    auto v6 = sutils::RunCmdWithRes(sutils::Cmd("ip", {"-j", "-6", "addr", "show", "dev", "eth0"}));
    NetworkHandler h(NetworkDeps{});
    json r;
    r["info"] = Info(h);
    r["order"] = json::array();
    auto info = h.GetNetworkInfo();
    for (const auto& d : *info) r["order"].push_back(d.Name);
    r["v4"] = json::parse(v4.out)[0]["addr_info"];
    r["v6"] = json::parse(v6.out)[0]["addr_info"];
    return r.dump();
  });
  ASSERT_TRUE(out) << out.error().msg;
  json r = json::parse(*out);
  ASSERT_TRUE(r["v4"].is_array() && !r["v4"].empty() && r["info"].contains("eth0") &&
              r["info"].contains("thunderbolt0") && r["info"].contains("eth2") && r["info"].contains("bridge0"))
      << r.dump(1);
  const json& info = r["info"];
  // the down port and the bridge's port are left out; Thunderbolt and the port
  // without a connection are in
  EXPECT_EQ(r["order"], json({"eth0", "thunderbolt0", "eth2", "bridge0"})) << r.dump(1);

  const json& e0 = info["eth0"];
  const json& last = r["v4"].back();
  EXPECT_EQ(e0["IP"], last["local"]) << "the address the kernel lists last";
  EXPECT_EQ(e0["ipv4"], e0["IP"]);
  EXPECT_EQ(e0["mask"], last["prefixlen"] == 16 ? "ffff0000" : "ffffff00");
  EXPECT_EQ(e0["broadcast"], last["broadcast"]);
  EXPECT_EQ(e0["gateway"], "192.168.77.1");
  EXPECT_EQ(e0["dns"], json({"192.168.77.1"}));
  EXPECT_EQ(e0["ipMethod"], 3);
  // the global addresses in the kernel's order, without the link-local one
  json global = json::array();
  for (const auto& a : r["v6"]) {
    if (a["scope"] == "global") global.push_back(a["local"]);
  }
  EXPECT_EQ(global.size(), 2u);
  EXPECT_EQ(e0["ipv6"], global);
  EXPECT_EQ(e0["speed"], "10000");
  EXPECT_EQ(e0["duplex"], "full");
  EXPECT_EQ(e0["mtu"], 1500);
  EXPECT_EQ(e0["type"], "ethernet");
  EXPECT_EQ(e0["hardwareAddr"].get<std::string>().size(), 17u);

  const json& tb = info["thunderbolt0"];
  EXPECT_EQ(tb["type"], "thunderbolt");
  EXPECT_EQ(tb["speed"], "");
  EXPECT_EQ(tb["duplex"], "");

  const json& e2 = info["eth2"];
  EXPECT_EQ(e2["IP"], "");
  EXPECT_EQ(e2["gateway"], "");
  EXPECT_EQ(e2["mask"], "ffffff00");
  EXPECT_EQ(e2["mtu"], 0);
  EXPECT_EQ(e2["ipMethod"], 1) << "no NetworkManager connection";
  EXPECT_EQ(e2["dns"], json::array());

  EXPECT_EQ(info["bridge0"]["type"], "bridge");
}

TEST(NetworkOnTheVirtualAppliance, ConfiguresPortsAndABondThroughNmcli) {
  auto net = StartNet();
  ASSERT_TRUE(net);
  auto out = net->Run([] {
    auto kernel = std::make_shared<network::RtnlKernel>();
    NetworkHandler h(NetworkDeps{.kernel = kernel});
    h.ensureManagerAll();
    json r;
    auto step = [&](const char* name, const osentity::NetworkConfig& cfg) {
      auto st = h.ApplyNetInterfaces(cfg);
      r[name]["error"] = st ? "" : st.error().msg;
      r[name]["info"] = Info(h);
      r[name]["masters"] = Masters(*kernel);
    };
    osentity::NetInterface eth0{"eth0", "ethernet", "", {},
                                osentity::IPConfig{"eth0", false, "192.168.77.1", "192.168.77.10/24", "192.168.77.1"}};
    osentity::NetInterface eth1{"eth1", "ethernet", "", {}, osentity::IPConfig{"eth1", true, "", "", ""}};
    step("ports", {{eth0, eth1}});

    auto cur = h.GetNetInterfaces();
    if (!cur) throw std::runtime_error(cur.error().msg);
    cur->Interfaces.push_back(osentity::NetInterface{
        "bond0", "bond", "active-backup", {"eth0", "eth1"},
        osentity::IPConfig{"bond0", false, "192.168.77.1", "192.168.77.30/24", ""}});
    step("bond", *cur);
    r["bond"]["read"] = *h.GetNetInterface("bond0");

    cur = h.GetNetInterfaces();
    if (!cur) throw std::runtime_error(cur.error().msg);
    std::erase_if(cur->Interfaces, [](const osentity::NetInterface& i) { return i.Name == "bond0"; });
    step("unbond", *cur);
    return r.dump();
  });
  ASSERT_TRUE(out) << out.error().msg;
  json r = json::parse(*out);

  const json& ports = r["ports"];
  EXPECT_EQ(ports["error"], "");
  EXPECT_EQ(ports["info"]["eth0"]["IP"], "192.168.77.10");
  EXPECT_EQ(ports["info"]["eth0"]["ipMethod"], 3);
  EXPECT_EQ(ports["info"]["eth0"]["gateway"], "192.168.77.1");
  const std::string leased = ports["info"]["eth1"]["IP"];
  EXPECT_TRUE(leased.starts_with("192.168.77.")) << leased;
  EXPECT_EQ(ports["info"]["eth1"]["ipMethod"], 2);

  const json& bond = r["bond"];
  EXPECT_EQ(bond["error"], "");
  EXPECT_EQ(bond["masters"]["eth0"], "bond0");
  EXPECT_EQ(bond["masters"]["eth1"], "bond0");
  EXPECT_FALSE(bond["info"].contains("eth0")) << "an enslaved port is not reported";
  EXPECT_FALSE(bond["info"].contains("eth1"));
  EXPECT_EQ(bond["info"]["bond0"]["IP"], "192.168.77.30");
  EXPECT_EQ(bond["info"]["bond0"]["type"], "bond");
  EXPECT_EQ(bond["read"]["slaves"], json({"eth0", "eth1"}));
  EXPECT_EQ(bond["read"]["ipConfig"]["useDHCP"], false);

  const json& unbond = r["unbond"];
  EXPECT_EQ(unbond["error"], "");
  EXPECT_FALSE(unbond["masters"].contains("bond0")) << unbond.dump(1);
  EXPECT_EQ(unbond["masters"]["eth0"], "");
  EXPECT_EQ(unbond["masters"]["eth1"], "");
}

}  // namespace
}  // namespace tvl::osservice
