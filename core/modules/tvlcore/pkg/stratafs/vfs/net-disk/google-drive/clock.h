// The clock of the Google Drive package: token expiry checks and the token loop's
// ticks read it, and tests replace it with one they move by hand. It is the cloud
// drives' shared clock, held in a slot of this package.
#pragma once

#include <memory>

#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/clock.h"

namespace tvl::stratafs::googledrive {

using netdisk::Clock;

// The package's clock (the wall clock unless a test set another).
std::shared_ptr<Clock> CurrentClock();
// Replaces it; nullptr restores the wall clock.
void SetClock(std::shared_ptr<Clock> c);

}  // namespace tvl::stratafs::googledrive
