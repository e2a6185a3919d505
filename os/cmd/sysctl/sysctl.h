// Kernel parameters of a storage appliance: the start-up tuning (network and memory
// parameters by the amount of installed memory, the ZFS cache cap, no resume from
// hibernation) and the route that switches the TCP congestion control.
//
// Every file goes through the sandbox root and every parameter through `sysctl -w`;
// every step ignores its failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/web/app.h"

namespace tvl::sysctl {

inline constexpr std::string_view kResumeFile = "/etc/initramfs-tools/conf.d/resume";
inline constexpr std::string_view kSysctlConf = "/etc/sysctl.conf";
inline constexpr std::string_view kZfsArcMax = "/sys/module/zfs/parameters/zfs_arc_max";
inline constexpr std::string_view kRouteCongestion = "/tcp/congestion/control";

inline constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

enum class Tier { kLow, kMiddle, kHigh, kFlagship };

// Low end below 4 GiB, middle below 16 GiB, high end below 32 GiB, flagship from 32 GiB.
Tier TierOf(uint64_t total_memory);

using Params = std::vector<std::pair<std::string, std::string>>;
// The parameters written for every machine, then those of the tier.
Params CommonParams();
Params TierParams(Tier t);

// The start-up tuning with the installed memory read from the system.
void InitSysctl();
// The same with a given total memory in bytes.
void InitSysctlWithMemory(uint64_t total_memory);

// POST "/tcp/congestion/control" on the "/ethernet" group: "mode=cubic" selects cubic,
// anything else bbr; answers success. Only the administrator may switch it (`is_admin`
// of the caller's "x-username"; others get "A00403").
void RegisterSysctlRoutes(web::RouteGroup& group, std::function<bool(const std::string& username)> is_admin);

}  // namespace tvl::sysctl
