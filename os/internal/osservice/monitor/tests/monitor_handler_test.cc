#include "os/internal/osservice/monitor/monitor_handler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/natsasync/testing/nats_server.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/testing/sandbox_root.h"
#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/context.h"
#include "common/web/server.h"

namespace tvl::osservice::monitor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using natsasync::testing::FreePort;
using Clock = std::chrono::system_clock;

// ---------------------------------------------------------------------------------
// The answer conversion, as a table of the metrics server's answers.

TEST(ParseAnswer, EveryResultTypeAndTheFailures) {
  // A row with neither result nor error asks only that the conversion fails. The malformed rows
  // use this, so the wording of their message stays open.
  struct Case {
    const char* name;
    const char* answer;
    const char* result;  // nullptr: an error
    const char* error;
  };
  const std::vector<Case> cases = {
      {"vector",
       R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"__name__":"up","job":"a"},"value":[1700000000.5,"1"]}]}})",
       R"([{"metric":{"__name__":"up","job":"a"},"value":[1700000000.5,"1"]}])", nullptr},
      {"empty vector", R"({"status":"success","data":{"resultType":"vector","result":[]}})", "[]", nullptr},
      {"vector without labels", R"({"status":"success","data":{"resultType":"vector","result":[{"value":[1,"2"]}]}})",
       R"([{"metric":{},"value":[1,"2"]}])", nullptr},
      {"matrix",
       R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{"job":"a"},"values":[[10,"1"],[25,"0.5"]]}]}})",
       R"([{"metric":{"job":"a"},"values":[[10,"1"],[25,"0.5"]]}])", nullptr},
      {"scalar", R"({"status":"success","data":{"resultType":"scalar","result":[1700000000.123,"2"]}})",
       R"([1700000000.123,"2"])", nullptr},
      {"string", R"({"status":"success","data":{"resultType":"string","result":[5,"hi"]}})", R"([5,"hi"])", nullptr},
      {"no result", R"({"status":"success","data":{"resultType":"vector","result":null}})", nullptr, "无数据返回"},
      {"no data", R"({"status":"success"})", nullptr, "无数据返回"},
      {"other type", R"({"status":"success","data":{"resultType":"streams","result":[]}})", nullptr, "数据类型错误"},
      {"rejected", R"({"status":"error","errorType":"bad_data","error":"parse error"})", nullptr,
       "bad_data: parse error"},
      {"malformed scalar", R"({"status":"success","data":{"resultType":"scalar","result":["x"]}})", nullptr, nullptr},
      {"malformed labels", R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"a":1}}]}})",
       nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parsePrometheusResp(nlohmann::json::parse(c.answer));
    if (c.result) {
      ASSERT_TRUE(r) << r.error().Text();
      // Both sides are parsed before comparing, so key order and spacing in the encoded text do
      // not matter.
      EXPECT_EQ(nlohmann::json::parse(*r), nlohmann::json::parse(c.result));
    } else {
      ASSERT_FALSE(r);
      if (c.error) { EXPECT_EQ(r.error().Text(), c.error); }
    }
  }
}

// ---------------------------------------------------------------------------------
// Queries against a stand-in of the query API: what is sent, and the failures of the
// transport.

