// SMART data, the health verdict and the self-tests of DiskHandler.

#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/sutils/cmd.h"
#include "common/task-center/task.h"
#include "os/internal/osservice/disk/disk_handler.h"
#include "os/internal/osservice/disk/smart_task.h"

namespace tvl::osservice::disk {
using osentity::BlockDevice;
using osentity::SMART;

namespace {
// Limits the on/off switch and the attribute read. The scan and the commands that start or abort a
// self-test run without it.
constexpr auto kSmartDeadline = std::chrono::seconds(5);

std::vector<std::string> SplitWs(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// The name is checked before it becomes part of a device path.
Status RunSmartSwitch(const BlockDevice& bd, const char* on_off) {
  if (!IsKernelName(bd.Name)) return Err(DiskError(kKeyNotExist));
  return sutils::RunCmd(sutils::WithTimeout(sutils::Cmd("smartctl", {"-s", on_off, "/dev/" + bd.Name}), kSmartDeadline));
}
}  // namespace

// Maps a kernel name to the type smartctl reports: "/dev/sda -d sat # ..." has "sat" as its third
// word and gives types["sda"] = "sat". Lines that do not begin with "/dev" are skipped, and a
// repeated device keeps its last type.
std::map<std::string, std::string> ParseSmartScan(std::string_view out) {
  std::map<std::string, std::string> types;
  std::istringstream in{std::string(out)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("/dev")) continue;
    auto f = SplitWs(line);
    if (f.size() < 3) continue;
    std::string key = f[0];
    if (key.starts_with("/dev/")) key = key.substr(5);
    types[key] = f[2];
  }
  return types;
}

// Translates a scanned type into the value for smartctl's "-d" option. The match is exact, and an
// unlisted type is an error rather than a guess.
Result<std::string> SmartDeviceType(std::string_view scanned) {
  if (scanned == "sntjmicron") return std::string("sat,12");
  if (scanned == "sat" || scanned == "scsi" || scanned == "nvme") return std::string(scanned);
  return Err(fmt::format("unsupported SMART type: {}", scanned));
}

// Recomputes the verdict from scratch, so it can run again on the same record. The named rate and
// retry attributes fail when the normalised value drops below the threshold; reallocated sectors
// fail on any raw count above zero, whatever the threshold.
void CheckSMARTMetric(SMART& s) {
  s.MetricCheckPass = true;
  s.MetricIssues.clear();
  for (const auto& a : s.AtaSmartAttributes.Table) {
    if ((a.Name == "Raw_Read_Error_Rate" || a.Name == "Seek_Error_Rate" || a.Name == "Spin_Retry_Count" ||
         a.Name == "end_to_end_error" || a.Name == "Multi_Zone_Error_Rate") &&
        a.Value < a.Thresh) {
      s.MetricCheckPass = false;
      s.MetricIssues.push_back(a.Name);
    }
    if (a.Name == "Reallocated_Sector_Ct" && a.Raw.Value > 0) {
      s.MetricCheckPass = false;
      s.MetricIssues.push_back(a.Name);
    }
  }
  // The NVMe warning is a bit mask, and the lines of all set bits are joined into one issue text:
  // 0x05 yields the spare space and the reliability lines. This text replaces issues collected
  // from the ATA table.
  const int64_t w = s.NvmeSmartHealthInformationLog.CriticalWarning;
  if (w != 0) {
    static const std::pair<int64_t, const char*> kBits[] = {
        {0x01, "- Spare space below threshold\n"},      {0x02, "- Temperature threshold exceeded\n"},
        {0x04, "- NVM subsystem reliability degraded\n"}, {0x08, "- Media is in read-only mode\n"},
        {0x10, "- Volatile memory backup failure\n"}};
    std::string text;
    for (const auto& [bit, line] : kBits) {
      if (w & bit) text += line;
    }
    s.MetricCheckPass = false;
    s.MetricIssues = {text.empty() ? std::string("No critical warnings") : text};
  }
}

// Runs a fresh scan on each call and looks the device up in it. Any text on stderr counts as
// failure, even when the exit status is good.
Result<std::string> DiskHandler::SmartType(const std::string& name) {
  auto out = sutils::RunCmdWithRes(sutils::Cmd("smartctl", {"--scan-open"}));
  if (!out.ok()) return Err(out.status.error());
  if (!out.err.empty()) return Err(out.err);
  auto types = ParseSmartScan(out.out);
  std::string key = name;
  // The scan lists NVMe controllers, not namespaces, so "nvme0n1" has to be looked up as "nvme0".
  if (name.starts_with("nvme")) {
    static const std::regex kCtrl("^(nvme\\d+)");
    std::smatch m;
    if (!std::regex_search(name, m, kCtrl)) return Err("cant find smart type");
    key = m[1].str();
  }
  auto it = types.find(key);
  if (it == types.end()) return Err("cant find smart type");
  return SmartDeviceType(it->second);
}

Status DiskHandler::EnableSMARTSupport(const BlockDevice& bd) { return RunSmartSwitch(bd, "on"); }
Status DiskHandler::DisableSMARTSupport(const BlockDevice& bd) { return RunSmartSwitch(bd, "off"); }

// Each call runs smartctl twice, once to find the type and once to read the data. The verdict is
// added here, so callers receive it already filled in.
Result<SMART> DiskHandler::GetDiskSMARTInfo(const BlockDevice& bd) {
  if (!IsKernelName(bd.Name)) return Err(DiskError(kKeyNotExist));
  auto type = SmartType(bd.Name);
  if (!type) return Err(type.error());
  // The exit status carries health bits: the document is read whatever it says.
  auto out = sutils::RunCmdWithRes(
      sutils::WithTimeout(sutils::Cmd("smartctl", {"-a", "-d", *type, "/dev/" + bd.Name, "-j"}), kSmartDeadline));
  auto doc = jsonrec::Parse<SMART>(out.out);
  if (!doc) return Err(doc.error());
  CheckSMARTMetric(*doc);
  return doc;
}

// Only queues the task; the test itself starts in RunSelfTest, which also rejects an unknown test
// type. A remaining percentage other than 0 means a test is in progress. When the SMART data
// cannot be read, this check is passed over and the task is still requested.
Status DiskHandler::StartSMARTSelfTest(const osentity::UserGroupNamespace& ugn, int64_t test_type,
                                       const BlockDevice& bd) {
  if (!IsKernelName(bd.Name)) return Err(DiskError(kKeyNotExist));
  if (auto info = GetDiskSMARTInfo(bd); info && info->AtaSmartData.SelfTest.Status.RemainingPercent != 0) {
    return Err(DiskError(kKeySmartTesting));
  }
  auto task = std::make_shared<taskcenter::TaskDO>();
  task->TaskType = std::string(kSelfTestTaskType);
  task->UGN = ugn;
  task->TaskTitle = deps_.tr_default("message.task.smart_self_test_title", {bd.Name});
  // NewInstance reads this payload back, so the keys written by to_json must match the ones it
  // looks for.
  task->Payload = nlohmann::json(SelfTestPayload{bd.Name, test_type});
  return deps_.request_task(std::move(task));
}

// Starts the test and then polls the drive, which runs it by itself, until the remaining
// percentage returns to 0. The result of the start command is ignored: the polling shows whether a
// test began. One failed read of the SMART data ends the task with an error.
Status DiskHandler::RunSelfTest(taskcenter::TaskDO& task, const std::string& name, int64_t test_type) {
  std::string kind;
  if (test_type == 1) {
    kind = "short";
  } else if (test_type == 2) {
    kind = "long";
  } else {
    return Err("test type error");
  }
  auto bd = GetDiskInfoByName(name);
  if (!bd) return Err(bd.error());
  (void)sutils::RunCmdWithRes(sutils::Cmd("smartctl", {"-t", kind, "/dev/" + name}));
  auto& clock = *deps_.clock;
  const auto start = clock.Now();
  bool started = false;
  int64_t last = 0;
  auto ctx = task.GetTaskCtx();
  while (true) {
    // An interrupted wait ends the task with Ok, not with an error.
    if (!clock.Sleep(deps_.selftest_tick, ctx)) return Ok();
    // The deadline covers only the wait for the first non-zero reading. Once the test has been
    // seen running, no time limit applies here.
    if (!started && clock.Now() - start >= deps_.selftest_start_deadline) return Err("i/o timeout");
    auto info = GetDiskSMARTInfo(*bd);
    if (!info) return Err(info.error());
    const int64_t r = info->AtaSmartData.SelfTest.Status.RemainingPercent;
    // Progress is 100 minus the remainder: a first reading of 90 starts at 10, a later 60 adds 30,
    // and 0 adds the last 60. Until this branch has run, 0 means "not begun yet" rather than
    // "finished".
    if (!started && r != 0) {
      task.StartProgress(100, 100 - r);
      started = true;
      last = r;
      continue;
    }
    // Progress only moves forward; a reading that rises is ignored.
    if (r < last) {
      task.IncrementProgress(last - r);
      last = r;
    }
    if (started && r == 0) {
      TVL_LOGI("硬盘自检完成");
      return Ok();
    }
  }
}

// ---------------------------------------------------------------- the task type

void to_json(nlohmann::json& j, const SelfTestPayload& p) { j = {{"name", p.Name}, {"testType", p.TestType}}; }

// The weak pointer keeps a registered or queued task from holding the handler alive, so each use
// has to lock it and cope with null.
SMARTSelfTestTask::SMARTSelfTestTask(std::weak_ptr<DiskHandler> handler, SelfTestPayload p)
    : handler_(std::move(handler)), p_(std::move(p)) {}

std::optional<taskcenter::TaskTypeDO> SMARTSelfTestTask::Config() {
  taskcenter::TaskTypeDO t;
  t.TaskType = std::string(kSelfTestTaskType);
  auto h = handler_.lock();
  // Once the handler is gone there is no translator, and the bare message key serves as the name.
  t.TaskName = h ? h->deps().tr_default("message.task.smart_self_test_task", {}) : "message.task.smart_self_test_task";
  t.NotifyType = 2;
  t.NotifyTimeInterval = 1000;
  t.NotifyRate = true;
  t.RateType = 2;
  t.Limit = 5;
  t.Persistent = true;
  t.NewInstance = true;
  return t;
}

// Builds the processor for one task from its stored payload and passes on the same weak handler. A
// missing or wrongly typed field keeps its default instead of throwing.
std::shared_ptr<taskcenter::Processor> SMARTSelfTestTask::NewInstance(const nlohmann::json& payload) {
  SelfTestPayload p;
  if (payload.is_object()) {
    if (payload.contains("name") && payload["name"].is_string()) p.Name = payload["name"].get<std::string>();
    if (payload.contains("testType") && payload["testType"].is_number_integer()) {
      p.TestType = payload["testType"].get<int64_t>();
    }
  }
  return std::make_shared<SMARTSelfTestTask>(handler_, std::move(p));
}

Status SMARTSelfTestTask::Run(taskcenter::TaskDO& task) {
  // The locked pointer keeps the handler alive for the whole test, which may take hours.
  auto h = handler_.lock();
  if (!h) return Err("disk service stopped");
  return h->RunSelfTest(task, p_.Name, p_.TestType);
}

// Ending the polling loop would leave the drive testing, so "-X" tells it to abort. The outcome is
// ignored and Cancel always reports Ok.
Status SMARTSelfTestTask::Cancel(taskcenter::TaskDO&) {
  if (IsKernelName(p_.Name)) (void)sutils::RunCmdWithRes(sutils::Cmd("smartctl", {"-X", "/dev/" + p_.Name}));
  return Ok();
}

// The registered object has an empty payload and serves to describe the type and create the real
// instances.
void RegisterSelfTestTask(taskcenter::TaskCenter& center, std::shared_ptr<DiskHandler> handler) {
  center.RegisterTaskType(std::make_shared<SMARTSelfTestTask>(handler, SelfTestPayload{}));
}

// shared_from_this requires that the handler is already owned by a shared_ptr, so this cannot be
// called from its constructor.
void DiskHandler::RegisterTaskTypes(taskcenter::TaskCenter& center) { RegisterSelfTestTask(center, shared_from_this()); }

}  // namespace tvl::osservice::disk
