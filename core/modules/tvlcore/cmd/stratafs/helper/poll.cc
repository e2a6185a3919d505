#include "core/modules/tvlcore/cmd/stratafs/helper/poll.h"

#include <algorithm>
#include <chrono>

#include "common/concurrent/crash_trace.h"
#include "common/concurrent/safe_go.h"
#include "core/internal/log/log.h"

namespace tvl::stratafs::helper {
namespace {

using std::chrono::milliseconds;

netdisk::ClockSlot& Slot() {
  static auto* s = new netdisk::ClockSlot();  // kept until exit
  return *s;
}

}  // namespace

void SetClock(std::shared_ptr<Clock> c) { Slot().Set(std::move(c)); }

std::shared_ptr<Clock> CurrentClock() { return Slot().Current(); }

bool PollContext::Wait(int64_t seconds) const {
  if (Ended()) return false;
  const int64_t at = std::min(clock->NowMs() + seconds * 1000, deadline_ms);
  if (!clock->WaitUntil(at, stop)) return false;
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
    // The crash is reported before the poll counts as ended, so that nobody waiting for
    // the end (a test, the process going away) meets the report half written.
    try {
      Run(req, ctx);
    } catch (...) {
      concurrent::ReportCrash(std::current_exception());
    }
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
