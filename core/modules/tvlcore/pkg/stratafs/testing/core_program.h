// The real tarvellecore program for tests, started as the run script starts it: its
// own sandbox root, free loopback ports, the OS service at a test's address and any
// further settings in the environment. Start waits (bounded) until it is ready.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/sutils/testing/ports.h"
#include "common/sutils/testing/stand_ins.h"
#include "common/web/client.h"

extern char** environ;

namespace tvl::stratafs::testing {

class CoreProgram {
 public:
  CoreProgram()
      : http_(sutils::testing::FreeServerPort()),
        https_(sutils::testing::FreeServerPort()),
        admin_(sutils::testing::FreeServerPort()),
        sftp_(sutils::testing::FreeServerPort()) {}
  ~CoreProgram() { Stop(); }
  CoreProgram(const CoreProgram&) = delete;
  CoreProgram& operator=(const CoreProgram&) = delete;

  // Starts the program on `root` with the OS service at `os_base` and `env` added.
  // A failure to become ready within 30 s fails the test with the end of stderr.
  void Start(const std::filesystem::path& root, const std::string& os_base,
             const std::map<std::string, std::string>& env = {}) {
    using namespace std::chrono_literals;
    root_ = root;
    const char* build = std::getenv("TARVELLE_BUILD_DIR");
    std::string bin = std::string(build ? build : ".") + "/bin/tarvellecore";
    std::vector<std::string> argv_s{bin, "run"}, env_s;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (kv.starts_with("TARVELLE_ROOT=") || kv.starts_with("TVL_CORE_") || kv.starts_with("DBUS_") ||
          kv.starts_with("NATS_PORT=")) {
        continue;
      }
      env_s.push_back(kv);
    }
    env_s.push_back("TARVELLE_ROOT=" + root.string());
    env_s.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-bus").string());
    env_s.push_back("TVL_CORE_HTTP_LISTEN=127.0.0.1:" + std::to_string(http_));
    env_s.push_back("TVL_CORE_HTTPS_LISTEN=127.0.0.1:" + std::to_string(https_));
    env_s.push_back("TVL_CORE_ADMIN_LISTEN=127.0.0.1:" + std::to_string(admin_));
    env_s.push_back("TVL_CORE_RELAY_LISTEN=127.0.0.1:" + std::to_string(sutils::testing::FreeServerPort()));
    env_s.push_back("TVL_CORE_SFTP_LISTEN=127.0.0.1:" + std::to_string(sftp_));
    env_s.push_back("TVL_CORE_OS_URL=" + os_base);
    // Every outside endpoint on the root's stand-ins, unless the test names its own.
    for (auto& e : sutils::testing::StandInEndpoints(root.string())) {
      if (!env.contains(e.substr(0, e.find('=')))) env_s.push_back(std::move(e));
    }
    // No message bus unless a test brings its own (never one that runs on this machine).
    if (!env.contains("NATS_PORT")) env_s.push_back("NATS_PORT=" + std::to_string(sutils::testing::FreeServerPort()));
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (root / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (root / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    ASSERT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      web::ClientRequest req;
      req.method = "HEAD";
      req.url = Url("/tvl/status/ready");
      if (auto r = client_.Do(std::move(req)); r && (*r)->Status() == 200) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "tarvellecore did not become ready; its standard error ends:\n" << StderrTail();
  }

  // SIGTERM, then SIGKILL after 15 s; the root's stand-ins end too (Start brings them
  // back).
  void Stop() {
    using namespace std::chrono_literals;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      for (int i = 0; i < 300 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    if (!root_.empty() && std::filesystem::exists(root_)) sutils::testing::StopStandInEndpoints(root_.string());
  }

  // Kills the program at once, as a power cut would.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  int Port() const { return http_; }
  // The program's process id while it runs, else -1.
  pid_t Pid() const { return pid_; }
  // The TLS listener (open when the root holds the device certificate at the start).
  int HttpsPort() const { return https_; }
  // The module server's admin endpoint on loopback.
  int AdminPort() const { return admin_; }
  int SftpPort() const { return sftp_; }

  std::string StderrTail() const {
    std::ifstream err(root_ / "stderr.txt");
    std::string text((std::istreambuf_iterator<char>(err)), {});
    return text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_) + path; }

  // A logged-in POST ("x-token: tok", device "dev1"); null when no reply came.
  nlohmann::json Post(const std::string& path, std::string body = "") {
    web::ClientRequest req;
    req.method = "POST";
    req.url = Url(path);
    req.headers.Set("x-token", "tok");
    req.headers.Set("x-device-id", "dev1");
    req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
    auto r = client_.Do(std::move(req));
    if (!r) return nullptr;
    auto all = (*r)->ReadAll();
    return nlohmann::json::parse(all ? *all : "", nullptr, false);
  }

 private:
  std::filesystem::path root_;
  pid_t pid_ = -1;
  int http_;
  int https_;
  int admin_;
  int sftp_;  // the SFTP server of the LAN shares
  web::Client client_;
};

}  // namespace tvl::stratafs::testing
