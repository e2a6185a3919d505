// The OS service's process-wide in-memory cache: text keys, values of any type, an
// optional time-to-live per entry. Expired entries are never returned and are swept
// every 600 s by the cache's own task.
//
//   auto& c = tvl::oscache::Default();
//   auto [dirs, ok] = c.GetWithSupply<std::vector<std::string>>("appUser_ann-mainphotos", [&] {
//     return tvl::oscache::Supplied<std::vector<std::string>>{ReadDirs(), true, std::chrono::seconds(600)};
//   });
//   c.DeleteByKey([](std::string_view k) { return k.starts_with("appUser_ann"); });
//
// Thread-safe; two concurrent misses of one key may both call their supplier and
// both store.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace tvl::oscache {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds kSweepPeriod{600};

// What a supplier hands back: the value, whether it is valid (only valid values are
// stored) and its time-to-live (0: no expiry).
template <class T>
struct Supplied {
  T value;
  bool ok = false;
  std::chrono::milliseconds ttl{0};
};

class Cache {
 public:
  struct Options {
    std::function<Clock::time_point()> now;         // empty: the steady clock
    std::chrono::milliseconds sweep_period{0};       // 0: no sweeping task (call Sweep)
  };
  Cache();
  explicit Cache(Options opts);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Found only when the key holds an unexpired value of exactly type T.
  template <class T>
  std::optional<T> Get(const std::string& key) const {
    std::shared_lock lk(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || Expired(it->second)) return std::nullopt;
    const T* v = std::any_cast<T>(&it->second.value);
    if (v == nullptr) return std::nullopt;
    return *v;
  }

  template <class T>
  void Set(const std::string& key, T value, std::chrono::milliseconds ttl = std::chrono::milliseconds(0)) {
    Item item{std::any(std::move(value)), ttl.count() > 0 ? std::optional(Now() + ttl) : std::nullopt};
    std::unique_lock lk(mu_);
    items_[key] = std::move(item);
  }

  // The cached value (true) when Get finds one; else the supplier's value and flag,
  // storing the value when the flag is set.
  template <class T, class F>
  std::pair<T, bool> GetWithSupply(const std::string& key, F&& supplier) {
    if (auto v = Get<T>(key)) return {std::move(*v), true};
    Supplied<T> s = supplier();
    if (s.ok) Set<T>(key, s.value, s.ttl);
    return {std::move(s.value), s.ok};
  }

  // Deletes every entry whose key satisfies the predicate.
  void DeleteByKey(const std::function<bool(std::string_view)>& pred);
  void Delete(const std::string& key);
  // Drops the expired entries now.
  void Sweep();
  // Entries held, expired ones included until swept (tests).
  size_t Size() const;

 private:
  struct Item {
    std::any value;
    std::optional<Clock::time_point> expires;
  };
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }
  bool Expired(const Item& it) const { return it.expires && Now() >= *it.expires; }

  std::function<Clock::time_point()> now_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Item, std::less<>> items_;
  std::jthread sweeper_;
};

// The process-wide cache, sweeping every 600 s.
Cache& Default();

}  // namespace tvl::oscache
