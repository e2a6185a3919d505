#include "common/cache/cache.h"

#include <time.h>

#include <vector>

#include "common/concurrent/coarse_clock.h"
#include "common/concurrent/sleep.h"

namespace tvl::cache {

int64_t SystemNowMs() {
  // The wall clock of the kernel's last tick, read without the processor's
  // time-stamp counter (a request's cache look-ups read it), moved on by the slack
  // so that it is never behind the wall clock: an end (a stored wall time, or an
  // entry's) is never passed late, at most a few milliseconds early.
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  static const int64_t slack = std::chrono::ceil<std::chrono::milliseconds>(concurrent::CoarseSlack()).count();
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000 + slack;
}

Cache::Cache() : Cache(Options{}) {}

Cache::Cache(Options opts) : clock_(std::move(opts.now)) {
  if (opts.sweep_period.count() > 0) {
    sweeper_ = std::jthread([this, period = opts.sweep_period](std::stop_token stop) {
      while (concurrent::SleepFor(period, stop)) Sweep();
    });
  }
}

Cache::~Cache() {
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
}

const std::any* Cache::FindLocked(const std::string& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end() || !Live(it->second, NowMs())) return nullptr;
  return &it->second.value;
}

void Cache::Delete(const std::string& key) {
  std::unique_lock lk(mu_);
  removals_.fetch_add(1, std::memory_order_relaxed);
  if (entries_.erase(key) > 0) Changed();
}

bool Cache::Has(const std::string& key) const {
  std::shared_lock lk(mu_);
  return FindLocked(key) != nullptr;
}

void Cache::DeleteByKey(const std::function<bool(std::string_view)>& pred) {
  std::unique_lock lk(mu_);
  removals_.fetch_add(1, std::memory_order_relaxed);
  if (std::erase_if(entries_, [&](const auto& kv) { return pred(kv.first); }) > 0) Changed();
}

void Cache::DeleteByValue(const std::function<bool(const std::any&)>& pred) {
  std::vector<std::pair<std::string, std::any>> snapshot;
  {
    // A value stored after the snapshot is not examined: a supply under way does not
    // store it.
    std::unique_lock lk(mu_);
    removals_.fetch_add(1, std::memory_order_relaxed);
    const int64_t now = NowMs();
    for (const auto& [k, e] : entries_) {
      if (Live(e, now)) snapshot.emplace_back(k, e.value);
    }
  }
  for (const auto& [k, v] : snapshot) {
    if (pred(v)) Delete(k);
  }
}

size_t Cache::Sweep() {
  std::unique_lock lk(mu_);
  const int64_t now = NowMs();
  const size_t freed = std::erase_if(entries_, [&](const auto& kv) { return !Live(kv.second, now); });
  if (freed > 0) Changed();
  return freed;
}

size_t Cache::Size() const {
  std::shared_lock lk(mu_);
  return entries_.size();
}

Cache& Process() {
  static Cache* c = new Cache(Cache::Options{.sweep_period = kSweepPeriod});  // lives until the process ends
  return *c;
}

}  // namespace tvl::cache
