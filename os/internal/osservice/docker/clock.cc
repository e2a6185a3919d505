/*
 * Provides the two clocks behind the timer interface: one on system time, where each arming starts
 * a waiter of its own, and one that moves only when told to. Both let a timer be stopped or armed
 * again at any moment, and both release their lock before running a timer's function, so that
 * function may itself use the timer or the clock. The system timer tells outdated waiters apart by
 * a generation number, the manual one by an id drawn from the clock.
 */
#include "os/internal/osservice/docker/clock.h"

#include "common/concurrent/safe_go.h"

namespace tvl::osservice::docker {

namespace {

// One system timer: a generation counter; every Reset starts a waiter for its
// generation, and only the waiter of the current generation may fire.
class SystemTimer final : public Timer, public std::enable_shared_from_this<SystemTimer> {
 public:
  explicit SystemTimer(std::function<void()> fn) : fn_(std::move(fn)) {}

  // Raising the generation retires the waiter of an earlier arming: it wakes, sees a number other
  // than its own and leaves without firing. The waiter holds a shared pointer, so an armed timer
  // still fires after its owner drops the handle.
  void Arm(std::chrono::milliseconds d) {
    uint64_t gen;
    {
      std::lock_guard lk(mu_);
      gen = ++gen_;
      armed_ = true;
    }
    cv_.notify_all();
    auto self = shared_from_this();
    // The deadline is taken before the waiter starts, so a slow start does not add to the delay.
    auto until = std::chrono::steady_clock::now() + d;
    concurrent::SafeGo([self, gen, until] {
      std::unique_lock lk(self->mu_);
      self->cv_.wait_until(lk, until, [&] { return self->gen_ != gen || !self->armed_; });
      if (self->gen_ != gen || !self->armed_) return;
      self->armed_ = false;
      // Copied and not moved, because a later Reset needs the function again.
      auto fn = self->fn_;
      lk.unlock();
      fn();
    });
  }
  bool Stop() override {
    bool was;
    {
      std::lock_guard lk(mu_);
      was = armed_;
      armed_ = false;
      // Clearing armed_ alone would not do: a Reset right after Stop sets it again, and the old
      // waiter could then fire at its old deadline.
      ++gen_;
    }
    cv_.notify_all();
    return was;
  }
  void Reset(std::chrono::milliseconds d) override { Arm(d); }

 private:
  std::function<void()> fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t gen_ = 0;
  bool armed_ = false;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::shared_ptr<Timer> AfterFunc(std::chrono::milliseconds d, std::function<void()> fn) override {
    auto t = std::make_shared<SystemTimer>(std::move(fn));
    t->Arm(d);
    return t;
  }
};

}  // namespace

std::shared_ptr<Clock> NewSystemClock() { return std::make_shared<SystemClock>(); }

class ManualClock::ManualTimer final : public Timer {
 public:
  ManualTimer(std::shared_ptr<ManualClock> c, std::function<void()> fn) : clock_(std::move(c)), fn_(std::move(fn)) {}
  void Arm(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    // The id may belong to a timer that has already fired; Cancel then finds nothing and changes
    // nothing. Ids start at 1, so 0 means not armed.
    if (id_) clock_->Cancel(id_);
    id_ = clock_->Arm(d, fn_);
  }
  bool Stop() override {
    std::lock_guard lk(mu_);
    return id_ && clock_->Cancel(std::exchange(id_, 0));
  }
  void Reset(std::chrono::milliseconds d) override { Arm(d); }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::function<void()> fn_;
  std::mutex mu_;
  uint64_t id_ = 0;
};

std::chrono::system_clock::time_point ManualClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

uint64_t ManualClock::Arm(std::chrono::milliseconds d, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  const uint64_t id = ++seq_;
  const auto at = now_ + d;
  // The id in the key keeps timers with equal due times apart and fires them in arming order.
  due_[{at, id}] = id;
  armed_[id] = {at, std::move(fn)};
  return id;
}

bool ManualClock::Cancel(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = armed_.find(id);
  if (it == armed_.end()) return false;
  due_.erase({it->second.first, id});
  armed_.erase(it);
  return true;
}

std::shared_ptr<Timer> ManualClock::AfterFunc(std::chrono::milliseconds d, std::function<void()> fn) {
  auto t = std::make_shared<ManualTimer>(shared_from_this(), std::move(fn));
  t->Arm(d);
  return t;
}

void ManualClock::Advance(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  const auto target = now_ + d;
  for (;;) {
    auto it = due_.begin();
    if (it == due_.end() || it->first.first > target) break;
    const uint64_t id = it->second;
    // Time stops at each due moment, so a function that arms a timer counts from there. With a
    // timer that arms itself again every 10 s, Advance by 30 s fires it at 10, 20 and 30.
    now_ = it->first.first;
    auto fn = std::move(armed_[id].second);
    // Both entries go before the function runs, so a Stop from inside it returns false and a new
    // arming is not mistaken for the old one.
    armed_.erase(id);
    due_.erase(it);
    lk.unlock();
    fn();
    lk.lock();
  }
  now_ = target;
}

size_t ManualClock::Pending() {
  std::lock_guard lk(mu_);
  return armed_.size();
}

}  // namespace tvl::osservice::docker
