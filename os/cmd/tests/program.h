// The real `tarvelleos` started by a test in its own sandbox root, as `make run` starts
// it: its own NATS, PostgreSQL and PgBouncer ports, every outside endpoint on the root's
// stand-ins, standard error in "/stderr.txt" of the root. Destroying it ends the process (SIGTERM, SIGKILL past 15 s) and every
// daemon its units started under the root.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/sutils/cmd.h"
#include "common/sutils/testing/stand_ins.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/test_util.h"

extern char** environ;

namespace tvl::cmd::testutil {

// Runs `simctl init` under the root: the virtual appliance's four disks, no pool.
inline bool SimInit(const TempRoot& root) {
  auto init = sutils::Cmd("simctl", {"init"});
  init.env = std::vector<std::string>{"TARVELLE_ROOT=" + root.path(), std::string("PATH=") + std::getenv("PATH")};
  return sutils::RunCmd(sutils::WithTimeout(std::move(init), std::chrono::seconds(60))).has_value();
}

// A new appliance (system mode 2, the virtual disks) whose OS service starts the core
// server itself: the core's preset descriptor laid into the root as the run script
// lays it, with the core of TARVELLE_BUILD_DIR on `core_port` of 127.0.0.1. False when
// a step fails.
inline bool NewApplianceWithCore(const TempRoot& root, int core_port) {
  root.Write("/tarvelle-mode", "2");
  if (!SimInit(root)) return false;
  const char* build = std::getenv("TARVELLE_BUILD_DIR");
  if (!build) return false;
  auto descriptor = PresetCoreDescriptor(std::string(build) + "/bin/tarvellecore", core_port);
  if (!descriptor.is_object()) return false;
  root.Write("/tarvelle/app/miniapp/preset/tarvellecore.json", descriptor.dump());
  return true;
}

// The pids of the processes that the OS service of `root` started as the app `code`
// (their environment names the root and the app code).
inline std::vector<pid_t> AppPids(const std::string& root, const std::string& code) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string env = std::string(1, '\0') + ss.str();
    if (env.find(std::string("\0TARVELLE_ROOT=", 15) + root + '\0') == std::string::npos) continue;
    if (env.find(std::string("\0APPCODE=", 9) + code + '\0') == std::string::npos) continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The value of the environment variable `name` of process `pid` as it was started;
// "" when it has none or cannot be read.
inline std::string AppEnv(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  }
  return "";
}

class OSProgram {
 public:
  // Starts the program with the caller's environment, the root, fresh daemon ports and
  // `env_extra` (later entries win); `args` follow the program's path.
  OSProgram(const TempRoot& root, std::vector<std::string> env_extra, std::vector<std::string> args = {}) {
    const char* build = std::getenv("TARVELLE_BUILD_DIR");
    std::string bin = std::string(build ? build : TVL_TEST_BUILD_DIR) + "/bin/tarvelleos";
    std::vector<std::string> argv_s{bin};
    for (auto& a : args) argv_s.push_back(a);
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (kv.starts_with("TARVELLE_ROOT=") || kv.starts_with(std::string(kListenSetting) + "=")) continue;
      env_.push_back(kv);
    }
    env_.push_back("TARVELLE_ROOT=" + root.path());
    // The message bus unit starts a real nats-server and, in normal mode, the database
    // unit a real PostgreSQL behind PgBouncer: each program gets its own ports.
    env_.push_back("NATS_PORT=" + std::to_string(FreePort()));
    env_.push_back("TVL_PG_MAJOR=15");
    env_.push_back("PG_PORT=" + std::to_string(FreePort()));
    env_.push_back("PGBOUNCER_PORT=" + std::to_string(FreePort()));
    env_.push_back("ARIA2_RPC_PORT=" + std::to_string(FreePort()));
    // Every outside endpoint (registry and regions, geo-IP, mirrors, relays) is the
    // root's local stand-in, as under make run; the core it starts stays on loopback.
    for (auto& e : sutils::testing::StandInEndpoints(root.path())) env_.push_back(std::move(e));
    env_.push_back("TVL_CORE_LISTEN_HOST=127.0.0.1");
    // The core's SFTP server on a loopback port of its own.
    env_.push_back("TVL_CORE_SFTP_LISTEN=127.0.0.1:" + std::to_string(FreePort()));
    // The RTSP server of normal mode listens on loopback only, on a port of its own.
    env_.push_back("TVL_RTSP_ADDRESS=127.0.0.1");
    env_.push_back("TVL_RTSP_PORT=0");
    for (auto& e : env_extra) env_.push_back(e);
    // A name given twice keeps its last value (the C library reads the first).
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (auto it = env_.rbegin(); it != env_.rend(); ++it) {
      if (seen.insert(it->substr(0, it->find('='))).second) unique.push_back(*it);
    }
    env_.assign(unique.rbegin(), unique.rend());
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, (root.path() + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // nothing of the test's but its streams
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  OSProgram(const OSProgram&) = delete;
  OSProgram& operator=(const OSProgram&) = delete;
  ~OSProgram() {
    if (pid_ > 0 && !exited_ && Stop() < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    auto stop = sutils::Cmd("simctl", {"stop-all"});
    stop.env = env_;
    (void)sutils::RunCmd(sutils::WithTimeout(std::move(stop), std::chrono::seconds(30)));
  }
  pid_t pid() const { return pid_; }
  // Waits (bounded) for the process to end by itself; the exit status or -1.
  int WaitExit(std::chrono::milliseconds limit) {
    int status = 0;
    exited_ = WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!exited_) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Sends SIGTERM and waits (bounded) for the exit; the exit status or -1.
  int Stop() {
    ::kill(pid_, SIGTERM);
    return WaitExit(std::chrono::seconds(15));
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::vector<std::string> env_;
};

}  // namespace tvl::cmd::testutil
