// coturn's turnserver for tests: STUN and TURN on 127.0.0.1 at a free port, long-term
// credentials ("admin" and a credential of the test's choice), its files in a
// temporary folder. Started in the constructor (ready when the port is bound, at most
// 10 s), stopped by its PID in the destructor.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/sutils/testing/ports.h"

extern char** environ;

namespace tvl::core::rtctunnel::testing {

class TurnServer {
 public:
  explicit TurnServer(std::string user = "admin", std::string credential = "t3st-pw")
      : user_(std::move(user)), credential_(std::move(credential)) {
    char t[] = "/tmp/tvl-turn.XXXXXX";
    dir_ = ::mkdtemp(t);
    port_ = sutils::testing::FreeServerPort();
    int relay_lo = sutils::testing::FreeServerPort();
    std::vector<std::string> args{"turnserver",
                                  "-n",
                                  "--listening-ip=127.0.0.1",
                                  "--relay-ip=127.0.0.1",
                                  fmt::format("--listening-port={}", port_),
                                  fmt::format("--min-port={}", relay_lo),
                                  fmt::format("--max-port={}", relay_lo + 20),
                                  "--lt-cred-mech",
                                  fmt::format("--user={}:{}", user_, credential_),
                                  "--realm=tarvelle.test",
                                  "--no-tls",
                                  "--no-dtls",
                                  "--no-cli",
                                  "--allow-loopback-peers",
                                  "--no-tcp-relay",
                                  fmt::format("--pidfile={}/turn.pid", dir_.string()),
                                  fmt::format("--userdb={}/turn.db", dir_.string()),
                                  fmt::format("--log-file={}/turn.log", dir_.string()),
                                  "--simple-log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (posix_spawnp(&pid_, "turnserver", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 200 && pid_ > 0 && !UdpBound(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~TurnServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      for (int i = 0; i < 100 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  bool Ready() { return pid_ > 0 && UdpBound(); }
  int Port() const { return port_; }
  const std::string& User() const { return user_; }
  const std::string& Credential() const { return credential_; }

 private:
  // The UDP socket 127.0.0.1:port is bound (from /proc/net/udp).
  bool UdpBound() const {
    std::ifstream in("/proc/net/udp");
    std::string want = fmt::format("0100007F:{:04X}", port_);
    for (std::string line; std::getline(in, line);) {
      if (line.find(want) != std::string::npos) return true;
    }
    return false;
  }

  std::string user_, credential_;
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tvl::core::rtctunnel::testing
