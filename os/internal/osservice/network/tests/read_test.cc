// Reading NetworkManager's view back (sample outputs in the terse and plain formats
// nmcli prints), the link lists and status records over a hand-made kernel, names,
// keyfile and lease clean-up, and the start-up and reset house-keeping sequences.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "os/internal/osservice/network/network_handler.h"
#include "os/internal/osservice/network/testing/fakes.h"
#include "common/sutils/root.h"

namespace tvl::osservice {
namespace {

namespace fs = std::filesystem;
using network::testing::FakeKernel;
using network::testing::ScriptedRunner;

// Tests the network handler and its helper functions without the host's own interfaces or nmcli.
// Links, addresses, routes and sysfs values come from a FakeKernel, nmcli output from a
// ScriptedRunner that finds its answer by the full command line, and files from a temporary
// directory that stands in as the root. A test first scripts the answers and fills the fakes, then
// calls the handler, and compares the result, the remaining files or the runner's ordered list of
// calls.
struct Fixture {
  std::shared_ptr<FakeKernel> kernel = std::make_shared<FakeKernel>();
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  // Declared last because members are initialised in declaration order and this one needs the two
  // above. The pointers are shared, so a test can still change the fake kernel after the handler
  // is built.
  NetworkHandler h{NetworkDeps{.kernel = kernel, .runner = runner}};
  // The key has to equal the command the handler runs, down to the order of the nmcli field list.
  // A second answer for the same command replaces the first.
  void Answer(const std::string& cmd, const std::string& out, bool fails = false) {
    runner->answers[cmd] = ScriptedRunner::Answer{out, fails};
  }
};

// A temporary sandbox root for one test.
struct Root {
  std::string dir;
  // Optional so that the destructor can end the redirection at a chosen moment, before the
  // directory is deleted.
  std::optional<sutils::ScopedRoot> scoped;
  Root() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/tvl-netroot-XXXXXX";
    dir = mkdtemp(t);
    scoped.emplace(dir);
  }
  ~Root() {
    // The redirection ends first, so that the root in force never points to a deleted directory.
    scoped.reset();
    fs::remove_all(dir);
  }
  // The path starts with a slash and is appended as plain text; joining it with the path operator
  // would drop dir and reach the real file system.
  void Touch(const std::string& rel) {
    fs::create_directories(fs::path(dir + rel).parent_path());
    std::ofstream(dir + rel) << "x";
  }
  // A sorted set makes comparisons independent of the directory's listing order. Subdirectories
  // are included, and a missing directory throws.
  std::set<std::string> Files(const std::string& rel) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir + rel)) out.insert(e.path().filename().string());
    return out;
  }
};