class FakeMetricsServer {
 public:
  // The routes are registered before Start, and port 0 lets the system pick a free one, which
  // Listen returns. The handler captures this, so the object has to stay in place while the server
  // runs.
  FakeMetricsServer() {
    auto app = std::make_shared<web::App>();
    auto answer = [this](web::Context& ctx) {
      // The lock is held for the whole answer so that status and body come from one Answer call.
      // Only the wait below gives it up, which lets Release and Answer in while a request hangs.
      std::unique_lock l(mu_);
      // Recorded before the wait, so a request whose caller gives up is listed too.
      seen_.push_back(ctx.Path() + "?" + ctx.RawQuery());
      // The ten seconds only bound a hang that is not released; the query limits in these tests
      // are far shorter.
      if (hang_) cv_.wait_for(l, 10s, [this] { return !hang_; });
      ctx.Data(status_, "application/json", body_);
    };
    app->Root().GET("/api/v1/query", answer);
    app->Root().GET("/api/v1/query_range", answer);
    server_ = std::make_unique<web::Server>(app);
    auto port = server_->Listen("127.0.0.1", 0);
    EXPECT_TRUE(port);
    server_->Start();
    address_ = "127.0.0.1:" + std::to_string(port.value_or(0));
  }
  // Release comes first: a request still waiting would otherwise outlast the two seconds Shutdown
  // is given.
  ~FakeMetricsServer() {
    Release();
    server_->Shutdown(2s);
  }
  // Holds for every later request until the next call. A request that is hanging reads the values
  // after it wakes, so it gets the newest ones.
  void Answer(int status, std::string body) {
    std::lock_guard l(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  void Hang() {
    std::lock_guard l(mu_);
    hang_ = true;
  }
  void Release() {
    std::lock_guard l(mu_);
    hang_ = false;
    cv_.notify_all();
  }
  std::vector<std::string> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  const std::string& Address() const { return address_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hang_ = false;
  int status_ = 200;
  std::string body_;
  std::vector<std::string> seen_;
  // Declared after the mutex, the condition variable and the answer, so it is destroyed before the
  // state its request handler uses.
  std::unique_ptr<web::Server> server_;
  std::string address_;
};

MonitorConfig ConfigFor(const std::string& prometheus) {
  MonitorConfig c;
  c.targets.prometheus = prometheus;
  return c;
}

// Init is not called, so client_ is still null and both queries return the not-ready error
// whatever the address is.
TEST(Queries, WithoutAClientTheCollectorIsNotReady) {
  MonitorHandler h(ConfigFor("127.0.0.1:1"));
  auto q = h.PrometheusQuery("up", Clock::now(), 5s);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "收集器初始化失败");
  auto r = h.PrometheusRangeQuery("up", Clock::now(), Clock::now(), 15s, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "收集器初始化失败");
}

// A handler with its query client made, whose set-up ends at once (the stand-in
// refuses to start node-exporter on an unusable listen setting).
class QueryTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    SandboxRootTest::SetUp();
    ::setenv("TARVELLE_NODE_EXPORTER_LISTEN", "127.0.0.1:notaport", 1);
  }
  // Destroy directly after Init waits out the set-up task but leaves the client usable, which the
  // queries rely on. It also keeps set-up requests out of the list that Seen returns.
  std::unique_ptr<MonitorHandler> Handler(const std::string& address) {
    MonitorConfig c = ConfigFor(address);
    c.supervisor = &sup_;
    c.node_exporter_start_limit = 1ms;
    auto h = std::make_unique<MonitorHandler>(std::move(c));
    EXPECT_TRUE(h->Init());
    EXPECT_TRUE(h->Destroy());
    return h;
  }
  daemon::Supervisor sup_{daemon::Supervisor::Config{.run_health_check = false}};
};

TEST_F(QueryTest, InstantAndRangeQueriesSendTheirParametersAndConvertTheAnswer) {
  FakeMetricsServer fake;
  fake.Answer(200, R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"job":"x"},"value":[2,"7"]}]}})");
  auto h = Handler(fake.Address());
  // 1700000000123 ms has to arrive as time=1700000000.123, so the milliseconds must survive the
  // conversion to seconds.
  Clock::time_point at{std::chrono::milliseconds(1700000000123)};
  auto q = h->PrometheusQuery("rate(x{a=\"b c\"}[5m])", at, 5s);
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(*q, R"([{"metric":{"job":"x"},"value":[2,"7"]}])");

  fake.Answer(200, R"({"status":"success","data":{"resultType":"matrix","result":[]}})");
  auto r = h->PrometheusRangeQuery("up", Clock::time_point{1000s}, Clock::time_point{2000s}, 15s, 5s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "[]");

  auto seen = fake.Seen();
  // Exactly two requests: one for each query and none from the set-up.
  ASSERT_EQ(seen.size(), 2u);
  // A space is sent as %20, not as a plus sign, and quotes, braces and brackets are escaped too.
  // The 5 s limit goes out as 5000ms, while times and steps are seconds with three decimals, as in
  // 15.000.
  EXPECT_EQ(seen[0], "/api/v1/query?query=rate%28x%7Ba%3D%22b%20c%22%7D%5B5m%5D%29&time=1700000000.123&timeout=5000ms");
  EXPECT_EQ(seen[1], "/api/v1/query_range?query=up&start=1000.000&end=2000.000&step=15.000&timeout=5000ms");
}

TEST_F(QueryTest, ARejectedQueryGivesTheServersError) {
  FakeMetricsServer fake;
  // The status is 400, yet the error text must come from the JSON body. The 502 further down has
  // no JSON body, so there only the failure itself is checked.
  fake.Answer(400, R"({"status":"error","errorType":"bad_data","error":"1:5: parse error: unclosed left parenthesis"})");
  auto h = Handler(fake.Address());
  auto q = h->PrometheusQuery("sum(", Clock::now(), 5s);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "bad_data: 1:5: parse error: unclosed left parenthesis");
  fake.Answer(502, "<html>bad gateway</html>");
  EXPECT_FALSE(h->PrometheusRangeQuery("up", Clock::now(), Clock::now(), 1s, 5s));
}

