// The user-level interface operations: bond, bridge, IP settings per port and DNS.
// Each reads the current configuration from NetworkManager, changes it in memory and
// hands the whole to the apply, which validates it and runs the nmcli commands.
#include <sys/socket.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/sutils/fileio.h"
#include "os/internal/osservice/network/network_handler.h"

namespace tvl::osservice {
namespace {

using osentity::IPConfig;
using osentity::NetInterface;
using osentity::NetworkConfig;

}  // namespace

Status NetworkHandler::EnableBond(const osentity::BondConfig& cfg) {
  NetInterface bond;
  bond.Name = std::string(kBondName);
  bond.Type = osentity::InterfaceType(std::string(osentity::kIfaceBond));
  bond.Mode = cfg.Mode;
  bond.IP = cfg.IP;
  // the cabled ports (no Thunderbolt) that are up and hold an IPv4 address
  for (const auto& l : GetWireNetworkInterfaces(*kernel_)) {
    if (!(l.flags & 1u)) continue;
    auto addrs = kernel_->Addrs(l.index, AF_INET);
    if (!addrs) {
      TVL_LOGW("bond: addresses of {}: {}", l.name, addrs.error().msg);
      continue;
    }
    if (addrs->empty()) continue;
    bond.Slaves.push_back(l.name);
  }
  return ApplyNetInterface(bond);
}

namespace {

// Everything but the master named `name`; the master itself in `removed`.
NetworkConfig Without(const NetworkConfig& cur, const std::string& name, std::optional<NetInterface>& removed) {
  NetworkConfig kept;
  for (const auto& i : cur.Interfaces) {
    if (i.Name == name) {
      removed = i;
    } else {
      kept.Interfaces.push_back(i);
    }
  }
  return kept;
}

}  // namespace

void NetworkHandler::releasePorts(std::string_view type, const std::vector<std::string>& ports) {
  auto all = listAllConnections();
  for (const auto& s : ports) {
    deleteConnection(SlaveConnectionName(type, s));
    if (!ValidIfaceName(s)) continue;
    // Building the master deleted the port's own connection: without one the port
    // would stay without an address. It gets its automatic one back, as at start-up.
    if (all && std::find(all->begin(), all->end(), s) == all->end()) {
      (void)nmcli({"con", "add", "type", "ethernet", "ifname", s, "con-name", s, "autoconnect", "yes"});
    }
    (void)nmcli({"connection", "up", s});
  }
}

Status NetworkHandler::DisableBond() {
  auto cur = GetNetInterfaces();
  if (!cur) {
    TVL_LOGW("DisableBond: {}; resetting the network", cur.error().msg);
    return ResetNetwork(true);
  }
  std::optional<NetInterface> bond;
  NetworkConfig kept = Without(*cur, std::string(kBondName), bond);
  if (bond) {
    (void)flushIP(bond->Name);
    releasePorts(osentity::kIfaceBond, bond->Slaves);
  }
  return ApplyNetInterfaces(kept);
}

Status NetworkHandler::EnableBridge(const IPConfig& ip) {
  NetInterface br;
  br.Name = std::string(kBridgePrefix) + ip.Name;
  br.Type = osentity::InterfaceType(std::string(osentity::kIfaceBridge));
  br.Slaves = {ip.Name};
  IPConfig own = ip;
  own.Name = br.Name;
  br.IP = own;
  return ApplyNetInterface(br);
}

Status NetworkHandler::DisableBridge(const std::string& name) {
  auto cur = GetNetInterfaces();
  if (!cur) {
    TVL_LOGW("DisableBridge: {}; resetting the network", cur.error().msg);
    return ResetNetwork(true);
  }
  std::optional<NetInterface> br;
  NetworkConfig kept = Without(*cur, name, br);
  if (br) {
    (void)flushIP(br->Name);
    releasePorts(osentity::kIfaceBridge, br->Slaves);
  }
  return ApplyNetInterfaces(kept);
}

Status NetworkHandler::ApplyIPConfig(const std::vector<std::optional<IPConfig>>& ips) {
  if (ips.empty()) return Err("empty IP config");
  auto cur = GetNetInterfaces();
  if (!cur) return Err(fmt::format("failed to get interfaces: {}", cur.error().msg));
  for (const auto& e : ips) {
    if (!e || e->Name.empty()) continue;
    for (auto& i : cur->Interfaces) {
      if (i.Name == e->Name) i.IP = *e;
    }
  }
  return ApplyNetInterfaces(*cur);
}

Result<std::vector<std::string>> NetworkHandler::GetDNSConfig() {
  auto cur = GetNetInterfaces();
  if (!cur) return Err(fmt::format("get interfaces failed: {}", cur.error().msg));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& i : cur->Interfaces) {
    if (!i.IP) continue;
    std::string_view dns = i.IP->DNS;
    while (true) {
      size_t p = dns.find(',');
      std::string one = std::string(sutils::TrimSpace(dns.substr(0, p)));
      if (!one.empty() && seen.insert(one).second) out.push_back(one);
      if (p == std::string_view::npos) break;
      dns.remove_prefix(p + 1);
    }
  }
  return out;
}

Status NetworkHandler::PutDNSConfig(const std::vector<std::string>& dns) {
  if (dns.empty()) return Err("dns list empty");
  std::string text;
  for (size_t i = 0; i < dns.size(); ++i) text += (i ? "," : "") + dns[i];
  auto cur = GetNetInterfaces();
  if (!cur) return Err(fmt::format("get interfaces failed: {}", cur.error().msg));
  for (auto& i : cur->Interfaces) {
    if (i.IP) i.IP->DNS = text;
  }
  return ApplyNetInterfaces(*cur);
}

}  // namespace tvl::osservice
