// The store interface of the task-center client.
//
// Implemented by the OS service's task store on its tables, and by the core server's
// adapter over the OS service's task routes. Called from many threads at once, by
// clients in several processes: whatever two callers must not both do (claiming one
// waiting task) is decided by the store itself, atomically.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/task-center/task.h"

namespace tvl::taskcenter {

class TaskCenterHandler {
 public:
  virtual ~TaskCenterHandler() = default;
  // Up to `limit` tasks of the type in the status, oldest first (0: none, negative:
  // all); empty on any failure.
  virtual std::vector<TaskDO> ExtractTasksByType(const std::string& task_type, const std::string& status,
                                                 int64_t limit) = 0;
  // Settles the tasks that an earlier run left in "processing".
  virtual void HandleInterruptTask() = 0;
  // Pushes a progress record to the audience of the notify type.
  virtual void PublishProgress(const UserGroupNamespace& ugn, int notify_type, const ProgressRecord& progress) = 0;
  // Pushes a failure notice for a failed task.
  virtual tvl::Status PublishTaskStatusChange(const TaskDO& task, int notify_type) = 0;
  // Inserts a new task; may give the task a fresh uuid.
  virtual tvl::Status SaveTask(TaskDO& task) = 0;
  // Inserts or updates a task type.
  virtual tvl::Status SaveTaskType(const TaskTypeDO& type) = 0;
  // Records a task's new state, or removes it (finished, not persistent).
  virtual tvl::Status UpdateTask(const TaskDO& task, bool persistent) = 0;
  // Claims a listed task for a run, in one atomic step: only while its stored row (the
  // same task: id, uuid and owner) is still "waiting", the row takes status
  // "processing" with the task's start and end, resume point, progress and error text.
  // True when this call claimed the task; false when it was gone or no longer waiting
  // (cancelled, paused, or claimed by another worker), and nothing was changed; an
  // error when the store could not be asked.
  virtual tvl::Result<bool> ClaimTask(const TaskDO& task) = 0;
};

}  // namespace tvl::taskcenter
