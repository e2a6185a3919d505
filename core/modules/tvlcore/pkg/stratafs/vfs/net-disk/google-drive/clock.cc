#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/google-drive/clock.h"

#include <mutex>

namespace tvl::stratafs::googledrive {
namespace {

struct Current {
  std::mutex mu;
  std::shared_ptr<Clock> clock;
};
Current& TheClock() {
  static Current* c = new Current();  // kept until exit
  return *c;
}

}  // namespace

std::shared_ptr<Clock> CurrentClock() {
  std::lock_guard lk(TheClock().mu);
  return TheClock().clock ? TheClock().clock : SystemClock();
}

void SetClock(std::shared_ptr<Clock> c) {
  std::lock_guard lk(TheClock().mu);
  TheClock().clock = std::move(c);
}

}  // namespace tvl::stratafs::googledrive
