#include "common/web/modserver/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <set>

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

// The shards a thread counted in lately, by the instance's id and their labels: a
// small table of two-entry sets, so that a lookup compares a few words. A miss
// finds the shard under the instance's lock and takes the older entry of its set.
struct GaugeSlot {
  uint64_t owner = 0;  // 0: empty (instance ids start at 1)
  const void* label = nullptr;
  void* gauge = nullptr;
};
struct HistogramSlot {
  uint64_t owner = 0;
  const void* label = nullptr;
  uint64_t method = 0;  // MethodKey
  int code = 0;
  void* histogram = nullptr;
};
constexpr size_t kSlotsPerThread = 64;  // a power of two; sets of two
constexpr size_t kMaxShards = 64;       // past this many threads, a label's further threads share one shard
thread_local GaugeSlot gauge_slots[kSlotsPerThread];
thread_local HistogramSlot histogram_slots[kSlotsPerThread];
thread_local uint8_t gauge_victim = 0, histogram_victim = 0;

// The first slot of the set of a key.
size_t SetOf(const void* label, uint64_t more) {
  uint64_t h = (reinterpret_cast<uintptr_t>(label) ^ more) * 0x9E3779B97F4A7C15ull;
  return size_t(h >> 58) & (kSlotsPerThread - 2);
}

// A method of up to eight bytes as one word (methods are tokens, without a zero
// byte); 0 for a longer one, whose shard is found under the lock each time.
uint64_t MethodKey(std::string_view m) {
  // Its bytes in the low bytes of the word, zeros above, read as two loads that may
  // overlap (the bytes they share are the same).
  const char* p = m.data();
  const size_t n = m.size();
  if (n == 0 || n > 8) return 0;
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return uint64_t(lo) | uint64_t(hi) << (8 * (n - 4));
  }
  // One to three bytes: the first, the middle and the last are all of them.
  return uint64_t(uint8_t(p[0])) | uint64_t(uint8_t(p[n / 2])) << (8 * (n / 2)) |
         uint64_t(uint8_t(p[n - 1])) << (8 * (n - 1));
}

// The calling thread's shard of a label: its own, a new one, or past kMaxShards
// the one its further threads share. Under the instance's lock.
template <class Shard, class... Args>
Shard& ShardOf(std::deque<Shard>& shards, Args&&... args) {
  const auto me = std::this_thread::get_id();
  for (auto& s : shards)
    if (!s.shared && s.owner == me) return s;
  if (shards.size() < kMaxShards) {
    Shard& s = shards.emplace_back(std::forward<Args>(args)...);
    s.owner = me;
    return s;
  }
  if (shards.size() == kMaxShards) shards.emplace_back(std::forward<Args>(args)...).shared = true;
  return shards.back();
}

// Adds to a shard's value: a plain load and store in a shard only its owner
// writes, an atomic addition in a shared one.
template <class T>
void Add(std::atomic<T>& v, T d, bool shared) {
  if (shared) v.fetch_add(d, std::memory_order_relaxed);
  else v.store(v.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
}

}  // namespace

const Metrics::Label* Metrics::LabelOf(std::string_view server, std::string_view handler) {
  static std::mutex mu;
  // Never freed: routes of any load may hold their labels until the process ends.
  // The texts live in the nodes of the maps, which never move.
  static auto* servers = new std::set<std::string, std::less<>>;
  static auto* labels = new std::map<std::pair<std::string, std::string>, std::unique_ptr<Label>, std::less<>>;
  std::lock_guard lk(mu);
  auto [it, made] = labels->try_emplace({std::string(server), std::string(handler)});
  if (made) it->second = std::make_unique<Label>(Label{*servers->emplace(server).first, it->first.second});
  return it->second.get();
}

Metrics::Gauge& Metrics::GaugeOf(const Label* label) {
  const size_t set = SetOf(label, 0);
  for (size_t i = set; i < set + 2; ++i)
    if (gauge_slots[i].label == label && gauge_slots[i].owner == id_) return *static_cast<Gauge*>(gauge_slots[i].gauge);
  return GaugeMissed(label, set);
}

Metrics::Gauge& Metrics::GaugeMissed(const Label* label, size_t set) {
  Gauge* g;
  {
    std::lock_guard lk(mu_);
    g = &ShardOf(in_flight_[{std::string(label->server), std::string(label->handler)}]);
  }
  gauge_victim ^= 1;
  gauge_slots[set + gauge_victim] = {id_, label, g};
  return *g;
}

Metrics::Histogram& Metrics::HistogramOf(const Label* label, const std::string& method, int code) {
  const uint64_t m = MethodKey(method);
  const size_t set = SetOf(label, m * 1021 + uint64_t(unsigned(code)));
  if (m != 0)
    for (size_t i = set; i < set + 2; ++i) {
      const auto& s = histogram_slots[i];
      if (s.label == label && s.method == m && s.code == code && s.owner == id_)
        return *static_cast<Histogram*>(s.histogram);
    }
  return HistogramMissed(label, method, code, m, set);
}

Metrics::Histogram& Metrics::HistogramMissed(const Label* label, const std::string& method, int code, uint64_t key,
                                             size_t set) {
  Histogram* h;
  {
    std::lock_guard lk(mu_);
    h = &ShardOf(durations_[{std::string(label->server), std::string(label->handler), method, code}], buckets_.size());
  }
  if (key != 0) {
    histogram_victim ^= 1;
    histogram_slots[set + histogram_victim] = {id_, label, key, code, h};
  }
  return *h;
}

void Metrics::Enter(const Label* label) {
  Gauge& g = GaugeOf(label);
  Add<int64_t>(g.value, 1, g.shared);
}

void Metrics::Leave(const Label* label) {
  Gauge& g = GaugeOf(label);
  Add<int64_t>(g.value, -1, g.shared);
}

void Metrics::Observe(const Label* label, const std::string& method, int code, double seconds) {
  Histogram& h = HistogramOf(label, method, code);
  for (size_t i = 0; i < buckets_.size(); ++i)
    if (seconds <= buckets_[i]) {
      Add<uint64_t>(h.counts[i], 1, h.shared);
      break;
    }
  Add<uint64_t>(h.count, 1, h.shared);
  Add<double>(h.sum, seconds, h.shared);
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
