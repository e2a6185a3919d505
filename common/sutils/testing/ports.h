// Ports for test servers on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

namespace tvl::sutils::testing {

// True when nothing holds `port` on 127.0.0.1 (neither a listener nor a connection).
inline bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Under one lock for all tests of this machine: when `key` was not handed out in the
// last 20 minutes and `usable()` holds, hands it out (a file named by the key under the
// temporary folder) and answers true. A port or address picked so is never picked by
// another test in between, so that a server that binds late, or stops and starts
// again, never finds it taken. Without a usable temporary folder only `usable()` counts.
inline bool KeepForThisTest(const std::string& key, const std::function<bool()>& usable) {
  std::error_code ec;
  const std::string dir = (std::filesystem::temp_directory_path(ec) / "tvl-test-ports").string();
  std::filesystem::create_directories(dir, ec);
  const int lock = ::open((dir + "/.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) ::close(lock);
    return usable();
  }
  const std::string mark = dir + "/" + key;
  struct stat st {};
  bool kept = ::stat(mark.c_str(), &st) == 0 && std::time(nullptr) - st.st_mtime < 1200;
  bool given = !kept && usable();
  if (given) {
    const int fd = ::open(mark.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
  }
  ::close(lock);
  return given;
}

// A free port for a server that a test starts later, or stops and starts again on the
// same port. It lies below the kernel's range for the local ends of outgoing
// connections, so that no connection of this or another process takes it in between
// (a port picked by binding to port 0 lies inside that range, and a busy machine opens
// thousands of connections). Picked at random, so that tests running side by side
// rarely try the same one, and kept from every other test (KeepForThisTest).
inline int FreeServerPort() {
  int low = 32768;
  if (std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range"); f) f >> low;
  const int first = 10000;
  const int last = low - 1;
  if (last <= first) throw std::runtime_error("no port range below the ephemeral ports");
  std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                   static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> pick(first, last);
  for (int tries = 0; tries < 4000; ++tries) {
    int port = pick(rng);
    if (KeepForThisTest(std::to_string(port), [port] { return PortFree(port); })) return port;
  }
  throw std::runtime_error("no free port below the ephemeral ports");
}

// A TCP socket bound to a port of 127.0.0.1 that the kernel picks, listening (backlog 8)
// when asked; -1 on failure. The port is written to *port. The caller closes it.
inline int LoopbackSocket(bool listen, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || (listen && ::listen(fd, 8) != 0)) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace tvl::sutils::testing