TEST(GetNetInterface, ReadsTypeAddressesGatewayDnsAndMethod) {
  const struct {
    const char* what;
    std::string out;
    bool dhcp;
    std::string addrs, gw, dns;
  } cases[] = {
      {"static with two addresses and two servers",
       "GENERAL.TYPE:ethernet\nGENERAL.DEVICE:eth0\nIP4.ADDRESS[1]:192.168.77.50/24\nIP4.ADDRESS[2]:10.0.0.5/8\n"
       "IP4.GATEWAY:192.168.77.1\nIP4.ROUTE[1]:dst = 0.0.0.0/0, nh = 192.168.77.1, mt = 100\n"
       "IP4.DNS[1]:8.8.8.8\nIP4.DNS[2]:1.1.1.1\nIP4.METHOD:manual\n",
       false, "192.168.77.50/24,10.0.0.5/8", "192.168.77.1", "8.8.8.8,1.1.1.1"},
      {"automatic", "GENERAL.TYPE:ethernet\nGENERAL.DEVICE:eth0\nIP4.ADDRESS[1]:192.168.77.102/24\nIP4.METHOD:auto\n",
       true, "192.168.77.102/24", "", ""},
      {"no method line counts as automatic", "GENERAL.TYPE:ethernet\nGENERAL.DEVICE:eth0\nIP4.GATEWAY:\nno colon\n",
       true, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each row, so that no answer is carried over from the row before.
    Fixture f;
    f.Answer("nmcli -t -f GENERAL.TYPE,GENERAL.DEVICE,IP4 device show eth0", c.out);
    auto i = f.h.GetNetInterface("eth0");
    ASSERT_TRUE(i) << i.error().msg;
    EXPECT_EQ(i->Name, "eth0");
    EXPECT_EQ(i->Type.value, "ethernet");
    ASSERT_TRUE(i->IP);
    EXPECT_EQ(i->IP->Name, "eth0");
    EXPECT_EQ(i->IP->UseDHCP, c.dhcp);
    EXPECT_EQ(i->IP->IPAddress, c.addrs);
    EXPECT_EQ(i->IP->Gateway, c.gw);
    EXPECT_EQ(i->IP->DNS, c.dns);
    EXPECT_TRUE(i->Slaves.empty());
  }
}

TEST(GetNetInterface, FindsThePortsOfBondsAndBridges) {
  Fixture f;
  f.Answer("nmcli -t -f GENERAL.TYPE,GENERAL.DEVICE,IP4 device show bond0", "GENERAL.TYPE:bond\nIP4.METHOD:auto\n");
  f.Answer("nmcli -t -f GENERAL.TYPE,GENERAL.DEVICE,IP4 device show bridge-eth0", "GENERAL.TYPE:bridge\n");
  // Ports are found by the connection's name and reported by its device. For bond0 the name starts
  // with bond0-slave-, for bridge-eth0 with bridge-slave-eth0. The bond's and bridge's own rows
  // and the unrelated eth3 must not show up as ports.
  f.Answer("nmcli -t -f NAME,DEVICE con",
           "bond0:bond0\nbond0-slave-eth0:eth0\nbond0-slave-eth1:eth1\nbond0-slave-eth2:\n"
           "bridge-eth0:bridge-eth0\nbridge-slave-eth0:eth0\nbridge-slave-eth0x:eth5\neth3:eth3\n");
  auto bond = f.h.GetNetInterface("bond0");
  ASSERT_TRUE(bond);
  // an inactive port connection names no device and adds no port
  EXPECT_EQ(bond->Slaves, (std::vector<std::string>{"eth0", "eth1"}));
  auto br = f.h.GetNetInterface("bridge-eth0");
  ASSERT_TRUE(br);
  // bridge-slave-eth0x shows both halves of the rule: its name matches by prefix, and the result
  // is eth5 from the device column, not the eth0x in the name.
  EXPECT_EQ(br->Slaves, (std::vector<std::string>{"eth0", "eth5"}));
}

TEST(GetNetInterface, RefusesBadNamesAndReportsNmcliFailures) {
  Fixture f;
  // A name with a leading dash would reach nmcli as an option. The long one has 16 characters, one
  // more than the limit of 15.
  for (const char* bad : {"", "-f", "eth0 eth1", "eth0/../x", "a123456789012345", "eth*"}) {
    auto r = f.h.GetNetInterface(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, std::string("invalid interface name: ") + bad);
  }
  // The name is checked before a command is run, so a refused name leaves no call behind.
  EXPECT_TRUE(f.runner->calls.empty());
  f.Answer("nmcli -t -f GENERAL.TYPE,GENERAL.DEVICE,IP4 device show eth9", "Error: Device 'eth9' not found.\n", true);
  auto r = f.h.GetNetInterface("eth9");
  ASSERT_FALSE(r);
  // The command's output is appended unchanged, including its final newline.
  EXPECT_EQ(r.error().msg, "failed to query interface eth9: Error: Device 'eth9' not found.\n");
}

TEST(ValidIfaceName, AcceptsKernelStyleNamesOnly) {
  // The last name has 15 letters and is the longest accepted; the list below has the same name
  // with a sixteenth.
  for (const char* ok : {"eth0", "enp3s0", "bond0", "bridge-eth0", "br_0.100", "a", "abcdefghijklmno"}) {
    EXPECT_TRUE(ValidIfaceName(ok)) << ok;
  }
  // A trailing newline is refused even though the rest is a good name, and so are letters outside
  // ASCII.
  for (const char* bad : {"", "-eth0", "abcdefghijklmnop", "eth 0", "eth0\n", "eth0;ls", "eth[0]", "é0", "a/b"}) {
    EXPECT_FALSE(ValidIfaceName(bad)) << bad;
  }
}

// The mode takes two lookups: the device's GENERAL.CONNECTION line gives a connection name, and
// that connection's ipv4.method gives the mode. Here auto becomes 2 and manual 3, while disabled
// or a missing method line becomes 1 without an error.
TEST(GetIPConfigMode, MapsTheConnectionMethod) {
  const struct {
    std::string device_show;
    bool device_fails;
    std::string conn_show;
    bool conn_fails;
    // The value 1 is also what comes back with an error, so a caller needs the status to tell a
    // disabled method from a failed lookup.
    osconst::IPMethod want;
    bool error;
  } cases[] = {
      {"GENERAL.DEVICE:                         eth0\nGENERAL.CONNECTION:                     eth0\n", false,
       "connection.id:                          eth0\nipv4.method:                            auto\n", false, 2, false},
      {"GENERAL.CONNECTION:                     eth0\n", false, "ipv4.method:                            manual\n",
       false, 3, false},
      {"GENERAL.CONNECTION:                     eth0\n", false, "ipv4.method:                            disabled\n",
       false, 1, false},
      {"GENERAL.CONNECTION:                     eth0\n", false, "connection.id: eth0\n", false, 1, false},
      {"GENERAL.CONNECTION:                     eth0\n", false, "Error: eth0 - no such connection profile.\n", true,
       1, true},
      {"GENERAL.DEVICE:                         eth0\n", false, "", false, 1, true},
      {"Error: Device 'eth0' not found.\n", true, "", false, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device_show + c.conn_show);
    Fixture f;
    f.Answer("nmcli device show eth0", c.device_show, c.device_fails);
    f.Answer("nmcli connection show eth0", c.conn_show, c.conn_fails);
    auto [mode, st] = f.h.getIPConfigMode("eth0");
    EXPECT_EQ(mode, c.want);
    EXPECT_EQ(!st.has_value(), c.error);
  }
  Fixture f;
  // The command succeeds but names no connection, which counts as an error and not as an empty
  // name.
  f.Answer("nmcli device show eth0", "GENERAL.DEVICE:eth0\n");
  auto conn = f.h.getGeneralConnection("eth0");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().msg, "未获取到");
}

