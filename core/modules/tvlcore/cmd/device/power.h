// Power save (system mode 99): the two switch routes, the status routes, the idle-time
// setting and the automatic watcher that switches power save on when no request has
// reached the core server for the idle time.
//
// Entering and leaving change the mode through the mode listener (leaving rolls back to
// the mode before), then tell every client ("server_power_save_change"), send a notice
// in the device's default language and ask the update tool, on a background task, to
// restart the whole service. Only a failed mode change is reported.
//
// The idle time is the system key-value row "auto-power-save" (a JSON integer of
// seconds; missing, unreadable or 0: off). At most one watcher runs per process: it
// waits the idle time T, then every 60 s asks the monitoring query whether any request
// other than the health check's HEAD probes was served in the last T seconds, and
// enters power save when none was. While the mode is 99 it skips its ticks, so the
// previous-mode record keeps the mode before power save.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/tvlerrors/error.h"
#include "common/web/context.h"

namespace tvl::core::device {

inline constexpr std::string_view kPowerSaveKey = "auto-power-save";
inline constexpr std::string_view kEventPowerSaveChange = "server_power_save_change";
inline constexpr int64_t kMinIdleSeconds = 300;
inline constexpr std::chrono::seconds kWatcherTick{60};
inline constexpr std::string_view kPrometheusQueryPath = "/os/prometheus/query";

// POST /tvl/tarvelle/device/power/save/on: nothing in mode 99; else enters power save.
void TurnOnPowerSave(web::Context& ctx);
// POST /tvl/tarvelle/device/power/save/off: in mode 99 stops the LAN-share services
// (the share hook, skipped while empty) and leaves power save; else nothing.
void TurnOffPowerSave(web::Context& ctx);
// POST /tvl/tarvelle/device/power/save/status: true in mode 99.
void GetPowerSaveStatus(web::Context& ctx);
// GET /tvl/tarvelle/device/power/save/auto: the stored idle time, 0 when off.
void GetAutoPowerSave(web::Context& ctx);
// POST /tvl/tarvelle/device/power/save/auto?idleTime=: 300 when absent or not an
// integer; below 0 "A00400"; above 0 stores max(idleTime, 300) and restarts the watcher
// (a store error is answered); 0 stops the watcher and deletes the row in one
// system-schema transaction, answering "A00200" whatever that gave.
void SetAutoPowerSave(web::Context& ctx);

// The stored idle time in seconds (0 when off).
int64_t StoredIdleTime();
// Starts the watcher from the stored idle time, ending a running one first; with no
// idle time leaves a running watcher as it is. Called by the application layer's start
// in normal mode and after a new idle time is stored.
void InitAutoPowerSave();
// Starts a watcher for `idle_seconds` (> 0), ending a running one first.
void StartAutoPowerSave(int64_t idle_seconds);
// Ends the running watcher, if any, and waits for its task to end.
void StopAutoPowerSave();

// Enters or leaves power save as the routes do (no mode check of its own).
Status EnterPowerSave();
Status LeavePowerSave();

// The monitoring query for requests served in the last `idle_seconds`: the rate of the
// embedded server's request counter without HEAD requests, only series above zero.
std::string IdleQuery(int64_t idle_seconds);
// True only when the OS service's monitoring route answered "A00200" with an empty list
// for IdleQuery(idle_seconds); any sample, a transport error, an unreadable body and a
// missing list count as activity.
bool FindsNoRequest(int64_t idle_seconds);

}  // namespace tvl::core::device
