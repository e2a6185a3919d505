// The user-level operations on the current configuration (bond, bridge, IP settings,
// DNS) as the wanted configuration they hand to the apply, the host and display
// names, and the mDNS records on an in-memory platform.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include "os/internal/osservice/network/network_handler.h"
#include "os/internal/osservice/network/testing/fakes.h"
#include "os/internal/osservice/network/testing/mdns_fakes.h"
#include "os/internal/osservice/testing/fakes.h"

namespace tvl::osservice {
namespace {

using network::testing::FakeKernel;
using network::testing::FakeMDNSPlatform;
using network::testing::ScriptedRunner;
using osentity::IPConfig;
using osentity::MDNSInfo;
using osentity::NetInterface;
using osentity::NetworkConfig;
using nlohmann::json;

const std::string kDevices = "nmcli -t -f DEVICE,TYPE,STATE device";
// The query for one device; Show("eth0") ends in "device show eth0". Bench and the bond test use
// it as the key of a scripted answer.
std::string Show(const std::string& n) { return "nmcli -t -f GENERAL.TYPE,GENERAL.DEVICE,IP4 device show " + n; }

// The handler with the apply and the reset recorded instead of run.
class Recording : public NetworkHandler {
 public:
  using NetworkHandler::NetworkHandler;
  // The operations in the base class reach this through the virtual call, so applied holds exactly
  // what they built. Setting apply_result to an error shows whether an operation passes it on.
  Status ApplyNetInterfaces(const NetworkConfig& w) override {
    applied.push_back(w);
    return apply_result;
  }
  // Keeps the flag of each reset; the number of entries is the number of resets.
  Status ResetNetwork(bool clean) override {
    resets.push_back(clean);
    return Ok();
  }
  std::vector<NetworkConfig> applied;
  std::vector<bool> resets;
  Status apply_result = Ok();
};

// The parts are shared, so a test can still inspect and change them after the handler has been
// made. The callbacks read the plain fields through `this` at each call: a later change of
// system_name is seen at once, and a Bench must not be moved or copied away from under its
// handler.
struct Bench {
  std::shared_ptr<FakeKernel> kernel = std::make_shared<FakeKernel>();
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<fakes::MemSetting> settings = std::make_shared<fakes::MemSetting>();
  std::shared_ptr<FakeMDNSPlatform> mdns = std::make_shared<FakeMDNSPlatform>();
  std::string system_name = "debian";
  std::vector<std::string> system_sets;
  bool system_set_fails = false;
  // A Result, so that a test can also play a board name that cannot be read.
  Result<std::string> board = std::string("Tarvelle Box 2");
  // The last four characters, in upper case, form the AB12 in the default host names below.
  std::string uuid = "8d7e6f5a-0000-4000-8000-00000000ab12";

