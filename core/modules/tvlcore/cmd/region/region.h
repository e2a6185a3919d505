// The registry region: the administrator probes a region's registry, chooses one by
// hand and reads the stored choice. The hosts come only from the installation's
// region settings (REGISTRY_HOST_<code>, REGISTRY_HOST_DEFAULT), never from the
// request: an unknown code takes the default host.
//
// Replies are the envelope with HTTP 200; only a missing code and a failed store are
// errors (both "A00400"). Handlers run on the server's handler threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/web/context.h"

namespace tvl::core::region {

inline constexpr std::string_view kBizServiceZoneChanged = "service_zone_changed";
inline constexpr std::string_view kNoticeTypeCustom = "custom";
inline constexpr std::string_view kKeyZoneChangedTitle = "message.notify.service_zone_changed_title";
inline constexpr std::string_view kKeyZoneChangedContent = "message.notify.service_zone_changed_content";

// What the region routes reach; each unset member takes the program's own.
struct Env {
  // The reachability probe of a host (ICMP, sutils::Ping).
  std::function<bool(const std::string& host)> ping;
};
// Set before serving (tests replace it).
void SetEnv(Env env);

// GET /tvl/v2/registry/region?region=: {"name" (as asked), "host", "isAccessible"}.
void GetRegistryRegionInfo(web::Context& ctx);
// POST /tvl/v2/registry/region?region=: stores the choice as manual, tells every user
// ("service_zone_changed") and has the OS service rebuild the relay client with a
// forced automatic node choice (in the background, its result ignored).
void SetRegistryRegion(web::Context& ctx);
// GET /tvl/v2/registry/region/selected?ping=: the stored choice (an empty record when
// none); with "ping" true the stored host is probed into "isAccessible" of the answer
// only (the file stays as it is).
void GetCurrentRegistryRegionInfo(web::Context& ctx);

// The host to probe for a region host setting: the setting without its ":port"
// ("127.0.0.1:8443" -> "127.0.0.1", "[::1]:8443" -> "::1").
std::string ProbeHost(std::string_view host);

}  // namespace tvl::core::region
