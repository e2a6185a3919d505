// An in-memory TaskCenterHandler for tests and benchmarks of the task-center client.
// It keeps rows as the OS service's store does (oldest first, finished rows of
// non-persistent types removed) and records every publication. Thread-safe.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "common/task-center/handler.h"

namespace tvl::taskcenter::testing {

class MemoryStore : public TaskCenterHandler {
 public:
  struct Published {
    UserGroupNamespace ugn;
    int notify_type;
    ProgressRecord progress;
  };

  std::vector<TaskDO> ExtractTasksByType(const std::string& task_type, const std::string& status,
                                         int64_t limit) override;
  void HandleInterruptTask() override;
  void PublishProgress(const UserGroupNamespace& ugn, int notify_type, const ProgressRecord& progress) override;
  tvl::Status PublishTaskStatusChange(const TaskDO& task, int notify_type) override;
  tvl::Status SaveTask(TaskDO& task) override;
  tvl::Status SaveTaskType(const TaskTypeDO& type) override;
  tvl::Status UpdateTask(const TaskDO& task, bool persistent) override;
  // Under the store's lock: the row of the same id and uuid, only while "waiting".
  tvl::Result<bool> ClaimTask(const TaskDO& task) override;

  // Inspection. A task that has no row gives nothing.
  std::optional<TaskDO> Get(const std::string& uuid);
  std::vector<Published> Progresses();
  std::vector<std::string> StatusChanges();  // "<uuid>:<status>" in order
  int interrupt_calls();
  int extract_calls();
  int claim_calls();
  // Waits (bounded) until the task's stored status is `status`; "gone" waits for the
  // row to disappear.
  bool WaitStatus(const std::string& uuid, const std::string& status,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sets a stored task's fields as the store's resume and retry do.
  void SetWaiting(const std::string& uuid, bool clear_resume_point);
  // Sets a stored task's status alone, as a cancel or pause by a user does.
  void SetStatus(const std::string& uuid, const std::string& status);
  // Makes the next UpdateTask and ClaimTask calls fail.
  void FailUpdates(bool fail);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, TaskDO> rows_;  // by id: oldest first
  std::map<std::string, TaskTypeDO> types_;
  std::vector<Published> published_;
  std::vector<std::string> changes_;
  int interrupt_calls_ = 0;
  int extract_calls_ = 0;
  int claim_calls_ = 0;
  bool fail_updates_ = false;
};

}  // namespace tvl::taskcenter::testing
