// Request metrics of the module server in the Prometheus text format: a gauge of
// requests in flight by server and handler, and a histogram of request durations by
// server, handler, method and status code. Kept across configuration loads.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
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

  void Enter(const std::string& server, const std::string& handler);
  void Leave(const std::string& server, const std::string& handler);
  void Observe(const std::string& server, const std::string& handler, const std::string& method, int code,
               double seconds);

  // The exposition text (version 0.0.4).
  std::string Text() const;

  // True when `name` is a valid metric name.
  static bool ValidName(std::string_view name);

 private:
  struct Histogram {
    std::vector<uint64_t> counts;  // per bucket, not cumulative
    uint64_t count = 0;
    double sum = 0;
  };
  mutable std::mutex mu_;
  std::string in_flight_name_, duration_name_;
  std::map<std::pair<std::string, std::string>, int64_t> in_flight_;
  std::map<std::tuple<std::string, std::string, std::string, int>, Histogram> durations_;
  std::vector<double> buckets_;
};

}  // namespace tvl::web::modserver
