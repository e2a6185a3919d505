// Ports for test servers on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>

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

// A free port for a server that a test starts later, or stops and starts again on the
// same port. It lies below the kernel's range for the local ends of outgoing
// connections, so that no connection of this or another process takes it in between
// (a port picked by binding to port 0 lies inside that range, and a busy machine opens
// thousands of connections). Picked at random, so that tests running side by side
// rarely try the same one.
inline int FreeServerPort() {
  int low = 32768;
  if (std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range"); f) f >> low;
  const int first = 10000;
  const int last = low - 1;
  if (last <= first) throw std::runtime_error("no port range below the ephemeral ports");
  std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                   static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> pick(first, last);
  for (int tries = 0; tries < 2000; ++tries) {
    int port = pick(rng);
    if (PortFree(port)) return port;
  }
  throw std::runtime_error("no free port below the ephemeral ports");
}

}  // namespace tvl::sutils::testing
