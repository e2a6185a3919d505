// Request metrics of the module server in the Prometheus text format: a gauge of
// requests in flight by server and handler, and a histogram of request durations by
// server, handler, method and status code. Kept across configuration loads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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
  // finds the thread's gauge by its address alone. Its texts are kept as long; the
  // labels of one server share one text of its name.
  struct Label {
    std::string_view server, handler;
  };
  static const Label* LabelOf(std::string_view server, std::string_view handler);

  void Enter(const Label* label);
  void Leave(const Label* label);
  // A request in the gauge of a label from its construction to its end, both on
  // one thread (one lookup of the thread's shard for the two). Below.
  class InFlight;
  void Enter(const std::string& server, const std::string& handler) { Enter(LabelOf(server, handler)); }
  void Leave(const std::string& server, const std::string& handler) { Leave(LabelOf(server, handler)); }
  // One request's duration under its server and handler (`label`), method and
  // status code. Any thread; no lock once the thread has counted under the same
  // labels lately.
  void Observe(const Label* label, const std::string& method, int code, double seconds);
  void Observe(const std::string& server, const std::string& handler, const std::string& method, int code,
               double seconds) {
    Observe(LabelOf(server, handler), method, code, seconds);
  }

  // The exposition text (version 0.0.4).
  std::string Text() const;

  // True when `name` is a valid metric name.
  static bool ValidName(std::string_view name);

 private:
  // Each thread counts in shards of its own (no cache line shared with another
  // thread's counting); the text sums a label's shards. Only its owner writes an
  // owned shard, with a plain load and store of each value (no locked instruction):
  // a reader may see a value a few requests old, never a torn one, and a count
  // read again never goes back. Past kMaxShards threads a label's further threads
  // share one more shard, counted with atomic additions.
  struct alignas(64) Gauge {
    std::thread::id owner;  // none: the shared shard
    bool shared = false;
    std::atomic<int64_t> value{0};
  };
  struct alignas(64) Histogram {
    explicit Histogram(size_t buckets) : counts(new std::atomic<uint64_t>[buckets]) {
      for (size_t i = 0; i < buckets; ++i) counts[i].store(0, std::memory_order_relaxed);
    }
    std::thread::id owner;
    bool shared = false;
    std::unique_ptr<std::atomic<uint64_t>[]> counts;  // per bucket, not cumulative
    std::atomic<uint64_t> count{0};
    std::atomic<double> sum{0};
  };

 public:
  class InFlight {
   public:
    // Null metrics: counts nothing.
    InFlight(Metrics* m, const Label* label) : gauge_(m ? &m->GaugeOf(label) : nullptr) { Add(1); }
    ~InFlight() { Add(-1); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    void Add(int64_t d) {
      if (!gauge_) return;
      if (gauge_->shared) gauge_->value.fetch_add(d, std::memory_order_relaxed);
      else gauge_->value.store(gauge_->value.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
    }
    Gauge* gauge_;
  };

 private:
  // A thread's shard from the shards it counted in lately; a miss goes to the
  // second function of each pair, which takes the lock (out of line, so that the
  // usual case stays short).
  Gauge& GaugeOf(const Label* label);
  [[gnu::noinline]] Gauge& GaugeMissed(const Label* label, size_t set);
  Histogram& HistogramOf(const Label* label, const std::string& method, int code);
  [[gnu::noinline]] Histogram& HistogramMissed(const Label* label, const std::string& method, int code,
                                               uint64_t key, size_t set);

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
