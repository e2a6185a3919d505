// The OS service's resident memory after large JSON bodies, beside the same program
// with another allocator preloaded, in one run.
//
//   build/bin/bench_osmem [seconds]     (default 30)
//
// Starts `tarvelleos` as `make run` starts it (a sandbox root with the virtual
// appliance and its system pool, normal mode) and reads its resident memory (VmRSS)
// idle, right after 150 JSON bodies of 7 MB to "/os/fs/file/infos" (10 clients at once,
// every second body malformed), and `seconds` later. Each allocator gets a program of
// its own: the one it is linked with, then, when BENCH_PRELOAD names a library, the
// same program with it preloaded (MALLOC_CONF from BENCH_MALLOC_CONF). Goal: at most
// 100 MB above idle `seconds` after the bodies.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/sutils/testing/processes.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/large_bodies.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/system_pool.h"
#include "os/cmd/tests/test_util.h"

using namespace tvl::cmd;
using namespace tvl::cmd::testutil;
using tvl::sutils::testing::ResidentKiB;

namespace {

bool Measure(const std::string& name, std::vector<std::string> env, int seconds) {
  TempRoot root;
  root.Write("/tarvelle-mode", "3");
  if (!MakeSystemPool(root)) {
    std::fprintf(stderr, "%s: the system pool could not be made\n", name.c_str());
    return false;
  }
  const int port = FreePort();
  env.push_back(std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port));
  OSProgram program(root, env);
  if (program.pid() <= 0 || !WaitReady(port, std::chrono::seconds(180))) {
    std::fprintf(stderr, "%s: not ready\n%s\n", name.c_str(), root.Read("/stderr.txt").c_str());
    return false;
  }
  const std::string who = "x-username: alice\r\nx-namespace: main\r\n";
  constexpr size_t kBody = 7u << 20;
  (void)SendLargeListings(port, who, 1, 2, kBody);  // what stays for good
  const double idle = ResidentKiB(program.pid()) / 1024.0;
  const int answered = SendLargeListings(port, who, 10, 15, kBody);
  const double peak = ResidentKiB(program.pid()) / 1024.0;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double after = ResidentKiB(program.pid()) / 1024.0;
  std::printf("%-28s %8.0f %12.0f %12.0f %+10.0f %9d\n", name.c_str(), idle, peak, after, after - idle, answered);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  std::printf("tarvelleos resident memory, MB: idle, right after 150 JSON bodies of 7 MB, %d s after\n", seconds);
  std::printf("%-28s %8s %12s %12s %10s %9s\n", "allocator", "idle", "right after", "after", "over idle", "answered");
  bool ok = Measure("as linked", {}, seconds);
  if (const char* lib = std::getenv("BENCH_PRELOAD"); lib && *lib) {
    const char* conf = std::getenv("BENCH_MALLOC_CONF");
    const std::string name = "preloaded " + std::filesystem::path(lib).filename().string();
    ok = Measure(name, {std::string("LD_PRELOAD=") + lib, std::string("MALLOC_CONF=") + (conf ? conf : "")}, seconds) &&
         ok;
  }
  return ok ? 0 : 1;
}
