// The real metrics server, set up by the monitoring handler with one extra rule that
// fires within seconds, posts its alert to the alert hook exactly as it does for the
// built-in rules: the disk's bay turns red and everyone is told.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "common/natsasync/testing/nats_server.h"
#include "common/sutils/cmd.h"
#include "common/sutils/testing/sandbox_root.h"
#include "common/web/testing/route_server.h"
#include "os/cmd/prometheus/routes_prometheus.h"
#include "os/internal/osservice/monitor/monitor_handler.h"
#include "os/internal/osservice/testing/fakes.h"

namespace tvl::prometheusroutes {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace mon = osservice::monitor;
using natsasync::testing::FreePort;

// Knows the single disk "sda". Its Hctl and sata transport are what the expected LED id
// "hctl:0:0:0:0" is made from; another name gives an error.
class OneDisk : public osservice::fakes::FakeDisk {
 public:
  OneDisk() : FakeDisk("disk", std::make_shared<osservice::fakes::Journal>()) {}
  Result<osentity::BlockDevice> GetDiskInfoByName(const std::string& name, bool) override {
    if (name != "sda") return Err("error.disk.query_info_fail");
    osentity::BlockDevice bd;
    bd.Name = "sda";
    bd.Hctl = "0:0:0:0";
    bd.Tran = "sata";
    return bd;
  }
};

// Keeps the title of each notice. Notices arrive while the test is polling, so writer and reader
// both take mu.
class Told : public osservice::fakes::FakeNotification {
 public:
  Told() : FakeNotification("notification", std::make_shared<osservice::fakes::Journal>()) {}
  Status PublishToAll(const osentity::CommonNotify& n) override {
    std::lock_guard l(mu);
    titles.push_back(n.Payload.value("title", ""));
    return Ok();
  }
  std::mutex mu;
  std::vector<std::string> titles;
};

class AlertStackTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    SandboxRootTest::SetUp();
    // The same address goes into the environment and into cfg.targets.node_exporter; the two have
    // to agree, or the metrics server would look for the exporter in the wrong place.
    node_ = "127.0.0.1:" + std::to_string(FreePort());
    ::setenv("TARVELLE_NODE_EXPORTER_LISTEN", node_.c_str(), 1);
    // The sandbox links to the metrics server and console files installed on the machine, so the
    // test needs them under /usr/bin and /etc/prometheus.
    fs::create_directories(root_ + "/tarvelle/app/prometheus");
    fs::create_symlink("/usr/bin/prometheus", root_ + std::string(mon::kProgramPath));
    fs::create_directory_symlink("/etc/prometheus/consoles", root_ + std::string(mon::kConsolesPath));
    fs::create_directory_symlink("/etc/prometheus/console_libraries", root_ + std::string(mon::kConsoleLibrariesPath));
  }
  void TearDown() override {
    // The handler goes first because it was given a pointer to sup_. The hook server is dropped
    // before the test's reference to the holder, whose callbacks use this fixture, and the sandbox
    // directory goes last, after the processes that ran in it were told to stop.
    handler_.reset();
    (void)sup_.StopAll();
    server_.reset();
    holder_.reset();
    (void)sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("simctl", {"stop-all"}), 30s));
    SandboxRootTest::TearDown();
  }
  std::vector<std::string> Leds() {
    std::lock_guard l(mu_);
    return leds_;
  }

  std::string node_;
  std::mutex mu_;
  std::vector<std::string> leds_;
  std::shared_ptr<Told> told_ = std::make_shared<Told>();
  std::shared_ptr<AlertsHolder> holder_;
  std::optional<web::testing::RouteServer> server_;
  // Declared before handler_, so that even plain member destruction, which runs in reverse order,
  // removes the handler while the supervisor still exists.
  daemon::Supervisor sup_{daemon::Supervisor::Config{.run_health_check = false}};
  std::unique_ptr<mon::MonitorHandler> handler_;
};

TEST_F(AlertStackTest, TheMetricsServerPostsAFiringRuleToTheHook) {
  AlertDeps deps;
  deps.disk = [] { return std::make_shared<OneDisk>(); };
  deps.notify = [this] { return told_; };
  deps.set_led = [this](const std::string& type, const std::string& id, const std::vector<int>& colours, int state) {
    std::lock_guard l(mu_);
    leds_.push_back(type + ":" + id + " " + std::to_string(colours.at(0)) + " " + std::to_string(state));
  };
  // Returns the severity unchanged, which is why the expected title starts with "[critical]" and
  // needs no text catalogue.
  deps.severity_text = [](std::string_view s) { return std::string(s); };
  holder_ = NewAlertsHolder(600s, 3600s, std::move(deps));
  // The hook has to be listening before the configuration is written, because its port becomes
  // targets.os_api, the address the alerts are sent to.
  server_.emplace("", [this](web::RouteGroup& g) { RegisterAlertRouteWith(g, holder_); });
  const int port = server_->Port();
  ASSERT_GT(port, 0);

  mon::MonitorConfig cfg;
  cfg.targets.prometheus = "127.0.0.1:" + std::to_string(FreePort());
  cfg.targets.node_exporter = node_;
  cfg.targets.os_api = "127.0.0.1:" + std::to_string(port);
  cfg.targets.core_admin = "127.0.0.1:" + std::to_string(FreePort());
  // Evaluating every second lets the 6-second pending time run out soon after start-up.
  cfg.targets.evaluation_interval = "1s";
  cfg.supervisor = &sup_;
  cfg.poll_interval = 100ms;
  // vector(1) yields one sample without labels at every evaluation, so the condition holds from
  // the start. label_replace matches the empty pattern against the absent label and adds
  // disk_name="sda", from which the templates produce the bizArgs "sda" and the flag
  // "DiskUnhealthy-sda".
  cfg.extra_rules = {mon::Rule{.Alert = "TestDiskAlert",
                               .Expr = R"(label_replace(vector(1), "disk_name", "sda", "", ""))",
                               // Pending a few seconds, so that the server knows where to
                               // send before the alert fires (it learns its targets every 5 s).
                               .For = "6s",
                               .Labels = {{"severity", "critical"}},
                               .Annotations = {{"bizKey", "disk"},
                                               {"bizArgs", "{{ $labels.disk_name }}"},
                                               {"repeatflag", "DiskUnhealthy-{{ $labels.disk_name }}"},
                                               {"repeatlimit", "300"},
                                               {"summary", "Disk {{ $labels.disk_name }} test"},
                                               {"description", "fired at once"}}}};
  handler_ = std::make_unique<mon::MonitorHandler>(std::move(cfg));
  ASSERT_TRUE(handler_->Init());

  // The deadline covers start-up, the pending time and delivery. The loop ends at the first
  // notice, so the LED check after it relies on the bay being set before the notice goes out.
  auto end = std::chrono::steady_clock::now() + 120s;
  auto told = [this] {
    std::lock_guard l(told_->mu);
    return !told_->titles.empty();
  };
  while (std::chrono::steady_clock::now() < end && !told()) std::this_thread::sleep_for(100ms);
  // The text reads as LED type and id, first colour, then state. A single entry is expected: a
  // repost inside the 300-second limit must not add another.
  ASSERT_EQ(Leds(), std::vector<std::string>{"hctl:0:0:0:0 2 0"}) << Read("/run/sim/node-exporter.log");
  std::lock_guard l(told_->mu);
  EXPECT_EQ(told_->titles, std::vector<std::string>{"[critical]Disk sda test"});
  EXPECT_EQ(holder_->Flags(), std::vector<std::string>{"DiskUnhealthy-sda"});
}

}  // namespace
}  // namespace tvl::prometheusroutes
