// The update tool's own operations on the appliance's units and power. They run the
// platform's programs (`systemctl`, `sync`, `reboot`) through RunCmd; on this machine
// the virtual appliance's stand-ins play them. Blocking; callable from any thread.
#pragma once

#include "common/tvlerrors/error.h"

namespace tvl::kup::utils {

inline constexpr const char* kTarvelleUnit = "tarvelle";
inline constexpr const char* kNatsUnit = "nats-server";

// Restarts the main service's unit, waiting at most 10 s. Returns the run's error.
Status RestartTarvelle();
// Stops the message bus's unit, waiting at most 10 s. Returns the run's error.
Status StopNATS();
// Flushes the file systems (sync(2), then `sync`) and runs `reboot`; results ignored.
void Reboot();

}  // namespace tvl::kup::utils
