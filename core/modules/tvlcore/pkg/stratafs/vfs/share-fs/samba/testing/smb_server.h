// A real Samba server for tests, started by scripts/smbd.sh on a loopback address of
// its own (port 445 there) with its files under the test's sandbox root. The address
// is one on which nothing listens on port 445 when the server starts. Stopped by its
// PIDs when the object goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/sutils/cmd.h"
#include "common/sutils/testing/ports.h"

namespace tvl::stratafs::samba::testing {

// Accounts of this machine that the test servers map their users to.
inline constexpr const char* kUserA = "backup";
inline constexpr const char* kUserB = "www-data";

class SMBServer {
 public:
  struct Share {
    std::string name, path;
  };
  struct User {
    std::string name, password;
  };

  SMBServer() = default;
  ~SMBServer() { Stop(); }
  SMBServer(const SMBServer&) = delete;
  SMBServer& operator=(const SMBServer&) = delete;

  // Starts the server for `root` (a host path) serving `shares` to `users`; the error
  // text of the script otherwise. Bounded by the script's own waits and 60 s.
  Status Start(const std::string& root, std::vector<Share> shares, std::vector<User> users) {
    root_ = root;
    shares_ = std::move(shares);
    users_ = std::move(users);
    Status st = Err("no free loopback address");
    for (int attempt = 0; attempt < 4; ++attempt) {
      addr_ = FreeAddress();
      if (addr_.empty()) break;
      st = Run("start");
      if (st) return st;
    }
    return st;
  }
  // Starts it again on the same address with the same shares and users.
  Status Restart() { return Run("start"); }
  void Stop() {
    if (addr_.empty() || root_.empty()) return;
    (void)Run("stop");
  }
  const std::string& Addr() const { return addr_; }

  // A 127.0.0.N whose port 445 can be bound now and that no other test holds (N from
  // 20 to 250, random start); "" when there is none.
  static std::string FreeAddress() {
    std::random_device rd;
    int start = 20 + static_cast<int>(rd() % 231);
    for (int i = 0; i < 231; ++i) {
      int n = 20 + (start - 20 + i) % 231;
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return "";
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(445);
      a.sin_addr.s_addr = htonl((127u << 24) | static_cast<uint32_t>(n));
      bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      const std::string addr = "127.0.0." + std::to_string(n);
      if (free && sutils::testing::KeepForThisTest(addr + ":445", [] { return true; })) return addr;
    }
    return "";
  }

 private:
  static std::string Script() {
    const char* src = std::getenv("TARVELLE_SOURCE_DIR");
    return std::string(src ? src : ".") + "/scripts/smbd.sh";
  }
  Status Run(const std::string& what) {
    std::vector<std::string> args{Script(), what, "--root", root_, "--addr", addr_};
    std::string input;
    if (what == "start") {
      for (const auto& s : shares_) args.insert(args.end(), {"--share", s.name + "=" + s.path});
      for (const auto& u : users_) input += u.name + ":" + u.password + "\n";
    }
    auto cmd = sutils::WithTimeout(sutils::Cmd("bash", std::move(args)), std::chrono::seconds(60));
    return sutils::RunCmdWithStdin(std::move(cmd), input);
  }

  std::string root_, addr_;
  std::vector<Share> shares_;
  std::vector<User> users_;
};

// A listener on ADDR:445 that takes connections (the kernel's backlog) and never says
// a word: a server that hangs.
class SilentServer {
 public:
  explicit SilentServer(const std::string& addr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(445);
    ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace tvl::stratafs::samba::testing
