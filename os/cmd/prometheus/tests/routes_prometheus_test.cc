/*
 * Sends requests through a test route server and checks how the Prometheus routes turn them into
 * monitor calls and monitor answers into reply envelopes. A recording monitor writes each query
 * down as one line of text and returns whatever the test has stored in it. The fixture gives the
 * routes a provider lambda for that monitor, so a test can change the answer between requests and
 * keep the server. The tests outside the fixture build their own servers to cover an absent
 * monitor and the rules list, which is reached through the service container.
 */
#include "os/cmd/prometheus/routes_prometheus.h"

#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include "common/web/testing/route_server.h"
#include "os/internal/application/application.h"
#include "os/internal/pkg/promrules/rules.h"

namespace tvl::prometheusroutes {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Milliseconds since the epoch, the unit of the ts, start and end parameters, so ts=1700000000123
// is recorded as that same number.
int64_t Ms(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Records each query and answers with a preset result or error.
class RecordingMonitor : public osservice::MonitorService {
 public:
  void Check() override {}
  Status Init() override { return Ok(); }
  Status Destroy() override { return Ok(); }
  Result<std::string> PrometheusQuery(const std::string& query, TimePoint at,
                                      std::chrono::milliseconds timeout) override {
    // Guards calls, last_at and answer between concurrent queries. The tests touch these fields
    // without the lock, so they must do so only while no request is running.
    std::lock_guard l(mu);
    calls.push_back(fmt::format("query {} at={} timeout={}", query, Ms(at), timeout.count()));
    // Kept as a time point too, because a query evaluated "now" can only be checked against
    // bounds, not against a fixed text.
    last_at = at;
    return answer;
  }
  Result<std::string> PrometheusRangeQuery(const std::string& query, TimePoint start, TimePoint end,
                                           std::chrono::milliseconds step, std::chrono::milliseconds timeout) override {
    std::lock_guard l(mu);
    calls.push_back(fmt::format("range {} start={} end={} step={} timeout={}", query, Ms(start), Ms(end), step.count(),
                                timeout.count()));
    return answer;
  }
  std::optional<std::vector<promrules::Rule>> PrometheusRules() const override {
    std::lock_guard l(mu);
    return rules;
  }
  void SetRules(std::vector<promrules::Rule> r) {
    std::lock_guard l(mu);
    rules = std::move(r);
  }
  mutable std::mutex mu;
  // Empty until SetRules runs. That means "not built yet" and is distinct from a built but empty
  // list.
  std::optional<std::vector<promrules::Rule>> rules;
  std::vector<std::string> calls;
  TimePoint last_at;
  Result<std::string> answer = std::string(R"([{"metric":{"job":"x"},"value":[1,"2"]}])");
};

class PrometheusRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<web::testing::RouteServer>(
        "/os/prometheus", [this](web::RouteGroup& g) { RegisterPrometheusRoutesWith(g, [this] { return monitor_; }); });
  }
  std::shared_ptr<RecordingMonitor> monitor_ = std::make_shared<RecordingMonitor>();
  // Declared after monitor_ and so destroyed before it: the provider lambda reads monitor_ through
  // the fixture.
  std::unique_ptr<web::testing::RouteServer> server_;
};

