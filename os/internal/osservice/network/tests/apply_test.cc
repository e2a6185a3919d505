// Applying a wanted configuration: the exact nmcli/ip command sequence of each
// scenario, the validation refusals, the time budget of `connection up`, and applies
// that meet.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "os/internal/osservice/network/network_handler.h"
#include "os/internal/osservice/network/testing/fakes.h"

namespace tvl::osservice {
namespace {

using network::testing::FakeKernel;
using network::testing::ScriptedRunner;
using osentity::IPConfig;
using osentity::NetInterface;
using osentity::NetworkConfig;
using Calls = std::vector<std::string>;

// These command lines serve twice, as keys of the scripted answers and as expected calls. They
// must match the handler's arguments exactly, because ScriptedRunner answers an unknown line with
// empty success rather than an error.
const std::string kDevices = "nmcli -t -f DEVICE,TYPE,STATE device";
std::string Show(const std::string& n) { return "nmcli -t -f GENERAL.TYPE,GENERAL.DEVICE,IP4 device show " + n; }
const std::string kList = "nmcli -t -f NAME connection show";

// The helpers take the address before the gateway, while IPConfig is initialized with the gateway
// first; keep the swap when adding a field. The same holds for Static.
IPConfig Dhcp(const std::string& name, const std::string& addr = "", const std::string& gw = "",
              const std::string& dns = "") {
  return IPConfig{name, true, gw, addr, dns};
}
IPConfig Static(const std::string& name, const std::string& addr, const std::string& gw, const std::string& dns) {
  return IPConfig{name, false, gw, addr, dns};
}
// The IP part is optional so that a test can also build an interface without one, which validation
// refuses.
NetInterface Eth(const std::string& name, std::optional<IPConfig> ip) {
  NetInterface i;
  i.Name = name;
  i.Type = osentity::InterfaceType("ethernet");
  i.IP = std::move(ip);
  return i;
}
NetInterface Master(const std::string& type, const std::string& name, std::vector<std::string> slaves,
                    const std::string& mode, IPConfig ip) {
  NetInterface i;
  i.Name = name;
  i.Type = osentity::InterfaceType(type);
  i.Slaves = std::move(slaves);
  i.Mode = mode;
  i.IP = std::move(ip);
  return i;
}
// eth0 and eth1 as NetworkManager reads them back (automatic addressing).
NetInterface Eth0() { return Eth("eth0", Dhcp("eth0", "192.168.77.102/24", "192.168.77.1", "192.168.77.1")); }
// Both helpers mirror the `device show` answers scripted in Bench. Change one side alone and the
// interface counts as modified, so scenarios that expect only reads would see extra commands.
NetInterface Eth1() { return Eth("eth1", Dhcp("eth1", "192.168.77.103/24", "192.168.77.1", "192.168.77.1")); }

Calls Cat(std::initializer_list<Calls> parts) {
  Calls out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The appliance as the fakes play it: NetworkManager knows eth0, eth1 and thunderbolt0
// (automatic addressing); the kernel has eth0 and eth1 with addresses and the new
// ports eth2 (no address) and eth3 (an address already).
struct Bench {
  // Shared with the handler, so a test can still change answers and inspect the recorded calls
  // after the handler is made.
  std::shared_ptr<FakeKernel> kernel = std::make_shared<FakeKernel>();
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  // The handler's clock reads this field, so time stands still unless a test moves it.
  std::chrono::steady_clock::time_point now{};

  Bench() {
    // The explicit length is needed because the literal contains zero bytes, at which a plain C
    // string would end. These six bytes are 02:00:00:00:00:10, the address that a bond or bridge
    // with eth0 as its first port is expected to clone.
    kernel->AddLink(2, "eth0", std::string("\x02\x00\x00\x00\x00\x10", 6));
    kernel->AddLink(3, "eth1", std::string("\x02\x00\x00\x00\x00\x11", 6));
    kernel->AddLink(4, "eth2", std::string("\x02\x00\x00\x00\x00\x12", 6));
    kernel->AddLink(5, "eth3", std::string("\x02\x00\x00\x00\x00\x13", 6));
    kernel->AddV4(2, std::string("\xc0\xa8\x4d\x66", 4), 24);
    kernel->AddV4(3, std::string("\xc0\xa8\x4d\x67", 4), 24);
    kernel->AddV4(5, std::string("\xc0\xa8\x4d\x68", 4), 24);
    // lo is listed as unmanaged loopback, and no `device show` is expected for it in kReads.
    Devices("eth0:ethernet:connected\neth1:ethernet:connected\nthunderbolt0:ethernet:connected\nlo:loopback:unmanaged\n");
    Answer(Show("eth0"),
           "GENERAL.TYPE:ethernet\nGENERAL.DEVICE:eth0\nIP4.ADDRESS[1]:192.168.77.102/24\nIP4.GATEWAY:192.168.77.1\n"
           "IP4.DNS[1]:192.168.77.1\nIP4.METHOD:auto\n");
    Answer(Show("eth1"),
           "GENERAL.TYPE:ethernet\nGENERAL.DEVICE:eth1\nIP4.ADDRESS[1]:192.168.77.103/24\nIP4.GATEWAY:192.168.77.1\n"
           "IP4.DNS[1]:192.168.77.1\nIP4.METHOD:auto\n");
    Answer(Show("thunderbolt0"),
           "GENERAL.TYPE:ethernet\nGENERAL.DEVICE:thunderbolt0\nIP4.ADDRESS[1]:169.254.5.7/16\nIP4.METHOD:link-local\n");
    // Answers are fixed text and do not follow the commands: eth0 stays in this list even after a
    // recorded delete. A scenario that needs another state must replace the answer itself.
    Answer(kList, "eth0\neth1\nthunderbolt0\n");
    // Read during rollback. Ports reported as disconnected here are the ones the handler is
    // expected to connect again.
    Answer("nmcli -t -f DEVICE,STATE device", "eth0:disconnected\neth1:disconnected\nthunderbolt0:connected\n");
  }
  void Devices(const std::string& out) { Answer(kDevices, out); }
  // Replaces an earlier answer for the same command, so an arrange step can override the defaults
  // of the constructor.
  void Answer(const std::string& cmd, const std::string& out, bool fails = false) {
    runner->answers[cmd] = ScriptedRunner::Answer{out, fails};
  }
  std::unique_ptr<NetworkHandler> Handler() {
    // The clock captures this Bench by pointer, so the Bench must stay in place and outlive the
    // handler.
    return std::make_unique<NetworkHandler>(
        NetworkDeps{.kernel = kernel, .runner = runner, .clock = [this] { return now; }});
  }
};

// The reads with which an apply starts on the default Bench. A recorded list equal to this one
// proves that nothing was modified.
const Calls kReads = {kDevices, Show("eth0"), Show("eth1"), Show("thunderbolt0")};

struct Scenario {
  const char* what;
  // May be null, in which case the default Bench is used as it is.
  std::function<void(Bench&)> arrange;
  NetworkConfig wanted;
  Calls want;
  std::string error;  // "" for success
};

// Each scenario gets a fresh Bench and handler, and the whole recorded list is compared, so an
// extra, missing or reordered command fails it.
TEST(ApplyNetInterfaces, RunsTheCommandSequenceOfEachScenario) {
  // The order is the point of this list. Leftovers of an earlier bond go first, then each port is
  // disconnected and loses its own connection. The bond is created with the first port's hardware
  // address, the ports are attached, and only then does the bond get its addressing. Port
  // connections come up before the bond itself.
  auto bond_build_with = [](const std::string& mode) -> Calls {
    return {
      "nmcli connection delete bond0",
      "nmcli connection delete bond0-slave-eth0",
      "nmcli connection delete bond0-slave-eth1",
      kList,
      "nmcli device disconnect eth0",
      "nmcli connection delete eth0",
      kList,
      "nmcli device disconnect eth1",
      "nmcli connection delete eth1",
      kList,
      "nmcli connection add type bond con-name bond0 ifname bond0 802-3-ethernet.cloned-mac-address "
      "02:00:00:00:00:10 mode " + mode,
      "ip addr flush dev eth0",
      "nmcli connection modify eth0 ipv4.method disable",
      "nmcli connection add type bond-slave con-name bond0-slave-eth0 ifname eth0 master bond0",
      "ip addr flush dev eth1",
      "nmcli connection modify eth1 ipv4.method disable",
      "nmcli connection add type bond-slave con-name bond0-slave-eth1 ifname eth1 master bond0",
      "ip addr flush dev bond0",
      "nmcli connection modify bond0 ipv4.method manual ipv4.gateway 192.168.77.1 ipv4.addresses 192.168.77.30/24",
      "nmcli connection up bond0-slave-eth0",
      "nmcli connection up bond0-slave-eth1",
      "nmcli connection up bond0",
    };
  };
  const Calls bond_build = bond_build_with("active-backup");
  // bond0 exists with the one port eth0 (active-backup).
  auto existing_bond = [](Bench& b) {
    // Replaces the default device list, so thunderbolt0 is gone and bond_reads has no `device
    // show` for it.
    b.Devices("eth0:ethernet:connected\neth1:ethernet:connected\nbond0:bond:connected\n");
    b.Answer(Show("bond0"),
             "GENERAL.TYPE:bond\nGENERAL.DEVICE:bond0\nIP4.ADDRESS[1]:192.168.77.30/24\nIP4.GATEWAY:192.168.77.1\n"
             "IP4.METHOD:manual\n");
    // Only eth0 has a bond0-slave connection here; eth1 still runs on its own. Wanting both ports
    // therefore differs from what exists.
    b.Answer("nmcli -t -f NAME,DEVICE con", "bond0:bond0\nbond0-slave-eth0:eth0\neth1:eth1\n");
    b.Answer("nmcli -t -f bond.options connection show bond0", "bond.options:mode=active-backup,miimon=100\n");
  };
  // The bond.options query is not part of these reads. It is expected only when the ports already
  // match and the mode has to decide; a changed port list leads straight to the rebuild.
  const Calls bond_reads = {kDevices, Show("eth0"), Show("eth1"), Show("bond0"), "nmcli -t -f NAME,DEVICE con"};
  // Without DNS servers the expected modify command carries no ipv4.dns argument at all.
  const IPConfig bond_ip = Static("bond0", "192.168.77.30/24", "192.168.77.1", "");

  // Some expected lines look odd but are exact. A blank gateway is passed as an empty argument,
  // which shows as two blanks in the joined line. Changing an existing port flushes its addresses
  // twice. For eth3, which already has an address, automatic addressing brings neither a flush nor
  // a modify.
  const Scenario scenarios[] = {
      {"unchanged configuration runs no modifying command", nullptr, {{Eth0(), Eth1()}}, kReads, ""},
      {"new ethernet with static addressing",
       nullptr,
       {{Eth0(), Eth1(), Eth("eth2", Static("eth2", "192.168.77.20/24", "192.168.77.1", "192.168.77.1,8.8.8.8"))}},
       Cat({kReads,
            {"nmcli connection delete eth2", kList, "nmcli connection add type ethernet con-name eth2 ifname eth2",
             "ip addr flush dev eth2",
             "nmcli connection modify eth2 ipv4.method manual ipv4.gateway 192.168.77.1 ipv4.addresses "
             "192.168.77.20/24 ipv4.dns 192.168.77.1,8.8.8.8",
             "nmcli connection up eth2"}}),
       ""},
      {"new ethernet with static addressing and a blank gateway",
       nullptr,
       {{Eth0(), Eth1(), Eth("eth2", Static("eth2", "10.0.0.2/8", "  ", ""))}},
       Cat({kReads,
            {"nmcli connection delete eth2", kList, "nmcli connection add type ethernet con-name eth2 ifname eth2",
             "ip addr flush dev eth2",
             "nmcli connection modify eth2 ipv4.method manual ipv4.gateway  ipv4.addresses 10.0.0.2/8",
             "nmcli connection up eth2"}}),
       ""},
      {"new ethernet with automatic addressing",
       nullptr,
       {{Eth0(), Eth1(), Eth("eth2", Dhcp("eth2"))}},
       Cat({kReads,
            {"nmcli connection delete eth2", kList, "nmcli connection add type ethernet con-name eth2 ifname eth2",
             "ip addr flush dev eth2", "nmcli connection modify eth2 ipv4.method auto", "nmcli connection up eth2"}}),
       ""},
      {"automatic addressing on a port that has an address changes no IP setting",
       nullptr,
       {{Eth0(), Eth1(), Eth("eth3", Dhcp("eth3"))}},
       Cat({kReads,
            {"nmcli connection delete eth3", kList, "nmcli connection add type ethernet con-name eth3 ifname eth3",
             "nmcli connection up eth3"}}),
       ""},
      {"changed static settings of an existing port",
       nullptr,
       {{Eth("eth0", Static("eth0", "192.168.77.40/24", "192.168.77.1", "192.168.77.1")), Eth1()}},
       Cat({kReads,
            {"ip addr flush dev eth0", "ip addr flush dev eth0",
             "nmcli connection modify eth0 ipv4.method manual ipv4.gateway 192.168.77.1 ipv4.addresses "
             "192.168.77.40/24 ipv4.dns 192.168.77.1",
             "nmcli connection up eth0"}}),
       ""},
      {"bond of two ports",
       nullptr,
       {{Eth0(), Eth1(), Master("bond", "bond0", {"eth0", "eth1"}, "active-backup", bond_ip)}},
       Cat({kReads, bond_build}),
       ""},
      {"bridge of one port",
       nullptr,
       {{Eth0(), Eth1(), Master("bridge", "bridge-eth0", {"eth0"}, "", Dhcp("bridge-eth0"))}},
       Cat({kReads,
            {"nmcli connection delete bridge-eth0", "nmcli connection delete bridge-slave-eth0", kList,
             "nmcli device disconnect eth0", "nmcli connection delete eth0", kList,
             "nmcli connection add type bridge con-name bridge-eth0 ifname bridge-eth0 "
             "802-3-ethernet.cloned-mac-address 02:00:00:00:00:10",
             "ip addr flush dev eth0", "nmcli connection modify eth0 ipv4.method disable",
             "nmcli connection add type bridge-slave con-name bridge-slave-eth0 ifname eth0 master bridge-eth0",
             "ip addr flush dev bridge-eth0", "nmcli connection modify bridge-eth0 ipv4.method auto",
             "nmcli connection up bridge-slave-eth0", "nmcli connection up bridge-eth0"}}),
       ""},
      {"a failing port connection rolls the bond back",
       [](Bench& b) {
         // This is the seventeenth command of bond_build, hence the `begin() + 17` below: the
         // sequence runs up to and including the failure, then the rollback follows. Inserting a
         // command before it in bond_build_with means moving that number too.
         b.Answer("nmcli connection add type bond-slave con-name bond0-slave-eth1 ifname eth1 master bond0",
                  "Error: Failed to add 'bond0-slave-eth1' connection: device eth1 is busy\n", true);
       },
       {{Eth0(), Eth1(), Master("bond", "bond0", {"eth0", "eth1"}, "active-backup", bond_ip)}},
       Cat({kReads, Calls(bond_build.begin(), bond_build.begin() + 17),
            {"nmcli connection delete bond0", "nmcli connection delete bond0-slave-eth0",
             "nmcli connection delete bond0-slave-eth1", "nmcli -t -f DEVICE,STATE device",
             "nmcli device connect eth0", "nmcli -t -f DEVICE,STATE device", "nmcli device connect eth1"}}),
       "failed to apply bond bond0: failed to add bond slave eth1: Error: Failed to add 'bond0-slave-eth1' "
       "connection: device eth1 is busy\n"},
      {"removing a port deletes its connections by their exact names",
       [](Bench& b) {
         b.Devices("eth0:ethernet:connected\neth1:ethernet:connected\neth10:ethernet:connected\n");
         b.Answer(Show("eth10"), "GENERAL.TYPE:ethernet\nGENERAL.DEVICE:eth10\nIP4.METHOD:auto\n");
         // The names are chosen to catch substring matching. Removing eth1 may delete
         // bond0-slave-eth1, but bridge-slave-eth10 and veth1 also contain "eth1" and must
         // survive.
         b.Answer(kList, "eth0\neth1\neth10\nbond0-slave-eth1\nbridge-slave-eth10\nveth1\n");
       },
       {{Eth0(), Eth("eth10", Dhcp("eth10"))}},
       {kDevices, Show("eth0"), Show("eth1"), Show("eth10"), "nmcli connection delete eth1", kList,
        "nmcli connection delete bond0-slave-eth1"},
       ""},
      {"an existing bond whose ports changed is built again",
       existing_bond,
       {{Eth0(), Eth1(), Master("bond", "bond0", {"eth0", "eth1"}, "active-backup", bond_ip)}},
       Cat({bond_reads, bond_build}),
       ""},
      {"an existing bond whose mode changed is built again",
       [&](Bench& b) {
         // Has to run first, because the next line overrides one of the answers it sets.
         existing_bond(b);
         // Now both ports match the wanted bond, so only the mode differs: active-backup in
         // bond.options against the wanted 802.3ad.
         b.Answer("nmcli -t -f NAME,DEVICE con", "bond0:bond0\nbond0-slave-eth0:eth0\nbond0-slave-eth1:eth1\n");
       },
       {{Eth0(), Eth1(), Master("bond", "bond0", {"eth0", "eth1"}, "802.3ad", bond_ip)}},
       Cat({bond_reads, {"nmcli -t -f bond.options connection show bond0"}, bond_build_with("802.3ad")}),
       ""},
      {"an existing bond with the same ports and mode (by number) is left alone",
       [&](Bench& b) {
         existing_bond(b);
         // The ports are listed in the opposite order to the wanted ones, so the comparison must
         // ignore order. The wanted mode "1" is the number of active-backup, and the address
         // equals bond_ip, which leaves nothing to change.
         b.Answer("nmcli -t -f NAME,DEVICE con", "bond0:bond0\nbond0-slave-eth1:eth1\nbond0-slave-eth0:eth0\n");
       },
       {{Eth0(), Eth1(), Master("bond", "bond0", {"eth0", "eth1"}, "1", bond_ip)}},
       Cat({bond_reads, {"nmcli -t -f bond.options connection show bond0"}}),
       ""},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.what);
    Bench b;
    if (sc.arrange) sc.arrange(b);
    auto h = b.Handler();
    auto st = h->ApplyNetInterfaces(sc.wanted);
    if (sc.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().msg;
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().msg, sc.error);
    }
    // Checked for failing scenarios as well, so the rollback commands are verified along with the
    // error text.
    EXPECT_EQ(b.runner->calls, sc.want);
  }
}

// Validation comes after the current configuration has been read, so a refused apply still records
// kReads, and nothing beyond it.
TEST(ApplyNetInterfaces, RefusesABadConfigurationBeforeAnyChange) {
  const NetInterface bad_type = [] {
    auto i = Eth("thunderbolt0", Dhcp("thunderbolt0"));
    i.Type = osentity::InterfaceType("thunderbolt");
    return i;
  }();
  const struct {
    NetworkConfig cfg;
    std::string error;
  } cases[] = {
      {{}, "network config is empty"},
      {{{Eth0(), Eth0()}}, "duplicate interface name: eth0"},
      {{{Eth0(), Master("bond", "bond0", {"eth0", "eth5"}, "1", Dhcp("bond0"))}}, "interface eth5 not defined"},
      {{{bad_type}}, "invalid interface type for thunderbolt0: thunderbolt"},
      {{{Eth("eth0", Dhcp("eth0", "", "", "192.168.77.1, 8.8.8.8"))}}, "invalid dns:  8.8.8.8"},
      {{{Eth("eth0", Dhcp("eth0", "", "", "192.168.77.1,"))}}, "invalid dns: "},
      {{{Master("bond", "bond0", {}, "1", Dhcp("bond0"))}}, "interface bond0 (bond) must have slave interfaces"},
      {{{Eth0(), Master("bond", "bond0", {"eth0", "bond0"}, "1", Dhcp("bond0"))}},
       "interface bond0 cannot enslave itself"},
      {{{Master("bridge", "bridge-a", {"bridge-b"}, "", Dhcp("bridge-a")),
         Master("bridge", "bridge-b", {"bridge-a"}, "", Dhcp("bridge-b"))}},
       "circular dependency detected in interface slaves"},
      {{{Eth("eth0", std::nullopt)}}, "interface eth0 has no ip config"},
      {{{Eth("-eth0", Dhcp("-eth0"))}}, "invalid interface name: -eth0"},
      {{{Eth("eth0;reboot", Dhcp("eth0;reboot"))}}, "invalid interface name: eth0;reboot"},
      {{{Eth("ethernet-port-0x", Dhcp("ethernet-port-0x"))}}, "invalid interface name: ethernet-port-0x"},
      {{{Eth0(), Master("bond", "bond0", {"eth0", "eth*"}, "1", Dhcp("bond0"))}}, "invalid interface name: eth*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Bench b;
    auto st = b.Handler()->ApplyNetInterfaces(c.cfg);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().msg, "invalid network config: " + c.error);
    EXPECT_EQ(b.runner->calls, kReads);
  }
}

TEST(ApplyNetInterfaces, AReadFailureOrABadInputChangesNothing) {
  Bench b;
  // The very first read fails, so the apply must stop there: one recorded call, with the program's
  // error text kept whole behind the two prefixes.
  b.Answer(kDevices, "Error: NetworkManager is not running.\n", true);
  auto st = b.Handler()->ApplyNetInterfaces({{Eth0()}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().msg, "failed to get current interfaces: failed to list devices: Error: NetworkManager is not "
                            "running.\n");
  EXPECT_EQ(b.runner->calls, Calls{kDevices});

  Bench c;
  // An interface without a name is refused before anything is read, unlike the refusals above,
  // which come after the reads.
  auto one = c.Handler()->ApplyNetInterface(NetInterface{});
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().msg, "invalid interface input");
  EXPECT_TRUE(c.runner->calls.empty());
}

TEST(ApplyNetInterface, ReplacesOrAppendsOneInterface) {
  Bench b;
  // Only eth2 is passed in, yet no delete of eth0 or eth1 is expected: the merge has to carry the
  // existing interfaces over, since a port missing from the wanted configuration has its
  // connections deleted.
  auto st = b.Handler()->ApplyNetInterface(Eth("eth2", Dhcp("eth2")));
  ASSERT_TRUE(st.has_value()) << st.error().msg;
  // the configuration is read twice (once to merge, once by the apply) and eth2 is new
  Calls want = Cat({kReads, kReads,
                    {"nmcli connection delete eth2", kList,
                     "nmcli connection add type ethernet con-name eth2 ifname eth2", "ip addr flush dev eth2",
                     "nmcli connection modify eth2 ipv4.method auto", "nmcli connection up eth2"}});
  EXPECT_EQ(b.runner->calls, want);
}

// `connection up` commands share one 30-second budget: each runs with what is left,
// and one that would start after the budget is not started and fails the apply.
TEST(ApplyNetInterfaces, ConnectionUpRunsWithinTheThirtySecondBudget) {
  Bench b;
  // Each `connection up` costs 20 seconds of fake time, added after the handler has chosen that
  // call's limit. The first therefore gets 30000 ms and the second 10000 ms. By the third the
  // clock stands at 40 seconds, past the budget, so bond0 is not brought up.
  b.runner->before = [&](const network::Call& c) {
    if (c.args.size() >= 2 && c.args[0] == "connection" && c.args[1] == "up") b.now += std::chrono::seconds(20);
  };
  const IPConfig ip = Static("bond0", "192.168.77.30/24", "192.168.77.1", "");
  auto st = b.Handler()->ApplyNetInterfaces({{Eth0(), Eth1(), Master("bond", "bond0", {"eth0", "eth1"}, "1", ip)}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().msg,
            "failed to apply bond bond0: nmcli connection up bond0: the 30-second limit of this apply has run out");
  std::vector<std::pair<std::string, std::optional<std::chrono::milliseconds>>> ups;
  for (size_t i = 0; i < b.runner->calls.size(); ++i) {
    // `calls` and `limits` are appended together for each command, so one index addresses both.
    if (b.runner->calls[i].starts_with("nmcli connection up")) ups.emplace_back(b.runner->calls[i], b.runner->limits[i]);
  }
  using std::chrono::milliseconds;
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0], std::make_pair(std::string("nmcli connection up bond0-slave-eth0"),
                                   std::optional<milliseconds>(milliseconds(30000))));
  EXPECT_EQ(ups[1], std::make_pair(std::string("nmcli connection up bond0-slave-eth1"),
                                   std::optional<milliseconds>(milliseconds(10000))));
  // the bond's own connection is removed again
  EXPECT_EQ(b.runner->calls.back(), "nmcli connection delete bond0");
  // other commands run without a limit
  for (size_t i = 0; i < b.runner->calls.size(); ++i) {
    if (!b.runner->calls[i].starts_with("nmcli connection up")) {
      EXPECT_FALSE(b.runner->limits[i].has_value()) << b.runner->calls[i];
    }
  }
}

