// The clock that the cloud-drive code waits on (token loops, login polls): the wall
// clock on the appliance, a ManualClock that tests move by hand.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>

namespace tvl::stratafs::netdisk {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch.
  virtual int64_t NowMs() = 0;
  // Waits until NowMs() reaches `at_ms`; false when `stop` was requested first.
  virtual bool SleepUntil(std::stop_token stop, int64_t at_ms) = 0;
};

// The wall clock (one for the process).
std::shared_ptr<Clock> SystemClock();

// A clock that moves only when told (tests). Thread-safe.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t now_ms) : now_(now_ms) {}
  int64_t NowMs() override;
  bool SleepUntil(std::stop_token stop, int64_t at_ms) override;
  // Moves the time on and wakes the sleepers that are due.
  void Advance(int64_t ms);
  // How many callers sleep right now.
  int Sleepers();
  // Waits (bounded by the wall clock's `limit_ms`) until exactly `n` callers sleep
  // towards a time still ahead (a sleeper that an Advance has woken no longer counts);
  // false when that did not happen in time.
  bool AwaitSleepers(int n, int64_t limit_ms);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t now_;
  std::multiset<int64_t> sleepers_;  // the times the sleepers wait for
};

}  // namespace tvl::stratafs::netdisk