TEST(LinkLists, ChooseTheOwnLinksByName) {
  FakeKernel k;
  k.AddLink(1, "lo", "", 1 | 8 /*IFF_LOOPBACK*/);
  k.AddLink(2, "eth0");
  // This link has no flags set, so it is not up, and both wired lists must still contain it: the
  // choice goes by name, not by state.
  k.AddLink(3, "enp3s0", "", 0);
  k.AddLink(4, "thunderbolt0");
  k.AddLink(5, "bond0");
  k.AddLink(6, "bridge-eth0");
  k.AddLink(7, "veth12ab");
  k.AddLink(8, "docker0");
  k.AddLink(9, "wlan0");
  auto names = [](const std::vector<network::Link>& ls) {
    std::vector<std::string> out;
    for (const auto& l : ls) out.push_back(l.name);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(GetWireNetworkInterfaces(k)), (V{"eth0", "enp3s0"}));
  // The second argument adds the thunderbolt links, which the plain call leaves out.
  EXPECT_EQ(names(GetWireNetworkInterfaces(k, true)), (V{"eth0", "enp3s0", "thunderbolt0"}));
  EXPECT_EQ(names(GetAllNetworkInterfaces(k)), (V{"eth0", "enp3s0", "thunderbolt0", "bond0", "bridge-eth0"}));
  // A kernel failure gives an empty list, so callers cannot tell it from a machine without
  // matching links.
  k.fail = true;
  EXPECT_TRUE(GetWireNetworkInterfaces(k, true).empty());
  EXPECT_TRUE(GetAllNetworkInterfaces(k).empty());
}

TEST(LinkState, ReadsSysfsAttributes) {
  const struct {
    // Keys are the interface name and the attribute. Only type 1 counts as physical here. For the
    // link state, up and unknown count as up and down does not; dormant is decided by carrier,
    // where 1 means up and 0 or no carrier file means not up. With no attributes at all both
    // answers are false.
    std::map<std::string, std::string> sys;
    bool physical, up;
  } cases[] = {
      {{{"x/type", "1"}, {"x/operstate", "up"}}, true, true},
      {{{"x/type", "1"}, {"x/operstate", "unknown"}}, true, true},
      {{{"x/type", "1"}, {"x/operstate", "down"}}, true, false},
      {{{"x/type", "1"}, {"x/operstate", "dormant"}, {"x/carrier", "1"}}, true, true},
      {{{"x/type", "1"}, {"x/operstate", "dormant"}, {"x/carrier", "0"}}, true, false},
      {{{"x/type", "1"}, {"x/operstate", "dormant"}}, true, false},
      {{{"x/type", "772"}, {"x/operstate", "lowerlayerdown"}}, false, false},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    FakeKernel k;
    k.sys = c.sys;
    EXPECT_EQ(isPhysicalLink(k, "x"), c.physical);
    EXPECT_EQ(isEthernetLinkUp(k, "x"), c.up);
  }
}

