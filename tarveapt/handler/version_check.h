// Update checks of the installed system against the registry.
#pragma once

#include "common/tvlerrors/error.h"
#include "tarveapt/tarvelle/records.h"

namespace tvl::kup::handler {

// The installed system version: the "tarvelle" version, then "." and the build when the
// build is not empty.
std::string InstalledTarvelleVersion();

// Diff of module "tarvelle" from the installed system version.
Result<tarvelle::DiffCheck> CheckTarvelleVersion();
// Diff of module "rootfs" from the root-file-system version.
Result<tarvelle::DiffCheck> CheckRootfsVersion();

}  // namespace tvl::kup::handler