TEST_F(PrometheusRoutesTest, QueriesPassTheirParametersAndAnswerTheResultAsData) {
  struct Case {
    std::string path;
    std::string call;  // "" : not called
    std::string code;
  };
  // Times pass through in milliseconds but step is given in seconds, so step=15 is recorded as
  // 15000. Absent range parameters become 0, while a value that is not a whole number is refused
  // before the monitor is called.
  const std::vector<Case> cases = {
      {"/query?query=up&ts=1700000000123", "query up at=1700000000123 timeout=5000", "A00200"},
      {"/query?query=rate%28x%5B5m%5D%29&ts=5", "query rate(x[5m]) at=5 timeout=5000", "A00200"},
      {"/range/query?query=up&start=1000&end=61000&step=15", "range up start=1000 end=61000 step=15000 timeout=5000",
       "A00200"},
      {"/range/query?query=up", "range up start=0 end=0 step=0 timeout=5000", "A00200"},
      {"/query?query=up&ts=soon", "", "A00400"},
      {"/range/query?query=up&start=1&end=2&step=1.5", "", "A00400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Without this, the calls of earlier cases would remain and the comparison with exactly one
    // call would fail.
    monitor_->calls.clear();
    auto r = server_->Call("GET", c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json["code"], c.code) << r.body;
    if (c.call.empty()) {
      EXPECT_TRUE(monitor_->calls.empty());
    } else {
      EXPECT_EQ(monitor_->calls, std::vector<std::string>{c.call});
      EXPECT_EQ(r.json["msg"], "ok");
      EXPECT_EQ(r.json["data"], nlohmann::json::parse(R"([{"metric":{"job":"x"},"value":[1,"2"]}])"));
    }
  }
}

TEST_F(PrometheusRoutesTest, AnInstantQueryWithoutATimeIsEvaluatedNow) {
  auto before = Clock::now();
  EXPECT_EQ(server_->Call("GET", "/query?query=up").json["code"], "A00200");
  // The second of slack tolerates a time cut to whole seconds: 10.9 sent as 10.0 still passes the
  // bound of 9.9.
  EXPECT_GE(monitor_->last_at, before - 1s);
  EXPECT_LE(monitor_->last_at, Clock::now());
}

TEST_F(PrometheusRoutesTest, FailuresAnswerTheirOwnWays) {
  monitor_->answer = Err("Get \"http://127.0.0.1:9090/api/v1/query\": connection refused");
  auto q = server_->Call("GET", "/query?query=up&ts=1");
  EXPECT_EQ(q.json["code"], "A00500");
  EXPECT_EQ(q.json["msg"], "Get \"http://127.0.0.1:9090/api/v1/query\": connection refused");
  // The same stored error now goes through the range route, which replaces its text with a fixed
  // message where the instant query passes it on.
  auto r = server_->Call("GET", "/range/query?query=up&start=1&end=2&step=1");
  EXPECT_EQ(r.json["code"], "A00500");
  EXPECT_EQ(r.json["msg"], "获取失败");
}

TEST(PrometheusRoutesNoMonitor, WithoutTheHandlerQueriesFail) {
  web::testing::RouteServer s("/os/prometheus",
                                     [](web::RouteGroup& g) { RegisterPrometheusRoutesWith(g, [] { return nullptr; }); });
  EXPECT_EQ(s.Call("GET", "/query?query=up").json["msg"], "收集器初始化失败");
  EXPECT_EQ(s.Call("GET", "/range/query?query=up").json["msg"], "获取失败");
}

TEST(PrometheusRulesRoute, NullWithoutTheHandler) {
  web::testing::RouteServer s("/os/prometheus",
                                     [](web::RouteGroup& g) {
    // Both arguments are temporaries that are gone before the first request, so the registered
    // routes must not keep references to them.
    RegisterPrometheusRoutes(g, osservice::TvlService{}, application::Application{});
  });
  auto r = s.Call("GET", "/rules");
  EXPECT_EQ(r.json["code"], "A00200");
  EXPECT_TRUE(r.json["data"].is_null()) << r.body;
}

TEST(PrometheusRulesRoute, NullBeforeTheRulesAreBuiltThenTheList) {
  auto monitor = std::make_shared<RecordingMonitor>();
  osservice::TvlService svc;
  svc.monitor = monitor;
  web::testing::RouteServer s("/os/prometheus", [&svc](web::RouteGroup& g) {
    RegisterPrometheusRoutes(g, svc, application::Application{});
  });
  auto before = s.Call("GET", "/rules");
  EXPECT_EQ(before.json["code"], "A00200");
  EXPECT_TRUE(before.json["data"].is_null()) << before.body;
  // What the handler's set-up builds.
  monitor->SetRules(promrules::BuildRules());
  // The server is the same one as before, so this passes only if the route asks the monitor for
  // its rules at each request.
  auto after = s.Call("GET", "/rules");
  // Stops the test on a wrong size, since index 12 below needs all 13 entries.
  ASSERT_EQ(after.json["data"].size(), 13u) << after.body;
  const auto& first = after.json["data"][0];
  for (const char* key : {"Alert", "Expr", "For", "Labels", "Annotations"}) EXPECT_TRUE(first.contains(key)) << key;
  EXPECT_EQ(first["Annotations"]["repeatflag"], "CPUHighUsage");
  EXPECT_EQ(after.json["data"][12]["Labels"]["severity"], "critical");
}

}  // namespace
}  // namespace tvl::prometheusroutes
