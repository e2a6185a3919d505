/*
 * Checks the SMART side of the disk handler on two levels. The verdict tests feed hand-written
 * JSON and scan text straight to the parsing and judging functions. The fixture tests run a
 * DiskHandler against a simulated machine: commands to the simulator add, break or slow down
 * drives, and the handler then has to report what those drives show. Self-tests pass through two
 * stages, filing a task and running it, and the fixture keeps filed tasks in a list so that a test
 * can play the task center itself.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/task-center/task.h"
#include "os/internal/osservice/disk/disk_handler.h"
#include "os/internal/osservice/disk/smart_task.h"
#include "os/internal/osservice/disk/testing/manual_clock.h"
#include "os/internal/osservice/disk/testing/sandbox.h"

namespace tvl::osservice::disk {
namespace {

using osentity::SMART;
namespace dt = testing;

// A parse failure is recorded but does not stop the test; the caller then goes on with an empty
// SMART record.
SMART Doc(const std::string& json) {
  auto s = jsonrec::Parse<SMART>(json);
  EXPECT_TRUE(s) << s.error().msg;
  return s.value_or(SMART{});
}

// Builds one attribute row. Only name, value, threshold and raw count vary, so a verdict can
// differ between rows only through these four. The name is pasted in unescaped and must not need
// JSON escaping.
std::string Attr(const std::string& name, int value, int thresh, int raw) {
  return R"({"id":1,"name":")" + name + R"(","value":)" + std::to_string(value) + R"(,"worst":100,"thresh":)" +
         std::to_string(thresh) + R"(,"raw":{"value":)" + std::to_string(raw) + "}}";
}

// The rows separate the reasons for failing. Reallocated_Sector_Ct has value 200 above threshold
// 140 and fails through its raw count of 8, while Seek_Error_Rate at 30 against 30 passes because
// only a lower value counts. Power_On_Hours is at 1 against 50 and is still not reported, so
// falling below the threshold matters for selected attributes only. The NVMe warning 3 has bits 0
// and 1 set, which yields two lines within a single issue string.
TEST(SmartVerdictTest, AttributesAndNvmeWarnings) {
  struct Case {
    std::string name, json;
    bool pass;
    std::vector<std::string> issues;
  } cases[] = {
      {"healthy", R"({"ata_smart_attributes":{"table":[)" + Attr("Raw_Read_Error_Rate", 200, 51, 0) + "]}}", true, {}},
      {"reallocated sectors", R"({"ata_smart_attributes":{"table":[)" + Attr("Reallocated_Sector_Ct", 200, 140, 8) + "]}}",
       false, {"Reallocated_Sector_Ct"}},
      {"seek errors at their threshold pass",
       R"({"ata_smart_attributes":{"table":[)" + Attr("Seek_Error_Rate", 30, 30, 0) + "]}}", true, {}},
      {"below threshold, in table order",
       R"({"ata_smart_attributes":{"table":[)" + Attr("Spin_Retry_Count", 10, 51, 0) + "," +
           Attr("Power_On_Hours", 1, 50, 0) + "," + Attr("Multi_Zone_Error_Rate", 1, 2, 0) + "]}}",
       false, {"Spin_Retry_Count", "Multi_Zone_Error_Rate"}},
      {"nvme spare and temperature", R"({"nvme_smart_health_information_log":{"critical_warning":3}})", false,
       {"- Spare space below threshold\n- Temperature threshold exceeded\n"}},
      {"nvme higher bits only", R"({"nvme_smart_health_information_log":{"critical_warning":32}})", false,
       {"No critical warnings"}},
  };
  for (auto& c : cases) {
    SMART s = Doc(c.json);
    CheckSMARTMetric(s);
    EXPECT_EQ(s.MetricCheckPass, c.pass) << c.name;
    EXPECT_EQ(s.MetricIssues, c.issues) << c.name;
  }
  // A document without any SMART data must still give an empty JSON array for the issues, not
  // null.
  SMART healthy = Doc("{}");
  CheckSMARTMetric(healthy);
  EXPECT_EQ(nlohmann::json(healthy)["metricIssues"], nlohmann::json::array());
}

TEST(SmartVerdictTest, ScanLinesAndDeviceTypes) {
  // The keys are device names without "/dev/", the values the word after "-d". The line that
  // begins with "#" must add no entry.
  auto types = ParseSmartScan(
      "/dev/sda -d sat # /dev/sda [SAT], ATA device\n"
      "/dev/nvme0 -d nvme # /dev/nvme0, NVMe device\n"
      "# a comment\n"
      "/dev/sde -d sntjmicron # /dev/sde [USB JMicron], ATA device\n");
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"nvme0", "nvme"}, {"sda", "sat"}, {"sde", "sntjmicron"}}));
  struct Case {
    std::string in, out;
  } cases[] = {{"sat", "sat"}, {"scsi", "scsi"}, {"nvme", "nvme"}, {"sntjmicron", "sat,12"}, {"megaraid", ""}};
  // An empty expected output stands for an error. Since value_or turns an error into the same
  // empty string, the error text is compared as well.
  for (const auto& c : cases) {
    auto t = SmartDeviceType(c.in);
    EXPECT_EQ(t.value_or(""), c.out) << c.in;
    if (c.out.empty()) {
      EXPECT_EQ(t.error().msg, "unsupported SMART type: megaraid");
    }
  }
}

class SmartSimTest : public ::testing::Test {
 protected:
  // Handlers made here share the fixture's settings, pool guard and recorder, and differ in their
  // clock. Filing a task only stores a copy in requested_ and reports success, so nothing runs
  // until a test runs it. The callback holds a plain pointer to the fixture, so a handler must not
  // file tasks after the fixture is gone.
  std::shared_ptr<DiskHandler> Make(std::shared_ptr<Clock> clock) {
    auto d = dt::TestDeps(setting_, pools_, rec_, std::move(clock));
    d.request_task = [this](std::shared_ptr<taskcenter::TaskDO> t) -> Status {
      requested_.push_back(*t);
      return Ok();
    };
    return std::make_shared<DiskHandler>(std::move(d));
  }
  osentity::BlockDevice Disk(const std::shared_ptr<DiskHandler>& h, const std::string& name) {
    auto bd = h->GetDiskInfoByName(name);
    EXPECT_TRUE(bd) << name;
    return bd.value_or(osentity::BlockDevice{});
  }
  dt::SimRoot sim_;
  std::shared_ptr<dt::MemSetting> setting_ = std::make_shared<dt::MemSetting>();
  std::shared_ptr<dt::PoolGuard> pools_ = std::make_shared<dt::PoolGuard>();
  std::shared_ptr<dt::Recorded> rec_ = std::make_shared<dt::Recorded>();
  std::vector<taskcenter::TaskDO> requested_;
};

TEST_F(SmartSimTest, ReadsHealthyFailingNvmeAndBridgedDisks) {
  auto h = Make(RealClock());
  // The simulator's answer is used as the device name below, so the test does not depend on which
  // name a new drive gets.
  const std::string nvme = sim_.Sim({"disk", "add", "--transport", "nvme"});
  const std::string usb = sim_.Sim({"disk", "add", "--transport", "usb"});
  // Slot 2 is the drive the table below knows as sdb, the one expected to fail.
  sim_.Sim({"disk", "fail", "--slot", "2"});
  struct Case {
    std::string name;
    bool pass;
  } cases[] = {{"sda", true}, {"sdb", false}, {nvme, true}, {usb, true}};
  for (const auto& c : cases) {
    auto s = h->GetDiskSMARTInfo(Disk(h, c.name));
    ASSERT_TRUE(s) << c.name << ": " << s.error().msg;
    EXPECT_EQ(s->MetricCheckPass, c.pass) << c.name;
    EXPECT_FALSE(s->SerialNumber.empty()) << c.name;
  }
  auto sdb = h->GetDiskSMARTInfo(Disk(h, "sdb"));
  EXPECT_FALSE(sdb->SmartStatus.Passed);

  // Each switch is followed by a fresh read, so the expectation rests on what the drive reports
  // and not on the return value of the call.
  ASSERT_TRUE(h->DisableSMARTSupport(Disk(h, "sda")));
  EXPECT_FALSE(h->GetDiskSMARTInfo(Disk(h, "sda"))->SmartSupport.Enabled);
  ASSERT_TRUE(h->EnableSMARTSupport(Disk(h, "sda")));
  EXPECT_TRUE(h->GetDiskSMARTInfo(Disk(h, "sda"))->SmartSupport.Enabled);

  // The record is built by hand because a lookup of sdz would already fail; this way the missing
  // device type is what gets reported.
  osentity::BlockDevice ghost;
  ghost.Name = "sdz";
  EXPECT_EQ(h->GetDiskSMARTInfo(ghost).error().msg, "cant find smart type");
}

TEST_F(SmartSimTest, SelfTestFollowsTheDriveToItsEnd) {
  // The test below runs on real time, so the simulated short test is cut to 4 seconds.
  sim_.Sim({"set", "selftest-short-seconds", "4"});
  auto h = Make(RealClock());
  auto sda = Disk(h, "sda");

  ASSERT_TRUE(h->StartSMARTSelfTest({"ann", "ann", "main"}, 1, sda));
  ASSERT_EQ(requested_.size(), 1u);
  EXPECT_EQ(requested_[0].TaskType, kSelfTestTaskType);
  EXPECT_EQ(requested_[0].TaskTitle, "message.task.smart_self_test_title sda");
  // The payload is all that the running side receives: the task instance below is rebuilt from
  // these two fields.
  EXPECT_EQ(requested_[0].Payload, (nlohmann::json{{"name", "sda"}, {"testType", 1}}));

  // This instance carries no disk or test type and serves only to create the real one from the
  // payload.
  SMARTSelfTestTask proto(h, {});
  auto proc = std::dynamic_pointer_cast<SMARTSelfTestTask>(proto.NewInstance(requested_[0].Payload));
  ASSERT_TRUE(proc);
  taskcenter::TaskDO task;
  ASSERT_TRUE(proc->Run(task));
  ASSERT_TRUE(task.Progress);
  auto rec = task.Progress->Snapshot();
  EXPECT_EQ(rec.Total, 100);
  EXPECT_EQ(rec.Current, 100);

  // While a test runs a second one is refused and no task is filed.
  ASSERT_TRUE(sim_.Run("smartctl", {"-t", "long", "/dev/sdb"}));
  // The long test was started with smartctl directly, past the handler, so the refusal has to come
  // from the drive's state. The list still holds one task, the one filed for sda.
  auto busy = h->StartSMARTSelfTest({"ann", "ann", "main"}, 2, Disk(h, "sdb"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().i18n_key, kKeySmartTesting);
  EXPECT_EQ(requested_.size(), 1u);
}

TEST_F(SmartSimTest, SelfTestErrorsTimeoutAndCancel) {
  auto stepping = std::make_shared<dt::ManualClock>(true);
  auto h = Make(stepping);
  const std::string nvme = sim_.Sim({"disk", "add", "--transport", "nvme"});
  taskcenter::TaskDO task;
  // Each call has one thing wrong: type 3 on an existing disk, then a valid type on a missing one.
  // That ties each error to its cause.
  EXPECT_EQ(h->RunSelfTest(task, "sda", 3).error().msg, "test type error");
  EXPECT_EQ(h->RunSelfTest(task, "sdz", 1).error().i18n_key, kKeyNotExist);
  // An NVMe drive never shows an ATA test running: the start deadline passes.
  EXPECT_EQ(h->RunSelfTest(task, nvme, 1).error().msg, "i/o timeout");

  // Cancelled by the task center: the run ends without error and the abort reaches the drive.
  sim_.Sim({"set", "selftest-long-seconds", "600"});
  // A handler keeps the clock it was made with, so the cancel case needs a second handler.
  auto waiting = std::make_shared<dt::ManualClock>(false);
  auto h2 = Make(waiting);
  SMARTSelfTestTask proc(h2, {"sdc", 2});
  taskcenter::TaskDO running;
  // Starts as an error so that success at the end can only come from Run having returned it.
  Status result = Err("not run");
  std::thread t([&] { result = proc.Run(running); });
  // Waiting for the sleeper makes sure the stop request meets a run that is already under way, not
  // one that has yet to start.
  ASSERT_TRUE(waiting->WaitSleepers(1));
  running.rt->run.request_stop();
  t.join();
  EXPECT_TRUE(result);
  // Run has returned by now; the drive's state is read only after Cancel, which is the step
  // expected to leave "aborted by host".
  ASSERT_TRUE(proc.Cancel(running));
  auto s = h2->GetDiskSMARTInfo(Disk(h2, "sdc"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->AtaSmartData.SelfTest.Status.String, "aborted by host");
}

}  // namespace
}  // namespace tvl::osservice::disk
