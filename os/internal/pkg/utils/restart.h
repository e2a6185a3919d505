// The OS service's request to the update tool to restart the whole service (after the
// system pool was destroyed, after a device import, on a restart route).
#pragma once

#include "common/tvlerrors/error.h"

namespace tvl::osutils {

// Asks the update tool (KUP_LISTEN, default 127.0.0.1:40110) to restart the service:
// POST /restart?username=init; success is the code "A00200", anything else (no
// answer included) the error "restart failed". Thread-safe.
Status RestartTarvelle();

}  // namespace tvl::osutils
