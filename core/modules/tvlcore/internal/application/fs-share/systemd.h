// The share services' systemd units: every call is `systemctl VERB --system UNIT` with
// a limit of 10 seconds, run through the share environment's runner (env.h).
//
//   SystemdStartService({"smbd", "nmbd"});   // smbd, then nmbd; the first failure
//
// Thread-safe; each call blocks for its programs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::core::fsshare {

inline constexpr std::chrono::seconds kSystemctlLimit{10};

// True when every unit answers "active" to is-active ("inactive", "failed",
// "activating", any other answer and any failure: false); an empty list: true.
bool SystemdIsServiceActive(const std::vector<std::string>& units);
// Start / stop each unit in order; the first failure (systemctl's error output).
Status SystemdStartService(const std::vector<std::string>& units);
Status SystemdStopService(const std::vector<std::string>& units);
// For each unit in order: `systemctl reset-failed UNIT` (no limit, outcome ignored),
// then the restart; the first failure of a restart.
Status SystemdRestartService(const std::vector<std::string>& units);

}  // namespace tvl::core::fsshare
