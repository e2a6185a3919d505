// Device probes of the update tool's service: the group "/system" inside "/kup".
// Handlers run on the web layer's handler threads; each answers the reply envelope
// (HTTP 200), except the readiness probe, which answers a bare status.
#pragma once

#include <string_view>

#include "common/web/app.h"
#include "common/web/context.h"

namespace tvl::kup::handler {

inline constexpr std::string_view kMsgGetFail = "获取失败";
inline constexpr std::string_view kMsgSystemModeErr = "system mode err";
inline constexpr std::string_view kMsgSnNotExist = "sn not exist";
inline constexpr std::string_view kMsgUUIDNotExist = "uuid not exist";
inline constexpr std::string_view kReadyPath = "/os/status/ready";

// GET "/shutdown": "A00200" "ok" at once; `shutdown -h now` one second later.
void ShutdownSystem(web::Context& c);
// GET "/network/info": the wired IPv4 addresses (data null when there are none).
void GetNetworkInfo(web::Context& c);
// GET "/disk/info": the `lsblk` listing, or "A00500" "获取失败".
void GetDiskInfo(web::Context& c);
// GET "/tarvelle/work/mode": the system mode, or "A00500" with the read error.
void GetTarvelleMode(web::Context& c);
// HEAD "/tarvelle/status/ready": the status of the OS service's readiness probe, or
// 500 when it failed or took more than one second.
void IsTarvelleReady(web::Context& c);
// GET "/sn": the serial in factory and assembly modes only.
void GetSN(web::Context& c);
// GET "/uuid": the device UUID from the identity store ("" when it does not decrypt).
void GetUUID(web::Context& c);

// Binds the routes above in a group "/system" under `kup` (the "/kup" group).
void RegisterSystemRoutes(web::RouteGroup& kup);

}  // namespace tvl::kup::handler
