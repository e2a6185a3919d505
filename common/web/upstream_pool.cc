#include "common/web/upstream_pool.h"

#include <sys/socket.h>

#include <cerrno>

#include "common/web/proxy.h"

namespace tvl::web {

namespace {

// True when an idle connection is still usable: open, with nothing unread (an
// idle upstream that sent bytes or closed its side is not reused).
bool StillOpen(UpstreamPool::Socket& s) {
  char c;
  ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

std::optional<UpstreamPool::Socket> UpstreamPool::Take(const std::string& key) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return std::nullopt;
  auto& q = it->second;
  auto now = Clock::now();
  while (!q.empty()) {
    Entry e = std::move(q.back());
    q.pop_back();
    if (now - e.since < kIdleTtl && StillOpen(e.sock)) return std::move(e.sock);
    boost::system::error_code ec;
    e.sock.close(ec);
  }
  return std::nullopt;
}

void UpstreamPool::Put(const std::string& key, Socket s) {
  auto& q = idle_[key];
  auto now = Clock::now();
  boost::system::error_code ec;
  // The oldest first: drop the expired ones and keep the count bounded.
  while (!q.empty() && (now - q.front().since >= kIdleTtl || q.size() >= kMaxIdlePerKey)) {
    q.front().sock.close(ec);
    q.pop_front();
  }
  q.push_back({std::move(s), now});
}

size_t UpstreamPool::Idle() const {
  size_t n = 0;
  for (const auto& [k, q] : idle_) n += q.size();
  return n;
}

void UpstreamPool::shutdown() {
  boost::system::error_code ec;
  for (auto& [k, q] : idle_)
    for (auto& e : q) e.sock.close(ec);
  idle_.clear();
}

ProxyCounters& Counters() {
  static ProxyCounters c;
  return c;
}

ProxyStats GetProxyStats() {
  auto& c = Counters();
  return {c.exchanges.load(), c.opened.load(), c.reused.load(), c.buffered.load(), c.peak.load()};
}

void ResetProxyPeak() { Counters().peak.store(Counters().buffered.load()); }

}  // namespace tvl::web
