/*
 * Reads the state of the network from the Linux kernel: links, addresses and IPv4 routes over
 * rtnetlink, link attributes from sysfs, and change announcements from multicast groups. A query
 * fills a request body and gives Dump a callback; Dump sends it on a socket of its own and hands
 * back the answers one by one, which the callback filters and copies into the result.
 * Subscriptions keep their socket open and turn announcements into queued events. The interface
 * filters at the end need only a NetKernel, so they work with any implementation of it.
 */
#include "os/internal/pkg/netkernel/kernel.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>

#include <fmt/format.h>

namespace tvl::netkernel {

// IFF_UP is the administrative state: a link can be up with no cable plugged in.
bool Link::Up() const { return (flags & IFF_UP) != 0; }
bool Link::Loopback() const { return (flags & IFF_LOOPBACK) != 0; }

// Bytes 02 42 0a give "02:42:0a"; a link without a hardware address gives an empty text.
std::string Link::HardwareAddrText() const {
  std::string out;
  for (size_t i = 0; i < hw_addr.size(); ++i) {
    if (i) out += ':';
    // Without the cast a byte from 0x80 up could be a negative char and be printed with a minus
    // sign.
    out += fmt::format("{:02x}", static_cast<unsigned char>(hw_addr[i]));
  }
  return out;
}

// The length alone selects the family: 4 bytes are IPv4, 16 are IPv6, and another length gives an
// empty text.
std::string IPText(const std::string& raw) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (raw.size() == 4) return inet_ntop(AF_INET, raw.data(), buf, sizeof buf) ? buf : "";
  if (raw.size() == 16) return inet_ntop(AF_INET6, raw.data(), buf, sizeof buf) ? buf : "";
  return "";
}

std::string Addr::Text() const { return IPText(addr); }

bool Addr::GlobalUnicast() const {
  auto b = [&](size_t i) { return static_cast<unsigned char>(addr[i]); };
  if (addr.size() == 4) {
    // A first byte of 224 or more covers multicast and the reserved block from 240 up.
    if (addr == std::string(4, '\0') || b(0) == 127 || b(0) >= 224 || (b(0) == 169 && b(1) == 254)) return false;
    return addr != std::string(4, '\xff');
  }
  if (addr.size() != 16) return false;
  if (addr == std::string(16, '\0')) return false;                          // unspecified
  if (addr == std::string(15, '\0') + '\x01') return false;                 // loopback
  if (b(0) == 0xff) return false;                                          // multicast
  // The range is fe80::/10, so only the top two bits of the second byte count: febf:: matches
  // (0xbf & 0xc0 is 0x80), fec0:: does not.
  if (b(0) == 0xfe && (b(1) & 0xc0) == 0x80) return false;                 // link-local
  if (addr.compare(0, 12, std::string(10, '\0') + "\xff\xff") == 0) {      // IPv4-mapped
    Addr v4 = *this;
    v4.family = AF_INET;
    v4.addr = addr.substr(12);
    return v4.GlobalUnicast();
  }
  return true;
}

// Fetches the full link list on each call and compares names exactly. A failed query returns its
// own error, which keeps it apart from a name that is not there.
Result<Link> NetKernel::LinkByName(const std::string& name) {
  auto ls = Links();
  if (!ls) return Err(ls.error());
  for (auto& l : *ls) {
    if (l.name == name) return l;
  }
  return Err("Link not found");
}

