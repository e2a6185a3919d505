// Network records (wired configuration, adapters, ports, mDNS, relay tunnel, OpenVPN
// sessions) with the interface-kind rule, the member-first ordering of a wired
// configuration and the relay-node probe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/jsonrec/jsonrec.h"
#include "common/tvlerrors/error.h"

namespace tvl::osconst {
using IPMethod = int64_t;
using PortType = int64_t;
}  // namespace tvl::osconst

namespace tvl::qovr {
// One relay node as the registry lists it: Type 1 data node, 2 meta node.
struct FrpURL {
  int Type = 0;
  std::string URL;
};
inline constexpr int kFrpTypeData = 1;
inline constexpr int kFrpTypeMeta = 2;
}  // namespace tvl::qovr

namespace tvl::osentity {

using tvl::jsonrec::from_json;
using tvl::jsonrec::to_json;

// The kind of a network interface; serialised as its text.
struct InterfaceType {
  std::string value;
  InterfaceType() = default;
  InterfaceType(std::string v) : value(std::move(v)) {}  // NOLINT: a text type
  InterfaceType(const char* v) : value(v) {}              // NOLINT
  // The same word for "bond", "bridge", "ethernet" and "thunderbolt"; "" otherwise.
  std::string Prefix() const;
  bool operator==(const InterfaceType&) const = default;
};
inline void to_json(nlohmann::json& j, const InterfaceType& t) { j = t.value; }
inline void from_json(const nlohmann::json& j, InterfaceType& t) { j.get_to(t.value); }

inline constexpr std::string_view kIfaceEthernet = "ethernet";
inline constexpr std::string_view kIfaceBond = "bond";
inline constexpr std::string_view kIfaceBridge = "bridge";
inline constexpr std::string_view kIfaceThunderbolt = "thunderbolt";
inline constexpr std::string_view kIfaceUnknown = "unknown";

// "ethernet" for names beginning "eth" or "en"; else "bond", "bridge", "thunderbolt"
// by their prefix; else "unknown".
InterfaceType ParseIfaceNameToInterfaceType(std::string_view name);

struct IPConfig {
  std::string Name;
  bool UseDHCP = false;
  std::string Gateway;
  std::string IPAddress;
  std::string DNS;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = IPConfig;
    return std::make_tuple(F("name", &T::Name),
                           F("useDHCP", &T::UseDHCP),
                           F("gateway", &T::Gateway),
                           F("ipAddress", &T::IPAddress),
                           F("dns", &T::DNS));
  }
};

struct NetInterface {
  std::string Name;
  InterfaceType Type;
  std::string Mode;
  std::vector<std::string> Slaves;
  std::optional<IPConfig> IP;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = NetInterface;
    return std::make_tuple(F("name", &T::Name),
                           F("type", &T::Type),
                           F("mode", &T::Mode),
                           F("slaves", &T::Slaves),
                           F("ipConfig", &T::IP));
  }
};

struct NetworkConfig {
  std::vector<NetInterface> Interfaces;
  // Reorders Interfaces so that every interface comes after all of its members
  // (bonds and bridges after what they contain), otherwise keeping the given order.
  // A member that names no interface fails with "interface %s not defined" and leaves
  // the list unchanged. A member chain that loops back is not followed twice.
  tvl::Status BuildInterfaceOrder();
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = NetworkConfig;
    return std::make_tuple(F("interfaces", &T::Interfaces));
  }
};

struct BondConfig {
  std::string Mode;
  std::optional<IPConfig> IP;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = BondConfig;
    return std::make_tuple(F("mode", &T::Mode),
                           F("ipConfig", &T::IP));
  }
};

