#include "tarveapt/osutils/probes.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include <fmt/format.h>

#include "common/sutils/cmd.h"

namespace tvl::kup::osutils {

Result<osentity::LsblkInfo> ListDisks() {
  auto out = sutils::RumCmdWithRawRes(sutils::Cmd("lsblk", {"-J", "-b", "-o", kLsblkColumns}));
  if (!out.ok()) return std::unexpected(out.status.error());
  if (!out.err.empty()) return Err(out.err);
  auto j = nlohmann::json::parse(out.out, nullptr, false);
  if (j.is_discarded()) return Err("lsblk: output is not JSON");
  auto info = jsonrec::Decode<osentity::LsblkInfo>(j);
  if (!info) return std::unexpected(info.error());
  return *info;
}

namespace {

struct Addr {
  uint32_t address = 0;  // network order
  int prefix = -1;
  std::optional<uint32_t> broadcast;
};

// The IPv4 addresses of every interface, by interface index, in the kernel's order.
std::optional<std::map<int, std::vector<Addr>>> DumpIPv4() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct {
    nlmsghdr nh;
    ifaddrmsg ifa;
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  req.nh.nlmsg_type = RTM_GETADDR;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.ifa.ifa_family = AF_INET;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (sendto(fd, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return std::nullopt;
  std::map<int, std::vector<Addr>> out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, size_t(n)); nh = NLMSG_NEXT(nh, n)) {
      if (nh->nlmsg_type == NLMSG_DONE) return out;
      if (nh->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (nh->nlmsg_type != RTM_NEWADDR) continue;
      auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(nh));
      if (ifa->ifa_family != AF_INET) continue;
      Addr a;
      a.prefix = ifa->ifa_prefixlen;
      bool have_local = false, have_address = false;
      uint32_t local = 0, address = 0;
      int len = int(IFA_PAYLOAD(nh));
      for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
        if (RTA_PAYLOAD(rta) < 4) continue;
        uint32_t v;
        std::memcpy(&v, RTA_DATA(rta), 4);
        if (rta->rta_type == IFA_LOCAL) {
          local = v;
          have_local = true;
        } else if (rta->rta_type == IFA_ADDRESS) {
          address = v;
          have_address = true;
        } else if (rta->rta_type == IFA_BROADCAST) {
          a.broadcast = v;
        }
      }
      if (!have_local && !have_address) continue;
      a.address = have_local ? local : address;
      out[int(ifa->ifa_index)].push_back(a);
    }
  }
}

std::string Dotted(uint32_t net_order) {
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &net_order, text, sizeof text);
  return text;
}

}  // namespace

std::vector<osentity::EthernetDeviceInfo> WiredAddresses() {
  std::vector<osentity::EthernetDeviceInfo> out;
  struct if_nameindex* list = ::if_nameindex();
  if (list == nullptr) return out;
  auto addrs = DumpIPv4();
  for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name != nullptr; ++i) {
    std::string name = i->if_name;
    if (name == "lo" || !(name.starts_with("eth") || name.starts_with("en"))) continue;
    if (!addrs) continue;
    auto it = addrs->find(int(i->if_index));
    if (it == addrs->end() || it->second.empty()) continue;
    const Addr& a = it->second.back();
    osentity::EthernetDeviceInfo rec;
    rec.Name = name;
    rec.IP = Dotted(a.address);
    if (a.prefix >= 0 && a.prefix <= 32) {
      uint32_t mask = a.prefix == 0 ? 0 : (0xffffffffu << (32 - a.prefix));
      rec.Mask = fmt::format("{:08x}", mask);
    } else {
      rec.Mask = "<nil>";
    }
    rec.Broadcast = a.broadcast ? Dotted(*a.broadcast) : "<nil>";
    out.push_back(std::move(rec));
  }
  if_freenameindex(list);
  return out;
}

}  // namespace tvl::kup::osutils
