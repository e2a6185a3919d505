/*
 * Keeps typed values in a map under a reader-writer lock. Expiry is judged by an injectable clock,
 * and an optional thread calls Sweep each period to free expired entries that lookups already
 * hide.
 */
#include "os/internal/pkg/cache/cache.h"

#include <mutex>

#include "common/concurrent/sleep.h"

namespace tvl::oscache {

Cache::Cache() : Cache(Options{}) {}

Cache::Cache(Options opts) : now_(std::move(opts.now)) {
  if (opts.sweep_period.count() > 0) {
    sweeper_ = std::jthread([this, period = opts.sweep_period](std::stop_token stop) {
      while (concurrent::SleepFor(period, stop)) Sweep();
    });
  }
}

Cache::~Cache() {
  // The thread uses this object's lock and map, so it must end before they are destroyed.
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
}

void Cache::DeleteByKey(const std::function<bool(std::string_view)>& pred) {
  // The predicate runs under the exclusive lock and must not call back into this cache.
  std::unique_lock lk(mu_);
  std::erase_if(items_, [&](const auto& kv) { return pred(kv.first); });
}

void Cache::Delete(const std::string& key) {
  std::unique_lock lk(mu_);
  items_.erase(key);
}

void Cache::Sweep() {
  std::unique_lock lk(mu_);
  std::erase_if(items_, [&](const auto& kv) { return Expired(kv.second); });
}

size_t Cache::Size() const {
  std::shared_lock lk(mu_);
  return items_.size();
}

Cache& Default() {
  static Cache* c = new Cache(Cache::Options{.sweep_period = kSweepPeriod});  // lives as long as the process
  return *c;
}

}  // namespace tvl::oscache