// A second apply that arrives while one runs waits for it and then applies its own
// configuration; it never reports success without having applied.
TEST(ApplyNetInterfaces, ASecondApplyWaitsAndThenRuns) {
  Bench b;
  auto h = b.Handler();
  // The first latch tells the test that the first apply is in the middle of its work; the second
  // holds it there until the test lets go.
  std::latch first_blocked(1), release(1);
  std::atomic<bool> blocked_once{false};
  b.runner->before = [&](const network::Call& c) {
    // The exchange lets only the first match block. Counting a latch down below zero is undefined,
    // so the hook must not count twice. The runner calls the hook before taking its own mutex, so
    // the blocked call does not hold up other commands.
    if (c.String() == "nmcli connection up eth2" && !blocked_once.exchange(true)) {
      first_blocked.count_down();
      release.wait();
    }
  };
  Status first, second;
  std::thread t1([&] { first = h->ApplyNetInterfaces({{Eth0(), Eth1(), Eth("eth2", Dhcp("eth2"))}}); });
  // Without this wait, Applying() could be asked before the first thread has begun.
  first_blocked.wait();
  EXPECT_TRUE(h->Applying());
  // The expected list is the same whether this call arrives before or after the release, because
  // the applies run one after the other.
  std::thread t2([&] { second = h->ApplyNetInterfaces({{Eth0(), Eth1(), Eth("eth3", Dhcp("eth3"))}}); });
  release.count_down();
  // Both threads are joined before the results and the recorded calls are read, so those reads
  // need no lock.
  t1.join();
  t2.join();
  ASSERT_TRUE(first.has_value()) << first.error().msg;
  ASSERT_TRUE(second.has_value()) << second.error().msg;
  EXPECT_FALSE(h->Applying());
  // The second kReads shows that the waiting apply reads the configuration afresh once the first
  // is done. The scripted device list never gains eth2, so the second apply, which does not want
  // eth2, has nothing to delete.
  Calls want = Cat({kReads,
                    {"nmcli connection delete eth2", kList,
                     "nmcli connection add type ethernet con-name eth2 ifname eth2", "ip addr flush dev eth2",
                     "nmcli connection modify eth2 ipv4.method auto", "nmcli connection up eth2"},
                    kReads,
                    {"nmcli connection delete eth3", kList,
                     "nmcli connection add type ethernet con-name eth3 ifname eth3", "nmcli connection up eth3"}});
  EXPECT_EQ(b.runner->calls, want);
}

}  // namespace
}  // namespace tvl::osservice
