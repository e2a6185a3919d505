#include "common/web/modserver/metrics.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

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

// The key of a series: its labels, each ended by a NUL, the code as ten digits, so
// that the keys sort as the labels do.
std::string_view KeyOf(std::string& buf, std::initializer_list<std::string_view> labels, int code = -1) {
  buf.clear();
  for (auto l : labels) {
    buf.append(l.data(), l.size());
    buf.push_back('\0');
  }
  if (code >= 0) fmt::format_to(std::back_inserter(buf), "{:010d}", code);
  return buf;
}

}  // namespace

Metrics::Metrics()
    : in_flight_name_(kDefaultInFlightMetric),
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
  std::unique_lock lk(mu_);
  if (ValidName(in_flight) && in_flight != duration) in_flight_name_ = std::move(in_flight);
  if (ValidName(duration) && duration != in_flight_name_) duration_name_ = std::move(duration);
}

template <class Series, class Make>
Series& Metrics::Find(std::map<std::string, std::unique_ptr<Series>, std::less<>>& m, std::string_view key,
                      Make make) {
  {
    std::shared_lock lk(mu_);
    if (auto it = m.find(key); it != m.end()) return *it->second;
  }
  std::unique_lock lk(mu_);
  auto it = m.find(key);
  if (it == m.end()) it = m.emplace(std::string(key), make()).first;
  return *it->second;
}

void Metrics::AddInFlight(const std::string& server, const std::string& handler, int64_t d) {
  thread_local std::string buf;
  auto& g = Find(in_flight_, KeyOf(buf, {server, handler}), [&] {
    auto g = std::make_unique<Gauge>();
    g->server = server;
    g->handler = handler;
    return g;
  });
  g.value.fetch_add(d, std::memory_order_relaxed);
}

void Metrics::Enter(const std::string& server, const std::string& handler) { AddInFlight(server, handler, 1); }

void Metrics::Leave(const std::string& server, const std::string& handler) { AddInFlight(server, handler, -1); }

void Metrics::Observe(const std::string& server, const std::string& handler, const std::string& method, int code,
                      double seconds) {
  thread_local std::string buf;
  auto& h = Find(durations_, KeyOf(buf, {server, handler, method}, code), [&] {
    auto h = std::make_unique<Histogram>();
    h->server = server;
    h->handler = handler;
    h->method = method;
    h->code = code;
    h->counts = std::make_unique<std::atomic<uint64_t>[]>(buckets_.size());
    return h;
  });
  for (size_t i = 0; i < buckets_.size(); ++i)
    if (seconds <= buckets_[i]) {
      h.counts[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  h.sum.fetch_add(seconds, std::memory_order_relaxed);
  h.count.fetch_add(1, std::memory_order_release);
}

std::string Metrics::Text() const {
  std::shared_lock lk(mu_);
  std::string out;
  out += fmt::format("# HELP {} Requests the server is handling now.\n# TYPE {} gauge\n", in_flight_name_,
                     in_flight_name_);
  for (const auto& [k, g] : in_flight_)
    out += fmt::format("{}{{server=\"{}\",handler=\"{}\"}} {}\n", in_flight_name_, Esc(g->server), Esc(g->handler),
                       g->value.load(std::memory_order_relaxed));
  out += fmt::format("# HELP {} Time from request to reply.\n# TYPE {} histogram\n", duration_name_,
                     duration_name_);
  for (const auto& [k, h] : durations_) {
    std::string labels = fmt::format("server=\"{}\",handler=\"{}\",method=\"{}\",code=\"{}\"", Esc(h->server),
                                     Esc(h->handler), Esc(h->method), h->code);
    // The total is read first: the buckets, counted before it, never show fewer.
    const uint64_t count = h->count.load(std::memory_order_acquire);
    const double sum = h->sum.load(std::memory_order_relaxed);
    uint64_t cum = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
      cum += h->counts[i].load(std::memory_order_relaxed);
      out += fmt::format("{}_bucket{{{},le=\"{}\"}} {}\n", duration_name_, labels, Num(buckets_[i]), cum);
    }
    out += fmt::format("{}_bucket{{{},le=\"+Inf\"}} {}\n", duration_name_, labels, std::max(count, cum));
    out += fmt::format("{}_sum{{{}}} {}\n", duration_name_, labels, Num(sum));
    out += fmt::format("{}_count{{{}}} {}\n", duration_name_, labels, std::max(count, cum));
  }
  return out;
}

}  // namespace tvl::web::modserver
