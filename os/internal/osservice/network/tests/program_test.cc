// The network handler inside the real `tarvelleos`, started as `make run` starts it
// but inside the virtual appliance's network namespace: the start-up check, the
// packet filter of that namespace and the interfaces file.
#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sutils/cmd.h"
#include "os/cmd/tests/program.h"
#include "os/internal/osservice/network/network_handler.h"
#include "os/internal/osservice/network/testing/netns.h"

namespace tvl::osservice {
namespace {

using network::testing::VirtualNetwork;
using nlohmann::json;
using namespace cmd::testutil;

// Runs the real program inside a virtual network and judges it by what it leaves behind and
// answers. A test starts a VirtualNetwork and passes Run a lambda that prepares a temporary root,
// starts the program on a free loopback port, waits until it is ready, gathers what it sees into
// one JSON object and stops it. The lambda hands this object back as text, and the expectations
// work on the parsed copy. The order matters: firewall rules and HTTP replies are taken while the
// program runs, its files after Stop.
TEST(NetworkInTheProgram, StartsWithTheFirewallOfTheApplianceNamespace) {
  auto net = VirtualNetwork::Start();
  ASSERT_TRUE(net) << net.error().msg;
  // Both rounds share the network started above while each gets a fresh root. Mode 2 therefore
  // also shows that no rule for port 40000 stays behind from the mode 1 round.
  for (const char* mode : {"1", "2"}) {
    SCOPED_TRACE(mode);
    auto out = (*net)->Run(
        [&] {
          TempRoot root;
          root.Write("/tarvelle-mode", mode);
          // These scripts are planted so that their absence at the end shows removal; with an
          // empty root that check would prove nothing.
          root.Write("/etc/network/if-up.d/avahi-autoipd", "#!/bin/sh\n");
          root.Write("/etc/network/if-down.d/avahi-autoipd", "#!/bin/sh\n");
          // Differs from the text expected at the end, so the comparison can tell a rewritten file
          // from an untouched one.
          root.Write("/etc/network/interfaces", "auto eth0\n");
          int port = FreePort();
          json r;
          {
            // the probe pings the local network's router, never a host outside
            OSProgram p(root,
                        {std::string(cmd::kListenSetting) + "=127.0.0.1:" + std::to_string(port),
                         std::string(kProbeHostsEnv) + "=192.168.77.1,192.168.77.1"},
                        std::string(mode) == "1" ? std::vector<std::string>{"test"} : std::vector<std::string>{});
            // Readiness is recorded here and asserted after Run, and stderr is copied now because
            // the temporary root is gone once the lambda returns.
            r["ready"] = WaitReady(port);
            if (!r["ready"].get<bool>()) r["stderr"] = root.Read("/stderr.txt");
            // The -S form prints the chain as -A commands, which is the text the searches below
            // look for.
            auto rules = sutils::RunCmdWithRes(sutils::Cmd("iptables", {"-t", "filter", "-S", "TVL-INPUT"}));
            r["rules"] = rules.out;
            r["exit"] = p.Stop();
          }
          // True if either script is left, so the expectation of false needs both to be gone.
          r["avahi"] = std::filesystem::exists(root / "/etc/network/if-up.d/avahi-autoipd") ||
                       std::filesystem::exists(root / "/etc/network/if-down.d/avahi-autoipd");
          r["interfaces"] = root.Read("/etc/network/interfaces");
          return r.dump();
        },
        std::chrono::seconds(240));
    ASSERT_TRUE(out) << out.error().msg;
    json r = json::parse(*out);
    ASSERT_TRUE(r["ready"].get<bool>()) << r.dump(1);
    const std::string rules = r["rules"];
    EXPECT_NE(rules.find("-A TVL-INPUT -p tcp -m tcp --dport 40100 -j ACCEPT"), std::string::npos) << rules;
    EXPECT_NE(rules.find("-A TVL-INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT"), std::string::npos);
    // The space after the number makes the match cover the whole port argument: a range such as
    // 40000:40010 would not count.
    const bool api_open = rules.find("--dport 40000 ") != std::string::npos;
    EXPECT_EQ(api_open, std::string(mode) == "1") << "the OS API's port in factory mode only";
    EXPECT_FALSE(r["avahi"].get<bool>());
    EXPECT_EQ(r["interfaces"], "source /etc/network/interfaces.d/*\n\nauto lo\niface lo inet loopback");
    EXPECT_EQ(r["exit"], 0);
  }
}

// The interface and mDNS route groups through the program, its mDNS responder on the
// avahi-daemon that the systemctl stand-in starts inside the namespace.
TEST(NetworkInTheProgram, AnswersTheInterfaceAndMDNSRoutes) {
  auto net = VirtualNetwork::Start();
  ASSERT_TRUE(net) << net.error().msg;
  ASSERT_TRUE((*net)->Ip({"addr", "add", "192.168.77.60/24", "dev", "eth0"}));
  auto out = (*net)->Run(
      [&] {
        TempRoot root;
        root.Write("/tarvelle-mode", "2");
        const std::string env_root = "TARVELLE_ROOT=" + root.path();
        auto avahi = sutils::RunCmdWithRes(sutils::WithTimeout(
            sutils::Cmd("env", {env_root, "systemctl", "start", "avahi-daemon"}), std::chrono::seconds(60)));
        json r;
        // Empty means the daemon started; otherwise the command's own output is kept, so a failed
        // comparison shows the reason.
        r["avahi"] = avahi.ok() ? "" : avahi.err + avahi.out;
        int port = FreePort();
        // The content type is sent only with a body, so the empty POST below goes without one.
        // Parsing with exceptions off returns a discarded value for a reply that is not JSON,
        // instead of throwing inside the lambda.
        auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
          auto reply = Request(port, method, target, body.empty() ? "" : "Content-Type: application/json\r\n", body);
          return json::parse(reply.body, nullptr, false);
        };
        {
          OSProgram p(root, {std::string(cmd::kListenSetting) + "=127.0.0.1:" + std::to_string(port),
                             std::string(kProbeHostsEnv) + "=192.168.77.1,192.168.77.1"});
          r["ready"] = WaitReady(port);
          if (!r["ready"].get<bool>()) r["stderr"] = root.Read("/stderr.txt");
          r["info"] = call("GET", "/os/ethernet/network/info");
          // Both routes want a list: an empty one is expected to give A00500 with a message, an
          // object in its place A00400.
          r["dns_empty"] = call("POST", "/os/ethernet/dns/config", "[]");
          r["ip_object"] = call("POST", "/os/ethernet/ip/configs", R"({"name":"eth0"})");
          r["set_name"] = call("POST", "/os/mdns/set/device/name?name=Attic%20NAS");
          r["get_name"] = call("GET", "/os/mdns/get/device/name");
          r["add"] = call("POST", "/os/mdns/add/service", R"({"id":"smb","type":"_smb._tcp","port":445})");
          r["add_bad"] = call("POST", "/os/mdns/add/service", "");
          r["search_no_name"] = call("GET", "/os/mdns/search");
          // the appliance finds itself on its own network once the restart after the
          // new name has announced it (the daemon probes the name first)
          for (int i = 0; i < 15; ++i) {
            // The loop has no sleep, so its pace is that of the search requests. After 15 tries
            // without a match the last reply is kept and the checks below fail on it.
            r["search"] = call("GET", "/os/mdns/search?name=any");
            if (r["search"].dump().find("Attic+NAS") != std::string::npos) break;
          }
          r["exit"] = p.Stop();
        }
        (void)sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("env", {env_root, "systemctl", "stop", "avahi-daemon"}),
                                                 std::chrono::seconds(30)));
        return r.dump();
      },
      std::chrono::seconds(240));
  ASSERT_TRUE(out) << out.error().msg;
  json r = json::parse(*out);
  SCOPED_TRACE(r.dump(1));
  ASSERT_TRUE(r["ready"].get<bool>());
  EXPECT_EQ(r["avahi"], "");
  EXPECT_EQ(r["info"]["code"], "A00200");
  EXPECT_TRUE(r["info"]["data"].is_array());
  EXPECT_EQ(r["dns_empty"]["code"], "A00500");
  EXPECT_EQ(r["dns_empty"]["msg"], "dns list empty");
  EXPECT_EQ(r["ip_object"]["code"], "A00400");
  EXPECT_EQ(r["set_name"]["code"], "A00200");
  EXPECT_EQ(r["get_name"]["data"], "Attic NAS");
  EXPECT_EQ(r["add"]["code"], "A00200");
  EXPECT_EQ(r["add_bad"]["code"], "A00400");
  EXPECT_EQ(r["search_no_name"]["code"], "A00400");
  ASSERT_EQ(r["search"]["code"], "A00200");
  bool self = false;
  // Both conditions must hold for the same entry, and the empty defaults let entries without these
  // keys pass by without an exception. The announced name reads Attic+NAS, while the get route
  // returns it with a space.
  for (const auto& m : r["search"]["data"]) {
    // eth0's first address: the one given here or a lease from the local network
    self = self || (m["text"].value("deviceName", "") == "Attic+NAS" &&
                    m["text"].value("eth0", "").starts_with("192.168.77."));
  }
  EXPECT_TRUE(self);
  EXPECT_EQ(r["exit"], 0);
}

}  // namespace
}  // namespace tvl::osservice
