// Two virtual appliances side by side on one machine, each in its own sandbox root with
// its own OS service and core (started as `make run` starts them, on ports of their
// own): whatever the programs of one root do to start, free ports, restart and stop,
// every process of the other root runs on, including processes that share a name or a
// port with the first root's.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/sutils/testing/processes.h"
#include "common/web/client.h"
#include "core/modules/tvlcore/tests/program_call.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/test_util.h"

extern char** environ;

namespace tvl::core::tvlcore {
namespace {

using namespace cmd::testutil;
using testutil::Call;

// One appliance: its root with the core's preset descriptor, its OS service (and so its
// core) on free ports.
struct Appliance {
  TempRoot root;
  int os_port = FreePort();
  int core_port = FreePort();
  std::unique_ptr<OSProgram> os;

  Appliance() {
    root.Write("/tarvelle-mode", "2");
    EXPECT_TRUE(SimInit(root));
    const char* build = std::getenv("TARVELLE_BUILD_DIR");
    auto d = PresetCoreDescriptor(std::string(build ? build : TVL_TEST_BUILD_DIR) + "/bin/tarvellecore", core_port);
    root.Write("/tarvelle/app/miniapp/preset/tarvellecore.json", d.dump());
  }
  std::vector<std::string> Settings(int listen_port) const {
    std::vector<std::string> s{std::string(cmd::kListenSetting) + "=127.0.0.1:" + std::to_string(listen_port)};
    for (auto& e : CoreListenSettings(core_port, listen_port)) s.push_back(std::move(e));
    return s;
  }
  // Starts the OS service (which starts the core) and waits until both answer.
  void Start() {
    os = std::make_unique<OSProgram>(root, Settings(os_port));
    ASSERT_GT(os->pid(), 0);
    ASSERT_TRUE(WaitReady(os_port)) << root.Read("/stderr.txt");
    web::Client client;
    ASSERT_TRUE(WaitUntil(
        [&] {
          return Call(client, "http://127.0.0.1:" + std::to_string(core_port), "HEAD", "/tvl/status/ready", {}, "")
                     .status == 200;
        },
        std::chrono::seconds(90)))
        << root.OsLog();
  }
  bool Answers() const {
    web::Client client;
    return WaitReady(os_port, std::chrono::seconds(10)) &&
           Call(client, "http://127.0.0.1:" + std::to_string(core_port), "HEAD", "/tvl/status/ready", {}, "").status ==
               200;
  }
  // Ends the core the OS service supervises (SIGKILL), as a crash would.
  void KillCore() {
    for (pid_t p : AppPids(root.path(), "tarvellecore")) ::kill(p, SIGKILL);
  }
};

// A program of `root` (its environment names the root), as the root's own scripts and
// daemons run; killed by the root's clean-up at the latest.
pid_t StartOf(const std::string& root, std::vector<std::string> argv_s) {
  std::vector<std::string> env_s{"TARVELLE_ROOT=" + root, "PATH=/usr/bin:/bin"};
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (::posix_spawn(&pid, argv_s[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

TEST(SandboxRootsSideBySide, OneRootsStartsKillsRestartsAndStopsLeaveTheOthersProcessesRunning) {
  Appliance b;
  ASSERT_NO_FATAL_FAILURE(b.Start());
  // Beside the other root's service and core: a process of that root named as the
  // old core server, which the core's start kills by name in its own root, and a
  // listener of that root on the port the first root's service is then told to use.
  const std::string other_old_core = b.root.path() + "/tarvelleweb";
  std::filesystem::copy_file("/bin/sleep", other_old_core);
  const pid_t named = StartOf(b.root.path(), {other_old_core, "600"});
  const int contested = FreePort();
  const pid_t holder = StartOf(b.root.path(), {"/usr/bin/python3", "-c",
                                               "import socket, time\n"
                                               "s = socket.socket()\n"
                                               "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                               "s.bind(('127.0.0.1', " + std::to_string(contested) + "))\n"
                                               "s.listen(4)\n"
                                               "time.sleep(600)\n"});
  ASSERT_GT(named, 0);
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(WaitUntil([&] { return !sutils::testing::PortFree(contested); }));
  // The other root's long-running processes: its service, its core, its message bus,
  // its registry stand-in and the two above.
  std::vector<pid_t> others{b.os->pid(), named, holder};
  for (pid_t p : AppPids(b.root.path(), "tarvellecore")) others.push_back(p);
  for (pid_t p : sutils::testing::ProcessesOfRoot(b.root.path())) {
    std::string comm;
    std::ifstream in("/proc/" + std::to_string(p) + "/comm");
    in >> comm;
    if (comm == "nats-server") others.push_back(p);
  }
  if (int reg = std::atoi(b.root.Read("/run/sim/registry.pid").c_str()); reg > 0) others.push_back(reg);
  ASSERT_GE(others.size(), 6u) << "the service, its core, its bus, its registry and the two above";

  {
    Appliance a;
    // Its start on a port that the other root holds: freeing the port kills nothing of
    // the other root, so the start gives up.
    {
      OSProgram blocked(a.root, a.Settings(contested));
      ASSERT_GT(blocked.pid(), 0);
      const std::string refused = "端口 " + std::to_string(contested) + " 超时未释放";
      EXPECT_TRUE(WaitUntil([&] { return (a.root.Read("/stderr.txt") + a.root.OsLog()).find(refused) != std::string::npos; },
                            std::chrono::seconds(90)))
          << "the start did not give the port up: " << a.root.OsLog();
    }
    // Its start, with the core's start by the supervisor (which kills the old core
    // server's name in its root), on ports of its own.
    ASSERT_NO_FATAL_FAILURE(a.Start());
    // The core killed and the service restarted (the supervisor's start of the core
    // again), then stopped with its daemons (simctl stop-all) and its root's clean-up.
    a.KillCore();
    EXPECT_EQ(a.os->Stop(), 0);
    a.os.reset();
    ASSERT_NO_FATAL_FAILURE(a.Start());
    EXPECT_EQ(a.os->Stop(), 0);
    a.os.reset();
    a.KillCore();
  }

  for (pid_t p : others) {
    EXPECT_TRUE(sutils::testing::Running(p)) << "the other root's process ended: " << sutils::testing::Describe(p);
  }
  EXPECT_TRUE(b.Answers());
  EXPECT_EQ(b.os->Stop(), 0);
  b.os.reset();
}

}  // namespace
}  // namespace tvl::core::tvlcore
