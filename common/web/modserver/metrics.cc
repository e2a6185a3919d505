#include "common/web/modserver/metrics.h"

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
  std::lock_guard lk(mu_);
  if (ValidName(in_flight) && in_flight != duration) in_flight_name_ = std::move(in_flight);
  if (ValidName(duration) && duration != in_flight_name_) duration_name_ = std::move(duration);
}

void Metrics::Enter(const std::string& server, const std::string& handler) {
  std::lock_guard lk(mu_);
  ++in_flight_[{server, handler}];
}

void Metrics::Leave(const std::string& server, const std::string& handler) {
  std::lock_guard lk(mu_);
  --in_flight_[{server, handler}];
}

void Metrics::Observe(const std::string& server, const std::string& handler, const std::string& method, int code,
                      double seconds) {
  std::lock_guard lk(mu_);
  auto& h = durations_[{server, handler, method, code}];
  if (h.counts.empty()) h.counts.assign(buckets_.size(), 0);
  for (size_t i = 0; i < buckets_.size(); ++i)
    if (seconds <= buckets_[i]) {
      ++h.counts[i];
      break;
    }
  ++h.count;
  h.sum += seconds;
}

std::string Metrics::Text() const {
  std::lock_guard lk(mu_);
  std::string out;
  out += fmt::format("# HELP {} Requests the server is handling now.\n# TYPE {} gauge\n", in_flight_name_,
                     in_flight_name_);
  for (const auto& [k, v] : in_flight_)
    out += fmt::format("{}{{server=\"{}\",handler=\"{}\"}} {}\n", in_flight_name_, Esc(k.first), Esc(k.second), v);
  out += fmt::format("# HELP {} Time from request to reply.\n# TYPE {} histogram\n", duration_name_,
                     duration_name_);
  for (const auto& [k, h] : durations_) {
    const auto& [server, handler, method, code] = k;
    std::string labels = fmt::format("server=\"{}\",handler=\"{}\",method=\"{}\",code=\"{}\"", Esc(server),
                                     Esc(handler), Esc(method), code);
    uint64_t cum = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
      cum += h.counts[i];
      out += fmt::format("{}_bucket{{{},le=\"{}\"}} {}\n", duration_name_, labels, Num(buckets_[i]), cum);
    }
    out += fmt::format("{}_bucket{{{},le=\"+Inf\"}} {}\n", duration_name_, labels, h.count);
    out += fmt::format("{}_sum{{{}}} {}\n", duration_name_, labels, Num(h.sum));
    out += fmt::format("{}_count{{{}}} {}\n", duration_name_, labels, h.count);
  }
  return out;
}

}  // namespace tvl::web::modserver
