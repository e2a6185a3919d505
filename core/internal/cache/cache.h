// ProcessCache: the core's one in-memory map from text key to a typed value with a
// per-entry expiry.
//
//   cache::ProcessCache c;                              // system clock, no cleaner
//   c.Set("k", std::string("v"), std::chrono::seconds(900));
//   auto v = c.Get<std::string>("k");                   // std::optional<std::string>
//
// An entry stored with kNoExpiry lives until it is deleted or replaced. A read never
// finds an expired entry; Sweep (run by the cleaner every 10 minutes once started)
// frees them. Values keep their type: Get<T> finds an entry only when it holds
// exactly a T. Time comes from an injectable clock (milliseconds since the epoch), so
// tests move it by hand.
//
// Thread-safe: one mutex guards the map; no call holds it while running a caller's
// supplier or predicate on a live entry.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace tvl::core::cache {

// Milliseconds since the Unix epoch.
using Clock = std::function<int64_t()>;
int64_t SystemNowMs();

inline constexpr std::chrono::milliseconds kNoExpiry{-1};
inline constexpr std::chrono::seconds kCleanupInterval{600};

// The value of marker keys that carry no data (PIN passes).
struct Marker {};

class ProcessCache {
 public:
  explicit ProcessCache(Clock clock = SystemNowMs);
  ~ProcessCache();
  ProcessCache(const ProcessCache&) = delete;
  ProcessCache& operator=(const ProcessCache&) = delete;

  // Stores (or replaces) value and expiry; a lifetime of kNoExpiry never expires.
  void Set(const std::string& key, std::any value, std::chrono::milliseconds lifetime = kNoExpiry);
  // As Set, but only over an unexpired entry already under key (one that was deleted
  // meanwhile stays deleted); true when it stored.
  bool Replace(const std::string& key, std::any value, std::chrono::milliseconds lifetime = kNoExpiry);
  void Delete(const std::string& key);

  // The unexpired value under key when it is a T.
  template <class T>
  std::optional<T> Get(const std::string& key) const {
    std::lock_guard lk(mu_);
    const std::any* v = FindLocked(key);
    if (!v) return std::nullopt;
    if (const T* t = std::any_cast<T>(v)) return *t;
    return std::nullopt;
  }
  // True when an unexpired entry of any type is under key.
  bool Has(const std::string& key) const;

  // A found T gives (value, true). Otherwise `supply` returns (value, keep,
  // lifetime); a kept value is stored with that lifetime. Result: (value, keep). The
  // supplier runs without the lock: two concurrent misses both supply, the later
  // store wins.
  template <class T>
  std::pair<T, bool> GetWithSupply(const std::string& key,
                                   const std::function<std::tuple<T, bool, std::chrono::milliseconds>()>& supply) {
    if (auto v = Get<T>(key)) return {std::move(*v), true};
    auto [value, keep, lifetime] = supply();
    if (keep) Set(key, value, lifetime);
    return {std::move(value), keep};
  }

  // Deletes every unexpired entry of a snapshot taken now whose value `pred`
  // accepts. Entries stored meanwhile are not examined.
  void DeleteByValue(const std::function<bool(const std::any&)>& pred);

  // Frees the expired entries; returns how many.
  size_t Sweep();
  // Starts the cleaner thread that sweeps every `interval`; stopped by the destructor.
  void StartCleaner(std::chrono::milliseconds interval = kCleanupInterval);

  int64_t NowMs() const { return clock_(); }
  size_t SizeForTest() const;

 private:
  struct Entry {
    std::any value;
    int64_t expire_ms;  // -1: never
  };
  const std::any* FindLocked(const std::string& key) const;

  Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::condition_variable_any cv_;
  std::jthread cleaner_;
};

// The process-wide cache of the core server (system clock, cleaner started on
// first use).
ProcessCache& Process();

}  // namespace tvl::core::cache
