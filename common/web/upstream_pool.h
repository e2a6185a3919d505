// Keep-alive connections to upstreams of the reverse proxy and the asynchronous
// client, one pool per I/O context (internal to the web layer). The threads that
// run the context use it (under a lock: with inline handlers several take turns);
// it closes its connections when the context shuts down.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>

#include "common/concurrent/spin_lock.h"
#include "common/web/path_stats.h"
#include "common/web/upstream_stream.h"

namespace tvl::web {

class ProxyDeadlines;

class UpstreamPool : public boost::asio::execution_context::service {
 public:
  using Socket = UpstreamStream;
  using Clock = std::chrono::steady_clock;

  static inline boost::asio::execution_context::id id;
  explicit UpstreamPool(boost::asio::execution_context& ctx);

  // The pool of the I/O context behind an executor.
  template <class Executor>
  static UpstreamPool& Of(const Executor& ex) {
    return boost::asio::use_service<UpstreamPool>(boost::asio::query(ex, boost::asio::execution::context));
  }

  // An idle connection to key ("host:port") that is still open, most recently used
  // first; nullopt when there is none. A plain connection idle for less than
  // `unchecked` is taken without asking the socket whether the upstream closed it
  // (a system call on every exchange): for a caller that sends its request again
  // on a new connection when a reused one turns out closed.
  std::optional<Socket> Take(const std::string& key, Clock::duration unchecked = Clock::duration::zero());
  // The same, moved straight into `into` (left as it was when there is none); `now`
  // is the caller's own reading of the clock, taken moments before.
  bool TakeInto(const std::string& key, Clock::duration unchecked, Socket& into, Clock::time_point now);
  bool TakeInto(const std::string& key, Clock::duration unchecked, Socket& into) {
    return TakeInto(key, unchecked, into, Clock::now());
  }
  // Keeps a connection whose last exchange ended cleanly, for idle_ttl at most; idle
  // since `now` (a time of the caller's last progress on it: never later than the
  // clock, so the connection can only seem idle longer than it is).
  void Put(const std::string& key, Socket&& s, Clock::time_point now);
  void Put(const std::string& key, Socket&& s) { Put(key, std::move(s), Clock::now()); }
  size_t Idle() const;
  // Limits of this pool (defaults below).
  void Configure(size_t max_idle_per_key, std::chrono::seconds idle_ttl) {
    std::lock_guard lk(mu_);
    max_idle_ = max_idle_per_key;
    ttl_ = idle_ttl;
  }
  // Connections opened to fill this pool's context's calls.
  std::atomic<uint64_t> opened{0};
  // The reverse proxy's deadlines on the same context (found with the pool).
  ProxyDeadlines& Deadlines() { return deadlines_; }

  // Idle connections kept per upstream and I/O context, and for how long: a minute,
  // so that a burst after a quiet spell finds its connections open (opening hundreds
  // at once shows in the burst's slowest replies); well inside the 120 s after which
  // our own servers close an idle connection.
  static constexpr size_t kMaxIdlePerKey = 256;
  static constexpr std::chrono::seconds kIdleTtl{60};
  // How long after its last exchange the reverse proxy takes a connection unchecked.
  static constexpr std::chrono::seconds kProxyUnchecked{1};

 private:
  void shutdown() override;
  struct Entry {
    Socket sock;
    Clock::time_point since;
  };
  ProxyDeadlines& deadlines_;
  mutable concurrent::SpinLock mu_;  // held for one change: at most a stale socket's close, or setting the timer
  size_t max_idle_ = kMaxIdlePerKey;
  std::chrono::seconds ttl_ = kIdleTtl;
  using Queues = std::unordered_map<std::string, std::deque<Entry>>;
  // The queue of key, made when make is set; the last one found is looked at first
  // (a context mostly serves one upstream), before the key is hashed. Under mu_.
  std::deque<Entry>* QueueLocked(const std::string& key, bool make) {
    if (last_ && SameKey(last_->first, key)) return &last_->second;
    return FindQueueLocked(key, make);
  }
  // The same through the map, which then keeps it as last_.
  std::deque<Entry>* FindQueueLocked(const std::string& key, bool make);
  // a == b, a word at a time with no library call: a pool's keys are short.
  static bool SameKey(std::string_view a, std::string_view b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    if (n < 8) return a == b;
    for (size_t i = 0;; i += 8) {
      if (i + 8 > n) i = n - 8;  // the last word, overlapping
      uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) return false;
      if (i + 8 == n) return true;
    }
  }
  // The last entry of key's queue fit to be taken, the unfit ones behind it closed
  // and dropped; null when none is left. Under mu_; key's queue is then last_.
  Entry* UsableLocked(const std::string& key, Clock::duration unchecked, Clock::time_point now);
  Queues idle_;
  Queues::value_type* last_ = nullptr;  // entries stay in place until shutdown
};

