// Link inventory and the status report of the appliance's own links. Reads only.
#include <sys/socket.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/log/log.h"
#include "os/internal/osservice/network/network_handler.h"

namespace tvl::osservice {

namespace {

// Writes a prefix length as hex netmask digits, two per byte. Prefix 20 over 4 bytes leaves 8, 8,
// 4 and 0 bits for the bytes and gives "fffff000".
std::string MaskHex(int prefix_len, size_t bytes) {
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    int bits = std::clamp(prefix_len - static_cast<int>(i * 8), 0, 8);
    // Shifting 0xff00 right by the bit count moves that many ones into the low byte: 4 bits give
    // 0x0ff0, masked to f0.
    out += fmt::format("{:02x}", (0xff00 >> bits) & 0xff);
  }
  return out;
}

}  // namespace

bool isPhysicalLink(network::NetKernel& k, const std::string& name) {
  auto t = k.SysAttr(name, "type");
  // Sysfs type 1 is Ethernet framing (ARPHRD_ETHER), which bridges and bonds report as well as
  // hardware ports.
  return t && *t == "1";
}

bool isEthernetLinkUp(network::NetKernel& k, const std::string& name) {
  auto s = k.SysAttr(name, "operstate");
  if (!s) return false;
  // Drivers that do not track an operational state leave it at "unknown", so that value counts as
  // up.
  if (*s == "up" || *s == "unknown") return true;
  if (*s == "dormant") {
    auto c = k.SysAttr(name, "carrier");
    return c && *c == "1";
  }
  return false;
}

std::vector<network::Link> NetworkHandler::GetBroadcastIface() {
  std::vector<network::Link> out;
  for (auto& l : GetAllNetworkInterfaces(*kernel_)) {
    if (l.Up()) out.push_back(std::move(l));
  }
  return out;
}

std::string NetworkHandler::getGatewayByInterface(const std::string& name) {
  auto l = kernel_->LinkByName(name);
  if (!l) return {};
  auto routes = kernel_->Routes4(l->index);
  if (!routes) {
    TVL_LOGD("获取路由信息失败:{}", routes.error().msg);
    return {};
  }
  for (const auto& r : *routes) {
    bool default_route = !r.has_dst || (r.dst_len == 0 && r.dst == std::string(4, '\0'));
    if (default_route && !r.gateway.empty()) return network::IPText(r.gateway);
  }
  return {};
}

Result<std::vector<osentity::EthernetDeviceInfo>> NetworkHandler::GetNetworkInfo() {
  std::vector<osentity::EthernetDeviceInfo> out;
  for (const auto& l : GetAllNetworkInterfaces(*kernel_)) {
    // Ports enslaved to a master are left out whatever their state; the link state matters only
    // for type 1 links.
    if ((isPhysicalLink(*kernel_, l.name) && !isEthernetLinkUp(*kernel_, l.name)) || l.master != 0) continue;
    osentity::EthernetDeviceInfo d;
    d.Name = l.name;
    d.HardwareAddr = l.HardwareAddrText();
    // These two defaults stand for a link without an IPv4 address.
    d.IPMethod = 1;
    d.Mask = "ffffff00";
    if (!l.name.starts_with("thunderbolt")) {
      d.Speed = kernel_->SysAttr(l.name, "speed").value_or("");
      d.Duplex = kernel_->SysAttr(l.name, "duplex").value_or("");
    }
    if (auto v4 = kernel_->Addrs(l.index, AF_INET)) {
      for (const auto& a : *v4) {
        d.MTU = l.mtu;
        d.IP = a.Text();
        d.IPv4 = d.IP;
        d.Mask = a.has_prefix ? MaskHex(a.prefix_len, a.addr.size()) : "<nil>";
        d.Broadcast = a.broadcast.empty() ? "<nil>" : network::IPText(a.broadcast);
        d.Gateway = getGatewayByInterface(l.name);
        if (auto nm = GetNetInterface(l.name)) {
          if (nm->IP && !nm->IP->DNS.empty()) {
            // This runs once per IPv4 address, so without the clear a link with two addresses
            // would list its DNS servers twice.
            d.DNS.clear();
            size_t start = 0;
            const std::string& t = nm->IP->DNS;
            // Splits at commas and keeps empty pieces: "a,,b" gives "a", "" and "b".
            for (;;) {
              size_t p = t.find(',', start);
              d.DNS.push_back(t.substr(start, p == std::string::npos ? std::string::npos : p - start));
              if (p == std::string::npos) break;
              start = p + 1;
            }
          }
          auto [mode, st] = getIPConfigMode(l.name);
          if (st) d.IPMethod = mode;
        }
      }
    }
    if (auto v6 = kernel_->Addrs(l.index, AF_INET6)) {
      for (const auto& a : *v6) {
        if (a.GlobalUnicast()) d.IPv6.push_back(a.Text());
      }
    }
    d.Type = osentity::ParseIfaceNameToInterfaceType(l.name);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace tvl::osservice
