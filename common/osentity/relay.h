// Relay records: the nodes the makers' registry lists, the node strategy the user
// picks, the options of one relay configuration file and the registry's answer to a
// port binding.
#pragma once

#include <cstdint>
#include <string>

#include "common/jsonrec/jsonrec.h"

namespace tvl::osentity {

using tvl::jsonrec::from_json;
using tvl::jsonrec::to_json;

// Node kinds.
inline constexpr int64_t kFrpClusterData = 1;
inline constexpr int64_t kFrpClusterMeta = 2;

// Strategy modes: automatic, one specified node, meta node only, several nodes.
inline constexpr int64_t kFrpModeAuto = 1;
inline constexpr int64_t kFrpModeSpecified = 2;
inline constexpr int64_t kFrpModeSingleBackup = 3;
inline constexpr int64_t kFrpModeMulti = 4;

// One relay node as the registry lists it.
struct DeviceClusterInfoList {
  int64_t ID = 0;
  std::string Name;
  std::string Address;  // frp server address, part of the public URL and the file name
  int64_t WebPort = 0;  // port of the node's HTTPS entry
  std::string IP;
  std::string AreaCode;
  int64_t Type = 0;  // kFrpClusterData or kFrpClusterMeta
  int64_t Port = 0;  // the frp server's port
  int64_t MaxConnections = 0;
  int64_t BandwidthLimit = 0;
  int64_t SpeedLimit = 0;  // proxy bandwidth in megabytes
  int64_t LoadLevel = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = DeviceClusterInfoList;
    return std::make_tuple(F("id", &T::ID), F("name", &T::Name), F("address", &T::Address),
                           F("webPort", &T::WebPort), F("ip", &T::IP), F("areaCode", &T::AreaCode),
                           F("type", &T::Type), F("port", &T::Port), F("maxConnections", &T::MaxConnections),
                           F("bandwidthLimit", &T::BandwidthLimit), F("speedLimit", &T::SpeedLimit),
                           F("loadLevel", &T::LoadLevel));
  }
};

// A node with its authentication token; refreshFailedCluster tells the device to
// forget the nodes it has tried.
struct DeviceClusterInfoDetail : DeviceClusterInfoList {
  std::string Token;
  bool RefreshFailedCluster = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = DeviceClusterInfoDetail;
    return std::make_tuple(E<DeviceClusterInfoList>(), F("token", &T::Token),
                           F("refreshFailedCluster", &T::RefreshFailedCluster));
  }
};

// The node strategy. Address: the chosen node (mode 2), the nodes separated by ","
// (mode 4), the node the automatic choice last took (mode 1). Cluster is kept as a
// client sent it.
struct DeviceClusterStrategy {
  int64_t Mode = kFrpModeAuto;
  std::string Address;
  DeviceClusterInfoDetail Cluster;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = DeviceClusterStrategy;
    return std::make_tuple(F("mode", &T::Mode), F("address", &T::Address), F("cluster", &T::Cluster));
  }
};

// Options of one relay configuration file.
struct WithSubConf {
  bool RTSP = false;
  bool P2P = false;
  bool OpenVPN = false;
  std::string BandWidthLimit;  // "256KB"; "" = the node's speed limit
  bool IsMeta = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = WithSubConf;
    return std::make_tuple(F("RTSP", &T::RTSP), F("p2p", &T::P2P), F("openVPN", &T::OpenVPN),
                           F("bandWidthLimit", &T::BandWidthLimit), F("isMeta", &T::IsMeta));
  }
};

// The registry's answer to a port binding.
struct RegistryPort {
  int64_t ID = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::string DeviceUUID;
  int64_t AssignPort = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = RegistryPort;
    return std::make_tuple(F("id", &T::ID), F("createdAt", &T::CreatedAt), F("updatedAt", &T::UpdatedAt),
                           F("deviceUuid", &T::DeviceUUID), F("assignPort", &T::AssignPort));
  }
};

}  // namespace tvl::osentity