TEST(GetNetworkInfo, ReportsMaskBroadcastAndGatewayAsGiven) {
  Fixture f;
  auto& k = *f.kernel;
  k.AddLink(2, "eth0", std::string("\x0a\x1b\x2c\x3d\x4e\x5f", 6)).mtu = 9000;
  k.sys = {{"eth0/type", "1"}, {"eth0/operstate", "up"}, {"eth0/speed", "1000"}, {"eth0/duplex", "full"}};
  network::Addr a;
  a.family = AF_INET;
  a.index = 2;
  // The length is given because the address contains zero bytes, at which a plain literal would be
  // cut off.
  a.addr = std::string("\x0a\x00\x00\x05", 4);
  a.prefix_len = 20;
  a.broadcast = std::string("\x0a\x00\x0f\xff", 4);
  // Addresses and routes are filed under the link's index, here 2, and not under its name.
  k.addrs[2].push_back(a);
  // a default route without gateway comes first and is passed over
  k.routes[2] = {network::Route{2, false, "", 0, ""}, network::Route{2, true, std::string(4, '\0'), 0, std::string("\x0a\x00\x00\x01", 4)}};
  f.Answer("nmcli -t -f GENERAL.TYPE,GENERAL.DEVICE,IP4 device show eth0",
           "GENERAL.TYPE:ethernet\nIP4.DNS[1]:8.8.8.8\nIP4.DNS[2]: 1.1.1.1\n");
  f.Answer("nmcli device show eth0", "GENERAL.CONNECTION:                     eth0\n");
  f.Answer("nmcli connection show eth0", "ipv4.method:                            manual\n");
  auto info = f.h.GetNetworkInfo();
  ASSERT_TRUE(info);
  ASSERT_EQ(info->size(), 1u);
  const auto& d = (*info)[0];
  EXPECT_EQ(d.HardwareAddr, "0a:1b:2c:3d:4e:5f");
  EXPECT_EQ(d.IP, "10.0.0.5");
  EXPECT_EQ(d.IPv4, "10.0.0.5");
  EXPECT_EQ(d.Mask, "fffff000");
  EXPECT_EQ(d.Broadcast, "10.0.15.255");
  EXPECT_EQ(d.Gateway, "10.0.0.1");
  EXPECT_EQ(d.MTU, 9000);
  // Comes from the manual method scripted above, through the connection name that the device
  // output gives.
  EXPECT_EQ(d.IPMethod, 3);
  // the values are trimmed by the reader, so the second server keeps no blank
  EXPECT_EQ(d.DNS, (std::vector<std::string>{"8.8.8.8", "1.1.1.1"}));
  EXPECT_EQ(d.Speed, "1000");
  EXPECT_EQ(d.Duplex, "full");

  // an address without broadcast, and the JSON of a link without IPv4 address
  k.addrs[2][0].broadcast.clear();
  info = f.h.GetNetworkInfo();
  // A missing broadcast address is reported as this literal text and not as an empty string.
  EXPECT_EQ((*info)[0].Broadcast, "<nil>");
  // Only the address is removed; the link still has MTU 9000 and nmcli still says manual. The
  // record nevertheless shows MTU 0, method 1 and mask ffffff00, so these fields are filled from
  // the link only when it has an IPv4 address.
  k.addrs[2].clear();
  info = f.h.GetNetworkInfo();
  // Goes through JSON to fix the key names too, and to show that empty lists are written as arrays
  // and not as null.
  nlohmann::json j = (*info)[0];
  EXPECT_EQ(j["IP"], "");
  EXPECT_EQ(j["mask"], "ffffff00");
  EXPECT_EQ(j["mtu"], 0);
  EXPECT_EQ(j["ipMethod"], 1);
  EXPECT_EQ(j["dns"], nlohmann::json::array());
  EXPECT_EQ(j["ipv6"], nlohmann::json::array());
  EXPECT_EQ(j["type"], "ethernet");
}

