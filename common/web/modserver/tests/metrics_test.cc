// The request metrics without a server: the exposition text as scrapers read it,
// and counts from more threads than a label keeps shards for, read while they count.
#include "common/web/modserver/metrics.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace tvl::web::modserver {
namespace {

// The value of one series in the text ("absent" when it is not there).
std::string ValueOf(const std::string& text, const std::string& series) {
  auto at = text.find(series + " ");
  if (at == std::string::npos) return "absent";
  at += series.size() + 1;
  return text.substr(at, text.find('\n', at) - at);
}

// Every line of the text, from a few requests of known durations: gauges, buckets
// (cumulative), sums and counts in the order of their labels; label values escaped;
// a method outside the common ones counted like the rest.
TEST(MetricsTest, TextIsTheExpositionFormatLineForLine) {
  Metrics m;
  m.Enter("srv0", "tvl_core");
  m.Enter("srv0", "x\"y\\z\n");
  m.Leave("srv0", "x\"y\\z\n");
  m.Observe("srv0", "tvl_core", "HEAD", 200, 0.25);
  m.Observe("srv0", "tvl_core", "HEAD", 200, 0.001);
  m.Observe("srv0", "tvl_core", "BREW", 418, 20);
  m.Observe("srv0", "", "GET", 404, 2);
  const char* buckets[] = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10"};
  auto series = [&](const std::string& labels, std::vector<int> cum, int count, const std::string& sum) {
    std::string out;
    for (size_t i = 0; i < cum.size(); ++i)
      out += fmt::format("tvl_http_request_duration_seconds_bucket{{{},le=\"{}\"}} {}\n", labels, buckets[i], cum[i]);
    out += fmt::format("tvl_http_request_duration_seconds_bucket{{{},le=\"+Inf\"}} {}\n", labels, count);
    out += fmt::format("tvl_http_request_duration_seconds_sum{{{}}} {}\n", labels, sum);
    out += fmt::format("tvl_http_request_duration_seconds_count{{{}}} {}\n", labels, count);
    return out;
  };
  const std::string want =
      "# HELP tvl_http_requests_in_flight Requests the server is handling now.\n"
      "# TYPE tvl_http_requests_in_flight gauge\n"
      "tvl_http_requests_in_flight{server=\"srv0\",handler=\"tvl_core\"} 1\n"
      "tvl_http_requests_in_flight{server=\"srv0\",handler=\"x\\\"y\\\\z\\n\"} 0\n"
      "# HELP tvl_http_request_duration_seconds Time from request to reply.\n"
      "# TYPE tvl_http_request_duration_seconds histogram\n" +
      series("server=\"srv0\",handler=\"\",method=\"GET\",code=\"404\"", {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1}, 1, "2") +
      series("server=\"srv0\",handler=\"tvl_core\",method=\"BREW\",code=\"418\"", std::vector<int>(11, 0), 1, "20") +
      series("server=\"srv0\",handler=\"tvl_core\",method=\"HEAD\",code=\"200\"", {1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2},
             2, "0.251");
  EXPECT_EQ(m.Text(), want);
  m.SetNames("in_flight_now", "took");
  EXPECT_EQ(ValueOf(m.Text(), "in_flight_now{server=\"srv0\",handler=\"tvl_core\"}"), "1");
  EXPECT_EQ(ValueOf(m.Text(), "took_count{server=\"srv0\",handler=\"tvl_core\",method=\"HEAD\",code=\"200\"}"), "2");
}

// Methods that share bytes, of every short length and one longer, each counted in a
// series of its own however often the same thread counts them in turn.
TEST(MetricsTest, MethodsThatShareBytesCountApart) {
  const std::vector<std::string> methods = {"A",      "AB",      "BA",       "ABA",      "AAB",      "ABCD",
                                            "ABCE",   "EBCD",    "ABCDE",    "BBCDE",    "ABCDF",    "ABCDEF",
                                            "ABCDEFG", "ABCDEFH", "ABCDEFGH", "ABCDEFGX", "XBCDEFGH", "ABCDEFGHI"};
  Metrics m;
  const auto* label = Metrics::LabelOf("srv0", "tvl_core");
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < methods.size(); ++i)
      for (size_t n = 0; n <= i; ++n) m.Observe(label, methods[i], 200, 0.001);
  const std::string text = m.Text();
  for (size_t i = 0; i < methods.size(); ++i)
    EXPECT_EQ(ValueOf(text, fmt::format("tvl_http_request_duration_seconds_count{{server=\"srv0\",handler=\"tvl_core\","
                                        "method=\"{}\",code=\"200\"}}",
                                        methods[i])),
              std::to_string(3 * (i + 1)))
        << methods[i];
}

