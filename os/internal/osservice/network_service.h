// The network handler: interfaces, DNS, host name, mDNS, firewall, relay and VPN.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "os/internal/osservice/os_service.h"

#include "common/osentity/network.h"
#include "common/osentity/relay.h"

namespace tvl::osservice {

class NetworkService : public OSService {
 protected:
  static std::unexpected<Error> Unoffered() { return Err("not offered by this network service"); }

 public:
  // Announces a service on the local network.
  virtual Status AddMDNSService(const osentity::MDNSInfo& info) = 0;

  // The NetworkManager view of one device (type, addresses, gateway, DNS, method, and
  // the slaves of a bond or bridge). Error when nmcli cannot show it.
  virtual Result<osentity::NetInterface> GetNetInterface(const std::string& name) = 0;
  // Every wired, bond and bridge device that NetworkManager lists, in its order.
  virtual Result<osentity::NetworkConfig> GetNetInterfaces() = 0;
  // Puts one interface into the current configuration and applies the whole.
  virtual Status ApplyNetInterface(const osentity::NetInterface& iface) = 0;
  // Turns the current configuration into `wanted` through nmcli. One apply runs at a
  // time; a second caller waits and then runs its own apply.
  virtual Status ApplyNetInterfaces(const osentity::NetworkConfig& wanted) = 0;
  // One status record per reported own link (never an error).
  virtual Result<std::vector<osentity::EthernetDeviceInfo>> GetNetworkInfo() = 0;

  // The packet filter: builds the input chain with the stored and built-in ports.
  virtual Status InitIptables() = 0;
  // The stored port rules in table order (the built-in ports are not listed).
  virtual std::vector<osentity::PortsReqEntity> GetAllowPorts() = 0;
  // Opens ports; users (byTarvelle false) only 50000-60000; persist stores them.
  virtual Status AllowPorts(const std::vector<osentity::PortsReqEntity>& entries, bool byTarvelle,
                            bool persist) = 0;
  // Closes ports (never the built-in ones); persist also deletes their rows.
  virtual Status DisablePorts(const std::vector<int64_t>& ports, bool byTarvelle, bool persist) = 0;

  // Wake-on-LAN on the wired links.
  virtual Status InitNetInterfaces() = 0;
  // Brings the network back until an address is present; always succeeds.
  virtual Status RestartNetWork() = 0;
  // Optionally deletes every NetworkManager connection, then restarts NetworkManager
  // in the background; always succeeds.
  virtual Status ResetNetwork(bool clean) = 0;
  // Reports the device's addresses to the registry; `test` also probes the relay nodes.
  virtual void ExportSNWlanIP(bool test) = 0;

  // ---- bonds, bridges, DNS, names and mDNS. The bodies here answer that the service
  // does not offer them (test doubles need not); the network handler overrides each.
  // Joins the cabled ports that are up and have an address into "bond0".
  virtual Status EnableBond(const osentity::BondConfig& /*cfg*/) { return Unoffered(); }
  virtual Status DisableBond() { return Unoffered(); }
  // Puts the port that `ip.Name` names behind the bridge "bridge-<port>".
  virtual Status EnableBridge(const osentity::IPConfig& /*ip*/) { return Unoffered(); }
  virtual Status DisableBridge(const std::string& /*name*/) { return Unoffered(); }
  virtual Status ApplyIPConfig(const std::vector<std::optional<osentity::IPConfig>>& /*ips*/) { return Unoffered(); }
  virtual Result<std::vector<std::string>> GetDNSConfig() { return Unoffered(); }
  virtual Status PutDNSConfig(const std::vector<std::string>& /*dns*/) { return Unoffered(); }
  // An empty name asks for the default host name.
  virtual Status SetHostname(const std::string& /*name*/) { return Unoffered(); }
  virtual std::string GetHostname() { return ""; }
  virtual Status SetDeviceName(const std::string& /*name*/) { return Unoffered(); }
  virtual std::string GetDeviceName() { return ""; }
  // Restarts the mDNS responder (announcing every record again); always succeeds.
  virtual Status BroadcastDevice(bool /*all*/) { return Unoffered(); }
  // Withdraws a record; always succeeds.
  virtual Status DelMDNSService(const osentity::MDNSInfo& /*info*/) { return Unoffered(); }
  // Browses the local network for one second.
  virtual Result<std::vector<osentity::MDNSInfo>> BrowserSearch(const std::string& /*name*/, const std::string& /*service*/,
                                                                const std::string& /*domain*/) {
    return Unoffered();
  }

