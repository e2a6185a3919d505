// The in-memory lock system of one share: write locks, exclusive or shared, of depth
// 0 or infinity, with timeouts. Paths are the cleaned rooted names below the share.
// Nothing is stored: the locks end with the share's instance. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvl::tvlwebdav {

struct Lock {
  std::string token;  // "opaquelocktoken:<uuid>"
  std::string root;   // the locked path
  bool infinite = true;
  bool shared = false;
  std::string owner_xml;  // the owner element's content, as the client sent it
  int64_t timeout_s = 0;  // as granted
  int64_t expires_ms = 0;
};

class LockSystem {
 public:
  // At most this many locks are held at once; timeouts are cut to kMaxTimeout.
  static constexpr size_t kMaxLocks = 10'000;
  static constexpr int64_t kMaxTimeoutS = 7 * 24 * 3600;
  static constexpr int64_t kDefaultTimeoutS = 3600;

  explicit LockSystem(std::function<int64_t()> now_ms = {});

  enum class Refusal { kNone, kConflict, kFull };
  // A new lock; kConflict when it overlaps a lock it cannot share with.
  std::pair<Refusal, Lock> Create(std::string_view root, bool infinite, bool shared, std::string owner_xml,
                                  int64_t timeout_s);
  // A new timeout for the lock of that token; nullopt when there is none.
  std::optional<Lock> Refresh(std::string_view token, int64_t timeout_s);
  // Removes the lock of that token when it covers `path`; false otherwise.
  bool Unlock(std::string_view token, std::string_view path);
  // The lock of a token, when it is live.
  std::optional<Lock> Find(std::string_view token);
  // The live locks that cover `path` (rooted at it, or of depth infinity above it).
  std::vector<Lock> Covering(std::string_view path);
  // The live locks rooted at `path` or below it.
  std::vector<Lock> Below(std::string_view path);
  // Drops every lock rooted at `path` or below it (after a DELETE or a MOVE).
  void RemoveBelow(std::string_view path);

 private:
  void Expire(int64_t now);  // with mu_ held

  std::function<int64_t()> now_;
  std::mutex mu_;
  std::map<std::string, Lock, std::less<>> locks_;  // by token
};

// True when `path` is `root` or lies below it (both cleaned rooted paths).
bool IsAtOrBelow(std::string_view path, std::string_view root);
// A timeout header ("Second-N", "Infinite", a list of them): seconds, cut to the
// maximum; the default when absent or unreadable.
int64_t ParseTimeout(std::string_view header);

}  // namespace tvl::tvlwebdav
