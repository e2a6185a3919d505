// The routes that end or wipe the appliance's working life: the factory reset, the
// shutdown and the restart of the machine, and the gate of the import of a new
// appliance's pools. The work itself is the OS service's (the reset) or the machine's
// (`sync`, `shutdown`, `reboot`, run through RunCmd); the core first stops what it runs
// itself through the application hooks.
//
// Replies are the envelope with HTTP 200. Handlers run on the server's handler threads;
// the shutdown and restart tasks and their notices run on background tasks of their own
// and outlive the request by about a second.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/web/context.h"

namespace tvl::core::device {

// POST /tvl/tarvelle/device/reset/all with {"module","username","password"}: the
// password is checked for the caller's own account (the login check's "x-username"
// replaces the body's), then every LAN-share service stops and its configuration goes,
// the cameras of all spaces stop and the downloads are removed (in parallel, each step
// skipped while its hook is empty, failures and crashes ignored), then the OS service
// resets the system. A body that is not a JSON object: "A00400" with the parameter
// error, nothing called. A refused password or a failed OS reset: "A00500" with the OS
// service's message.
void ResetAll(web::Context& ctx);
// POST /tvl/tarvelle/device/shutdown and .../restart: "A00200" at once; a background
// task waits one second, runs `sync`, then `shutdown -h now` or `reboot` (results
// ignored); another sends the notice in the device's default language.
void ShutdownSystem(web::Context& ctx);
void RestartSystem(web::Context& ctx);

// True while the import needs no login: a new appliance (mode 2) without an
// administrator, which imports its pools before any account exists.
bool ImportOpen();

// The local time of a notice, "YYYY-MM-DD hh:mm:ss".
std::string NoticeTime(std::chrono::system_clock::time_point t);

}  // namespace tvl::core::device
