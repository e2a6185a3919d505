/*
 * Checks the metrics route with small shell scripts written to a temporary directory, and then the
 * installed script on simulated disks. The scripts and the tests signal each other through files
 * in that directory: "runs" gets a line for each start, "release" lets a waiting script finish and
 * "hang" makes it sleep. This lets a test act while a run is known to be in progress.
 */
#include "os/cmd/metrics/routes_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "common/web/testing/route_server.h"

namespace tvl::metricsroutes {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class MetricsRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this must be a writable array.
    char tmpl[] = "/tmp/tvl-metrics-XXXXXX";
    dir_ = mkdtemp(tmpl);
    script_ = dir_ + "/smart-metric.sh";
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }
  // A test calls this itself, as the time limit is fixed when SmartMetrics is built.
  void Serve(std::chrono::milliseconds limit) {
    auto m = std::make_shared<SmartMetrics>(script_, limit);
    server_ = std::make_unique<web::testing::RouteServer>("/os",
                                                                 [m](web::RouteGroup& g) { RegisterMetricsRouteWith(g, m); });
  }
  void Script(const std::string& body) {
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is run.
    std::ofstream(script_) << "#!/bin/sh\n" << body;
    fs::permissions(script_, fs::perms(0755));
  }
  // A missing file reads as empty text, so the count is 0 before the first run.
  int Runs() {
    std::ifstream in(dir_ + "/runs");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }
  std::string dir_, script_;
  std::unique_ptr<web::testing::RouteServer> server_;
};

TEST_F(MetricsRouteTest, WithoutTheScriptTheBodyIsEmpty) {
  Serve(5s);
  auto r = server_->Call("GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

TEST_F(MetricsRouteTest, ConcurrentScrapesRunTheScriptOnce) {
  // Each run counts itself, then waits (bounded) for the release file.
  Script("echo run >> '" + dir_ + "/runs'\n"
         "i=0; while [ ! -e '" + dir_ + "/release' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
         "printf '\\n smartmon_device_smart_healthy{disk=\"/dev/sda\"} %s\\n\\n' $(wc -l < '" + dir_ + "/runs')\n");
  // The script's sleeps add up to at most 600 x 0.05 s = 30 s, well under this limit, so the time
  // limit should not end a waiting run.
  Serve(60s);
  // With the release file already there, the first scrape finishes at once and leaves a kept
  // output ending in 1. The blank edges that printf adds are gone from the body because Collect
  // trims it.
  std::ofstream(dir_ + "/release").close();
  auto first = server_->Call("GET", "/metrics");
  EXPECT_EQ(first.body, "smartmon_device_smart_healthy{disk=\"/dev/sda\"} 1");
  fs::remove(dir_ + "/release");

  auto slow = std::async(std::launch::async, [&] { return server_->Call("GET", "/metrics"); });
  // Waits up to 1000 x 10 ms = 10 s for the second line in "runs". Once it is there, the slow
  // scrape is inside the script and holds the run lock.
  for (int i = 0; i < 1000 && Runs() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(Runs(), 2);
  // A scrape during the run gets the previous output and starts nothing.
  auto during = server_->Call("GET", "/metrics");
  EXPECT_EQ(during.body, "smartmon_device_smart_healthy{disk=\"/dev/sda\"} 1");
  std::ofstream(dir_ + "/release").close();
  EXPECT_EQ(slow.get().body, "smartmon_device_smart_healthy{disk=\"/dev/sda\"} 2");
  EXPECT_EQ(Runs(), 2);
}

TEST_F(MetricsRouteTest, ARunPastItsLimitIsKilledAndTheKeptOutputStays) {
  Script("if [ -e '" + dir_ + "/hang' ]; then sleep 30; fi\necho smartmon_ok 1\n");
  Serve(1s);
  EXPECT_EQ(server_->Call("GET", "/metrics").body, "smartmon_ok 1");
  std::ofstream(dir_ + "/hang").close();
  // The script now sleeps 30 s against a limit of 1 s. The scrape that made the failed run gets an
  // empty body, not the kept output.
  auto killed = server_->Call("GET", "/metrics");
  EXPECT_EQ(killed.status, 200);
  EXPECT_EQ(killed.body, "");
  fs::remove(dir_ + "/hang");
  // A normal answer here shows that the killed run has released the run lock.
  EXPECT_EQ(server_->Call("GET", "/metrics").body, "smartmon_ok 1");
}

TEST(MetricsScriptTest, PrintsSmartSeriesForTheVirtualDisks) {
  // The installed script against the stand-ins of a fresh root.
  char tmpl[] = "/tmp/tvl-metrics-sim-XXXXXX";
  std::string root = mkdtemp(tmpl);
  sutils::ScopedRoot scoped_root(root);
  ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("simctl", {"init"})));
  // The variable must be set to the source tree, because a std::string cannot be built from a null
  // pointer.
  const std::string script = std::string(std::getenv("TARVELLE_SOURCE_DIR")) + "/os/cmd/metrics/smart-metric.sh";
  SmartMetrics m(script, 60s);
  const std::string out = m.Collect();
  fs::remove_all(root);
  for (const char* want : {"smartmon_device_smart_healthy{disk=\"/dev/sda\"} 1",
                           "smartmon_raw_read_error_rate_value{disk=\"/dev/sdb\"} 200",
                           "smartmon_raw_read_error_rate_threshold{disk=\"/dev/sdb\"} 51",
                           "smartmon_seek_error_rate_threshold{disk=\"/dev/sdd\"} 30"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
}

}  // namespace
}  // namespace tvl::metricsroutes
