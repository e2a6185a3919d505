// The share facade's place in the core's start-up.
//
//   fsshare::InstallHooks();           // provisioning, before serving
//   env.background.push_back(fsshare::StartInBackground);   // the application layer
//
// InstallHooks fills the application hooks that account closing, the device reset and
// power save call (core/internal/application/hooks.h); it must run on the main thread
// before serving. StartInBackground runs the facade's Init on the application layer's
// background task.
#pragma once

#include <vector>

#include "core/modules/tvlcore/internal/application/fs-share/vuser.h"

namespace tvl::core::fsshare {

void InstallHooks();
void StartInBackground(const std::vector<UGN>& spaces);

}  // namespace tvl::core::fsshare