namespace {

// Sends one dump request and hands every answered message to `each`.
Status Dump(uint16_t type, const void* body, size_t body_len,
            const std::function<void(const nlmsghdr*)>& each) {
  // Each dump has its own socket, so answers to dumps running in parallel cannot mix.
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Err(fmt::format("netlink socket: {}", std::strerror(errno)));
  // Closes the socket on every return path below, including the errors.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // If the kernel stays silent for five seconds, recv fails and the dump ends with an error
  // instead of hanging.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    return Err(fmt::format("netlink bind: {}", std::strerror(errno)));
  }
  static std::atomic<uint32_t> seq_counter{1};
  // The counter is shared by all threads, hence atomic. The number comes back in the answers and
  // marks those that belong to this request.
  uint32_t seq = seq_counter++;
  // The length is header plus body, for instance 16 + 16 = 32 bytes for a link request. Zero
  // filling leaves the header's sender id at 0, so the kernel handles it.
  std::string req(NLMSG_LENGTH(body_len), '\0');
  auto* h = reinterpret_cast<nlmsghdr*>(req.data());
  h->nlmsg_len = static_cast<uint32_t>(req.size());
  h->nlmsg_type = type;
  h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  h->nlmsg_seq = seq;
  std::memcpy(NLMSG_DATA(h), body, body_len);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Err(fmt::format("netlink send: {}", std::strerror(errno)));
  }
  // A dump comes as several datagrams with several messages in each: the outer loop receives until
  // the end mark, the inner one walks a single datagram.
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(fmt::format("netlink receive: {}", std::strerror(errno)));
    }
    int len = static_cast<int>(n);
    for (auto* m = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(m, len); m = NLMSG_NEXT(m, len)) {
      if (m->nlmsg_seq != seq) continue;
      if (m->nlmsg_type == NLMSG_DONE) return Ok();
      if (m->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(m));
        // An error message with code 0 is an acknowledgement. Real errors carry a negated errno,
        // which is turned back for strerror.
        if (e->error == 0) return Ok();
        return Err(fmt::format("netlink: {}", std::strerror(-e->error)));
      }
      // The message lies in the receive buffer, which the next recv overwrites, so the callback
      // must copy what it keeps.
      each(m);
    }
  }
}

std::string Bytes(const rtattr* a) {
  return std::string(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
}

}  // namespace

Result<std::vector<Link>> RtnlKernel::Links() {
  ifinfomsg req{};
  req.ifi_family = AF_UNSPEC;
  std::vector<Link> out;
  auto st = Dump(RTM_GETLINK, &req, sizeof req, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWLINK) return;
    auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(m));
    Link l;
    l.index = ifi->ifi_index;
    l.flags = ifi->ifi_flags;
    int len = static_cast<int>(IFLA_PAYLOAD(m));
    // RTA_NEXT also lowers len by the attribute's aligned size, and RTA_OK stops the walk when the
    // rest is too short for another one.
    for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      switch (a->rta_type) {
        case IFLA_IFNAME: l.name = static_cast<const char*>(RTA_DATA(a)); break;
        case IFLA_MTU: l.mtu = static_cast<int>(*static_cast<const uint32_t*>(RTA_DATA(a))); break;
        case IFLA_ADDRESS: l.hw_addr = Bytes(a); break;
        // The index of the bond or bridge that this link belongs to.
        case IFLA_MASTER: l.master = static_cast<int>(*static_cast<const uint32_t*>(RTA_DATA(a))); break;
        default: break;
      }
    }
    out.push_back(std::move(l));
  });
  if (!st) return Err(st.error());
  return out;
}

// Returns the addresses of one link in one family. The family has to be a concrete one such as
// AF_INET: each answer names its real family, so AF_UNSPEC would match none.
Result<std::vector<Addr>> RtnlKernel::Addrs(int index, int family) {
  ifaddrmsg req{};
  req.ifa_family = static_cast<unsigned char>(family);
  std::vector<Addr> out;
  auto st = Dump(RTM_GETADDR, &req, sizeof req, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWADDR) return;
    auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(m));
    // The index is not part of the request, so the answer may cover other links too and is
    // filtered here.
    if (static_cast<int>(ifa->ifa_index) != index || ifa->ifa_family != family) return;
    Addr ad;
    ad.family = family;
    ad.index = index;
    ad.prefix_len = ifa->ifa_prefixlen;
    ad.scope = ifa->ifa_scope;
    std::string local, address;
    int len = static_cast<int>(IFA_PAYLOAD(m));
    for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      switch (a->rta_type) {
        case IFA_LOCAL: local = Bytes(a); break;
        case IFA_ADDRESS: address = Bytes(a); break;
        case IFA_BROADCAST: ad.broadcast = Bytes(a); break;
        default: break;
      }
    }
    // For IPv4 IFA_LOCAL is the own address (IFA_ADDRESS the peer on point-to-point
    // links); IPv6 gives IFA_ADDRESS only.
    ad.addr = !local.empty() ? local : address;
    if (ad.addr.empty()) return;
    out.push_back(std::move(ad));
  });
  if (!st) return Err(st.error());
  return out;
}

