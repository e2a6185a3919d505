// Cache: an in-memory map from text key to a typed value with a lifetime per entry.
//
//   cache::Cache& c = cache::Process();                 // the program's own
//   c.Set("k", std::string("v"), std::chrono::seconds(900));
//   auto v = c.Get<std::string>("k");                    // std::optional<std::string>
//   auto [dirs, ok] = c.GetWithSupply<std::vector<std::string>>("appUser_ann-main:a1", [&] {
//     return cache::Supplied<std::vector<std::string>>{ReadDirs(), true, std::chrono::seconds(600)};
//   });
//   c.DeleteByKey([](std::string_view k) { return k.starts_with("appUser_ann"); });
//
// An entry stored with kNoExpiry (a lifetime of zero or less) lives until it is
// deleted or replaced; any other lifetime ends at its millisecond. A read never finds an
// expired entry; Sweep (run by the sweeping thread when the options ask for one)
// frees them. Values keep their type: Get<T> finds an entry only when it holds exactly
// a T. Time comes from the clock of the options (milliseconds since the epoch; the
// system clock by default), so tests move it by hand and callers compare stored wall
// times with NowMs().
//
// Thread-safe: one lock guards the map; no call holds it while running a caller's
// supplier or predicate on a value. Every store and removal moves the map's
// generation on, so a reader that keeps a copy of a value found by Lookup may reuse
// it, without the lock, for as long as the generation it was found at is current and
// the entry's end has not come.
//
// A value read from its source on a miss and stored after a change of that source
// and its removal here would outlive the change for its whole lifetime. So
// GetWithSupply does not store what it supplied when a removal call (Delete,
// DeleteByKey, DeleteByValue, whatever they found) came while it supplied, and SetIf
// stores only when its condition, checked under the lock, still holds.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

namespace tvl::cache {

// Milliseconds since the Unix epoch.
using Clock = std::function<int64_t()>;
// The system clock as of the kernel's last tick, a few milliseconds ahead of it so
// that it is never behind the system clock itself.
int64_t SystemNowMs();

inline constexpr std::chrono::milliseconds kNoExpiry{0};
inline constexpr std::chrono::seconds kSweepPeriod{600};

// The value of marker keys that carry no data (PIN passes).
struct Marker {};

// What a supplier hands back: the value, whether to keep it (only kept values are
// stored) and its lifetime.
template <class T>
struct Supplied {
  T value;
  bool ok = false;
  std::chrono::milliseconds ttl = kNoExpiry;
};

// What Lookup finds: the value, the millisecond its entry ends (INT64_MAX for one
// stored with kNoExpiry) and the map's generation when it was read.
template <class T>
struct Found {
  T value;
  int64_t expire_ms = 0;
  uint64_t generation = 0;
};

class Cache {
 public:
  struct Options {
    Clock now = nullptr;                       // empty: SystemNowMs
    std::chrono::milliseconds sweep_period{0};  // above 0: a thread sweeps at this period
  };
  Cache();
  explicit Cache(Options opts);
  // Stops and joins the sweeping thread.
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Stores (or replaces) value, type and lifetime.
  template <class T>
  void Set(const std::string& key, T value, std::chrono::milliseconds ttl = kNoExpiry) {
    Entry e{std::any(std::move(value)), ttl.count() > 0 ? NowMs() + ttl.count() : kNever};
    std::unique_lock lk(mu_);
    entries_[key] = std::move(e);
    Changed();
  }
  // As Set, only when keep() holds; keep runs under the lock. A caller that moves
  // what keep reads on before it removes entries either comes first (nothing is
  // stored) or its removal comes after the store. True when it stored.
  template <class T, class Keep>
  bool SetIf(const std::string& key, T value, std::chrono::milliseconds ttl, Keep&& keep) {
    Entry e{std::any(std::move(value)), ttl.count() > 0 ? NowMs() + ttl.count() : kNever};
    std::unique_lock lk(mu_);
    if (!keep()) return false;
    entries_[key] = std::move(e);
    Changed();
    return true;
  }
  // As Set, but only over an unexpired entry already under key (one that was deleted
  // meanwhile stays deleted); true when it stored.
  template <class T>
  bool Replace(const std::string& key, T value, std::chrono::milliseconds ttl = kNoExpiry) {
    Entry e{std::any(std::move(value)), ttl.count() > 0 ? NowMs() + ttl.count() : kNever};
    std::unique_lock lk(mu_);
    if (FindLocked(key) == nullptr) return false;
    entries_[key] = std::move(e);
    Changed();
    return true;
  }
  void Delete(const std::string& key);

  // The unexpired value under key when it is a T.
  template <class T>
  std::optional<T> Get(const std::string& key) const {
    std::shared_lock lk(mu_);
    const std::any* v = FindLocked(key);
    if (!v) return std::nullopt;
    if (const T* t = std::any_cast<T>(v)) return *t;
    return std::nullopt;
  }
  // As Get, with the entry's end and the generation it was found at.
  template <class T>
  std::optional<Found<T>> Lookup(const std::string& key) const {
    std::shared_lock lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !Live(it->second, NowMs())) return std::nullopt;
    const T* t = std::any_cast<T>(&it->second.value);
    if (!t) return std::nullopt;
    const int64_t end = it->second.expire_ms == kNever ? INT64_MAX : it->second.expire_ms;
    return Found<T>{*t, end, generation_.load(std::memory_order_relaxed)};
  }
  // The map's generation now (see Lookup).
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  // True when an unexpired entry of any type is under key.
  bool Has(const std::string& key) const;

  // A found T gives (value, true). Otherwise `supply()` returns a Supplied<T>; a kept
  // value is stored with its lifetime, unless a removal call came while it was
  // supplied (it may have read the source before the change that removal follows).
  // Result: (value, kept). The supplier runs without the lock: two concurrent misses
  // of one key both supply, the later store wins.
  template <class T, class F>
  std::pair<T, bool> GetWithSupply(const std::string& key, F&& supply) {
    if (auto v = Get<T>(key)) return {std::move(*v), true};
    const uint64_t removals = removals_.load(std::memory_order_acquire);
    Supplied<T> s = supply();
    if (s.ok) (void)SetIf<T>(key, s.value, s.ttl, [&] { return removals_.load(std::memory_order_relaxed) == removals; });
    return {std::move(s.value), s.ok};
  }

  // Deletes every entry whose key `pred` accepts (expired ones included).
  void DeleteByKey(const std::function<bool(std::string_view)>& pred);
  // Deletes every unexpired entry of a snapshot taken now whose value `pred` accepts.
  // Entries stored meanwhile are not examined.
  void DeleteByValue(const std::function<bool(const std::any&)>& pred);

  // Frees the expired entries; returns how many.
  size_t Sweep();
  // Entries held, expired ones included until swept.
  size_t Size() const;

  int64_t NowMs() const { return clock_ ? clock_() : SystemNowMs(); }

 private:
  static constexpr int64_t kNever = -1;
  struct Entry {
    std::any value;
    int64_t expire_ms = kNever;
  };
  bool Live(const Entry& e, int64_t now) const { return e.expire_ms == kNever || e.expire_ms > now; }
  const std::any* FindLocked(const std::string& key) const;
  // Under the exclusive lock, after a store or a removal.
  void Changed() { generation_.fetch_add(1, std::memory_order_release); }

  Clock clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> removals_{0};  // removal calls; moved on under the exclusive lock
  std::jthread sweeper_;
};

// The program's process-wide cache (system clock, swept every 600 s), made on first
// use and kept until the process ends.
Cache& Process();

}  // namespace tvl::cache
