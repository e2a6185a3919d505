// The kernel's view of the network links, as the network handler and the network
// counter read it: links,
// their IPv4 and IPv6 addresses, IPv4 routes (rtnetlink) and link attributes under
// "/sys/class/net" (sysfs of the calling process's network namespace).
//
// NetKernel is the seam between the handler and the kernel: RtnlKernel asks the
// kernel; tests of the handler's command sequences hand in their own. Every method
// is a fresh query (nothing is cached) and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::netkernel {

// A kernel link. `flags` holds the IFF_* bits; `master` is the index of the bond or
// bridge that holds the link, 0 when none. `hw_addr` is the raw hardware address.
struct Link {
  int index = 0;
  std::string name;
  uint32_t flags = 0;
  int mtu = 0;
  std::string hw_addr;
  int master = 0;

  bool Up() const;
  bool Loopback() const;
  // The hardware address as lower-case hexadecimal byte pairs joined by ":"; "" when
  // the link has none.
  std::string HardwareAddrText() const;
};

// One address of a link. `addr` and `broadcast` hold raw bytes (4 for IPv4, 16 for
// IPv6); `broadcast` is empty when the kernel gives none. `has_prefix` is false when
// the kernel gave no prefix length.
struct Addr {
  int family = 0;  // AF_INET or AF_INET6
  int index = 0;
  std::string addr;
  bool has_prefix = true;
  int prefix_len = 0;
  std::string broadcast;
  int scope = 0;  // RT_SCOPE_*

  // Dotted or colon text of `addr`.
  std::string Text() const;
  // A global unicast address: not unspecified, loopback, link-local, multicast (nor,
  // for IPv4, the limited broadcast). Unique-local IPv6 addresses count as global.
  bool GlobalUnicast() const;
};

// One IPv4 route of the main table. `has_dst` is false for a route without
// destination; `gateway` is raw bytes, empty when none.
struct Route {
  int oif = 0;
  bool has_dst = false;
  std::string dst;
  int dst_len = 0;
  std::string gateway;
};

// One change that the kernel announced: a link (its index and name) or an address of
// a link (the link's index; no name).
struct LinkEvent {
  enum class Kind { kLink, kAddr };
  Kind kind = Kind::kLink;
  int index = 0;
  std::string name;
};

// A subscription to kernel announcements.
class Subscription {
 public:
  virtual ~Subscription() = default;
  // The next announcement, or nullopt when none came within `wait`. An error when the
  // subscription broke.
  virtual Result<std::optional<LinkEvent>> Next(std::chrono::milliseconds wait) = 0;
};

class NetKernel {
 public:
  virtual ~NetKernel() = default;
  // Every link, in the kernel's order. A failed query is an error.
  virtual Result<std::vector<Link>> Links() = 0;
  // The link of that name; an error when there is none.
  virtual Result<Link> LinkByName(const std::string& name);
  // The addresses of family `family` on link `index`, in the kernel's order.
  virtual Result<std::vector<Addr>> Addrs(int index, int family) = 0;
  // The IPv4 routes leaving through link `index` (main table), in the kernel's order.
  virtual Result<std::vector<Route>> Routes4(int index) = 0;
  // The trimmed content of /sys/class/net/<name>/<attr>; nullopt when unreadable.
  virtual std::optional<std::string> SysAttr(const std::string& name, const std::string& attr) = 0;
  // Link announcements (new, changed, removed links); and IPv4 and IPv6 address
  // announcements. The default has none (an error).
  virtual Result<std::unique_ptr<Subscription>> SubscribeLinks();
  virtual Result<std::unique_ptr<Subscription>> SubscribeAddrs();
};

// Asks the kernel over rtnetlink and reads sysfs; one netlink socket per query.
class RtnlKernel : public NetKernel {
 public:
  Result<std::vector<Link>> Links() override;
  Result<std::vector<Addr>> Addrs(int index, int family) override;
  Result<std::vector<Route>> Routes4(int index) override;
  std::optional<std::string> SysAttr(const std::string& name, const std::string& attr) override;
  // rtnetlink multicast groups of the calling thread's network namespace.
  Result<std::unique_ptr<Subscription>> SubscribeLinks() override;
  Result<std::unique_ptr<Subscription>> SubscribeAddrs() override;
};

// Dotted or colon text of raw IPv4/IPv6 bytes; "" for any other length.
std::string IPText(const std::string& raw);

// Links that are not loopback and whose name starts with "eth" or "en"; with
// `thunderbolt` also those starting with "thunderbolt". Kernel order; a failing
// query gives an empty list.
std::vector<Link> GetWireNetworkInterfaces(NetKernel& k, bool thunderbolt = false);
// Links that are not loopback and start with "eth", "en", "bond", "bridge" or
// "thunderbolt". Kernel order; a failing query gives an empty list.
std::vector<Link> GetAllNetworkInterfaces(NetKernel& k);

}  // namespace tvl::netkernel
