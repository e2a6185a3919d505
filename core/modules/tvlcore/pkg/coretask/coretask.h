// The core server's task center and daily jobs.
//
// The task-center client of the core runs the core's own tasks (copies and moves of
// files) on the message bus; its store is the OS service's task store, reached
// through the task routes (the adapter TaskCenter below). Progress goes to the
// clients as "server_progress_update" notices.
//
// The cron jobs are the core's daily cleans, run in local time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/cron/scheduler.h"
#include "common/natsasync/bus.h"
#include "common/task-center/handler.h"

namespace tvl::core::coretask {

inline constexpr std::string_view kEventProgress = "server_progress_update";

// The store adapter: each call goes to the OS service's task routes unchanged;
// progress is pushed as a notice; interrupted tasks are left to the OS service.
class TaskCenter : public taskcenter::TaskCenterHandler {
 public:
  std::vector<taskcenter::TaskDO> ExtractTasksByType(const std::string& task_type, const std::string& status,
                                                     int64_t limit) override;
  void HandleInterruptTask() override {}
  void PublishProgress(const taskcenter::UserGroupNamespace& ugn, int notify_type,
                       const taskcenter::ProgressRecord& progress) override;
  Status PublishTaskStatusChange(const taskcenter::TaskDO& task, int notify_type) override;
  Status SaveTask(taskcenter::TaskDO& task) override;
  Status SaveTaskType(const taskcenter::TaskTypeDO& type) override;
  Status UpdateTask(const taskcenter::TaskDO& task, bool persistent) override;
  // The OS store decides the claim in one statement; this forwards it ("/claim").
  Result<bool> ClaimTask(const taskcenter::TaskDO& task) override;
};

// Starts the process's task-center client on `nc` with the adapter and registers the
// core's processors. The connection is kept for as long as the client lives.
Status Init(natsasync::Connection nc);
// Stops the client's work (running tasks are paused where they are; the OS service
// hands them out again after a restart). Harmless when none was started.
void Shutdown(std::chrono::milliseconds wait = std::chrono::seconds(10));

// Adds the daily jobs to `sched` (the transfer-history clean at 01:10:00). Errors when
// an expression is refused.
Status AddCronJobs(cron::Scheduler& sched);
// Adds them to the process scheduler, once per process.
void StartCron();

}  // namespace tvl::core::coretask
