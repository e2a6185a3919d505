#include "core/modules/tvlcore/cmd/stratafs/helper/poll.h"

#include <algorithm>
#include <chrono>

#include "common/concurrent/safe_go.h"
#include "core/internal/log/log.h"

namespace tvl::stratafs::helper {
namespace {

using std::chrono::milliseconds;

int64_t WallMs() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class WallClock : public Clock {
 public:
  int64_t NowMs() override { return WallMs(); }
  bool SleepUntil(std::stop_token stop, int64_t at_ms) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    while (!stop.stop_requested()) {
      const int64_t left = at_ms - WallMs();
      if (left <= 0) return true;
      cv.wait_for(lk, stop, milliseconds(left), [] { return false; });
    }
    return false;
  }
};

std::mutex clock_mu;
std::shared_ptr<Clock>& ClockSlot() {
  static auto* c = new std::shared_ptr<Clock>(std::make_shared<WallClock>());  // kept until exit
  return *c;
}

}  // namespace

void SetClock(std::shared_ptr<Clock> c) {
  std::lock_guard lk(clock_mu);
  ClockSlot() = c ? std::move(c) : std::make_shared<WallClock>();
}

std::shared_ptr<Clock> CurrentClock() {
  std::lock_guard lk(clock_mu);
  return ClockSlot();
}

int64_t ManualClock::NowMs() {
  std::lock_guard lk(mu_);
  return now_;
}

bool ManualClock::SleepUntil(std::stop_token stop, int64_t at_ms) {
  std::unique_lock lk(mu_);
  auto mine = sleepers_.insert(at_ms);
  cv_.notify_all();
  const bool due = cv_.wait(lk, stop, [&] { return now_ >= at_ms; });
  sleepers_.erase(mine);
  cv_.notify_all();
  return due && !stop.stop_requested();
}

void ManualClock::Advance(int64_t ms) {
  std::lock_guard lk(mu_);
  now_ += ms;
  cv_.notify_all();
}

bool ManualClock::AwaitSleepers(int n, int64_t limit_ms) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, milliseconds(limit_ms), [&] {
    return std::count_if(sleepers_.begin(), sleepers_.end(), [&](int64_t at) { return at > now_; }) == n;
  });
}

bool PollContext::Wait(int64_t seconds) const {
  if (Ended()) return false;
  const int64_t at = std::min(clock->NowMs() + seconds * 1000, deadline_ms);
  if (!clock->SleepUntil(stop, at)) return false;
  return !Ended();
}

bool PollContext::Ended() const { return stop.stop_requested() || clock->NowMs() >= deadline_ms; }

std::string LongPullingReq::key() const {
  const std::string& owner = ugn.GroupName.empty() ? ugn.Username : ugn.GroupName;
  return owner + "-" + ugn.Namespace + "-" + storageType + "-" + code;
}

LongPulling& Polls() {
  static auto* p = new LongPulling();  // kept until exit: tasks may outlive main's objects
  return *p;
}

void LongPulling::Request(LongPullingReq req) {
  // The entry is in place before the route answers, so that a cancel sent right after
  // the answer always finds its poll.
  auto source = std::make_shared<std::stop_source>();
  PollContext ctx{source->get_token(), 0, CurrentClock()};
  ctx.deadline_ms = ctx.clock->NowMs() + req.timeout * 1000;
  {
    std::lock_guard lk(mu_);
    cancels_[req.key()] = source;
    ++running_;
  }
  concurrent::SafeGo([this, req = std::move(req), ctx = std::move(ctx)] {
    struct Ended {
      LongPulling* p;
      ~Ended() {
        std::lock_guard lk(p->mu_);
        --p->running_;
        p->cv_.notify_all();
      }
    } ended{this};
    Run(req, ctx);
  });
}

void LongPulling::Run(const LongPullingReq& req, const PollContext& ctx) {
  core::log::Debugf("开启长轮询校验,超时时间:{}秒", req.timeout);
  // Every way out, a crash included, takes the entry away.
  struct Leave {
    LongPulling* p;
    const LongPullingReq& req;
    ~Leave() { p->Cancel(req); }
  } leave{this, req};
  if (ctx.Ended()) return;
  for (;;) {
    auto [done, wait, value] = req.checker(ctx);
    if (wait < 0) return;
    if (done) {
      req.doAfterSuccess(value);
      return;
    }
    if (!ctx.Wait(wait)) return;
  }
}

void LongPulling::Cancel(const LongPullingReq& req) {
  std::shared_ptr<std::stop_source> found;
  {
    std::lock_guard lk(mu_);
    auto it = cancels_.find(req.key());
    if (it == cancels_.end()) return;
    found = std::move(it->second);
    cancels_.erase(it);
  }
  core::log::Debugf("取消或完成长轮询校验");
  found->request_stop();
}

bool LongPulling::Has(const std::string& key) {
  std::lock_guard lk(mu_);
  return cancels_.contains(key);
}

bool LongPulling::StopAll(int64_t limit_ms) {
  std::unique_lock lk(mu_);
  for (auto& [key, source] : cancels_) source->request_stop();
  cancels_.clear();
  return cv_.wait_for(lk, milliseconds(limit_ms), [&] { return running_ == 0; });
}

bool LongPulling::AwaitIdle(int64_t limit_ms) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, milliseconds(limit_ms), [&] { return running_ == 0; });
}

}  // namespace tvl::stratafs::helper