// More threads than a label keeps shards of its own for count under one label at
// once, the last of them in a shard they share: while they count, every read of
// the text shows counts that never go back; once all are inside, the gauge holds
// each of them; once counting stops, every count and sum is exact.
TEST(MetricsTest, CountsFromMoreThreadsThanShardsSumExactly) {
  constexpr int kThreads = 80, kEach = 500;  // past the 64 shards a label keeps
  Metrics m;
  const auto* label = Metrics::LabelOf("srv0", "tvl_core");
  const std::string series = "server=\"srv0\",handler=\"tvl_core\",method=\"GET\",code=\"200\"";
  const std::string gauge = "tvl_http_requests_in_flight{server=\"srv0\",handler=\"tvl_core\"}";
  std::latch inside(kThreads), release(1);
  std::atomic<bool> counting{true};
  std::string reader_fault;
  std::thread reader([&] {
    uint64_t last_count = 0, last_fast = 0;
    while (counting.load()) {
      std::string text = m.Text();
      std::string c = ValueOf(text, "tvl_http_request_duration_seconds_count{" + series + "}");
      std::string f = ValueOf(text, "tvl_http_request_duration_seconds_bucket{" + series + ",le=\"0.25\"}");
      if (c == "absent") continue;
      uint64_t count = std::stoull(c), fast = std::stoull(f);
      if (count < last_count || fast < last_fast || fast > count) {
        reader_fault = fmt::format("count {} after {}, le 0.25 {} after {}", count, last_count, fast, last_fast);
        return;
      }
      last_count = count;
      last_fast = fast;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      m.Enter(label);
      inside.count_down();
      release.wait();
      for (int i = 0; i < kEach; ++i) {
        m.Enter(label);
        m.Observe(label, "GET", 200, i % 2 ? 0.25 : 2.0);
        m.Leave(label);
      }
      m.Leave(label);
    });
  inside.wait();
  EXPECT_EQ(ValueOf(m.Text(), gauge), std::to_string(kThreads));
  release.count_down();
  for (auto& t : threads) t.join();
  counting = false;
  reader.join();
  EXPECT_EQ(reader_fault, "");
  const std::string text = m.Text();
  const int n = kThreads * kEach;
  EXPECT_EQ(ValueOf(text, gauge), "0");
  EXPECT_EQ(ValueOf(text, "tvl_http_request_duration_seconds_count{" + series + "}"), std::to_string(n));
  EXPECT_EQ(ValueOf(text, "tvl_http_request_duration_seconds_bucket{" + series + ",le=\"0.1\"}"), "0");
  EXPECT_EQ(ValueOf(text, "tvl_http_request_duration_seconds_bucket{" + series + ",le=\"0.25\"}"),
            std::to_string(n / 2));
  EXPECT_EQ(ValueOf(text, "tvl_http_request_duration_seconds_bucket{" + series + ",le=\"2.5\"}"), std::to_string(n));
  EXPECT_EQ(ValueOf(text, "tvl_http_request_duration_seconds_bucket{" + series + ",le=\"+Inf\"}"), std::to_string(n));
  EXPECT_EQ(ValueOf(text, "tvl_http_request_duration_seconds_sum{" + series + "}"),
            fmt::format("{}", (n / 2) * 0.25 + (n / 2) * 2.0));
}

}  // namespace
}  // namespace tvl::web::modserver
