// Freeing the pools from the programs that hold them, and the export of every pool
// before the appliance hibernates (mode 99).
//
// The processes found on a pool's mount points (`lsof -t` and `fuser -m`) are ended
// with SIGKILL by this process itself, never this process or one of its ancestors: the
// service that frees the pools survives its own clean-up.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "common/tvlerrors/error.h"

namespace tvl::poolrelease {

// The database unit the pools are freed from: "postgresql@<TVL_PG_MAJOR>-main" (17
// when unset).
std::string DatabaseUnit();

struct ReleaseOptions {
  // The database unit ("postgresql@<major>-main").
  std::string db_unit;
  // Stops the container's database service first (unset: no container yet).
  std::function<void()> stop_rdb;
  int attempts = 5;
  std::chrono::milliseconds pause{1000};
  // The pauses between attempts (default: a sleep).
  std::function<void(std::chrono::milliseconds)> sleep;
  // Ends a process (default: kill(pid, SIGKILL)).
  std::function<int(pid_t)> kill;
};

// This process and its ancestors up to process 1.
std::set<pid_t> ProtectedPids();
// The process ids in the output of `lsof -t` or `fuser` ("  123c  456").
std::vector<pid_t> ParsePids(std::string_view out);

// Ends every process that uses a mounted pool dataset, except the protected ones;
// the ids it ended.
std::vector<pid_t> CleanOccupiedProcess(const ReleaseOptions& o);
// Stops the database, the container runtime and the media server, then the processes
// that still hold pool paths. A crash inside is the error "清理占用失败".
Status CleanStoragePoolProcess(const ReleaseOptions& o);
// Before hibernation: the message bus stopped, the pools freed (attempts, pause),
// every pool exported with `zpool export -af` (attempts, pause).
Status ExportAllStoragePool(const ReleaseOptions& o);

}  // namespace tvl::poolrelease
