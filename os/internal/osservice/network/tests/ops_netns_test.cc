// The user-level operations on the virtual appliance's own network: bond, bridge,
// IP settings and DNS through the nmcli stand-in, seen in its connections and in the
// kernel; and the appliance on the local network over mDNS with real avahi-daemons,
// one in the appliance's namespace and one playing another appliance on the local
// network behind it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sutils/cmd.h"
#include "os/internal/osservice/network/network_handler.h"
#include "os/internal/osservice/network/testing/netns.h"
#include "os/internal/osservice/testing/fakes.h"

namespace tvl::osservice {
namespace {

using network::testing::VirtualNetwork;
using nlohmann::json;

// Both tests follow one path: build a VirtualNetwork, hand a closure to its Run, get one JSON
// string back and check it after parsing. Inside the closures errors, link masters, connections
// and search results are only recorded, so SCOPED_TRACE can print the whole run when one check
// fails. Exec and Must run the outside programs, Masters and Connections take snapshots, Browse
// and WaitFor poll avahi. The order inside a closure matters, since one handler carries out the
// steps and a later step starts from the state an earlier one left.
std::unique_ptr<VirtualNetwork> StartNet() {
  auto net = VirtualNetwork::Start();
  if (!net) ADD_FAILURE() << net.error().msg;
  return net ? std::move(*net) : nullptr;
}

// The time limit keeps a hanging program from holding up the test. A failure is only visible in
// the returned output, so a caller that cares has to look at ok().
sutils::CmdOutput Exec(const std::string& program, std::vector<std::string> args, int seconds = 60) {
  return sutils::RunCmdWithRes(sutils::WithTimeout(sutils::Cmd(program, std::move(args)), std::chrono::seconds(seconds)));
}

// For set-up that the later steps depend on: a failed command becomes an exception that carries
// the program name and both output streams.
void Must(const std::string& program, std::vector<std::string> args) {
  auto r = Exec(program, args);
  if (!r.ok()) throw std::runtime_error(program + ": " + r.err + r.out);
}

// Maps each link name to the name of its master. A free link gets "" and a link that does not
// exist has no key, so the checks use contains() for "is gone" and "" for "is released".
json Masters(network::NetKernel& k) {
  json out = json::object();
  auto ls = k.Links();
  if (!ls) throw std::runtime_error(ls.error().msg);
  for (const auto& l : *ls) {
    std::string m;
    // The kernel gives the master as an index. It is looked up in the same listing, so names and
    // indexes belong to one snapshot: if eth0 has master 7 and bond0 has index 7, the entry is
    // eth0 -> bond0.
    for (const auto& o : *ls) {
      if (o.index == l.master) m = o.name;
    }
    out[l.name] = m;
  }
  return out;
}

std::vector<std::string> Connections() {
  auto r = Exec("nmcli", {"-t", "-f", "NAME", "connection", "show"});
  std::vector<std::string> out;
  std::string line;
  // The added newline closes a last line that lacks one. Empty lines are dropped below, so it
  // never adds an entry.
  for (char c : r.out + "\n") {
    if (c == '\n') {
      if (!line.empty()) out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // Sorted, so that the checks can compare with a fixed list whatever order nmcli prints.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OperationsOnTheVirtualAppliance, BondBridgeAndDNSThroughTheStandIn) {
  auto net = StartNet();
  ASSERT_TRUE(net);
  auto out = net->Run([] {
    auto kernel = std::make_shared<network::RtnlKernel>();
    NetworkHandler h(NetworkDeps{.kernel = kernel});
    h.ensureManagerAll();
    json r;
    // The operation is an argument of step, so it has finished before the body runs: masters,
    // connections and DNS show the state after it.
    auto step = [&](const char* name, const Status& st) {
      r[name]["error"] = st ? "" : st.error().msg;
      r[name]["masters"] = Masters(*kernel);
      r[name]["connections"] = Connections();
      auto dns = h.GetDNSConfig();
      // A failed read puts its message where the list would be, so the comparison below fails and
      // shows the reason.
      r[name]["dns"] = dns ? json(*dns) : json(dns.error().msg);
    };
    // both ports get an address of their own first
    step("ports", h.ApplyIPConfig({osentity::IPConfig{"eth0", false, "192.168.77.1", "192.168.77.10/24", "192.168.77.1"},
                                   osentity::IPConfig{"eth1", false, "192.168.77.1", "192.168.77.11/24", "192.168.77.1"}}));
    step("dns", h.PutDNSConfig({"192.168.77.1", "9.9.9.9"}));
    osentity::BondConfig bond{"active-backup", osentity::IPConfig{"bond0", false, "192.168.77.1", "192.168.77.30/24", ""}};
    step("bond", h.EnableBond(bond));
    step("unbond", h.DisableBond());
    step("bridge", h.EnableBridge(osentity::IPConfig{"eth0", false, "192.168.77.1", "192.168.77.40/24", "192.168.77.1"}));
    step("unbridge", h.DisableBridge("bridge-eth0"));
    return r.dump();
  }, std::chrono::seconds(240));
  ASSERT_TRUE(out) << out.error().msg;
  json r = json::parse(*out);
  SCOPED_TRACE(r.dump(1));
  for (const char* s : {"ports", "dns", "bond", "unbond", "bridge", "unbridge"}) EXPECT_EQ(r[s]["error"], "") << s;

  // Both ports were given the same server, and the list names it once.
  EXPECT_EQ(r["ports"]["dns"], json({"192.168.77.1"}));
  auto dns = r["dns"]["dns"].get<std::vector<std::string>>();
  // The order of the servers is not part of the expectation.
  std::sort(dns.begin(), dns.end());
  EXPECT_EQ(dns, (std::vector<std::string>{"192.168.77.1", "9.9.9.9"}));

  EXPECT_EQ(r["bond"]["masters"]["eth0"], "bond0");
  EXPECT_EQ(r["bond"]["masters"]["eth1"], "bond0");
  // While bonded, the ports have only their slave connections; eth0 and eth1 as connection names
  // are gone. thunderbolt0 is no part of the bond and stays.
  EXPECT_EQ(r["bond"]["connections"], json({"bond0", "bond0-slave-eth0", "bond0-slave-eth1", "thunderbolt0"}));

  EXPECT_FALSE(r["unbond"]["masters"].contains("bond0"));
  EXPECT_EQ(r["unbond"]["masters"]["eth0"], "");
  EXPECT_EQ(r["unbond"]["masters"]["eth1"], "");
  // the ports have their own connections again
  EXPECT_EQ(r["unbond"]["connections"], json({"eth0", "eth1", "thunderbolt0"}));

  EXPECT_EQ(r["bridge"]["masters"]["eth0"], "bridge-eth0");
  // Only the named port joins the bridge; the other one stays free.
  EXPECT_EQ(r["bridge"]["masters"]["eth1"], "");
  const auto& bc = r["bridge"]["connections"];
  // These two names must be present, but the list may hold others as well, unlike the exact
  // comparisons for the bond.
  EXPECT_NE(std::find(bc.begin(), bc.end(), "bridge-eth0"), bc.end());
  EXPECT_NE(std::find(bc.begin(), bc.end(), "bridge-slave-eth0"), bc.end());

  EXPECT_FALSE(r["unbridge"]["masters"].contains("bridge-eth0"));
  EXPECT_EQ(r["unbridge"]["masters"]["eth0"], "");
  EXPECT_EQ(r["unbridge"]["connections"], json({"eth0", "eth1", "thunderbolt0"}));
}

// ---------------------------------------------------------------- mDNS

std::string AvahiScript() {
  // Without the variable the script is looked for under the current directory, as
  // ./scripts/avahi.sh.
  const char* src = std::getenv("TARVELLE_SOURCE_DIR");
  return std::string(src ? src : ".") + "/scripts/avahi.sh";
}

// `avahi-browse` on the bus of `root`, inside namespace `ns` ("" for this one),
// resolving every record of `type`: "=" lines in avahi's parsable form.
std::vector<std::string> Browse(const std::string& ns, const std::string& root, const std::string& type) {
  std::vector<std::string> cmd;
  if (!ns.empty()) cmd = {"netns", "exec", ns};
  // env sets the bus address for this one child only. It selects the daemon to ask: without it
  // avahi-browse would go to the default system bus instead of the one under `root`.
  std::vector<std::string> tail = {"env", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root + "/run/dbus/system_bus_socket",
                                   "avahi-browse", "-rpt", type};
  cmd.insert(cmd.end(), tail.begin(), tail.end());
  // Without a namespace, tail[0], which is env, is the program and the rest its arguments;
  // otherwise ip enters the namespace and runs the same words there.
  auto r = ns.empty() ? Exec(tail[0], {tail.begin() + 1, tail.end()}, 20) : Exec("ip", cmd, 20);
  std::vector<std::string> out;
  std::string line;
  for (char c : r.out + "\n") {
    if (c == '\n') {
      // Only resolved records start with "=;" and carry host, address, port and TXT. Lines for
      // services merely seen or removed are dropped.
      if (line.starts_with("=;")) out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

// Waits (at most 15 s) until a resolved line of `type` contains every piece.
std::string WaitFor(const std::string& ns, const std::string& root, const std::string& type,
                    const std::vector<std::string>& pieces) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::string last;
  // The deadline is tested after a round, so at least one browse takes place.
  do {
    for (const auto& l : Browse(ns, root, type)) {
      bool all = true;
      // The pieces must all be in one line; a match spread over two announcements does not count.
      for (const auto& p : pieces) all = all && l.find(p) != std::string::npos;
      if (all) return l;
      last = l;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < deadline);
  // This text does not start with "=;", which is how the checks tell a timeout from a hit. The
  // last line that did not match helps to see which piece was missing.
  return "not found; last: " + last;
}

TEST(MDNSOnTheVirtualAppliance, AnnouncesItselfAndFindsAnotherAppliance) {
  auto net = StartNet();
  ASSERT_TRUE(net);
  // The address has to be there before the device record is built, which is expected to carry
  // eth0=192.168.77.50.
  ASSERT_TRUE(net->Ip({"addr", "add", "192.168.77.50/24", "dev", "eth0"}));
  const std::string lan = net->name() + "-lan";
  const std::string lan_root = net->root() + "/lan";
  // the other appliance: its own daemon on the local network, announcing itself
  auto other = Exec("ip", {"netns", "exec", lan, "bash", AvahiScript(), "start", "--root", lan_root, "--host", "other"});
  ASSERT_TRUE(other.ok()) << other.err;
  // Stops the other daemon on every way out, including an ASSERT that returns early. Declared
  // after net, it is destroyed first, while the namespace still exists.
  struct StopOther {
    std::string lan, root;
    ~StopOther() { (void)Exec("ip", {"netns", "exec", lan, "bash", AvahiScript(), "stop", "--root", root}); }
  } stop_other{lan, lan_root};

  auto out = net->Run([&] {
    json r;
    Must("bash", {AvahiScript(), "start", "--root", net->root(), "--host", "appliance"});
    // Declared before the handler, so it is destroyed after it: the handler goes away while its
    // daemon is still running.
    struct StopOwn {
      std::string root;
      ~StopOwn() { (void)Exec("bash", {AvahiScript(), "stop", "--root", root}); }
    } stop_own{net->root()};
    NetworkDeps d{.kernel = std::make_shared<network::RtnlKernel>()};
    d.settings = std::make_shared<fakes::MemSetting>();
    d.ver = std::make_shared<osentity::TarvelleVersion>();
    d.ver->MainDeviceModel = "TV-4";
    // Fixed id, host name and model make the announced record predictable for the pieces searched
    // below.
    d.uuid = [] { return std::string("1c2d3e4f-0000-4000-8000-0000000000aa"); };
    d.system_hostname = []() -> Result<std::string> { return std::string("tvl-box"); };
    d.set_system_hostname = [](const std::string&) { return Ok(); };
    NetworkHandler h(d);
    h.InitMDNSServer();
    r["responder"] = h.hasResponder();
    (void)h.SetDeviceName("Living room");
    // The device name was set after the server had started; the restart builds the device record
    // again with it.
    h.RestartMDNSServer();
    r["smb"] = h.AddMDNSService({"smb", "_smb._tcp", 445, {{"path", "/share"}}}) ? "" : "failed";

    // seen from the local network
    r["device"] = WaitFor(lan, lan_root, "_tarvelle._tcp", {"tvl-box", "\"deviceName=Living+room\"",
                                                             "\"eth0=192.168.77.50\"", "\"model=TV-4\""});
    r["smb_seen"] = WaitFor(lan, lan_root, "_smb._tcp", {"tvl-box", "445", "\"path=/share\""});

    // withdrawn
    (void)h.DelMDNSService({"smb", "", 0, {}});
    // The record was deleted by its ID alone. The withdrawal takes a moment to reach the other
    // daemon, so its absence is polled for.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
      gone = Browse(lan, lan_root, "_smb._tcp").empty();
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    r["smb_gone"] = gone;

    // nobody answers for this type within the second
    auto none = h.BrowserSearch("x", "_nothing-here._tcp", "local");
    // A number on success and a message on failure, so the expected 0 means an empty result and
    // not a failed search.
    r["none"] = none ? json(none->size()) : json(none.error().msg);

    // another appliance announces itself; once the own daemon has heard of it, the
    // search finds it
    std::string bus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + lan_root + "/run/dbus/system_bus_socket";
    // timeout ends the publisher after 60 s by itself, should the kill below not be reached.
    std::vector<std::string> pub = {"ip", "netns", "exec", lan, "env", bus, "timeout", "60", "avahi-publish", "-s",
                                    "otherbox", "_tarvelle._tcp", "40100", "suid=other-uuid", "model=TV-2"};
    // posix_spawnp wants a null-terminated array of writable strings. The pointers lead into pub,
    // which must stay unchanged until the call is done.
    std::vector<char*> argv;
    for (auto& a : pub) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t publisher = -1;
    if (posix_spawnp(&publisher, "ip", nullptr, nullptr, argv.data(), environ) != 0) publisher = -1;
    r["heard"] = WaitFor("", net->root(), "_tarvelle._tcp", {"otherbox", "suid=other-uuid"});
    auto found = h.BrowserSearch("x", "_tarvelle._tcp", "local");
    json by = json::object();
    // Keyed by ID because the search may return the appliance's own record too, and the order is
    // open.
    if (found) {
      for (const auto& m : *found) by[m.ID] = m;
    }
    r["found"] = found ? by : json(found.error().msg);
    // The guard matters: kill with -1 would signal every process the test is allowed to signal.
    // waitpid then reaps the child.
    if (publisher > 0) {
      ::kill(publisher, SIGTERM);
      ::waitpid(publisher, nullptr, 0);
    }
    return r.dump();
  }, std::chrono::seconds(180));
  ASSERT_TRUE(out) << out.error().msg;
  json r = json::parse(*out);
  SCOPED_TRACE(r.dump(1));
  EXPECT_TRUE(r["responder"].get<bool>());
  EXPECT_EQ(r["smb"], "");
  EXPECT_TRUE(r["device"].get<std::string>().starts_with("=;")) << r["device"];
  EXPECT_TRUE(r["smb_seen"].get<std::string>().starts_with("=;")) << r["smb_seen"];
  EXPECT_TRUE(r["smb_gone"].get<bool>());
  EXPECT_EQ(r["none"], 0);
  // After a failed search this is a string, and indexing a string by key would throw; the two
  // ASSERTs stop before that.
  ASSERT_TRUE(r["found"].is_object());
  ASSERT_TRUE(r["found"].contains("otherbox"));
  EXPECT_EQ(r["found"]["otherbox"]["text"]["suid"], "other-uuid");
  EXPECT_EQ(r["found"]["otherbox"]["port"], 40100);
  EXPECT_EQ(r["found"]["otherbox"]["type"], "_tarvelle._tcp");
}

}  // namespace
}  // namespace tvl::osservice
