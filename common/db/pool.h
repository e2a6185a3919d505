// A bounded pool of connections, shared by the SQLite and PostgreSQL pools.
//
// At most `max_open` connections exist; at most `max_idle` wait for reuse. A connection
// older than `lifetime`, or idle longer than `idle_time`, is closed instead of reused.
// Acquire waits at most `acquire_timeout` for a free connection and then fails; it never
// blocks forever. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "common/tvlerrors/error.h"

namespace tvl::db {

struct PoolLimits {
  int max_open = 1;
  int max_idle = 1;
  std::chrono::milliseconds lifetime = std::chrono::minutes(30);
  std::chrono::milliseconds idle_time = std::chrono::minutes(5);
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
};

template <class Conn>
class ConnPool {
 public:
  using Clock = std::chrono::steady_clock;
  using Factory = std::function<Result<std::unique_ptr<Conn>>()>;

  struct Entry {
    std::unique_ptr<Conn> conn;
    Clock::time_point created;
    Clock::time_point last_used;
  };

  // Hands a connection back to the pool when it goes out of scope. Call Discard() when
  // the connection is broken or left in an unknown state.
  class Lease {
   public:
    Lease(ConnPool* pool, Entry e) : pool_(pool), e_(std::move(e)) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), e_(std::move(o.e_)), broken_(o.broken_) { o.pool_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_) pool_->Release(std::move(e_), broken_);
    }
    Conn& operator*() { return *e_.conn; }
    Conn* operator->() { return e_.conn.get(); }
    void Discard() { broken_ = true; }

   private:
    ConnPool* pool_;
    Entry e_;
    bool broken_ = false;
  };

  ConnPool(PoolLimits limits, Factory factory) : limits_(limits), factory_(std::move(factory)) {}
  ~ConnPool() { Close(); }
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  Result<Lease> Acquire() {
    std::unique_lock lk(mu_);
    auto deadline = Clock::now() + limits_.acquire_timeout;
    for (;;) {
      if (closed_) return Err("db: pool closed");
      auto now = Clock::now();
      while (!idle_.empty()) {
        Entry e = std::move(idle_.back());
        idle_.pop_back();
        if (Expired(e, now)) {
          --open_;
          lk.unlock();
          e.conn.reset();
          lk.lock();
          continue;
        }
        return Lease(this, std::move(e));
      }
      if (closed_) return Err("db: pool closed");
      if (open_ < limits_.max_open) {
        ++open_;
        lk.unlock();
        auto c = factory_();
        if (!c) {
          lk.lock();
          --open_;
          cv_.notify_one();
          return Err(c.error());
        }
        auto t = Clock::now();
        return Lease(this, Entry{std::move(*c), t, t});
      }
      if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && open_ >= limits_.max_open && idle_.empty()) {
        return Err(fmt::format("db: no free connection within {} ms", limits_.acquire_timeout.count()));
      }
    }
  }

  // Closes the idle connections and refuses further leases; leased ones close on return.
  void Close() {
    std::deque<Entry> drop;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      drop.swap(idle_);
      open_ -= static_cast<int>(drop.size());
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  int Open() const {
    std::lock_guard lk(mu_);
    return open_;
  }

 private:
  bool Expired(const Entry& e, Clock::time_point now) const {
    return now - e.created > limits_.lifetime || now - e.last_used > limits_.idle_time;
  }

  void Release(Entry e, bool broken) {
    e.last_used = Clock::now();
    std::unique_lock lk(mu_);
    if (closed_ || broken || Expired(e, e.last_used) || static_cast<int>(idle_.size()) >= limits_.max_idle) {
      --open_;
      lk.unlock();
      e.conn.reset();
      cv_.notify_one();
      return;
    }
    idle_.push_back(std::move(e));
    lk.unlock();
    cv_.notify_one();
  }

  PoolLimits limits_;
  Factory factory_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> idle_;
  int open_ = 0;
  bool closed_ = false;
};

}  // namespace tvl::db
