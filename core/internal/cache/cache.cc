/*
 * Keeps values in a map with an absolute expiry time, hides expired ones from reads and frees them
 * in a later sweep. Map access happens under mu_, which FindLocked expects its caller to hold.
 * Once started, a background thread sweeps at each interval until the destructor stops and joins
 * it.
 */
#include "core/internal/cache/cache.h"

#include <vector>

namespace tvl::core::cache {

int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ProcessCache::ProcessCache(Clock clock) : clock_(std::move(clock)) {}

ProcessCache::~ProcessCache() {
  if (cleaner_.joinable()) {
    cleaner_.request_stop();
    cv_.notify_all();
    cleaner_.join();
  }
}

// The pointer is good only while mu_ is held. An entry ends at its expiry instant, so a lifetime
// of 0 is never readable.
const std::any* ProcessCache::FindLocked(const std::string& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  if (it->second.expire_ms >= 0 && it->second.expire_ms <= clock_()) return nullptr;
  return &it->second.value;
}

void ProcessCache::Set(const std::string& key, std::any value, std::chrono::milliseconds lifetime) {
  int64_t expire = lifetime.count() < 0 ? -1 : clock_() + lifetime.count();
  std::lock_guard lk(mu_);
  entries_[key] = Entry{std::move(value), expire};
}

bool ProcessCache::Replace(const std::string& key, std::any value, std::chrono::milliseconds lifetime) {
  int64_t expire = lifetime.count() < 0 ? -1 : clock_() + lifetime.count();
  std::lock_guard lk(mu_);
  // An expired entry that has not been swept yet counts as absent.
  if (FindLocked(key) == nullptr) return false;
  entries_[key] = Entry{std::move(value), expire};
  return true;
}

void ProcessCache::Delete(const std::string& key) {
  std::lock_guard lk(mu_);
  entries_.erase(key);
}

bool ProcessCache::Has(const std::string& key) const {
  std::lock_guard lk(mu_);
  return FindLocked(key) != nullptr;
}

void ProcessCache::DeleteByValue(const std::function<bool(const std::any&)>& pred) {
  std::vector<std::pair<std::string, std::any>> snapshot;
  {
    std::lock_guard lk(mu_);
    const int64_t now = clock_();
    for (const auto& [k, e] : entries_) {
      if (e.expire_ms < 0 || e.expire_ms > now) snapshot.emplace_back(k, e.value);
    }
  }
  // The lock is released by now, so pred may call the cache without deadlocking.
  for (const auto& [k, v] : snapshot) {
    if (pred(v)) Delete(k);
  }
}

size_t ProcessCache::Sweep() {
  std::lock_guard lk(mu_);
  const int64_t now = clock_();
  return std::erase_if(entries_, [now](const auto& kv) { return kv.second.expire_ms >= 0 && kv.second.expire_ms <= now; });
}

void ProcessCache::StartCleaner(std::chrono::milliseconds interval) {
  std::lock_guard lk(mu_);
  // A second call changes nothing; the first interval stays.
  if (cleaner_.joinable()) return;
  cleaner_ = std::jthread([this, interval](std::stop_token st) {
    // The wait uses its own mutex, leaving mu_ free while the thread sleeps and for Sweep to lock.
    std::mutex m;
    std::unique_lock lk(m);
    while (!st.stop_requested()) {
      if (cv_.wait_for(lk, st, interval, [] { return false; })) break;
      if (st.stop_requested()) break;
      Sweep();
    }
  });
}

size_t ProcessCache::SizeForTest() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

ProcessCache& Process() {
  static ProcessCache* c = [] {
    auto* p = new ProcessCache();  // lives until the process ends
    p->StartCleaner();
    return p;
  }();
  return *c;
}

}  // namespace tvl::core::cache