  Bench() {
    // eth0 and eth1 as NetworkManager reads them back; eth1 shares the DNS server
    Answer(kDevices, "eth0:ethernet:connected\neth1:ethernet:connected\nlo:loopback:unmanaged\n");
    Answer(Show("eth0"),
           "GENERAL.TYPE:ethernet\nIP4.ADDRESS[1]:192.168.77.102/24\nIP4.GATEWAY:192.168.77.1\n"
           "IP4.DNS[1]:192.168.77.1\nIP4.DNS[2]:9.9.9.9\nIP4.METHOD:auto\n");
    Answer(Show("eth1"),
           "GENERAL.TYPE:ethernet\nIP4.ADDRESS[1]:192.168.77.103/24\nIP4.DNS[1]:192.168.77.1\nIP4.METHOD:auto\n");
  }
  // A second answer for the same command replaces the first, which is how tests override the
  // defaults of the constructor.
  void Answer(const std::string& cmd, const std::string& out, bool fails = false) {
    runner->answers[cmd] = ScriptedRunner::Answer{out, fails};
  }
  std::unique_ptr<Recording> Handler() {
    NetworkDeps d{.kernel = kernel, .runner = runner};
    d.settings = settings;
    d.ver = std::make_shared<osentity::TarvelleVersion>();
    d.ver->MainDeviceModel = "TV-4";
    d.uuid = [this] { return uuid; };
    d.board_name = [this] { return board; };
    d.system_hostname = [this]() -> Result<std::string> { return system_name; };
    d.set_system_hostname = [this](const std::string& n) -> Status {
      // Noted before the refusal, so an attempt that fails is counted too. An empty system_sets
      // therefore means that the system was never asked.
      system_sets.push_back(n);
      if (system_set_fails) return Err("nmcli: hostname refused");
      // Changed only on success, so the system name reads back as a real one would.
      system_name = n;
      return Ok();
    };
    d.mdns = mdns;
    // Short, to keep the search tests quick; the search test also uses it as the least time a
    // search takes.
    d.search_time = std::chrono::milliseconds(200);
    return std::make_unique<Recording>(d);
  }
};

// Keeps the order of the configuration, so the comparisons check the order as well.
std::vector<std::string> Names(const NetworkConfig& c) {
  std::vector<std::string> out;
  for (const auto& i : c.Interfaces) out.push_back(i.Name);
  return out;
}

// Points into `c` and is valid only as long as `c` is; null if no interface has the name.
const NetInterface* Find(const NetworkConfig& c, const std::string& name) {
  for (const auto& i : c.Interfaces) {
    if (i.Name == name) return &i;
  }
  return nullptr;
}

// ---------------------------------------------------------------- bond and bridge

TEST(Bond, TakesTheCabledPortsThatAreUpWithAnAddress) {
  // Each case fills a fresh fake kernel through links and names the slaves the bond should get
  // from it.
  struct Case {
    const char* what;
    std::function<void(FakeKernel&)> links;
    std::vector<std::string> slaves;
  } cases[] = {
      {"two ports with addresses",
       [](FakeKernel& k) {
         k.AddLink(2, "eth0");
         k.AddLink(3, "eth1");
         k.AddV4(2, std::string("\xc0\xa8\x4d\x66", 4), 24);
         k.AddV4(3, std::string("\xc0\xa8\x4d\x67", 4), 24);
       },
       {"eth0", "eth1"}},
      {"one port with an address, one without, one down, a Thunderbolt link",
       [](FakeKernel& k) {
         // Four links, one slave: eth1 has no address, eth2 has one but is down (flags 0), and
         // thunderbolt0 is up with an address but is not a cabled port.
         k.AddLink(2, "eth0");
         k.AddLink(3, "eth1");
         k.AddLink(4, "eth2", "", 0);
         k.AddLink(5, "thunderbolt0");
         k.AddV4(2, std::string("\xc0\xa8\x4d\x66", 4), 24);
         k.AddV4(4, std::string("\xc0\xa8\x4d\x68", 4), 24);
         k.AddV4(5, std::string("\xa9\xfe\x05\x07", 4), 16);
       },
       {"eth0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    c.links(*b.kernel);
    auto h = b.Handler();
    osentity::BondConfig cfg;
    cfg.Mode = "balance-rr";
    cfg.IP = IPConfig{"bond0", false, "192.168.77.1", "192.168.77.30/24", ""};
    ASSERT_TRUE(h->EnableBond(cfg));
    ASSERT_EQ(h->applied.size(), 1u);
    // The ports stay in the wanted configuration and the bond is added at the end. lo, which the
    // device list also names, is not in it.
    EXPECT_EQ(Names(h->applied[0]), (std::vector<std::string>{"eth0", "eth1", "bond0"}));
    const NetInterface* bond = Find(h->applied[0], "bond0");
    EXPECT_EQ(bond->Type.value, "bond");
    EXPECT_EQ(bond->Mode, "balance-rr");
    EXPECT_EQ(bond->Slaves, c.slaves);
    // The caller's IP settings go into the bond unchanged; comparing the JSON covers the
    // serialised fields in one go.
    EXPECT_EQ(json(*bond->IP), json(*cfg.IP));
  }
}

// The ports come back with a connection of their own, so that they get an address
// again.
TEST(Bond, DisableTakesThePortsBackAndAppliesTheRest) {
  Bench b;
  // Replaces the default device list with one in which the bond already exists.
  b.Answer(kDevices, "eth0:ethernet:connected\neth1:ethernet:connected\nbond0:bond:connected\n");
  b.Answer(Show("bond0"), "GENERAL.TYPE:bond\nIP4.ADDRESS[1]:192.168.77.30/24\nIP4.METHOD:manual\n");
  b.Answer("nmcli -t -f NAME,DEVICE con", "bond0:bond0\nbond0-slave-eth0:eth0\nbond0-slave-eth1:eth1\n");
  // eth1 kept its own connection; eth0's went when the bond was built
  b.Answer("nmcli -t -f NAME connection show", "bond0\nbond0-slave-eth0\nbond0-slave-eth1\neth1\n");
  auto h = b.Handler();
  ASSERT_TRUE(h->DisableBond());
  ASSERT_EQ(h->applied.size(), 1u);
  // The bond itself is no longer wanted; only the two ports are applied.
  EXPECT_EQ(Names(h->applied[0]), (std::vector<std::string>{"eth0", "eth1"}));
  std::vector<std::string> changes;
  for (const auto& c : b.runner->calls) {
    // Commands that start with "nmcli -t" only read. What is left are the changes, in the order
    // they were run.
    if (!c.starts_with("nmcli -t")) changes.push_back(c);
  }
  // The bond loses its address first, then the ports are handled one after the other: delete the
  // slave connection, make sure there is an own one, bring it up. eth0 is missing from the
  // scripted connection names, so one is added; eth1 is listed, so the add is left out.
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "ip addr flush dev bond0",
                         "nmcli connection delete bond0-slave-eth0",
                         "nmcli con add type ethernet ifname eth0 con-name eth0 autoconnect yes",
                         "nmcli connection up eth0",
                         "nmcli connection delete bond0-slave-eth1",
                         "nmcli connection up eth1",
                     }));
}

TEST(Bond, AnUnreadableConfigurationResetsTheNetworkAndSucceeds) {
  // The unary plus turns each lambda into a plain function pointer. Without it the two would have
  // different types and could not share one list.
  for (auto disable : {+[](NetworkHandler& h) { return h.DisableBond(); },
                       +[](NetworkHandler& h) { return h.DisableBridge("bridge-eth0"); }}) {
    Bench b;
    b.Answer(kDevices, "Error: NetworkManager is not running.", true);
    auto h = b.Handler();
    EXPECT_TRUE(disable(*h));
    // Exactly one reset, with clean set, takes the place of the apply, and the caller still gets
    // success.
    EXPECT_EQ(h->resets, std::vector<bool>{true});
    EXPECT_TRUE(h->applied.empty());
  }
}

TEST(Bridge, EnableBuildsTheBridgeOfOnePort) {
  Bench b;
  auto h = b.Handler();
  IPConfig ip{"eth0", true, "", "", "192.168.77.1"};
  ASSERT_TRUE(h->EnableBridge(ip));
  // at(0) throws if nothing was applied, so a missing apply cannot pass unnoticed.
  const NetInterface* br = Find(h->applied.at(0), "bridge-eth0");
  ASSERT_NE(br, nullptr);
  EXPECT_EQ(br->Type.value, "bridge");
  EXPECT_EQ(br->Slaves, std::vector<std::string>{"eth0"});
  // The settings came in under the port's name and now belong to the bridge, so the name changes
  // too, while DHCP and DNS are kept.
  EXPECT_EQ(br->IP->Name, "bridge-eth0");
  EXPECT_TRUE(br->IP->UseDHCP);
  EXPECT_EQ(br->IP->DNS, "192.168.77.1");
}

TEST(Bridge, DisableOfAnUnknownNameAppliesTheConfigurationUnchanged) {
  Bench b;
  auto h = b.Handler();
  // The error of the apply serves as proof that the apply was reached: an unknown bridge name is
  // not refused earlier.
  h->apply_result = Err("apply said no");
  auto st = h->DisableBridge("bridge-eth9");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "apply said no");
  // GetNetInterfaces reads the same scripted answers again, so equality means that nothing was
  // removed or altered.
  EXPECT_EQ(json(h->applied.at(0)), json(*h->GetNetInterfaces()));
}

