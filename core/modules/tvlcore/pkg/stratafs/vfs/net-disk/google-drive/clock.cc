/*
 * Holds one clock slot for the whole package, created on first use, and forwards reads and
 * replacements to it.
 */
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/google-drive/clock.h"

namespace tvl::stratafs::googledrive {
namespace {

netdisk::ClockSlot& Slot() {
  static auto* s = new netdisk::ClockSlot();  // kept until exit
  return *s;
}

}  // namespace

std::shared_ptr<Clock> CurrentClock() { return Slot().Current(); }

void SetClock(std::shared_ptr<Clock> c) { Slot().Set(std::move(c)); }

}  // namespace tvl::stratafs::googledrive
