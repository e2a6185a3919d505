/*
 * Drives the system routes over HTTP calls to a route server in the test process, with a
 * SystemHandler working on a sandbox root and the other services replaced by lambdas. Those
 * lambdas read the fixture's fields when called, so a test fills steps_ or mem_ first and then
 * calls a route; restarts_ carries back what the routes asked for. The tests check the envelope's
 * code, msg and data, then the files left in the sandbox. Teardown stops the server before the
 * handler, because the routes still use it.
 */
#include "os/cmd/system/routes_system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "common/osentity/system_mode.h"
#include "common/sutils/cmd.h"
#include "common/sutils/testing/sandbox_root.h"
#include "common/web/server.h"
#include "common/web/testing/route_server.h"
#include "os/internal/osservice/sqlite/sqlite_handler.h"
#include "os/internal/osservice/system/system_handler.h"
#include "os/internal/osservice/testing/fakes.h"

namespace tvl::systemroutes {
namespace {

namespace fs = std::filesystem;
using Reply = web::testing::RouteServer::Reply;

using osservice::fakes::MemSetting;

class SystemRoutesTest : public sutils::testing::SandboxRootTest {
 protected:
  void SetUp() override {
    SandboxRootTest::SetUp();
    osservice::SystemDeps d;
    d.setting = std::make_shared<MemSetting>();
    d.start_desktop = false;
    d.load_power_plan = false;
    d.udev_backoff = std::chrono::milliseconds(50);
    absl::TimeZone utc = absl::UTCTimeZone();
    // A fixed UTC zone makes the first GET of "/timezone" answer "UTC" whatever zone the build
    // machine has.
    d.zone = utc;
    // Gives the key back untranslated, so the handler's texts do not depend on a language.
    d.translate = [](std::string_view k, const std::vector<std::string>&) { return std::string(k); };
    handler_ = std::make_shared<osservice::SystemHandler>(d);
    Services s;
    s.system = [this] { return std::static_pointer_cast<osservice::SystemService>(handler_); };
    // Copies steps_ at each call, so a test may assign it after SetUp has registered the routes.
    s.reset_steps = [this] { return steps_; };
    s.restart_service = [this] {
      restarts_++;
      return Ok();
    };
    // Successive readings walk through mem_ and start over at its end: {5000, 3000} gives 5000,
    // 3000, 5000. The list must not be empty, since its size is the divisor.
    s.used_memory = [this]() -> std::optional<uint64_t> { return mem_.at(mem_i_++ % mem_.size()); };
    s.drop_cache = [this] { Write("/proc/sys/vm/drop_caches", "3"); };
    s.restart_ai = [](std::stop_token) { return sutils::RunCmd(sutils::Cmd("systemctl", {"restart", "--system", "tarvelleai"})); };
    server_ = std::make_unique<web::testing::RouteServer>("/os/system", [s](web::RouteGroup& g) {
      RegisterSystemRoutesWith(g, s);
    });
  }
  void TearDown() override {
    // The routes hold lambdas that use handler_ and the fixture, so the server has to be gone
    // before either is taken down.
    server_.reset();
    handler_->Destroy();
    handler_.reset();
    SandboxRootTest::TearDown();
  }
  static std::string Code(const Reply& r) { return r.json.value("code", ""); }
  static std::string Msg(const Reply& r) { return r.json.value("msg", ""); }

