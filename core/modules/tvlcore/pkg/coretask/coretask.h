// The core server's task center.
//
// The task-center client of the core runs the core's own tasks (copies and moves of
// files) on the message bus; its store is the OS service's task store, reached
// through the task routes (the adapter TaskCenter below). Progress goes to the
// clients as "server_progress_update" notices.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/natsasync/bus.h"
#include "common/task-center/handler.h"

namespace tvl::core::coretask {

inline constexpr std::string_view kEventProgress = "server_progress_update";

// The task types this process runs: the copy, extract and compress tasks.
std::vector<std::string> OwnTaskTypes();

// The store adapter: each call goes to the OS service's task routes unchanged;
// progress is pushed as a notice.
class TaskCenter : public taskcenter::TaskCenterHandler {
 public:
  struct Options {
    // The types whose "processing" tasks a start of this process settles.
    std::vector<std::string> own_types = OwnTaskTypes();
    // The first pause between asks of an OS service that cannot answer yet; it doubles
    // up to interrupt_retry_max.
    std::chrono::milliseconds interrupt_retry{std::chrono::seconds(1)};
    std::chrono::milliseconds interrupt_retry_max{std::chrono::seconds(30)};
  };
  TaskCenter() = default;
  explicit TaskCenter(Options opts) : opts_(std::move(opts)) {}
  // Stops a settling still asking.
  ~TaskCenter() override;

  std::vector<taskcenter::TaskDO> ExtractTasksByType(const std::string& task_type, const std::string& status,
                                                     int64_t limit) override;
  // Called once as the client starts: a task of the own types still "processing" and
  // last changed before this moment was left by an earlier run of this process
  // (killed, crashed), so the OS service marks it failed ("执行中断") and it can be
  // retried at once. Returns at once; the settling runs on a task of its own and asks
  // again while the OS service or its store cannot answer (not reached, not built
  // yet, database down), until it has answered or the adapter goes. A task this run
  // claims meanwhile is changed after the moment and stays its own.
  void HandleInterruptTask() override;
  // Waits (bounded) until the settling has ended; true when it has (tests).
  bool WaitInterruptSettled(std::chrono::milliseconds limit);
  void PublishProgress(const taskcenter::UserGroupNamespace& ugn, int notify_type,
                       const taskcenter::ProgressRecord& progress) override;
  Status PublishTaskStatusChange(const taskcenter::TaskDO& task, int notify_type) override;
  Status SaveTask(taskcenter::TaskDO& task) override;
  Status SaveTaskType(const taskcenter::TaskTypeDO& type) override;
  Status UpdateTask(const taskcenter::TaskDO& task, bool persistent) override;
  // The OS store decides the claim in one statement; this forwards it ("/claim").
  Result<bool> ClaimTask(const taskcenter::TaskDO& task) override;

 private:
  Options opts_;
  std::mutex settle_mu_;
  std::condition_variable_any settled_cv_;
  bool settled_ = true;
  std::jthread settle_;
};

// Starts the process's task-center client on `nc` with the adapter and registers the
// core's processors; `more_types` are the types that other packages of the process
// register on the client afterwards (settled at the start as the own ones). The
// connection is kept for as long as the client lives.
Status Init(natsasync::Connection nc, std::vector<std::string> more_types = {});
// Stops the client's work (running tasks are paused where they are; the OS service
// hands them out again after a restart). Harmless when none was started.
void Shutdown(std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace tvl::core::coretask
