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

// Internal to the web layer: the counters behind GetRequestPathStats.
//
// Every thread that serves requests counts on a line of its own, so that the
// threads of a busy server never write one shared cache line per request; a read
// sums the threads' lines. A thread that ends adds its counts to the totals of the
// ended threads and leaves its line to the next new thread.
struct alignas(64) RequestPathCounters {
  std::atomic<uint64_t> requests{0}, posts{0};
};

class PathCounterShards {
 public:
  static PathCounterShards& Get() {
    static auto* shards = new PathCounterShards;  // never freed: threads count until the process ends
    return *shards;
  }
  // The calling thread's line.
  RequestPathCounters& Mine() {
    static thread_local RequestPathCounters* mine = nullptr;
    if (mine == nullptr) mine = Take();
    return *mine;
  }
  RequestPathStats Sum() {
    std::lock_guard lk(mu_);
    RequestPathStats s = ended_;
    for (const auto* c : lines_) {
      s.requests += c->requests.load(std::memory_order_relaxed);
      s.posts += c->posts.load(std::memory_order_relaxed);
    }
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
    RequestPathCounters* line = nullptr;
    ~Release() {
      if (line) Get().Put(line);
    }
  };
  RequestPathCounters* Take() {
    static thread_local Release release;
    std::lock_guard lk(mu_);
    RequestPathCounters* c;
    if (!free_.empty()) {
      c = free_.back();
      free_.pop_back();
    } else {
      c = new RequestPathCounters;
      lines_.push_back(c);
    }
    release.line = c;
    return c;
  }
  void Put(RequestPathCounters* c) {
    std::lock_guard lk(mu_);
    ended_.requests += c->requests.exchange(0, std::memory_order_relaxed);
    ended_.posts += c->posts.exchange(0, std::memory_order_relaxed);
    free_.push_back(c);
  }
  std::mutex mu_;
  std::vector<RequestPathCounters*> lines_;  // under mu_: every line, in use or free
  std::vector<RequestPathCounters*> free_;   // under mu_: lines of ended threads
  RequestPathStats ended_;                   // under mu_: counts of ended threads' lines
};

inline RequestPathCounters& PathCounters() { return PathCounterShards::Get().Mine(); }

}  // namespace tvl::web