// Returns the IPv4 routes of the main table that leave through the given link. A default route has
// no RTA_DST, so has_dst tells it from the rest.
Result<std::vector<Route>> RtnlKernel::Routes4(int index) {
  rtmsg req{};
  req.rtm_family = AF_INET;
  std::vector<Route> out;
  auto st = Dump(RTM_GETROUTE, &req, sizeof req, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWROUTE) return;
    auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(m));
    if (rt->rtm_family != AF_INET) return;
    Route r;
    r.dst_len = rt->rtm_dst_len;
    // The header field has only 8 bits. RTA_TABLE carries the full id and replaces it when
    // present, as for table 1000.
    uint32_t table = rt->rtm_table;
    int len = static_cast<int>(RTM_PAYLOAD(m));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      switch (a->rta_type) {
        case RTA_DST: r.has_dst = true; r.dst = Bytes(a); break;
        case RTA_GATEWAY: r.gateway = Bytes(a); break;
        case RTA_OIF: r.oif = static_cast<int>(*static_cast<const uint32_t*>(RTA_DATA(a))); break;
        case RTA_TABLE: table = *static_cast<const uint32_t*>(RTA_DATA(a)); break;
        default: break;
      }
    }
    // Both values can come from attributes, so this test has to wait until the loop has read them
    // all.
    if (table != RT_TABLE_MAIN || r.oif != index) return;
    out.push_back(std::move(r));
  });
  if (!st) return Err(st.error());
  return out;
}

