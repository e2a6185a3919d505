// Clearing "/home" at the first registration of an appliance.
#pragma once

#include <functional>
#include <string>

namespace tvl::application {

// True when a storage pool is known to exist (or when that cannot be told).
using PoolProbe = std::function<bool()>;

// Asks the pool tool for the imported pools: true when it lists any, and also when it
// fails (then nothing may be deleted).
bool AnyPoolOrUnknown();

// Removes what an earlier installation left under "/home" (through the sandbox root):
// every directory directly under it with its contents — but only while no pool
// exists, and never across a mount point: a mounted dataset (a space of a pool) and
// everything on another file system stays. Returns the number of top-level
// directories removed; failures are logged and skipped.
int RemoveHomeDirs(const PoolProbe& pool_exists = AnyPoolOrUnknown);

}  // namespace tvl::application