  std::shared_ptr<osservice::SystemHandler> handler_;
  std::unique_ptr<web::testing::RouteServer> server_;
  std::vector<ResetStep> steps_;
  // Atomic because the restart request may come from a background thread while the test polls it.
  std::atomic<int> restarts_{0};
  std::vector<uint64_t> mem_{1000};
  size_t mem_i_ = 0;
};

TEST_F(SystemRoutesTest, PowerPlanAndShutdownRoutes) {
  Write("/sys/class/rtc/rtc0/wakealarm", "");
  auto empty = server_->Call("GET", "/power/schedule");
  // The JSON library sorts object keys, which makes the dumped text stable. Schedules that were
  // never set read as null, not as empty lists.
  EXPECT_EQ(empty.json["data"].dump(), R"({"daySchedule":null,"mode":0,"weekSchedule":null})") << empty.body;
  EXPECT_EQ(server_->Call("GET", "/shutdown/plan").json["data"], 0);

  // The first three bodies cannot be read as a plan and give A00400; the next two are readable but
  // break a rule, six day lists instead of seven and operation 2 twice in a row, and give A00500.
  // Only the last is accepted, so the checks after the loop see that plan alone.
  struct Case {
    std::string body, code, msg;
  } cases[] = {
      {"{not json", "A00400", ""},
      {"[1,2]", "A00400", ""},
      {R"({"mode":"daily"})", "A00400", ""},
      {R"({"mode":2,"weekSchedule":[[],[],[],[],[],[]]})", "A00500", "周规则需要全部配置"},
      {R"({"mode":1,"daySchedule":[{"hour":8,"minute":0,"second":0,"operation":2},{"hour":9,"minute":0,"second":0,"operation":2}]})",
       "A00500", "存在连续的相同操作"},
      {R"({"mode":1,"daySchedule":[{"hour":23,"minute":59,"second":0,"operation":2},{"hour":7,"minute":0,"second":0,"operation":1}]})",
       "A00200", "ok"},
  };
  for (const auto& c : cases) {
    auto r = server_->Call("POST", "/power/schedule", "", c.body);
    EXPECT_EQ(Code(r), c.code) << c.body << " " << r.body;
    // An empty msg in a case means the text is not compared.
    if (!c.msg.empty()) { EXPECT_EQ(Msg(r), c.msg) << c.body; }
  }
  auto stored = server_->Call("GET", "/power/schedule");
  // The plan was posted with 23:59 before 7:00 but reads back ordered by time, so hour 7 comes
  // first.
  EXPECT_EQ(stored.json["data"]["daySchedule"][0]["hour"], 7) << stored.body;
  // The shutdown is planned by tasks that may outlast the POST's reply; reading the plan without
  // waiting could still see 0.
  handler_->WaitPowerTasks();
  auto plan = server_->Call("GET", "/shutdown/plan");
  EXPECT_EQ(Code(plan), "A00200");
  EXPECT_GT(plan.json["data"].get<int64_t>(), 0) << plan.body;
  EXPECT_EQ(Code(server_->Call("POST", "/shutdown/cancel")), "A00200");
  handler_->WaitPowerTasks();
  // The cancelled 23:59 gives way to the next day's.
  auto next = server_->Call("GET", "/shutdown/plan");
  // The following day's shutdown lies 86400 seconds after the cancelled one. Asking for more than
  // 82800 leaves an hour of slack.
  EXPECT_GT(next.json["data"].get<int64_t>(), plan.json["data"].get<int64_t>() + 23 * 3600) << next.body;
}

TEST_F(SystemRoutesTest, TimeZoneRoutes) {
  auto list = server_->Call("GET", "/timezones");
  ASSERT_EQ(Code(list), "A00200");
  EXPECT_TRUE(list.json["data"].is_array());
  // A lower bound, as the exact number of zones depends on the installed time zone data.
  EXPECT_GT(list.json["data"].size(), 100u);
  EXPECT_EQ(server_->Call("GET", "/timezone").json["data"], "UTC");
  // A missing zone and an empty one are both parameter errors, while an unknown name fails in the
  // handler. "--help" looks like a command option and must be refused as a zone name like
  // "Mars/Olympus".
  struct Case {
    std::string query, code, msg;
  } cases[] = {
      {"", "A00400", "error.common.param_err"},
      {"?zone=", "A00400", "error.common.param_err"},
      {"?zone=Mars/Olympus", "A00500", "Failed to set time zone: Invalid or unknown time zone"},
      {"?zone=--help", "A00500", "Failed to set time zone: Invalid or unknown time zone"},
      {"?zone=Asia/Tokyo", "A00200", "ok"},
  };
  for (const auto& c : cases) {
    auto r = server_->Call("POST", "/timezone" + c.query);
    EXPECT_EQ(Code(r), c.code) << c.query << " " << r.body;
    EXPECT_EQ(Msg(r), c.msg) << c.query;
    if (c.code == "A00500") { EXPECT_TRUE(r.json["data"].is_null()) << r.body; }
  }
  EXPECT_EQ(server_->Call("GET", "/timezone").json["data"], "Asia/Tokyo");
}

TEST_F(SystemRoutesTest, MemoryClearCountsWhatWasFreedAndNeverWraps) {
  // The unit must not be active beforehand, or the check at the end would not show that the route
  // restarted it.
  EXPECT_NE(sutils::RunCmdWithRes(sutils::Cmd("systemctl", {"is-active", "tarvelleai"})).out, "active\n");
  // The answer is the first reading minus the second, held at 0 when use has grown: 3000 - 5000 in
  // unsigned 64 bits would otherwise report 18446744073709549616 bytes freed.
  struct Case {
    std::vector<uint64_t> used;
    uint64_t want;
  } cases[] = {
      {{5000, 3000}, 2000},
      {{3000, 5000}, 0},
      {{4000, 4000}, 0},
  };
  for (const auto& c : cases) {
    mem_ = c.used;
    // Starts each case at its first reading, so before and after cannot change places.
    mem_i_ = 0;
    auto r = server_->Call("POST", "/mem/clear");
    ASSERT_EQ(Code(r), "A00200") << r.body;
    EXPECT_EQ(r.json["data"].get<uint64_t>(), c.want);
  }
  EXPECT_EQ(Read("/proc/sys/vm/drop_caches"), "3");
  auto active = sutils::RunCmdWithRes(sutils::Cmd("systemctl", {"is-active", "tarvelleai"}));
  EXPECT_EQ(active.out, "active\n");
}

TEST_F(SystemRoutesTest, ResetRunsEveryStepAndAsksForARestart) {
  // A file outside the sandbox root with the name the reset deletes inside it.
  char tmpl[] = "/tmp/tvl-outside-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string outside = std::string(tmpl) + "/userdata/tarvelle/.secret";
  fs::create_directories(outside);
  std::ofstream(outside + "/device.key") << "keep";

  Write("/userdata/tarvelle/.secret/device.key", "secret");
  Write("/userdata/tarvelle/scripts/a.sh", "#!/bin/sh");
  Write("/tarvelle/app/registry-region.json", "{}");
  Write("/tarvelle/app/tvlserver/server.json", "{}");
  // A neighbour of the deleted entries: it must survive, which shows that the reset does not empty
  // "/tarvelle/app" as a whole.
  Write("/tarvelle/app/other.json", "{}");
  Write("/home/alice/notes.txt", "x");
  Write("/tarvelle-mode", "3");

  osservice::TvlService svc;
  auto j = std::make_shared<osservice::fakes::Journal>();
  svc.message = std::make_shared<osservice::fakes::FakeMessage>("message", j);
  svc.rdb = std::make_shared<osservice::fakes::FakeRDB>("rdb", j);
  svc.storage = std::make_shared<osservice::fakes::FakeStorage>("storage", j);
  svc.docker = std::make_shared<osservice::fakes::FakeDocker>("docker", j);
  auto sqlite = std::make_shared<osservice::Sqlite3Handler>();
  ASSERT_TRUE(sqlite->Init());
  // The folder holds files before the reset, so finding it empty afterwards proves a deletion.
  ASSERT_FALSE(fs::is_empty(osservice::Sqlite3Handler::Dir()));
  svc.sqlite = sqlite;
  steps_ = DefaultResetSteps(svc);
  std::vector<std::string> ran;
  for (auto& s : steps_) {
    // Both captures are copies taken before s.run is overwritten. A reference to s.run would make
    // the wrapper call itself without end.
    s.run = [&ran, name = s.name, run = s.run] {
      ran.push_back(name);
      return run();
    };
  }

  auto r = server_->Call("POST", "/reset");
  EXPECT_EQ(Code(r), "A00200") << r.body;
  EXPECT_EQ(ran.size(), steps_.size());
  EXPECT_TRUE(j->Has("ResetDocker:docker"));
  for (const auto& p : {"/userdata/tarvelle/.secret", "/userdata/tarvelle/scripts", "/tarvelle/app/registry-region.json",
                        "/tarvelle/app/tvlserver", "/home/alice"}) {
    EXPECT_FALSE(fs::exists(root_ + p)) << p;
  }
  EXPECT_EQ(Read("/tarvelle/app/other.json"), "{}");
  EXPECT_EQ(Read("/tarvelle-mode"), "2");
  EXPECT_TRUE(fs::is_empty(osservice::Sqlite3Handler::Dir()));  // the local databases are dropped
  // Once reset, the handler must refuse reads rather than serve a database whose file is gone.
  EXPECT_FALSE(sqlite->ExecRead(osservice::kDBSystem, [](db::Handle&) { return tvl::Ok(); }));
  // The reply does not wait for the restart request, so poll for up to 500 × 10 ms, five seconds.
  for (int i = 0; i < 500 && restarts_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(restarts_, 1);
  std::ifstream kept(outside + "/device.key");
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "keep");
  fs::remove_all(tmpl);
}

TEST_F(SystemRoutesTest, ResetFailuresAreLoggedAndTheRestStillRuns) {
  std::vector<std::string> ran;
  steps_ = {{"one", [&] { ran.push_back("one"); return Err("broken"); }},
            {"two", [&]() -> Status { ran.push_back("two"); throw std::runtime_error("crash"); }},
            {"three", [&] { ran.push_back("three"); return Ok(); }}};
  // A returned error and a thrown exception both count as failures, and neither keeps step "three"
  // from running.
  EXPECT_EQ(RunReset(steps_), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(ran, (std::vector<std::string>{"one", "two", "three"}));
  ran.clear();
  // The same steps run again through the route, which answers success although two of them fail.
  EXPECT_EQ(Code(server_->Call("POST", "/reset")), "A00200");
  EXPECT_EQ(ran.size(), 3u);
}


}  // namespace
}  // namespace tvl::systemroutes