// Reads one attribute of a link with a single read of at most 4096 bytes. No value means that it
// could not be opened or read; an empty string means that it was read but is blank.
std::optional<std::string> RtnlKernel::SysAttr(const std::string& name, const std::string& attr) {
  int fd = open(("/sys/class/net/" + name + "/" + attr).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string s(4096, '\0');
  ssize_t n;
  do {
    n = read(fd, s.data(), s.size());
  } while (n < 0 && errno == EINTR);
  close(fd);
  // the kernel refuses some reads (EINVAL for the speed of a link without carrier)
  if (n < 0) return std::nullopt;
  s.resize(static_cast<size_t>(n));
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  // Attributes usually end in a newline: "1000\n" gives b = 0 and e = 3, hence the four characters
  // "1000".
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace tvl::netkernel

namespace tvl::netkernel {

// The base class answers with an error, so an implementation without announcements need not
// override these two.
Result<std::unique_ptr<Subscription>> NetKernel::SubscribeLinks() {
  return Err("link subscriptions are not supported");
}
Result<std::unique_ptr<Subscription>> NetKernel::SubscribeAddrs() {
  return Err("address subscriptions are not supported");
}

namespace {

// One rtnetlink socket bound to multicast groups; announcements read in arrival order.
class RtnlSubscription : public Subscription {
 public:
  // Takes over the socket; the destructor closes it.
  explicit RtnlSubscription(int fd) : fd_(fd) {}
  ~RtnlSubscription() override { ::close(fd_); }

  // Returns one event per call. A result without an event is no error: the wait ran out, a signal
  // came, or announcements were lost, and the caller may simply call again. A negative wait blocks
  // until something arrives.
  Result<std::optional<LinkEvent>> Next(std::chrono::milliseconds wait) override {
    // One datagram can hold several announcements. The remaining ones are handed out first,
    // without waiting.
    if (!queue_.empty()) return pop();
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (n < 0) {
      if (errno == EINTR) return std::optional<LinkEvent>();
      return Err(fmt::format("netlink poll: {}", std::strerror(errno)));
    }
    if (n == 0) return std::optional<LinkEvent>();
    // The buffer is read through nlmsghdr pointers, so it needs that type's alignment.
    alignas(nlmsghdr) char buf[65536];
    // Keeps the call from blocking past the wait if the data is gone although poll reported it.
    ssize_t len = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (len < 0) {
      if (errno == EAGAIN || errno == EINTR) return std::optional<LinkEvent>();
      // ENOBUFS: announcements were lost; the subscription goes on
      if (errno == ENOBUFS) return std::optional<LinkEvent>();
      return Err(fmt::format("netlink recv: {}", std::strerror(errno)));
    }
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(len));
         h = NLMSG_NEXT(h, len)) {
      // New and removed links give the same kind of event, so a caller has to query the link to
      // learn its present state.
      if (h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK) {
        auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
        LinkEvent ev{LinkEvent::Kind::kLink, ifi->ifi_index, {}};
        int alen = static_cast<int>(IFLA_PAYLOAD(h));
        for (auto* a = IFLA_RTA(ifi); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
          if (a->rta_type == IFLA_IFNAME) ev.name = static_cast<const char*>(RTA_DATA(a));
        }
        queue_.push_back(std::move(ev));
      } else if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) {
        auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
        // An address message is reported by link index alone; the name stays empty.
        queue_.push_back(LinkEvent{LinkEvent::Kind::kAddr, static_cast<int>(ifa->ifa_index), {}});
      }
    }
    if (queue_.empty()) return std::optional<LinkEvent>();
    return pop();
  }

 private:
  // The queue must not be empty. Taking from the front keeps the order of arrival.
  std::optional<LinkEvent> pop() {
    LinkEvent ev = std::move(queue_.front());
    queue_.erase(queue_.begin());
    return ev;
  }
  int fd_;
  std::vector<LinkEvent> queue_;
};

// The groups are a bit mask that takes effect at bind. On success the subscription owns the
// socket; on failure it is closed here.
Result<std::unique_ptr<Subscription>> Subscribe(uint32_t groups) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Err(fmt::format("netlink socket: {}", std::strerror(errno)));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd);
    return Err(fmt::format("netlink bind: {}", std::strerror(e)));
  }
  return std::unique_ptr<Subscription>(std::make_unique<RtnlSubscription>(fd));
}

}  // namespace

Result<std::unique_ptr<Subscription>> RtnlKernel::SubscribeLinks() { return Subscribe(RTMGRP_LINK); }
Result<std::unique_ptr<Subscription>> RtnlKernel::SubscribeAddrs() {
  // Both families share one socket, so their changes come in a single order.
  return Subscribe(RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
}

namespace {

bool HasAnyPrefix(const std::string& name, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

// Picks wired links by name: eth0 and enp3s0 pass, wlan0 does not, and thunderbolt0 passes only
// when asked for. A failed query gives an empty list, just like no match.
std::vector<Link> GetWireNetworkInterfaces(NetKernel& k, bool thunderbolt) {
  auto ls = k.Links();
  if (!ls) return {};
  std::vector<Link> out;
  for (auto& l : *ls) {
    if (l.Loopback()) continue;
    if (HasAnyPrefix(l.name, {"eth", "en"}) || (thunderbolt && l.name.starts_with("thunderbolt"))) {
      // The list belongs to this function, so its entries can be moved out.
      out.push_back(std::move(l));
    }
  }
  return out;
}

// Takes bonds, bridges and thunderbolt links as well, without a switch. Names decide here too:
// bridge0 passes, wlan0 does not.
std::vector<Link> GetAllNetworkInterfaces(NetKernel& k) {
  auto ls = k.Links();
  if (!ls) return {};
  std::vector<Link> out;
  for (auto& l : *ls) {
    if (l.Loopback()) continue;
    if (HasAnyPrefix(l.name, {"eth", "en", "bond", "bridge", "thunderbolt"})) out.push_back(std::move(l));
  }
  return out;
}

}  // namespace tvl::netkernel