// ---------------------------------------------------------------- IP settings and DNS

TEST(IPSettings, EntriesReplaceTheSettingsOfTheirInterfaceOnly) {
  Bench b;
  auto h = b.Handler();
  // An empty list is refused before anything is applied.
  auto st = h->ApplyIPConfig({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "empty IP config");
  EXPECT_TRUE(h->applied.empty());

  IPConfig fixed{"eth1", false, "192.168.77.1", "192.168.77.40/24", "192.168.77.1"};
  // Of the four entries only `fixed` has an effect. The empty optional is skipped, the blank name
  // matches no interface, and eth7 is not in the configuration and is not added to it.
  ASSERT_TRUE(h->ApplyIPConfig({std::nullopt, IPConfig{"", false, "", "10.0.0.1/8", ""}, fixed,
                                IPConfig{"eth7", false, "", "10.0.0.7/8", ""}}));
  auto before = *h->GetNetInterfaces();
  ASSERT_EQ(h->applied.size(), 1u);
  EXPECT_EQ(Names(h->applied[0]), Names(before));
  // eth0 had no entry, so its settings are as they were read.
  EXPECT_EQ(json(*Find(h->applied[0], "eth0")), json(*Find(before, "eth0")));
  EXPECT_EQ(json(*Find(h->applied[0], "eth1")->IP), json(fixed));

  // From here on the device list cannot be read. Unlike disabling a bond or a bridge, this
  // operation reports the error and does not reset.
  b.Answer(kDevices, "", true);
  st = h->ApplyIPConfig({fixed});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().msg.starts_with("failed to get interfaces: ")) << st.error().msg;
}

