// System probes: device serial, DMI serial, page-cache drop, reachability.
// Every function may be called from any thread. Appliance paths pass through RootPath.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"

namespace tvl::sutils {

inline constexpr std::string_view kSerialFile = "/oem/tarvelle-serial";
inline constexpr std::string_view kProductUUIDFile = "/sys/class/dmi/id/product_uuid";
inline constexpr std::string_view kCpuInfoFile = "/proc/cpuinfo";
inline constexpr std::string_view kDropCachesFile = "/proc/sys/vm/drop_caches";
inline constexpr std::string_view kErrCantFindSerial = "cant find serial";

// The hardware serial: "" when the board configuration cannot be loaded; on
// "VANTERHOLM" boards the DMI system serial only; else the OEM serial file, the DMI
// product uuid, the baseboard serial, and finally the MD5 hex of the CPU serial (or of
// the whole cpuinfo). Never fails.
std::string GetDeviceSerial();

// The serial of the DMI system record (`dmidecode -t system`). Error "cant find
// serial" (the cause is written to the plain logger).
Result<std::string> GetDMISystemSerial();

// Flushes file buffers and drops the page cache: level 2 or 3 as given, any other
// level 1. Failures are ignored.
void DropCache(int level);

// ICMP echo through an unprivileged datagram socket: requests one second apart, the
// whole run bounded by 2 s. True when the loss in percent over the requests sent is at
// most `max_loss`. Unresolvable host or no socket: false.
bool Ping(std::string_view host, double max_loss = 40);

// Sends a HEAD request for a URL through the caller's client and gives the status, or
// an error below HTTP. The timeout is the limit of that one try.
using HeadFunc = std::function<Result<int>(const std::string& url, std::chrono::milliseconds timeout)>;

// Up to `tries` HEAD requests (3 s each); true at the first status 200. After each
// failed try: wait 50 ms and log "公网探测失败". tries <= 0: false, nothing sent.
bool TestURLAccessibleWithClient(const HeadFunc& client, const std::string& url, int tries = 3);

}  // namespace tvl::sutils
