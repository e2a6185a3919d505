// The clock of the Google Drive package: token expiry checks and the token loop's
// ticks read it, and tests replace it with one they move by hand.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

namespace tvl::stratafs::googledrive {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch.
  virtual int64_t NowMs() = 0;
  // Waits until NowMs() reaches `at_ms`; false when `stop` was requested first.
  virtual bool SleepUntil(std::stop_token stop, int64_t at_ms) = 0;
};

// The wall clock.
std::shared_ptr<Clock> SystemClock();
// The package's clock (the wall clock unless a test set another).
std::shared_ptr<Clock> CurrentClock();
// Replaces it; nullptr restores the wall clock.
void SetClock(std::shared_ptr<Clock> c);

// A clock that moves only when told (tests). Thread-safe.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t now_ms) : now_(now_ms) {}
  int64_t NowMs() override;
  bool SleepUntil(std::stop_token stop, int64_t at_ms) override;
  void Advance(int64_t ms);
  // How many callers sleep right now.
  int Sleepers();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t now_;
  int sleepers_ = 0;
};

}  // namespace tvl::stratafs::googledrive
