/*
 * Keeps the locks of a share in one map keyed by token and decides which of them touch a path. The
 * public calls hold mu_ throughout, and all but RemoveBelow first sweep out what has run out, so
 * no timer thread is needed. Results are copies, which stay readable after the mutex is released
 * but no longer follow the map.
 */
#include "core/modules/tvlwebdav/locks.h"

#include <openssl/rand.h>

#include <charconv>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

namespace tvl::tvlwebdav {
namespace {

// Monotonic time, so setting the system clock neither ends a lock early nor prolongs it.
int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string NewLockToken() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source failed");
  // Version 4 and variant bits of a random UUID: a byte 0xff here becomes 0x4f, and byte 8 would
  // become 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string h;
  for (unsigned char c : b) h += fmt::format("{:02x}", c);
  return fmt::format("opaquelocktoken:{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20));
}

// A depth 0 lock on "/a" covers "/a" alone; with depth infinity it covers "/a/b" too.
bool Covers(const Lock& l, std::string_view path) {
  return l.root == path || (l.infinite && IsAtOrBelow(path, l.root));
}

}  // namespace

bool IsAtOrBelow(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (root == "/") return true;
  // The separator check keeps "/ab" from counting as below "/a". The root "/" is handled earlier
  // because it already ends in the separator.
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// Takes the first usable entry of the list: "Second-0, Second-1000000" skips the zero and gives
// 604800.
int64_t ParseTimeout(std::string_view h) {
  while (!h.empty()) {
    size_t comma = h.find(',');
    std::string_view one = h.substr(0, comma);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (one == "Infinite") return LockSystem::kMaxTimeoutS;
    if (one.starts_with("Second-")) {
      int64_t n = 0;
      auto digits = one.substr(7);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc() && p == digits.data() + digits.size() && n > 0) return std::min(n, LockSystem::kMaxTimeoutS);
    }
    if (comma == std::string_view::npos) break;
    h.remove_prefix(comma + 1);
  }
  return LockSystem::kDefaultTimeoutS;
}

LockSystem::LockSystem(std::function<int64_t()> now_ms) : now_(now_ms ? std::move(now_ms) : std::function<int64_t()>(WallMs)) {}

void LockSystem::Expire(int64_t now) {
  for (auto it = locks_.begin(); it != locks_.end();) {
    // A lock is already dead in the millisecond it expires.
    if (it->second.expires_ms <= now) it = locks_.erase(it);
    else ++it;
  }
}

std::pair<LockSystem::Refusal, Lock> LockSystem::Create(std::string_view root, bool infinite, bool shared,
                                                        std::string owner_xml, int64_t timeout_s) {
  std::lock_guard lk(mu_);
  const int64_t now = now_();
  Expire(now);
  for (const auto& [t, l] : locks_) {
    // Overlap is tested both ways: an existing lock may reach down to the new root, or a new
    // infinite one may reach down to an existing root. Only two shared locks may overlap.
    bool overlap = Covers(l, root) || (infinite && IsAtOrBelow(l.root, root));
    if (overlap && (!l.shared || !shared)) return {Refusal::kConflict, {}};
  }
  if (locks_.size() >= kMaxLocks) return {Refusal::kFull, {}};
  // The timeout is used as passed, so callers cut it beforehand, as ParseTimeout does.
  Lock l{NewLockToken(), std::string(root), infinite, shared, std::move(owner_xml), timeout_s,
         now + timeout_s * 1000};
  locks_.emplace(l.token, l);
  return {Refusal::kNone, l};
}

std::optional<Lock> LockSystem::Refresh(std::string_view token, int64_t timeout_s) {
  std::lock_guard lk(mu_);
  const int64_t now = now_();
  Expire(now);
  auto it = locks_.find(token);
  if (it == locks_.end()) return std::nullopt;
  it->second.timeout_s = timeout_s;
  // Counts from now, not from the old expiry, so a refresh can also shorten a lock.
  it->second.expires_ms = now + timeout_s * 1000;
  return it->second;
}

bool LockSystem::Unlock(std::string_view token, std::string_view path) {
  std::lock_guard lk(mu_);
  Expire(now_());
  auto it = locks_.find(token);
  if (it == locks_.end() || !Covers(it->second, path)) return false;
  locks_.erase(it);
  return true;
}

std::optional<Lock> LockSystem::Find(std::string_view token) {
  std::lock_guard lk(mu_);
  Expire(now_());
  auto it = locks_.find(token);
  if (it == locks_.end()) return std::nullopt;
  return it->second;
}

std::vector<Lock> LockSystem::Covering(std::string_view path) {
  std::lock_guard lk(mu_);
  Expire(now_());
  std::vector<Lock> out;
  for (const auto& [t, l] : locks_)
    if (Covers(l, path)) out.push_back(l);
  return out;
}

// Unlike Covering, this leaves out an infinite lock held on a parent of the path.
std::vector<Lock> LockSystem::Below(std::string_view path) {
  std::lock_guard lk(mu_);
  Expire(now_());
  std::vector<Lock> out;
  for (const auto& [t, l] : locks_)
    if (IsAtOrBelow(l.root, path)) out.push_back(l);
  return out;
}

void LockSystem::RemoveBelow(std::string_view path) {
  std::lock_guard lk(mu_);
  for (auto it = locks_.begin(); it != locks_.end();) {
    if (IsAtOrBelow(it->second.root, path)) it = locks_.erase(it);
    else ++it;
  }
}

}  // namespace tvl::tvlwebdav
