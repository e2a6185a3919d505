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

TEST(NetworkInTheProgram, StartsWithTheFirewallOfTheApplianceNamespace) {
  auto net = VirtualNetwork::Start();
  ASSERT_TRUE(net) << net.error().msg;
  for (const char* mode : {"1", "2"}) {
    SCOPED_TRACE(mode);
    auto out = (*net)->Run(
        [&] {
          TempRoot root;
          root.Write("/tarvelle-mode", mode);
          root.Write("/etc/network/if-up.d/avahi-autoipd", "#!/bin/sh\n");
          root.Write("/etc/network/if-down.d/avahi-autoipd", "#!/bin/sh\n");
          root.Write("/etc/network/interfaces", "auto eth0\n");
          int port = FreePort();
          json r;
          {
            // the probe pings the local network's router, never a host outside
            OSProgram p(root,
                        {std::string(cmd::kListenSetting) + "=127.0.0.1:" + std::to_string(port),
                         std::string(kProbeHostsEnv) + "=192.168.77.1,192.168.77.1"},
                        std::string(mode) == "1" ? std::vector<std::string>{"test"} : std::vector<std::string>{});
            r["ready"] = WaitReady(port);
            if (!r["ready"].get<bool>()) r["stderr"] = root.Read("/stderr.txt");
            auto rules = sutils::RunCmdWithRes(sutils::Cmd("iptables", {"-t", "filter", "-S", "TVL-INPUT"}));
            r["rules"] = rules.out;
            r["exit"] = p.Stop();
          }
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
    const bool api_open = rules.find("--dport 40000 ") != std::string::npos;
    EXPECT_EQ(api_open, std::string(mode) == "1") << "the OS API's port in factory mode only";
    EXPECT_FALSE(r["avahi"].get<bool>());
    EXPECT_EQ(r["interfaces"], "source /etc/network/interfaces.d/*\n\nauto lo\niface lo inet loopback");
    EXPECT_EQ(r["exit"], 0);
  }
}

}  // namespace
}  // namespace tvl::osservice