struct EthernetDeviceInfo {
  std::string Name;
  std::string HardwareAddr;
  std::string IP;
  std::string IPv4;
  std::string Mask;
  std::string Broadcast;
  std::string Gateway;
  std::vector<std::string> DNS;
  std::vector<std::string> IPv6;
  osconst::IPMethod IPMethod = 0;
  std::string Speed;
  std::string Duplex;
  int64_t MTU = 0;
  InterfaceType Type;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = EthernetDeviceInfo;
    return std::make_tuple(F("name", &T::Name),
                           F("hardwareAddr", &T::HardwareAddr),
                           F("IP", &T::IP),
                           F("ipv4", &T::IPv4),
                           F("mask", &T::Mask),
                           F("broadcast", &T::Broadcast),
                           F("gateway", &T::Gateway),
                           F("dns", &T::DNS),
                           F("ipv6", &T::IPv6),
                           F("ipMethod", &T::IPMethod),
                           F("speed", &T::Speed),
                           F("duplex", &T::Duplex),
                           F("mtu", &T::MTU),
                           F("type", &T::Type));
  }
};

struct PortsReqEntity {
  osconst::PortType Type = 0;
  std::string Description;
  int64_t Port = 0;
  int64_t ForwardPort = 0;
  int64_t Time = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = PortsReqEntity;
    return std::make_tuple(F("type", &T::Type),
                           F("description", &T::Description),
                           F("port", &T::Port),
                           F("forwardPort", &T::ForwardPort),
                           F("time", &T::Time));
  }
};

struct PortsAddReq {
  std::vector<PortsReqEntity> Ports;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = PortsAddReq;
    return std::make_tuple(F("ports", &T::Ports));
  }
};

struct PortsDelReq {
  std::vector<int64_t> Ports;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = PortsDelReq;
    return std::make_tuple(F("ports", &T::Ports));
  }
};

struct MDNSInfo {
  std::string ID;
  std::string Type;
  int64_t Port = 0;
  std::map<std::string, std::string> Text;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = MDNSInfo;
    return std::make_tuple(F("id", &T::ID),
                           F("type", &T::Type),
                           F("port", &T::Port),
                           F("text", &T::Text));
  }
};

struct FrpURLStatus {
  bool IsAccessible = false;
  std::string URL;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = FrpURLStatus;
    return std::make_tuple(F("isAccessible", &T::IsAccessible),
                           F("url", &T::URL));
  }
};

struct FrpURLStatuses {
  std::vector<FrpURLStatus> FrpURLStatusList;
  std::vector<FrpURLStatus> MetaNodeList;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = FrpURLStatuses;
    return std::make_tuple(F("frpURLStatuses", &T::FrpURLStatusList),
                           F("metaNodeList", &T::MetaNodeList));
  }
};

struct FrpStatus : FrpURLStatuses {
  bool IsOn = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = FrpStatus;
    return std::make_tuple(E<FrpURLStatuses>(),
                           F("isOn", &T::IsOn));
  }
};

struct DeviceNetworkInfoExport {
  std::string SN;
  std::string UUID;
  std::vector<std::string> IPs;
  std::optional<FrpStatus> FrpStatusInfo;
  int64_t LastUpdateTime = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = DeviceNetworkInfoExport;
    return std::make_tuple(F("sn", &T::SN),
                           F("uuid", &T::UUID),
                           F("IPs", &T::IPs),
                           F("frpStatus", &T::FrpStatusInfo),
                           F("lastUpdateTime", &T::LastUpdateTime));
  }
};

struct OpenvpnUserSessionEntity {
  std::string SessionID;
  std::string Name;
  int64_t CreateTime = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = OpenvpnUserSessionEntity;
    return std::make_tuple(F("sessionId", &T::SessionID),
                           F("name", &T::Name),
                           F("createTime", &T::CreateTime));
  }
};

// The path probed on each relay node.
inline constexpr std::string_view kFrpReadyPath = "/status/ready";

// Answers whether one HEAD request to `url` got status 200 (one try). The caller wraps
// its HTTP client, normally with TestURLAccessibleWithClient(client, url, 1).
using URLProbe = std::function<bool(const std::string& url)>;

// Probes each node in order (its URL followed by "/status/ready"); data nodes (type 1)
// go to the first list, meta nodes (type 2) to the second, other types are skipped.
std::pair<std::vector<FrpURLStatus>, std::vector<FrpURLStatus>> TestFrpURLs(
    const URLProbe& probe, const std::vector<qovr::FrpURL>& urls);

}  // namespace tvl::osentity