  // The relay client: start-up, restart (forceAuto: the automatic node), the
  // switches, and the public URLs of the running nodes (data nodes type 1, the meta
  // node type 2).
  virtual Status InitFrp() = 0;
  virtual Status EnableFrp() = 0;
  virtual Status DisableFrp() = 0;
  virtual Status RefreshFrp(bool forceAuto) = 0;
  virtual bool StatusFrp() = 0;
  virtual bool IfFrpEnabled() = 0;
  virtual std::vector<qovr::FrpURL> GetFrpURLs() = 0;
  // The registry's data nodes, and the node strategy (enable: restart the relay).
  virtual std::vector<osentity::DeviceClusterInfoList> GetFrpNodeList() = 0;
  virtual Result<osentity::DeviceClusterStrategy> GetFrpNodeStrategy() = 0;
  virtual Status SetFrpNodeStrategy(const osentity::DeviceClusterStrategy& strategy, bool enable) = 0;

  // Dynamic DNS (no effect on the appliance) and the client's own commands.
  virtual Status InitDDNS() = 0;
  virtual std::pair<bool, std::string> DDNSStatus() = 0;
  virtual Result<std::string> GetDDNSOpenvpnUserConf(const std::string& user, const std::string& session) = 0;
  virtual Status HskDDNSEnable() = 0;
  virtual Result<std::string> HskDDNSGetSN() = 0;
  // Peer-to-peer proxies of the relay: a stored switch and a relay restart.
  virtual Status EnableFrpP2P() = 0;
  virtual Status DisableFrpP2P() = 0;
  virtual bool StatusFrpP2P() = 0;

  // ---- OpenVPN server, its users' sessions and its relay proxy. `user` is the name
  // the core server checked at login; a session id of another user is not found.
  virtual Status InitOpenvpn() { return Unoffered(); }
  virtual bool OpenvpnEnableStatus() { return false; }
  virtual Status OpenvpnEnable() { return Unoffered(); }
  // Always succeeds.
  virtual Status OpenvpnDisable() { return Unoffered(); }
  // The new session id.
  virtual Result<std::string> OpenvpnAddUserSession(const std::string& /*user*/, const std::string& /*name*/) {
    return Unoffered();
  }
  virtual Status OpenvpnDelUserSession(const std::string& /*user*/, const std::string& /*session*/) {
    return Unoffered();
  }
  virtual Status OpenvpnUpdateUserSession(const std::string& /*user*/, const std::string& /*session*/,
                                          const std::string& /*name*/, bool /*rotate*/) {
    return Unoffered();
  }
  virtual Result<std::vector<osentity::OpenvpnUserSessionEntity>> OpenvpnGetUserSessions(const std::string& /*user*/) {
    return Unoffered();
  }
  // The client configuration for the local network and through the relay.
  virtual Result<std::string> OpenvpnGetLanConf(const std::string& /*user*/, const std::string& /*session*/) {
    return Unoffered();
  }
  virtual Result<std::string> GetFrpOpenvpnUserConf(const std::string& /*user*/, const std::string& /*session*/) {
    return Unoffered();
  }
  virtual Status EnableFrpOpenvpnProxy() { return Unoffered(); }
  virtual Status DisableFrpOpenvpnProxy() { return Unoffered(); }
  virtual bool StatusFrpOpenvpnProxy() { return false; }
};

}  // namespace tvl::osservice
