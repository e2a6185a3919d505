// Descriptors crossing into child programs, for the tests of every spawn path.
//
//   InheritableListener port;                          // like a library's socket: no close-on-exec
//   ... start a child through the path under test ...
//   EXPECT_EQ(SocketsOf(child_pid), std::vector<std::string>{});
//
// The listener is what a child must never hold: a listening socket of the parent that
// is not close-on-exec (a socket some library opened, or the service's own port). A
// child that kept it would keep the port after the parent is gone.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tvl::sutils::testing {

// A TCP listener on 127.0.0.1 (a port the kernel picks) opened without close-on-exec.
class InheritableListener {
 public:
  InheritableListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::listen(fd_, 8) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(a.sin_port);
    struct stat st {};
    if (::fstat(fd_, &st) == 0) link_ = "socket:[" + std::to_string(st.st_ino) + "]";
  }
  ~InheritableListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  InheritableListener(const InheritableListener&) = delete;
  InheritableListener& operator=(const InheritableListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int port() const { return port_; }
  // Its descriptor's link text in /proc/<pid>/fd ("socket:[<inode>]").
  const std::string& link() const { return link_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string link_;
};

// The socket descriptors a running process holds, as "<fd> -> socket:[<inode>]"; empty
// when it holds none (or has gone).
inline std::vector<std::string> SocketsOf(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ec2;
    const std::string target = std::filesystem::read_symlink(e.path(), ec2).string();
    if (!ec2 && target.starts_with("socket:")) out.push_back(e.path().filename().string() + " -> " + target);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The link texts ("socket:[<inode>]") of every TCP socket of this network namespace
// whose local port is `port`: a server's listener and the connections it accepted.
inline std::vector<std::string> SocketsOnPort(int port) {
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, txrx, trwhen, retr, uid, timeout, inode;
      if (!(f >> sl >> local >> remote >> state >> txrx >> trwhen >> retr >> uid >> timeout >> inode)) continue;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      if (inode != "0") out.push_back("socket:[" + inode + "]");
    }
  }
  return out;
}

// The sockets in a listing of a process's descriptors as `ls -l /proc/<pid>/fd` prints
// it (for children that report their own descriptors): the lines naming a socket.
inline std::vector<std::string> SocketLines(const std::string& listing) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t end = listing.find('\n', pos);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(pos, end - pos);
    if (line.find("socket:") != std::string::npos) out.push_back(line);
    pos = end + 1;
  }
  return out;
}

}  // namespace tvl::sutils::testing