TEST_F(QueryTest, AnUnreachableServerAndOneThatDoesNotAnswerInTimeAreErrors) {
  auto down = Handler("127.0.0.1:" + std::to_string(FreePort()));
  EXPECT_FALSE(down->PrometheusQuery("up", Clock::now(), 5s));
  EXPECT_FALSE(down->PrometheusRangeQuery("up", Clock::now(), Clock::now(), 1s, 5s));

  FakeMetricsServer fake;
  fake.Answer(200, R"({"status":"success","data":{"resultType":"vector","result":[]}})");
  // The hang stays on for both queries, so each has to fail through its own 100 ms limit.
  fake.Hang();
  auto h = Handler(fake.Address());
  EXPECT_FALSE(h->PrometheusQuery("up", Clock::now(), 100ms));
  EXPECT_FALSE(h->PrometheusRangeQuery("up", Clock::now(), Clock::now(), 1s, 100ms));
  fake.Release();
}

// ---------------------------------------------------------------------------------
// The real stack: node-exporter through the systemctl stand-in, Prometheus as a
// supervised child of a test supervisor, both on free loopback ports.

class RealStackTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    SandboxRootTest::SetUp();
    // Picked once per test, because the setting read at start-up and the scrape target in Config
    // must name the same address.
    node_ = "127.0.0.1:" + std::to_string(FreePort());
    ::setenv("TARVELLE_NODE_EXPORTER_LISTEN", node_.c_str(), 1);
    // The parent directory has to exist before the links, since creating a link does not create
    // its parents.
    fs::create_directories(root_ + "/tarvelle/app/prometheus");
    fs::create_symlink("/usr/bin/prometheus", root_ + std::string(kProgramPath));
    fs::create_directory_symlink("/etc/prometheus/consoles", root_ + std::string(kConsolesPath));
    fs::create_directory_symlink("/etc/prometheus/console_libraries", root_ + std::string(kConsoleLibrariesPath));
  }
  // The handler goes first because it points at sup_ and its set-up task could still start a child
  // there. The supervised children and the units are stopped next, before the base fixture tears
  // down the sandbox.
  void TearDown() override {
    handler_.reset();
    (void)sup_.StopAll();
    (void)sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("simctl", {"stop-all"}), 30s));
    SandboxRootTest::TearDown();
  }
  MonitorConfig Config() {
    MonitorConfig c;
    c.targets.prometheus = "127.0.0.1:" + std::to_string(FreePort());
    c.targets.node_exporter = node_;
    c.targets.os_api = "127.0.0.1:" + std::to_string(FreePort());
    c.targets.core_admin = "127.0.0.1:" + std::to_string(FreePort());
    c.supervisor = &sup_;
    c.poll_interval = 100ms;
    // Installed after the built-in rules. It brings the total to 14, so the count checked below
    // stands for 13 built-in rules and this one.
    c.extra_rules = {Rule{.Alert = "Always", .Expr = "vector(1)", .Labels = {{"severity", "info"}}}};
    return c;
  }
  // Returns false at the deadline instead of failing the test, so callers have to assert the
  // result. The steady clock keeps the limit independent of changes to the system time.
  bool WaitInstalled(std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (handler_->RulesInstalled()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  nlohmann::json Api(const std::string& address, const std::string& path) {
    web::Client c;
    auto r = c.GetJSON("http://" + address + path);
    EXPECT_TRUE(r) << path;
    // After a failed request the caller gets a null value. Indexing it yields more nulls of size
    // 0, so a size check fails cleanly instead of crashing.
    return r ? r->body : nlohmann::json();
  }
  std::string node_;
  daemon::Supervisor sup_{daemon::Supervisor::Config{.run_health_check = false}};
  std::unique_ptr<MonitorHandler> handler_;
};

TEST_F(RealStackTest, WithoutNodeExporterTheMetricsServerIsNotStarted) {
  ::setenv("TARVELLE_NODE_EXPORTER_LISTEN", "127.0.0.1:notaport", 1);
  handler_ = std::make_unique<MonitorHandler>(Config());
  std::jthread t([&](std::stop_token st) { handler_->SetUp(st); });
  // Joined without a stop request, so SetUp has to return by itself once node-exporter fails to
  // start.
  t.join();
  EXPECT_FALSE(sup_.Exist(std::string(kChildName)));
  EXPECT_FALSE(handler_->RulesInstalled());
  // The configuration is written all the same.
  EXPECT_NE(Read(std::string(kConfigPath)).find("node-exporter"), std::string::npos);
}

TEST_F(RealStackTest, StartsAfterNodeExporterEmptiesItsStoreAndInstallsTheRules) {
  // Left over from an earlier run, as it were; it must be gone once the rules are installed.
  Write(std::string(kStorePath) + "/old-block", "stale");
  MonitorConfig cfg = Config();
  // Copied before cfg is moved into the handler.
  std::string prom = cfg.targets.prometheus;
  handler_ = std::make_unique<MonitorHandler>(std::move(cfg));
  ASSERT_TRUE(handler_->Init());
  ASSERT_TRUE(WaitInstalled());

  auto active = sutils::RunCmdWithRes(sutils::Cmd("systemctl", {"is-active", "node-exporter"}));
  EXPECT_EQ(active.out, "active\n");
  EXPECT_FALSE(fs::exists(root_ + std::string(kStorePath) + "/old-block"));
  // Configuration: written by its owner, read by all (the server runs as root).
  EXPECT_EQ(fs::status(root_ + std::string(kRuleFilePath)).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(fs::status(root_ + std::string(kConfigPath)).permissions() & fs::perms::all, fs::perms(0644));

  // The server has loaded the file: one group "tarvelle" with the built-in rules and
  // the test's own.
  auto rules = Api(prom, "/api/v1/rules");
  ASSERT_EQ(rules["data"]["groups"].size(), 1u) << rules.dump();
  EXPECT_EQ(rules["data"]["groups"][0]["name"], "tarvelle");
  EXPECT_EQ(rules["data"]["groups"][0]["rules"].size(), 14u);
  // The same rules are checked in three places: the server's API above, the file on disk here, and
  // the handler's memory through GetRule.
  auto loaded = handler_->LoadRuleFile();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Groups[0].Rules.size(), 14u);
  auto got = handler_->GetRule("Always");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Expr, "vector(1)");
  EXPECT_EQ(handler_->GetRule("Missing").error().Text(), "未找到对应规则");

  // Every result type through the real query API.
  struct Case {
    const char* query;
    // vector(1) gives a list of objects holding "value", while 1+1 and "text" each give one pair
    // of a time and a string.
    const char* first_key;  // key of the first element, or "" for a pair
  };
  for (const auto& c : std::vector<Case>{{"vector(1)", "value"}, {"1+1", ""}, {"\"text\"", ""}}) {
    auto q = handler_->PrometheusQuery(c.query, Clock::now(), 5s);
    ASSERT_TRUE(q) << c.query << ": " << q.error().Text();
    auto j = nlohmann::json::parse(*q);
    ASSERT_TRUE(j.is_array()) << *q;
    if (*c.first_key) {
      EXPECT_TRUE(j[0].contains(c.first_key)) << *q;
    } else {
      EXPECT_TRUE(j[0].is_number() && j[1].is_string()) << *q;
    }
  }
  auto range = handler_->PrometheusRangeQuery("vector(3)", Clock::now() - 60s, Clock::now(), 15s, 5s);
  ASSERT_TRUE(range) << range.error().Text();
  auto m = nlohmann::json::parse(*range);
  ASSERT_EQ(m.size(), 1u);
  // A full 60 s at a 15 s step has five points: 0, 15, 30, 45 and 60. The two clock readings are
  // taken in no fixed order, so the span can fall just short and give four.
  EXPECT_GE(m[0]["values"].size(), 4u);
  EXPECT_EQ(m[0]["values"][0][1], "3");
  auto bad = handler_->PrometheusQuery("sum(", Clock::now(), 5s);
  ASSERT_FALSE(bad);
  // rfind with position 0 tests for a prefix; the rest of the message is the server's own wording.
  EXPECT_EQ(bad.error().Text().rfind("bad_data: ", 0), 0u) << bad.error().Text();

  // A restart by the supervisor empties the store again.
  Write(std::string(kStorePath) + "/marker", "x");
  // The supervisor asks PrometheusCommand for the command again, and that call empties the store.
  // The marker is therefore looked for only after Settle.
  sup_.Restart(std::string(kChildName));
  sup_.Settle();
  EXPECT_FALSE(fs::exists(root_ + std::string(kStorePath) + "/marker"));
  bool up = false;
  // The restarted server needs time before it answers: up to 600 tries with 50 ms pauses, so about
  // 30 s plus the queries themselves.
  for (int i = 0; i < 600 && !up; ++i) {
    up = handler_->RuntimeStartTime().has_value();
    if (!up) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(up);
}

TEST_F(RealStackTest, TheServerListensOnLoopbackOnly) {
  MonitorConfig cfg = Config();
  handler_ = std::make_unique<MonitorHandler>(std::move(cfg));
  // Calling the supplier directly builds the command without starting a server.
  auto cmd = handler_->PrometheusCommand();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->program, root_ + "/tarvelle/app/prometheus/prometheus");
  ASSERT_GE(cmd->args.size(), 2u);
  EXPECT_EQ(cmd->args[0], "--web.enable-lifecycle");
  // Only the host is compared, because Config picks a new port each time.
  EXPECT_EQ(cmd->args[1].rfind("--web.listen-address=127.0.0.1:", 0), 0u);
  EXPECT_EQ(cmd->args.back(), "--storage.tsdb.retention.time=15d");
}

}  // namespace
}  // namespace tvl::osservice::monitor