TEST(DNS, ReadListsEachServerOnceAndWriteSetsItEverywhere) {
  Bench b;
  auto h = b.Handler();
  auto dns = h->GetDNSConfig();
  ASSERT_TRUE(dns);
  std::sort(dns->begin(), dns->end());
  EXPECT_EQ(*dns, (std::vector<std::string>{"192.168.77.1", "9.9.9.9"}));

  auto st = h->PutDNSConfig({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "dns list empty");
  EXPECT_TRUE(h->applied.empty());

  ASSERT_TRUE(h->PutDNSConfig({"1.1.1.1", "8.8.8.8"}));
  // Every interface gets the whole list, joined with commas in the order given; it replaces the
  // servers they had.
  for (const auto& i : h->applied.at(0).Interfaces) EXPECT_EQ(i.IP->DNS, "1.1.1.1,8.8.8.8") << i.Name;

  b.Answer(kDevices, "", true);
  auto bad = h->GetDNSConfig();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().msg.starts_with("get interfaces failed: "));
}

// ---------------------------------------------------------------- names

TEST(Hostname, TheDefaultComesFromTheBoardAndTheDeviceId) {
  // For "Tarvelle Box 2" the blanks are removed, then a hyphen and the last four characters of the
  // uuid in upper case follow: TarvelleBox2-AB12. If the board name is empty or unreadable, the
  // hyphen is left out too and AB12 stands alone.
  struct Case {
    const char* what;
    Result<std::string> board;
    std::string want;
  } cases[] = {
      {"board name with blanks", std::string("Tarvelle Box 2"), "TarvelleBox2-AB12"},
      {"empty board name", std::string(""), "AB12"},
      {"unreadable board", Err("no /oem/board-config"), "AB12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    b.board = c.board;
    auto h = b.Handler();
    // An empty name asks for the default.
    ASSERT_TRUE(h->SetHostname(""));
    EXPECT_EQ(b.system_sets, std::vector<std::string>{c.want});
    EXPECT_EQ(h->GetHostname(), c.want);
  }
}

TEST(Hostname, ANameThatCouldBreakTheHostsFileNeverReachesTheSystem) {
  // The first name would add a line of its own to a hosts file. The others have a leading hyphen,
  // a blank, a comment sign and a slash.
  for (std::string bad : {"box\n10.0.0.9 bank.example", "-box", "my box", "box#1", "box/../x"}) {
    Bench b;
    auto h = b.Handler();
    auto st = h->SetHostname(bad);
    EXPECT_FALSE(st) << bad;
    // The check comes before both effects: the system is not asked and nothing is stored.
    EXPECT_TRUE(b.system_sets.empty()) << bad;
    EXPECT_FALSE(b.settings->Has("mdns", "custom-hostname")) << bad;
  }
  Bench ok;
  auto h = ok.Handler();
  // Digits, dots and inner hyphens are allowed.
  EXPECT_TRUE(h->SetHostname("nas-2.home"));
  EXPECT_EQ(h->GetHostname(), "nas-2.home");
}

TEST(Hostname, ASystemRefusalStoresNothing) {
  Bench b;
  b.system_set_fails = true;
  auto h = b.Handler();
  auto st = h->SetHostname("nas");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "nmcli: hostname refused");
  // The system is asked first and the name is stored only after it agreed, so the stored name
  // cannot run ahead of the real one.
  EXPECT_FALSE(b.settings->Has("mdns", "custom-hostname"));
  EXPECT_EQ(h->GetHostname(), "debian");
}

