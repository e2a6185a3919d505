// Request metrics of the module server in the Prometheus text format: a gauge of
// requests in flight by server and handler, and a histogram of request durations by
// server, handler, method and status code. Kept across configuration loads.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

namespace tvl::web::modserver {

inline constexpr std::string_view kDefaultInFlightMetric = "tvl_http_requests_in_flight";
inline constexpr std::string_view kDefaultDurationMetric = "tvl_http_request_duration_seconds";

class Metrics {
 public:
  Metrics();
  // The metric names (a load may rename them); invalid names keep the defaults.
  void SetNames(std::string in_flight, std::string duration);

  // A server's handler as the in-flight gauge names it: made once for two names (a
  // route keeps it from its load on) and never freed, so that counting under it
  // finds the thread's gauge by its address alone.
  struct Label {
    std::string server, handler;
  };
  static const Label* LabelOf(std::string_view server, std::string_view handler);

  void Enter(const Label* label);
  void Leave(const Label* label);
  void Enter(const std::string& server, const std::string& handler) { Enter(LabelOf(server, handler)); }
  void Leave(const std::string& server, const std::string& handler) { Leave(LabelOf(server, handler)); }
  void Observe(const std::string& server, const std::string& handler, const std::string& method, int code,
               double seconds);

  // The exposition text (version 0.0.4).
  std::string Text() const;

  // True when `name` is a valid metric name.
  static bool ValidName(std::string_view name);

 private:
  // Each thread counts in shards of its own (no cache line shared with another
  // thread's counting); the text sums a label's shards.
  struct alignas(64) Gauge {
    std::thread::id owner;
    std::atomic<int64_t> value{0};
  };
  struct alignas(64) Histogram {
    explicit Histogram(size_t buckets) : counts(new std::atomic<uint64_t>[buckets]) {
      for (size_t i = 0; i < buckets; ++i) counts[i].store(0, std::memory_order_relaxed);
    }
    std::thread::id owner;
    std::unique_ptr<std::atomic<uint64_t>[]> counts;  // per bucket, not cumulative
    std::atomic<uint64_t> count{0};
    std::atomic<double> sum{0};
  };
  Gauge& GaugeOf(const Label* label);
  Histogram& HistogramOf(const std::string& server, const std::string& handler, const std::string& method, int code);

  // Shards are added under mu_ and never removed, so a thread keeps the address of
  // its own (cached per thread) and counts without the lock.
  const uint64_t id_;  // tells this instance's cached shards from an earlier one's
  mutable std::mutex mu_;
  std::string in_flight_name_, duration_name_;
  std::map<std::pair<std::string, std::string>, std::deque<Gauge>> in_flight_;
  std::map<std::tuple<std::string, std::string, std::string, int>, std::deque<Histogram>> durations_;
  const std::vector<double> buckets_;
};

}  // namespace tvl::web::modserver