// The deadlines of the reverse proxy's exchanges on one I/O context, watched by one
// timer set to the earliest of them: an exchange enters at its start and leaves at
// its end, with no timer of its own to set and cancel. Deadlines mostly move later
// (progress, a longer phase); the timer, when it fires, finds the entries that are
// due, wakes them (Expired, which hands over to the exchange's own executor), and
// sleeps until the next one.
class ProxyDeadlines : public boost::asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  static inline boost::asio::execution_context::id id;
  explicit ProxyDeadlines(boost::asio::execution_context& ctx);

  class Waiter {
   public:
    virtual ~Waiter() = default;
    // Called on an I/O thread once the deadline passed; it checks again on its own
    // executor and enters a later deadline when it has moved.
    virtual void Expired() = 0;

   private:
    friend class ProxyDeadlines;
    std::atomic<Clock::rep> at_{0};
    std::weak_ptr<Waiter> self_;  // set at the first Add: a waiter is owned once
    Waiter *prev_ = nullptr, *next_ = nullptr;
    bool linked_ = false, has_self_ = false;
  };

  template <class Executor>
  static ProxyDeadlines& Of(const Executor& ex) {
    return boost::asio::use_service<ProxyDeadlines>(boost::asio::query(ex, boost::asio::execution::context));
  }

  void Add(const std::shared_ptr<Waiter>& w, Clock::time_point at);
  // The same for a waiter added by the one above before (its owner known).
  void Add(Waiter& w, Clock::time_point at);
  // A new deadline of an entered waiter; the timer is set earlier when it is due first.
  void Move(Waiter& w, Clock::time_point at);
  void Remove(Waiter& w);
  // Waiters entered (for tests).
  size_t Size() const;

 private:
  void shutdown() override;
  void ArmLocked(Clock::rep at);
  void Sweep();
  mutable concurrent::SpinLock mu_;  // held for one change of the list, or while setting the timer
  boost::asio::steady_timer timer_;
  Waiter* head_ = nullptr;
  size_t size_ = 0;
  bool armed_ = false, stopped_ = false;
  Clock::rep armed_at_ = 0;
};

// The counts behind GetProxyStats (and the asynchronous client's), on a line of
// each thread that forwards: summed on read.
struct ProxyCountTotals {
  uint64_t exchanges = 0, opened = 0, reused = 0;
  // Of the asynchronous client.
  uint64_t calls = 0, client_opened = 0, client_reused = 0;
};
struct alignas(64) ProxyCounters {
  std::atomic<uint64_t> exchanges{0}, opened{0}, reused{0};
  std::atomic<uint64_t> calls{0}, client_opened{0}, client_reused{0};
  void AddTo(ProxyCountTotals& t) const {
    t.exchanges += exchanges.load(std::memory_order_relaxed);
    t.opened += opened.load(std::memory_order_relaxed);
    t.reused += reused.load(std::memory_order_relaxed);
    t.calls += calls.load(std::memory_order_relaxed);
    t.client_opened += client_opened.load(std::memory_order_relaxed);
    t.client_reused += client_reused.load(std::memory_order_relaxed);
  }
  void MoveTo(ProxyCountTotals& t) {
    t.exchanges += exchanges.exchange(0, std::memory_order_relaxed);
    t.opened += opened.exchange(0, std::memory_order_relaxed);
    t.reused += reused.exchange(0, std::memory_order_relaxed);
    t.calls += calls.exchange(0, std::memory_order_relaxed);
    t.client_opened += client_opened.exchange(0, std::memory_order_relaxed);
    t.client_reused += client_reused.exchange(0, std::memory_order_relaxed);
  }
};
using ProxyCounterShards = CounterShards<ProxyCounters, ProxyCountTotals>;
// The calling thread's line.
inline ProxyCounters& Counters() { return ProxyCounterShards::Get().Mine(); }
ProxyCountTotals CounterTotals();

// Reply bytes the reverse proxy holds for clients, process-wide, and their peak:
// counted only while a write to the client waits (a client slower than its
// upstream), so a forward whose reply goes out at once touches neither.
struct ProxyBuffered {
  std::atomic<uint64_t> now{0}, peak{0};
  void Add(uint64_t n) {
    uint64_t v = now.fetch_add(n, std::memory_order_relaxed) + n;
    uint64_t p = peak.load(std::memory_order_relaxed);
    while (v > p && !peak.compare_exchange_weak(p, v, std::memory_order_relaxed)) {
    }
  }
  void Sub(uint64_t n) { now.fetch_sub(n, std::memory_order_relaxed); }
};
ProxyBuffered& Buffered();

}  // namespace tvl::web
