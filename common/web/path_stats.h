// Counters of the servers' request path, for the whole process: how often a request
// is handed from one thread to another on its way (bench/core reads them beside the
// requests served).
#pragma once

#include <atomic>
#include <cstdint>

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
struct RequestPathCounters {
  std::atomic<uint64_t> requests{0}, posts{0};
};
inline RequestPathCounters& PathCounters() {
  static RequestPathCounters c;
  return c;
}

}  // namespace tvl::web
