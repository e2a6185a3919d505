// The network calls of the typed OS client: interfaces and DNS, the relay client, the
// host and device names, mDNS, and the ports the firewall opens (areas "/os/ethernet"
// and "/os/mdns"). No owner triple, pool or language is sent; success is exactly the
// code "A00200". Every function but GetAllowPorts is in the error style (the reply's
// msg and code); the firewall calls log the msg of a failure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/osentity/network.h"
#include "common/osentity/relay.h"
#include "common/tvlerrors/error.h"

namespace tvl::core::gateway {

inline constexpr std::string_view kAreaEthernet = "/os/ethernet";
inline constexpr std::string_view kAreaMDNS = "/os/mdns";

// A relay entry point: its kind (1 data node, 2 meta node) and public URL.
struct RelayURL {
  int Type = 0;
  std::string URL;
};

Result<std::vector<osentity::EthernetDeviceInfo>> GetNetworkInfo();
Result<std::vector<std::string>> ListCurrentDNSConfig();
Status UpdateCurrentDNSConfig(const std::vector<std::string>& servers);
Result<std::vector<osentity::DeviceClusterInfoList>> GetFrpNodeList();
// Fills `out` with the reply in one step; after a failure `out` is empty.
Status GetFrpNodeStrategy(osentity::DeviceClusterStrategy& out);
Status SetFrpNodeStrategy(const osentity::DeviceClusterStrategy& s);
Status EnableFrp();
Status DisableFrp();
Status RefreshFrp(bool force_auto);
Result<bool> StatusFrp();
// A success without data is an error carrying the reply's msg.
Result<std::vector<RelayURL>> GetFrpURL();

Status UpdateHostname(std::string_view name);
Result<std::string> GetHostname();
Status SetDeviceName(std::string_view name);
Result<std::string> GetDeviceName();
Status BroadcastDevice();
Status AddMDNSService(const osentity::MDNSInfo& info);
Status DelMDNSService(const osentity::MDNSInfo& info);
// The appliances of this system found on the local network.
Result<std::vector<osentity::MDNSInfo>> TarveDevices();

// Quiet: the stored rules, or none after a failure (its msg logged).
std::vector<osentity::PortsReqEntity> GetAllowPorts();
// by_system: the system itself asks (without it only user ports 50000-60000 pass);
// persist: the rule survives a restart. Both are always sent.
Status AllowPorts(const std::vector<osentity::PortsReqEntity>& ports, bool by_system, bool persist);
Status DisablePorts(const std::vector<int64_t>& ports, bool by_system, bool persist);

}  // namespace tvl::core::gateway
