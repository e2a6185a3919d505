/*
 * Decides whether an address belongs to this machine and whether the process sits in the
 * appliance's network. IsApplianceAddress parses the text, then tests each result against the
 * reserved ranges and against the list the caller took from LocalAddresses. Both sides of that
 * comparison go through NumericAddress, so one address has one spelling. OnApplianceNetwork stands
 * apart and compares network namespaces.
 */
#include "common/sutils/netaddr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/sutils/root.h"

namespace tvl::sutils {
namespace {

// Loopback, link-local or the any-address (also inside an IPv4-mapped IPv6 address).
bool Reserved(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return (a >> 24) == 127 || (a >> 16) == 0xA9FE /* 169.254/16 */ || (a >> 24) == 0;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LINKLOCAL(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_V4COMPAT(&a)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, a.s6_addr + 12, 4);
      return Reserved(reinterpret_cast<const sockaddr*>(&v4));
    }
  }
  return false;
}

}  // namespace

std::string NumericAddress(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) ::inet_ntop(AF_INET, a.s6_addr + 12, buf, sizeof buf);
    else ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
  }
  return buf;
}

std::vector<std::string> LocalAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (i->ifa_addr && (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6))
      out.push_back(NumericAddress(i->ifa_addr));
  ::freeifaddrs(list);
  return out;
}

bool IsApplianceAddress(const std::string& ip, const std::vector<std::string>& local) {
  addrinfo hints{};
  // No name lookup takes place: a host name fails to parse and is answered with true, the refusing
  // side.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (::getaddrinfo(ip.c_str(), nullptr, &hints, &res) != 0) return true;
  bool own = false;
  for (addrinfo* r = res; r && !own; r = r->ai_next) {
    own = Reserved(r->ai_addr) || std::find(local.begin(), local.end(), NumericAddress(r->ai_addr)) != local.end();
  }
  ::freeaddrinfo(res);
  return own;
}

bool OnApplianceNetwork() {
  if (RootPrefix().empty()) return true;
  const char* name = std::getenv("TARVELLE_NETNS");
  // With a slash the name could lead out of /run/netns through a longer path.
  if (!name || !*name || std::string_view(name).find('/') != std::string_view::npos) return false;
  struct stat mine{}, theirs{};
  if (::stat("/proc/self/ns/net", &mine) != 0) return false;
  if (::stat((std::string("/run/netns/") + name).c_str(), &theirs) != 0) return false;
  // An inode number is unique only within its device, so both must agree for the two paths to mean
  // the same namespace.
  return mine.st_ino == theirs.st_ino && mine.st_dev == theirs.st_dev;
}

}  // namespace tvl::sutils