TEST(DeviceName, FallsBackToTheStoredThenTheSystemHostName) {
  Bench b;
  auto h = b.Handler();
  // Neither a device name nor a host name is stored yet, so the system's name is used. The steps
  // below fill the chain from the back: the stored host name comes before the system's, the device
  // name before both.
  EXPECT_EQ(h->GetDeviceName(), "debian");
  ASSERT_TRUE(h->SetHostname("nas"));
  EXPECT_EQ(h->GetDeviceName(), "nas");
  ASSERT_TRUE(h->SetDeviceName("Living room"));
  EXPECT_EQ(h->GetDeviceName(), "Living room");
  ASSERT_TRUE(h->SetDeviceName(""));  // stored empty: the host name again
  EXPECT_EQ(h->GetDeviceName(), "nas");
  b.system_name = "";
  Bench c;
  // With nothing at any stage the result is an empty name and not an error.
  c.system_name = "";
  EXPECT_EQ(c.Handler()->GetDeviceName(), "");
}

// ---------------------------------------------------------------- mDNS

TEST(MDNSKey, IsTheIdOrTheDigestOfTypeAndPort) {
  // An ID is used as the key as it stands, whatever the type and port are. Without one, the port
  // is appended to the type with nothing in between and the digest of that is the key.
  struct Case {
    MDNSInfo info;
    std::string key;
  } cases[] = {
      {{"smb-main", "_smb._tcp", 445, {}}, "smb-main"},
      // md5("_device-info._tcp40100")
      {{"", "_device-info._tcp", 40100, {}}, "d16c146d873ae98048d6a7f64322ad45"},
      {{"", "_tarvelle._tcp", 40100, {{"a", "b"}}}, "a9e61281698c4f8979b312d4e510815c"},
  };
  for (const auto& c : cases) {
    std::string k = NetworkHandler::parseMDNSKey(c.info);
    // A derived key is 32 lower-case hex digits.
    if (c.info.ID.empty()) {
      EXPECT_EQ(k.size(), 32u);
      EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_EQ(k, c.key) << c.info.Type;
  }
  // The text is not part of the key: `a` and `b` are the same record with different contents, so
  // adding `b` after `a` replaces it. Another port makes another record.
  MDNSInfo a{"", "_x._tcp", 80, {{"k", "1"}}}, b{"", "_x._tcp", 80, {{"k", "2"}}}, c{"", "_x._tcp", 81, {}};
  EXPECT_EQ(NetworkHandler::parseMDNSKey(a), NetworkHandler::parseMDNSKey(b));
  EXPECT_NE(NetworkHandler::parseMDNSKey(a), NetworkHandler::parseMDNSKey(c));
}

// The device record's TXT as a bench kernel gives it: eth0 up with two addresses,
// eth1 up without one, eth2 down with one.
struct MDNSBench : Bench {
  MDNSBench() {
    kernel->AddLink(2, "eth0");
    kernel->AddLink(3, "eth1");
    // Flags 0 mean down, so the address this link gets below must not show up in the record.
    kernel->AddLink(4, "eth2", "", 0);
    kernel->AddV4(2, std::string("\xc0\xa8\x4d\x66", 4), 24);
    // The length 4 is needed: two of the bytes are zero, and a plain C string would end at the
    // first of them.
    kernel->AddV4(2, std::string("\x0a\x00\x00\x05", 4), 8);
    kernel->AddV4(4, std::string("\xc0\xa8\x4d\x68", 4), 24);
  }
};

TEST(MDNS, TheDeviceRecordCarriesIdModelNameAndAddresses) {
  // A blank becomes "+", other special characters become percent escapes of their UTF-8 bytes (ü
  // gives two, %C3%BC), and letters, digits and - . _ ~ stay as they are.
  struct Case {
    std::string name;
    std::string txt;
  } cases[] = {
      {"Living room & den", "Living+room+%26+den"},
      {"Wohnzimmer/Küche", "Wohnzimmer%2FK%C3%BCche"},
      {"nas-1.home_x~", "nas-1.home_x~"},
  };
  for (const auto& c : cases) {
    MDNSBench b;
    auto h = b.Handler();
    ASSERT_TRUE(h->SetDeviceName(c.name));
    auto rec = h->buildBootstrapMDNSInfo();
    EXPECT_EQ(rec.Type, "_tarvelle._tcp");
    EXPECT_EQ(rec.Port, 40100);
    // Maps are compared whole, so a further key would fail too: eth0 appears with its first
    // address only, eth1 and eth2 not at all.
    EXPECT_EQ(rec.Text, (std::map<std::string, std::string>{{"suid", b.uuid},
                                                             {"model", "TV-4"},
                                                             {"deviceName", c.txt},
                                                             {"eth0", "192.168.77.102"}}));
  }
  // a long name is cut at a whole escaped character so the entry fits 255 bytes
  std::string snow;
  // One character takes nine after escaping. 27 of them make 243; the 28th would make 252, over
  // the limit of 244.
  for (int i = 0; i < 100; ++i) snow += "\xe2\x9d\x84";  // U+2744, "%E2%9D%84"
  std::string txt = DeviceNameTXT(snow);
  // 11 is the length of "deviceName=". Together with 244 that gives 255, the most that the length
  // byte of one TXT string can express.
  EXPECT_LE(txt.size() + 11, 255u);
  EXPECT_EQ(txt.size() % 3, 0u);
  EXPECT_EQ(txt.size(), 243u);  // 81 whole escapes; the 82nd would end past 244
  // Plain letters need no escape, so here the limit is reached exactly.
  EXPECT_EQ(DeviceNameTXT(std::string(300, 'a')).size(), 244u);
}

TEST(MDNS, AddingTheSameRecordTwiceAnnouncesItOnce) {
  MDNSBench b;
  auto h = b.Handler();
  h->InitMDNSServer();
  auto r = b.mdns->Last();
  ASSERT_NE(r, nullptr);
  MDNSInfo smb{"", "_smb._tcp", 445, {{"path", "/"}}};
  ASSERT_TRUE(h->AddMDNSService(smb));
  // Taken after the first add; the second one must leave the count alone and must not create
  // another responder.
  size_t adds = r->Adds();
  ASSERT_TRUE(h->AddMDNSService(smb));
  EXPECT_EQ(r->Adds(), adds);
  EXPECT_EQ(b.mdns->created, 1);
  auto live = r->Live();
  ASSERT_TRUE(live.count("_smb._tcp:445"));
  EXPECT_EQ(live["_smb._tcp:445"].instance, "debian");  // the host name at registration
  // The device's own record was announced by the start of the server, without an add by the test.
  EXPECT_TRUE(live.count("_tarvelle._tcp:40100"));
}

TEST(MDNS, AChangedTextRestartsAndAnnouncesEverythingAgain) {
  MDNSBench b;
  auto h = b.Handler();
  h->InitMDNSServer();
  ASSERT_TRUE(h->AddMDNSService({"", "_smb._tcp", 445, {{"path", "/"}}}));
  ASSERT_TRUE(h->AddMDNSService({"tm", "_adisk._tcp", 9, {{"dk0", "a"}}}));
  // Same type and port, therefore the same key, but another text. That leads to a restart, which
  // is why a second responder is counted.
  ASSERT_TRUE(h->AddMDNSService({"", "_smb._tcp", 445, {{"path", "/new"}}}));
  EXPECT_EQ(b.mdns->created, 2);
  auto live = b.mdns->Last()->Live();
  // The new responder carries all three records: the changed one, the untouched _adisk one and the
  // device's own.
  EXPECT_EQ(live.size(), 3u);
  EXPECT_EQ(live["_smb._tcp:445"].text.at("path"), "/new");
  EXPECT_TRUE(live.count("_adisk._tcp:9"));
  EXPECT_TRUE(live.count("_tarvelle._tcp:40100"));
  // the old responder ran until the restart and withdrew everything
  EXPECT_TRUE(b.mdns->responders[0]->Live().empty());

  // the same id, the same text and another port: nothing is announced again
  size_t adds = b.mdns->Last()->Adds();
  ASSERT_TRUE(h->AddMDNSService({"tm", "_adisk._tcp", 10, {{"dk0", "a"}}}));
  EXPECT_EQ(b.mdns->Last()->Adds(), adds);
  EXPECT_EQ(b.mdns->created, 2);
  // Only the text decides whether to restart. The new port goes into the wanted records, while the
  // responder is not told.
  EXPECT_EQ(h->wantedMDNS().at("tm").Port, 10);
}

TEST(MDNS, ABadRecordFailsAndStaysWanted) {
  struct Case {
    MDNSInfo info;
    std::string error;
  } cases[] = {
      {{"", "_x._tcp", 0, {}}, "invalid port \"0\""},
      {{"k", "", 80, {}}, "invalid type \"\""},
  };
  for (const auto& c : cases) {
    MDNSBench b;
    auto h = b.Handler();
    h->InitMDNSServer();
    auto st = h->AddMDNSService(c.info);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, c.error);
    // The record is kept as wanted even though announcing it failed; the key is built from the
    // same incomplete values.
    EXPECT_TRUE(h->wantedMDNS().count(NetworkHandler::parseMDNSKey(c.info)));
  }
  // an empty host name makes no instance name
  MDNSBench b;
  // No host name is stored in this bench, so with an empty system name nothing is left to name the
  // instance.
  b.system_name = "";
  auto h = b.Handler();
  h->InitMDNSServer();
  auto st = h->AddMDNSService({"", "_x._tcp", 80, {}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "invalid name \"\"");
}

TEST(MDNS, DeletingWithdrawsAndANeverAddedRecordIsFine) {
  MDNSBench b;
  auto h = b.Handler();
  h->InitMDNSServer();
  EXPECT_TRUE(h->DelMDNSService({"", "_none._tcp", 1, {}}));
  ASSERT_TRUE(h->AddMDNSService({"smb", "_smb._tcp", 445, {}}));
  // The ID is enough to find the record; type and port are left blank on purpose and do not have
  // to match.
  ASSERT_TRUE(h->DelMDNSService({"smb", "", 0, {}}));
  EXPECT_FALSE(b.mdns->Last()->Live().count("_smb._tcp:445"));
  // It must leave the wanted records too, since a restart announces from them.
  EXPECT_FALSE(h->wantedMDNS().count("smb"));
  // and a restart does not bring it back
  ASSERT_TRUE(h->BroadcastDevice(true));
  EXPECT_FALSE(b.mdns->Last()->Live().count("_smb._tcp:445"));
}

TEST(MDNS, RecordsAddedWithoutAResponderWaitForTheNextRestart) {
  MDNSBench b;
  // The first attempt to create a responder fails and the next one succeeds.
  b.mdns->fail_create = 1;
  auto h = b.Handler();
  h->InitMDNSServer();
  EXPECT_FALSE(h->hasResponder());
  // Without a responder the add still succeeds: the record is only noted as wanted, and the
  // broadcast below brings it out.
  EXPECT_TRUE(h->AddMDNSService({"smb", "_smb._tcp", 445, {}}));
  EXPECT_TRUE(h->BroadcastDevice(false));
  ASSERT_TRUE(h->hasResponder());
  auto live = b.mdns->Last()->Live();
  EXPECT_TRUE(live.count("_smb._tcp:445"));
  EXPECT_TRUE(live.count("_tarvelle._tcp:40100"));
}

TEST(MDNS, ARestartAnnouncesTheRenamedDeviceAtOnce) {
  MDNSBench b;
  auto h = b.Handler();
  h->InitMDNSServer();
  ASSERT_TRUE(h->SetDeviceName("Attic"));
  ASSERT_TRUE(h->SetHostname("attic-nas"));
  // Both names were changed while the old responder was running; the restart reads them anew, the
  // device name into the text and the host name into the instance.
  ASSERT_TRUE(h->BroadcastDevice(false));
  auto live = b.mdns->Last()->Live();
  EXPECT_EQ(live["_tarvelle._tcp:40100"].text.at("deviceName"), "Attic");
  EXPECT_EQ(live["_tarvelle._tcp:40100"].instance, "attic-nas");
  // One responder from the start and one from the broadcast: neither setter restarts anything by
  // itself.
  EXPECT_EQ(b.mdns->created, 2);  // no restart beyond the one asked for
}

TEST(MDNS, ABroadcastDuringARestartIsDropped) {
  MDNSBench b;
  auto h = b.Handler();
  h->InitMDNSServer();
  {
    // The test holds the lock in the same thread, so a broadcast that waited for it would hang
    // here. It has to give up at once and still report success.
    std::lock_guard restart(h->mDNSMu);  // a restart under way
    EXPECT_TRUE(h->BroadcastDevice(false));
  }
  EXPECT_EQ(b.mdns->created, 1);
  // With the lock free again the same call does restart, so the first one was dropped because of
  // the lock alone.
  EXPECT_TRUE(h->BroadcastDevice(false));
  EXPECT_EQ(b.mdns->created, 2);
}

TEST(MDNS, SearchKeepsEntriesWithAnIPv4AddressByInstanceName) {
  MDNSBench b;
  auto entry = [](std::string inst, std::vector<std::string> v4, std::string suid) {
    network::MDNSEntry e;
    e.instance = std::move(inst);
    e.type = "_tarvelle._tcp";
    e.domain = "local";
    e.port = 40100;
    e.addrs4 = std::move(v4);
    e.text = {{"suid", std::move(suid)}};
    return e;
  };
  // "other" appears twice and the later entry, with suid 3, should win. "v6only" has no IPv4
  // address and should be left out.
  b.mdns->entries = {entry("other", {"192.168.77.9"}, "1"), entry("v6only", {}, "2"),
                     entry("other", {"192.168.77.10"}, "3"), entry("third", {"192.168.77.11"}, "4")};
  auto h = b.Handler();
  auto empty = h->BrowserSearch("", "_tarvelle._tcp", "local");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().msg, "搜索的设备名不能为空");
  // The empty name is refused before any browsing starts.
  EXPECT_TRUE(b.mdns->browsed.empty());

  auto t0 = std::chrono::steady_clock::now();
  auto found = h->BrowserSearch("anything", "_tarvelle._tcp", "local");
  // The search uses its whole time, even though the entries are there from the beginning.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  ASSERT_TRUE(found);
  std::map<std::string, std::string> by;
  for (const auto& m : *found) by[m.ID] = m.Text.at("suid");
  // The name "anything" matches none of the entries and both are still found: it has to be given
  // but does not filter.
  EXPECT_EQ(by, (std::map<std::string, std::string>{{"other", "3"}, {"third", "4"}}));
  ASSERT_TRUE(h->BrowserSearch("x", "_http._tcp", ""));
  // The query is type, dot, domain, dot, which for an empty domain leaves two dots at the end.
  EXPECT_EQ(b.mdns->browsed, (std::vector<std::string>{"_tarvelle._tcp.local.", "_http._tcp.."}));

  b.mdns->browse_error = true;
  EXPECT_FALSE(h->BrowserSearch("x", "_tarvelle._tcp", "local"));
}

}  // namespace
}  // namespace tvl::osservice
