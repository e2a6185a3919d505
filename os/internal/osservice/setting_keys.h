// Groups and keys of the settings that the OS service keeps.
#pragma once

#include <string_view>

namespace tvl::osservice::settingkey {

// These strings are stored in the rows themselves. Changing one makes existing rows unreachable:
// lookups find nothing and fall back to defaults. The setting handler takes std::string, and a
// string_view does not convert to it implicitly, so callers write std::string(kGroupDisk).
inline constexpr std::string_view kGroupDisk = "disk";
inline constexpr std::string_view kKeyFanStrategyPrefix = "fan-strategy-";
inline constexpr std::string_view kKeyIdleStrategy = "idle-strategy";
inline constexpr std::string_view kGroupPoolConfig = "pool-config";
inline constexpr std::string_view kGroupPoolData = "pool-data";
inline constexpr std::string_view kGroupPoolGroupSpace = "pool-group-space";
inline constexpr std::string_view kGroupMdns = "mdns";
inline constexpr std::string_view kKeyCustomHostname = "custom-hostname";
inline constexpr std::string_view kKeyCustomDevicename = "custom-devicename";
inline constexpr std::string_view kGroupNetworkFrp = "network-frp";
// Says nothing without its group, since a row is found by both together.
inline constexpr std::string_view kKeyDisable = "disable";
inline constexpr std::string_view kKeyQovrStrategy = "qovr-strategy";
inline constexpr std::string_view kKeyOpenvpnEnable = "openvpn-enable";
inline constexpr std::string_view kKeyP2PEnable = "p2p-enable";
inline constexpr std::string_view kKeyOpenvpnServerPort = "openvpn-server-port";
inline constexpr std::string_view kKeyP2PServerBizPort = "p2p-server-biz-port";
inline constexpr std::string_view kGroupNetworkOpenvpn = "network-openvpn";
inline constexpr std::string_view kKeyEnable = "enable";
// Group and key share one text here, which cannot clash because they are separate columns. Both
// use an underscore where the other names use hyphens.
inline constexpr std::string_view kGroupPowerSchedule = "power_schedule";
inline constexpr std::string_view kKeyPowerSchedule = "power_schedule";
inline constexpr std::string_view kGroupUser = "user";
inline constexpr std::string_view kKeyDisableRegister = "disable-register";

}  // namespace tvl::osservice::settingkey
