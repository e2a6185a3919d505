/*
 * Provides two clocks whose waits a stop token can cut short: one follows the system time, the
 * other moves by the amounts given to Advance. On the manual clock a sleeper records its deadline
 * under the mutex, and sleepers and watchers share one condition variable, so a test can call
 * AwaitSleepers first and Advance once the code under test is waiting.
 */
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/clock.h"

#include <algorithm>
#include <chrono>

namespace tvl::stratafs::netdisk {
namespace {

class WallClock : public Clock {
 public:
  int64_t NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  bool SleepUntil(std::stop_token stop, int64_t at_ms) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    while (!stop.stop_requested()) {
      // Computed anew after each wait, because wait_for counts elapsed time while the system clock
      // may have been set back meanwhile.
      const int64_t left = at_ms - NowMs();
      if (left <= 0) return true;
      cv.wait_for(lk, stop, std::chrono::milliseconds(left), [] { return false; });
    }
    return false;
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static std::shared_ptr<Clock>* c = new std::shared_ptr<Clock>(std::make_shared<WallClock>());  // kept until exit
  return *c;
}

int64_t ManualClock::NowMs() {
  std::lock_guard lk(mu_);
  return now_;
}

bool ManualClock::SleepUntil(std::stop_token stop, int64_t at_ms) {
  std::unique_lock lk(mu_);
  auto mine = sleepers_.insert(at_ms);
  cv_.notify_all();
  const bool reached = cv_.wait(lk, stop, [&] { return now_ >= at_ms; });
  sleepers_.erase(mine);
  cv_.notify_all();
  return reached;
}

void ManualClock::Advance(int64_t ms) {
  std::lock_guard lk(mu_);
  now_ += ms;
  cv_.notify_all();
}

int ManualClock::Sleepers() {
  std::lock_guard lk(mu_);
  return static_cast<int>(sleepers_.size());
}

bool ManualClock::AwaitSleepers(int n, int64_t limit_ms) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(limit_ms), [&] {
    // A sleeper already due stays in the set until its thread runs again, so only deadlines ahead
    // of now_ count.
    return std::count_if(sleepers_.begin(), sleepers_.end(), [&](int64_t at) { return at > now_; }) == n;
  });
}

}  // namespace tvl::stratafs::netdisk
