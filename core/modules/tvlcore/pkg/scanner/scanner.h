// Folder scanners: an app asks the core to replay the content of a folder (or one
// file) of a space to it as file-added events. A scanner is a row of
// "tarve_app_scan_config" in the space's schema; each trigger writes a row of
// "tarve_app_scan_history" and runs the handler of the scanner's trigger type in the
// background. Type 1 files a "scan_event_progress" task, whose processor walks the
// folder and asks the OS service for one add event per file; type 2 does nothing.
//
//   scanner::Init();                                   // once at start
//   scanner::TriggerScanner(ugn, id, 1);               // the trigger route
//
// Database work runs in one transaction on the space's schema (rdb::DefaultPool()).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"
#include "common/task-center/processor.h"
#include "common/task-center/task.h"
#include "common/tvlerrors/error.h"
#include "core/internal/model/model.h"
#include "core/internal/rdb/rdb.h"

namespace tvl::core::scanner {

using UGN = osentity::UserGroupNamespace;

inline constexpr std::string_view kTaskTypeScanEvent = "scan_event_progress";
inline constexpr std::string_view kErrNoScanner = "未获取到对应扫描器";
inline constexpr std::string_view kErrNoHandler = "未找到对应处理器";
inline constexpr std::string_view kErrScanTask = "扫描任务错误";

inline constexpr int kTriggerScanEvent = 1;
inline constexpr int kTriggerRsync = 2;
inline constexpr int kHistoryRunning = 1;
inline constexpr int kHistoryDone = 2;
inline constexpr int kHistoryFailed = 3;

// What a trigger handler gives back: a payload for the history row and its outcome.
struct TriggerResult {
  nlohmann::json payload;  // null: none
  Status status = Ok();
};
using TriggerFunc = std::function<TriggerResult(const UGN&, const model::AppScanConfig&)>;

// What the package reaches outside; each unset member takes the program's own.
struct Env {
  rdb::PoolI* pool = nullptr;  // rdb::DefaultPool()
  // Files a task with the process's task-center client.
  std::function<Status(std::shared_ptr<taskcenter::TaskDO>)> request_task;
  // POST "/os/fs/event/generate?appCode=<app>": a file-added event of `ufi` for the
  // space, for the app.
  std::function<Status(const UGN&, const std::string& app_code, const std::string& ufi)> add_event;
};
// Replaces the environment (start-up and tests, before any trigger).
void SetEnv(Env env);

// Makes the handler map afresh with the two built-in handlers (1 scan events, 2 rsync).
void Init();
// Stores `f` for the trigger type, replacing an earlier one.
void RegisterHandler(int trigger_event_type, TriggerFunc f);

// The scanner of that id in the space; nullopt when none.
Result<std::optional<model::AppScanConfig>> GetScannerById(const UGN& ugn, uint64_t id);
bool IfScannerExistById(const UGN& ugn, uint64_t id);
// Errors: "未获取到对应扫描器", "未找到对应处理器" (no history row then), the database's.
// Otherwise a running history row is written and the handler runs in the background;
// its end turns the row to done (2) or failed (3) with its payload and error text and
// stamps the scanner's last scan time.
Status TriggerScanner(const UGN& ugn, uint64_t id, int trigger_mode);
// Waits (bounded) until every run started by TriggerScanner has recorded its end;
// false on the limit.
bool WaitIdle(std::chrono::milliseconds limit);
// The space's scanners, newest first, filtered by the app code and storage type when
// given; page counts from 1. A database error gives none.
std::vector<model::AppScanConfig> ListScanner(const UGN& ugn, std::string_view app_code, std::string_view storage_type,
                                              int64_t page, int64_t page_size);
// The history of one scanner, newest first. "未获取到对应扫描器" when there is none.
Result<std::vector<model::AppScanHistory>> GetScanHistory(const UGN& ugn, uint64_t id, int64_t page,
                                                          int64_t page_size);

// The task of trigger type 1: walks the scanner's folder and asks for one add event
// per file (a single file: one event), counting each on the task's progress.
class ScanEventTaskProcessor : public taskcenter::Processor,
                               public taskcenter::RunProcessor,
                               public taskcenter::CancelProcessor {
 public:
  ScanEventTaskProcessor() = default;
  explicit ScanEventTaskProcessor(model::AppScanConfig cfg) : cfg_(std::move(cfg)) {}
  std::optional<taskcenter::TaskTypeDO> Config() override;
  std::shared_ptr<taskcenter::Processor> NewInstance(const nlohmann::json& payload) override;
  Status Run(taskcenter::TaskDO& task) override;
  Status Cancel(taskcenter::TaskDO&) override { return Ok(); }

  // {"appScanConfig": <the scanner's JSON>}; null configuration: {"appScanConfig": null}.
  nlohmann::json Payload() const;

 private:
  std::optional<model::AppScanConfig> cfg_;
};

}  // namespace tvl::core::scanner
