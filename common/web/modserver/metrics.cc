#include "common/web/modserver/metrics.h"

#include <fmt/format.h>

#include <algorithm>

namespace tvl::web::modserver {
namespace {

// Label values escaped as the text format asks: backslash, double quote, line end.
std::string Esc(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string Num(double v) { return fmt::format("{}", v); }

std::atomic<uint64_t> next_id{1};

}  // namespace

Metrics::Metrics()
    : id_(next_id.fetch_add(1, std::memory_order_relaxed)),
      in_flight_name_(kDefaultInFlightMetric),
      duration_name_(kDefaultDurationMetric),
      buckets_{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10} {}

bool Metrics::ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

void Metrics::SetNames(std::string in_flight, std::string duration) {
  std::lock_guard lk(mu_);
  if (ValidName(in_flight) && in_flight != duration) in_flight_name_ = std::move(in_flight);
  if (ValidName(duration) && duration != in_flight_name_) duration_name_ = std::move(duration);
}

namespace {

// The entries a thread counted in lately, by the instance's id and their labels.
struct GaugeSlot {
  uint64_t owner;
  const void* label;
  void* gauge;
};
struct HistogramSlot {
  uint64_t owner;
  std::string server, handler, method;
  int code;
  void* histogram;
};
constexpr size_t kSlotsPerThread = 64;  // labels are few; past this the cache starts over
constexpr size_t kMaxShards = 64;       // past this many threads, threads share a label's shards

// The calling thread's shard of a label: its own, a new one, or past kMaxShards a
// shared one. Under the instance's lock.
template <class Shard, class... Args>
Shard& ShardOf(std::deque<Shard>& shards, Args&&... args) {
  const auto me = std::this_thread::get_id();
  for (auto& s : shards)
    if (s.owner == me) return s;
  if (shards.size() >= kMaxShards) return shards[std::hash<std::thread::id>{}(me) % shards.size()];
  Shard& s = shards.emplace_back(std::forward<Args>(args)...);
  s.owner = me;
  return s;
}
thread_local std::vector<GaugeSlot> gauge_slots;
thread_local std::vector<HistogramSlot> histogram_slots;

}  // namespace

const Metrics::Label* Metrics::LabelOf(std::string_view server, std::string_view handler) {
  static std::mutex mu;
  // Never freed: routes of any load may hold their labels until the process ends.
  static auto* labels = new std::map<std::pair<std::string, std::string>, std::unique_ptr<Label>, std::less<>>;
  std::lock_guard lk(mu);
  auto& l = (*labels)[{std::string(server), std::string(handler)}];
  if (!l) l = std::make_unique<Label>(Label{std::string(server), std::string(handler)});
  return l.get();
}

Metrics::Gauge& Metrics::GaugeOf(const Label* label) {
  for (const auto& s : gauge_slots)
    if (s.label == label && s.owner == id_) return *static_cast<Gauge*>(s.gauge);
  Gauge* g;
  {
    std::lock_guard lk(mu_);
    g = &ShardOf(in_flight_[{label->server, label->handler}]);
  }
  if (gauge_slots.size() >= kSlotsPerThread) gauge_slots.clear();
  gauge_slots.push_back({id_, label, g});
  return *g;
}

Metrics::Histogram& Metrics::HistogramOf(const std::string& server, const std::string& handler,
                                         const std::string& method, int code) {
  for (const auto& s : histogram_slots)
    if (s.owner == id_ && s.code == code && s.handler == handler && s.method == method && s.server == server)
      return *static_cast<Histogram*>(s.histogram);
  Histogram* h;
  {
    std::lock_guard lk(mu_);
    h = &ShardOf(durations_[{server, handler, method, code}], buckets_.size());
  }
  if (histogram_slots.size() >= kSlotsPerThread) histogram_slots.clear();
  histogram_slots.push_back({id_, server, handler, method, code, h});
  return *h;
}

void Metrics::Enter(const Label* label) { GaugeOf(label).value.fetch_add(1, std::memory_order_relaxed); }

void Metrics::Leave(const Label* label) { GaugeOf(label).value.fetch_sub(1, std::memory_order_relaxed); }

void Metrics::Observe(const std::string& server, const std::string& handler, const std::string& method, int code,
                      double seconds) {
  Histogram& h = HistogramOf(server, handler, method, code);
  for (size_t i = 0; i < buckets_.size(); ++i)
    if (seconds <= buckets_[i]) {
      h.counts[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  h.count.fetch_add(1, std::memory_order_relaxed);
  h.sum.fetch_add(seconds, std::memory_order_relaxed);
}

std::string Metrics::Text() const {
  std::lock_guard lk(mu_);
  std::string out;
  out += fmt::format("# HELP {} Requests the server is handling now.\n# TYPE {} gauge\n", in_flight_name_,
                     in_flight_name_);
  for (const auto& [k, shards] : in_flight_) {
    int64_t v = 0;
    for (const auto& g : shards) v += g.value.load(std::memory_order_relaxed);
    out += fmt::format("{}{{server=\"{}\",handler=\"{}\"}} {}\n", in_flight_name_, Esc(k.first), Esc(k.second), v);
  }
  out += fmt::format("# HELP {} Time from request to reply.\n# TYPE {} histogram\n", duration_name_,
                     duration_name_);
  std::vector<uint64_t> counts(buckets_.size());
  for (const auto& [k, shards] : durations_) {
    const auto& [server, handler, method, code] = k;
    std::string labels = fmt::format("server=\"{}\",handler=\"{}\",method=\"{}\",code=\"{}\"", Esc(server),
                                     Esc(handler), Esc(method), code);
    // Read once: a histogram counted meanwhile may differ by the requests that
    // finished during this read; its cumulative counts never decrease.
    std::fill(counts.begin(), counts.end(), 0);
    uint64_t total = 0;
    double sum = 0;
    for (const auto& h : shards) {
      for (size_t i = 0; i < buckets_.size(); ++i) counts[i] += h.counts[i].load(std::memory_order_relaxed);
      total += h.count.load(std::memory_order_relaxed);
      sum += h.sum.load(std::memory_order_relaxed);
    }
    uint64_t cum = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
      cum += counts[i];
      out += fmt::format("{}_bucket{{{},le=\"{}\"}} {}\n", duration_name_, labels, Num(buckets_[i]), cum);
    }
    total = std::max(cum, total);
    out += fmt::format("{}_bucket{{{},le=\"+Inf\"}} {}\n", duration_name_, labels, total);
    out += fmt::format("{}_sum{{{}}} {}\n", duration_name_, labels, Num(sum));
    out += fmt::format("{}_count{{{}}} {}\n", duration_name_, labels, total);
  }
  return out;
}

}  // namespace tvl::web::modserver
