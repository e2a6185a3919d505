#include "common/attempts/attempts.h"

#include <algorithm>

namespace tvl::attempts {

int64_t AttemptLimiter::LockedFor(std::string_view key) {
  std::lock_guard lk(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return 0;
  return std::max<int64_t>(0, it->second.until - now_());
}

void AttemptLimiter::Fail(std::string_view key) {
  std::lock_guard lk(mu_);
  const int64_t now = now_();
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    if (keys_.size() >= p_.max_keys) MakeRoom(now);
    it = keys_.emplace(std::string(key), Entry{}).first;
  }
  Entry& e = it->second;
  e.touched = now;
  if (++e.fails < p_.per_round) return;
  e.fails = 0;
  int64_t lock = p_.first_lock_ms;
  for (int i = 0; i < e.locks && lock < p_.max_lock_ms; ++i) lock *= p_.factor;
  e.until = now + std::min(lock, p_.max_lock_ms);
  ++e.locks;
}

void AttemptLimiter::Succeed(std::string_view key) {
  std::lock_guard lk(mu_);
  if (auto it = keys_.find(key); it != keys_.end()) keys_.erase(it);
}

void AttemptLimiter::MakeRoom(int64_t now) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    // A key without a running lock and without wrong guesses in its round holds
    // nothing worth keeping but its lock count.
    if (it->second.until <= now && it->second.fails == 0) {
      it = keys_.erase(it);
    } else {
      ++it;
    }
  }
  if (keys_.size() < p_.max_keys) return;
  // The oldest key without a running lock, else the oldest of all.
  auto oldest = keys_.end();
  for (bool locked_too : {false, true}) {
    for (auto it = keys_.begin(); it != keys_.end(); ++it) {
      if (!locked_too && it->second.until > now) continue;
      if (oldest == keys_.end() || it->second.touched < oldest->second.touched) oldest = it;
    }
    if (oldest != keys_.end()) break;
  }
  if (oldest != keys_.end()) keys_.erase(oldest);
}

}  // namespace tvl::attempts
