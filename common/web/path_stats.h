// Counters of the servers' request path, for the whole process: how often a request
// is handed from one thread to another on its way (bench/core reads them beside the
// requests served).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tvl::web {

struct RequestPathStats {
  uint64_t requests = 0;  // requests handed to a handler chain (HTTP/1.1 and HTTP/2)
  // Tasks queued for another thread: a handler to the handler threads, a reply or a
  // proxied exchange back to a connection's I/O thread, a close or a wake-up from
  // another thread.
  uint64_t posts = 0;
};
RequestPathStats GetRequestPathStats();

// Internal to the web layer: counters that every thread of a busy server writes.
//
// Every thread counts on a line of its own, so that the threads of a busy server
// never write one shared cache line per request; a read sums the threads' lines. A
// thread that ends adds its counts to the totals of the ended threads and leaves
// its line to the next new thread. Line is a cache line of relaxed atomics with
// `void AddTo(Totals&)` and `void MoveTo(Totals&)` (adds, then zeroes).
template <class Line, class Totals>
class CounterShards {
 public:
  static CounterShards& Get() {
    static auto* shards = new CounterShards;  // never freed: threads count until the process ends
    return *shards;
  }
  // The calling thread's line.
  Line& Mine() {
    static thread_local Line* mine = nullptr;
    if (mine == nullptr) mine = Take();
    return *mine;
  }
  Totals Sum() {
    std::lock_guard lk(mu_);
    Totals s = ended_;
    for (const auto* c : lines_) c->AddTo(s);
    return s;
  }
  // Lines in use or kept for new threads (tests).
  size_t Lines() {
    std::lock_guard lk(mu_);
    return lines_.size();
  }

 private:
  // Gives the thread's line back when the thread ends.
  struct Release {
    Line* line = nullptr;
    ~Release() {
      if (line) Get().Put(line);
    }
  };
  Line* Take() {
    static thread_local Release release;
    std::lock_guard lk(mu_);
    Line* c;
    if (!free_.empty()) {
      c = free_.back();
      free_.pop_back();
    } else {
      c = new Line;
      lines_.push_back(c);
    }
    release.line = c;
    return c;
  }
  void Put(Line* c) {
    std::lock_guard lk(mu_);
    c->MoveTo(ended_);
    free_.push_back(c);
  }
  std::mutex mu_;
  std::vector<Line*> lines_;  // under mu_: every line, in use or free
  std::vector<Line*> free_;   // under mu_: lines of ended threads
  Totals ended_;              // under mu_: counts of ended threads' lines
};

// The counters behind GetRequestPathStats.
struct alignas(64) RequestPathCounters {
  std::atomic<uint64_t> requests{0}, posts{0};
  void AddTo(RequestPathStats& s) const {
    s.requests += requests.load(std::memory_order_relaxed);
    s.posts += posts.load(std::memory_order_relaxed);
  }
  void MoveTo(RequestPathStats& s) {
    s.requests += requests.exchange(0, std::memory_order_relaxed);
    s.posts += posts.exchange(0, std::memory_order_relaxed);
  }
};
using PathCounterShards = CounterShards<RequestPathCounters, RequestPathStats>;

inline RequestPathCounters& PathCounters() { return PathCounterShards::Get().Mine(); }

}  // namespace tvl::web
