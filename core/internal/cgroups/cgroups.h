// The core server's control groups: a transient systemd scope "tvl.scope" holding the
// process (named per sandbox root, see ScopeName), and four CPU-limited threaded child
// groups inside it.
//
//   auto& cg = cgroups::Global();
//   cg.InitMainCgroup(::getpid());   // failures never stop the start
//
// The scope is asked of systemd over the system bus (sd-bus). The bus address is
// $DBUS_SYSTEM_BUS_ADDRESS when set, else the socket RootPath("/run/dbus/system_bus_socket");
// the group tree is RootPath("/sys/fs/cgroup").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"

namespace tvl::core::cgroups {

inline constexpr std::string_view kScopeName = "tvl.scope";
inline constexpr std::string_view kSliceName = "system.slice";
inline constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";
inline constexpr std::string_view kSystemBusSocket = "/run/dbus/system_bus_socket";

// One cgroup v2 group, by its directory.
struct CgroupHandle {
  std::string path;
};

struct ChildSpec {
  std::string_view name;
  uint64_t quota_us;
  uint64_t period_us;
  uint64_t weight;
};
// The child groups, in creation order.
inline constexpr ChildSpec kChildren[] = {
    {"tvl-25", 25000, 100000, 100},
    {"tvl-50", 50000, 100000, 101},
    {"tvl-75", 75000, 100000, 102},
    {"tvl-100", 100000, 100000, 103},
};

// The scope's unit name: kScopeName on the appliance (no sandbox root); under a sandbox
// root "tvl-", the first ten hex digits of the root's SHA-1 (as the root's network
// namespace is named) and ".scope", so that the cores of two roots side by side never
// share a scope, whichever manager they ask.
std::string ScopeName();

// Starts the transient scope unit `name` in `slice` holding `pid` (no default
// dependencies; CPU, memory and I/O accounting on). Returns the bus error's text on
// failure.
Status StartTransientScope(std::string_view name, std::string_view slice, uint32_t pid);

// The bus address the core uses (see the file comment).
std::string SystemBusAddress();

class TVLCgroup {
 public:
  std::optional<CgroupHandle> UnlimitedCPU;
  std::optional<CgroupHandle> Limit25PercentCPU;
  std::optional<CgroupHandle> Limit50PercentCPU;
  std::optional<CgroupHandle> Limit75PercentCPU;
  std::optional<CgroupHandle> Limit100PercentCPU;

  // Starts the scope; on failure writes the error text to standard output (no line
  // end) and creates nothing. Then creates the four child groups in order, stopping
  // quietly at the first that fails.
  void InitMainCgroup(int pid);

  // The second half of InitMainCgroup: the four child groups in order, stopping
  // quietly at the first that fails. Needs UnlimitedCPU.
  void AddChildren();

  // Creates group `name` in the scope's group with cpu.weight and cpu.max ("quota
  // period"); a value that cannot be written removes the directory again. Then sets
  // cgroup.type to "threaded" (a failure there keeps the directory).
  Result<CgroupHandle> AddChildCgroupByCPULimit(std::string_view name, uint64_t quota, uint64_t period,
                                                uint64_t weight);
};

// The process's record, made on first use; filled once by the start-up.
TVLCgroup& Global();

}  // namespace tvl::core::cgroups
