#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/google-drive/clock.h"

#include <chrono>

namespace tvl::stratafs::googledrive {
namespace {

class WallClock : public Clock {
 public:
  int64_t NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  bool SleepUntil(std::stop_token stop, int64_t at_ms) override {
    std::unique_lock lk(mu_);
    while (!stop.stop_requested()) {
      const int64_t left = at_ms - NowMs();
      if (left <= 0) return true;
      cv_.wait_for(lk, stop, std::chrono::milliseconds(left), [] { return false; });
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
};

struct Current {
  std::mutex mu;
  std::shared_ptr<Clock> clock;
};
Current& TheClock() {
  static Current* c = new Current();  // kept until exit
  return *c;
}

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static std::shared_ptr<Clock>* c = new std::shared_ptr<Clock>(std::make_shared<WallClock>());  // kept until exit
  return *c;
}

std::shared_ptr<Clock> CurrentClock() {
  std::lock_guard lk(TheClock().mu);
  return TheClock().clock ? TheClock().clock : SystemClock();
}

void SetClock(std::shared_ptr<Clock> c) {
  std::lock_guard lk(TheClock().mu);
  TheClock().clock = std::move(c);
}

int64_t ManualClock::NowMs() {
  std::lock_guard lk(mu_);
  return now_;
}

bool ManualClock::SleepUntil(std::stop_token stop, int64_t at_ms) {
  std::unique_lock lk(mu_);
  ++sleepers_;
  cv_.notify_all();
  const bool reached = cv_.wait(lk, stop, [&] { return now_ >= at_ms; });
  --sleepers_;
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
  return sleepers_;
}

}  // namespace tvl::stratafs::googledrive
