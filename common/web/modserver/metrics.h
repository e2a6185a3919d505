// Request metrics of the module server in the Prometheus text format: a gauge of
// requests in flight by server and handler, and a histogram of request durations by
// server, handler, method and status code. Kept across configuration loads.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tvl::web::modserver {

inline constexpr std::string_view kDefaultInFlightMetric = "tvl_http_requests_in_flight";
inline constexpr std::string_view kDefaultDurationMetric = "tvl_http_request_duration_seconds";

// Every request updates its series under a shared lock with atomic counters: the
// lock is taken exclusively only to add a series, the first time a key is seen.
class Metrics {
 public:
  Metrics();
  // The metric names (a load may rename them); invalid names keep the defaults.
  void SetNames(std::string in_flight, std::string duration);

  void Enter(const std::string& server, const std::string& handler);
  void Leave(const std::string& server, const std::string& handler);
  void Observe(const std::string& server, const std::string& handler, const std::string& method, int code,
               double seconds);

  // The exposition text (version 0.0.4).
  std::string Text() const;

  // True when `name` is a valid metric name.
  static bool ValidName(std::string_view name);

 private:
  struct Gauge {
    std::string server, handler;
    std::atomic<int64_t> value{0};
  };
  struct Histogram {
    std::string server, handler, method;
    int code = 0;
    std::unique_ptr<std::atomic<uint64_t>[]> counts;  // per bucket, not cumulative
    std::atomic<uint64_t> count{0};
    std::atomic<double> sum{0};
  };
  // The series of a key (its labels joined, in their order), added when first seen.
  template <class Series, class Make>
  Series& Find(std::map<std::string, std::unique_ptr<Series>, std::less<>>& m, std::string_view key, Make make);
  void AddInFlight(const std::string& server, const std::string& handler, int64_t d);

  mutable std::shared_mutex mu_;
  std::string in_flight_name_, duration_name_;
  std::map<std::string, std::unique_ptr<Gauge>, std::less<>> in_flight_;
  std::map<std::string, std::unique_ptr<Histogram>, std::less<>> durations_;
  std::vector<double> buckets_;
};

}  // namespace tvl::web::modserver
