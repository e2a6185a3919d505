// The relay client inside the real `tarvelleos`, started as `make run` starts it, with
// the local registry stand-in as the makers' registry and its relay nodes: the
// children start under the process's supervisor on the nodes the registry gives, with
// their configuration files, and the device's addresses and relay URLs are reported.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "os/cmd/tests/program.h"
#include "os/internal/osservice/network/network_handler.h"
#include "tarveapt/testing/kup_testing.h"

namespace tvl::osservice {
namespace {

namespace fs = std::filesystem;
namespace kt = ::tvl::kup::testing;
namespace tu = ::tvl::cmd::testutil;
using nlohmann::json;

// Parses line by line with exceptions off, so a line that is not whole JSON, such as one a child
// is still writing, is dropped instead of failing the test. A file that does not exist gives an
// empty vector, which lets the waits below poll before the first child has logged anything.
std::vector<json> Lines(const std::string& path) {
  std::vector<json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

TEST(RelayInTheProgram, ChildrenStartOnTheRegistrysNodesAndTheirURLsAreReported) {
  auto reg = kt::LocalRegistry::Start();
  tu::TempRoot root;
  root.Write("/tarvelle-mode", "2");
  root.Write("/oem/tarvelle-sn", "SN-PROGRAM-1\n");
  root.Write("/tarvelle/app/registry-region.json",
             R"({"isManual": true, "selection": "CN", "selectRegistryRegion": {"name": "CN"}})");
  fs::create_directories(root / "/tarvelle/app/frp");
  fs::copy_file(std::string(std::getenv("TARVELLE_SOURCE_DIR")) + "/platform/sim/frpc", root / "/tarvelle/app/frp/frpc");
  auto node = [&](const std::string& address, int type) {
    return json{{"id", 1}, {"address", address}, {"webPort", reg->Port()}, {"type", type}, {"port", 7000},
                {"speedLimit", 4}, {"token", "tok-" + address}};
  };
  // The unnamed stream is closed at the end of this statement, so the node table is complete on
  // disk before the program starts.
  std::ofstream(reg->DataDir() + "/frp.json")
      << json{{"nodes", {node("a.relay.localhost", 1), node("m.relay.localhost", 2)}},
              {"nodesDir", root / "/sim/frp/nodes"},
              {"ports", {{"rtsp", 41554}}}}
             .dump();
  int port = tu::FreePort();
  // Declared outside the block because they are checked after the program has stopped.
  std::set<std::string> configs;
  json report;
  int exit_status = -1;
  {
    tu::OSProgram p(root, {std::string(cmd::kListenSetting) + "=127.0.0.1:" + std::to_string(port),
                           "REGISTRY_URL_ENV=" + reg->BaseURL(), "TVL_REGISTRY_CA_FILE=" + reg->CAFile(),
                           std::string(kProbeHostsEnv) + "=127.0.0.1,127.0.0.1"});
    ASSERT_TRUE(tu::WaitReady(port)) << root.Read("/stderr.txt");
    // The set counts a configuration once however often its child starts, so this waits for two
    // different files.
    EXPECT_TRUE(tu::WaitUntil(
        [&] {
          for (auto& j : Lines(root / "/sim/frpc.log")) {
            if (j["event"] == "start") configs.insert(j["config"].get<std::string>());
          }
          return configs.size() >= 2;
        },
        std::chrono::seconds(60)))
        << root.Read("/stderr.txt");
    EXPECT_TRUE(tu::WaitUntil(
        [&] {
          // There is no break: of several matching reports the last one listed is kept.
          for (auto& r : reg->Requests()) {
            if (r["path"] != "/tvl/user/sn/ip") continue;
            auto b = json::parse(r["body"].get<std::string>(), nullptr, false);
            if (!b.is_discarded() && b["sn"] == "SN-PROGRAM-1") report = b;
          }
          return !report.is_null();
        },
        std::chrono::seconds(60)));
    // A child records its start before it marks its node as connected.
    EXPECT_TRUE(tu::WaitUntil(
        [&] {
          return fs::exists(root / "/sim/frp/nodes/a.relay.localhost.json") &&
                 fs::exists(root / "/sim/frp/nodes/m.relay.localhost.json");
        },
        std::chrono::seconds(30)));
    exit_status = p.Stop();
  }
  // The wait ended at two or more files; the exact comparison also fails on a third.
  EXPECT_EQ(configs, (std::set<std::string>{root / "/tarvelle/app/frp/frpc-a.relay.localhost.toml",
                                            root / "/tarvelle/app/frp/frpc-m.relay.localhost.toml"}));
  // The file carries the node's token, so only its owner may read or write it.
  EXPECT_EQ((fs::status(root / "/tarvelle/app/frp/frpc-a.relay.localhost.toml").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(root.Read("/tarvelle/app/frp/frpc-a.relay.localhost.toml").find("remotePort = 41554"), std::string::npos);
  EXPECT_EQ(report["frpStatus"]["isOn"], true);
  EXPECT_EQ(exit_status, 0) << root.Read("/stderr.txt");
  // the children end with the service, or are ended here (they are this test's)
  for (auto& j : Lines(root / "/sim/frpc.log")) {
    if (j["event"] != "start") continue;
    const int pid = j["pid"].get<int>();
    // /proc gives the environment as entries that each end in NUL. The NUL in the search makes the
    // whole value match, so a root /tmp/x1 does not match a process of /tmp/x10. A process that
    // has ended yields an empty text and a process number reused by a stranger lacks the entry, so
    // neither is killed.
    std::ifstream env("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    if (all.find("TARVELLE_ROOT=" + root.path() + '\0') != std::string::npos) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace tvl::osservice