TEST(CleanNMConfigByIface, RemovesTheKeyfilesOfThatInterfaceOnly) {
  Root r;
  const std::string dir = "/etc/NetworkManager/system-connections";
  // The first two belong to eth1, as the bare name and as the name with a dash and a suffix. eth10
  // merely begins with the same letters and the bond's port merely ends with them, so both must
  // stay.
  for (const char* f : {"eth1.nmconnection", "eth1-4f2a.nmconnection", "eth10.nmconnection", "eth0.nmconnection",
                        "bond0-slave-eth1.nmconnection"}) {
    r.Touch(dir + "/" + f);
  }
  // A directory that starts with the interface's name is not a keyfile and has to survive.
  fs::create_directories(r.dir + dir + "/eth1.d");
  ASSERT_TRUE(CleanNMConfigByIface("eth1"));
  EXPECT_EQ(r.Files(dir), (std::set<std::string>{"eth10.nmconnection", "eth0.nmconnection",
                                                 "bond0-slave-eth1.nmconnection", "eth1.d"}));
  // With the directory gone the call must report an error instead of treating it as nothing to
  // delete.
  fs::remove_all(r.dir + "/etc");
  auto st = CleanNMConfigByIface("eth1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().msg.starts_with("failed to read directory: ")) << st.error().msg;
}

TEST(FlushIP, DeletesTheLeasesOfThatDeviceOnly) {
  Root r;
  const std::string dir = "/var/lib/NetworkManager";
  // The first three go: the device name stands right before .lease and is either the whole name or
  // follows a dash. veth1 ends in the same letters but has no dash before them, eth10 is another
  // device, and the .bak file does not end in .lease.
  for (const char* f : {"internal-6a1c-eth1.lease", "dhclient-eth1.lease", "eth1.lease", "internal-6a1c-veth1.lease",
                        "internal-77aa-eth10.lease", "eth1.lease.bak", "NetworkManager.state"}) {
    r.Touch(dir + "/" + f);
  }
  // eth1 changes to static settings: its address and leases are flushed
  Fixture f;
  // The scripted state is a connected device with method auto, while the wanted settings below
  // have DHCP off.
  f.Answer("nmcli -t -f DEVICE,TYPE,STATE device", "eth1:ethernet:connected\n");
  f.Answer("nmcli -t -f GENERAL.TYPE,GENERAL.DEVICE,IP4 device show eth1", "GENERAL.TYPE:ethernet\nIP4.METHOD:auto\n");
  osentity::NetInterface eth1{"eth1", osentity::InterfaceType("ethernet"), "", {},
                              osentity::IPConfig{"eth1", false, "", "10.0.0.9/8", ""}};
  ASSERT_TRUE(f.h.ApplyNetInterfaces({{eth1}}));
  EXPECT_EQ(r.Files(dir), (std::set<std::string>{"internal-6a1c-veth1.lease", "internal-77aa-eth10.lease",
                                                 "eth1.lease.bak", "NetworkManager.state"}));
}

TEST(HouseKeeping, EnsureManagerAllAndCleanConnections) {
  Root r;
  Fixture f;
  f.kernel->AddLink(1, "lo", "", 1 | 8);
  f.kernel->AddLink(2, "eth0");
  f.kernel->AddLink(3, "eth1");
  f.kernel->AddLink(4, "thunderbolt0");
  // A bond is in the list of links, yet the expected calls hold no command for it, nor for lo.
  f.kernel->AddLink(5, "bond0");
  // eth0 already has a connection, so it is only set to managed. eth1 gets a new one, because
  // bond0-slave-eth1 contains its name without being equal to it.
  f.Answer("nmcli -t -f NAME connection show", "eth0\nbond0-slave-eth1\n");
  f.h.ensureManagerAll();
  // The comparison covers the order as well. The two default connections are deleted before the
  // names are listed, so the list cannot contain them, and each device is set to managed before a
  // connection is added for it. The thunderbolt link gets a link-local address method.
  EXPECT_EQ(f.runner->calls,
            (std::vector<std::string>{
                "nmcli connection delete 有线连接 1", "nmcli connection delete 有线连接 2",
                "nmcli -t -f NAME connection show", "nmcli device set eth0 managed yes",
                "nmcli device set eth1 managed yes",
                "nmcli con add type ethernet ifname eth1 con-name eth1 autoconnect yes",
                "nmcli device set thunderbolt0 managed yes",
                "nmcli con add type ethernet ifname thunderbolt0 con-name thunderbolt0 ipv4.method link-local "
                "autoconnect yes"}));

  // A second fixture starts with an empty call list, so the calls above do not mix with these.
  Fixture g;
  // The blank line between the two ids must not lead to a delete command without an id.
  g.Answer("nmcli -f UUID -t connection show", "6a1c0a33-1111-2222-3333-444455556666\n\n77aa0b44-1111-2222-3333-444455556666\n");
  g.h.cleanConnections();
  EXPECT_EQ(g.runner->calls, (std::vector<std::string>{"nmcli -f UUID -t connection show",
                                                       "nmcli connection delete 6a1c0a33-1111-2222-3333-444455556666",
                                                       "nmcli connection delete 77aa0b44-1111-2222-3333-444455556666"}));
}

}  // namespace
}  // namespace tvl::osservice
