/*
 * Keeps tasks in a map under one mutex and logs what is published, so a test can drive a client
 * and then inspect the outcome. SaveTask adds a waiting or other row, ClaimTask moves a waiting
 * one to processing, and UpdateTask writes later states or removes the row. Those three notify the
 * condition variable that WaitStatus sleeps on.
 */
#include "common/task-center/testing/memory_store.h"

namespace tvl::taskcenter::testing {

std::vector<TaskDO> MemoryStore::ExtractTasksByType(const std::string& task_type, const std::string& status,
                                                    int64_t limit) {
  std::lock_guard lk(mu_);
  ++extract_calls_;
  std::vector<TaskDO> out;
  for (auto& [id, row] : rows_) {
    // A negative limit means no limit, while 0 gives an empty list. The check comes before the
    // push, so limit 2 stops at the third row.
    if (limit >= 0 && static_cast<int64_t>(out.size()) >= limit) break;
    if (row.TaskType == task_type && row.Status == status) out.push_back(row.Detached());
  }
  return out;
}

void MemoryStore::HandleInterruptTask() {
  std::lock_guard lk(mu_);
  ++interrupt_calls_;
  for (auto& [id, row] : rows_) {
    if (row.Status == kStatusProcessing) {
      row.Status = kStatusFailed;
      row.ErrMsg = "执行中断";
    }
  }
}

void MemoryStore::PublishProgress(const UserGroupNamespace& ugn, int notify_type, const ProgressRecord& progress) {
  std::lock_guard lk(mu_);
  published_.push_back({ugn, notify_type, progress});
}

tvl::Status MemoryStore::PublishTaskStatusChange(const TaskDO& task, int) {
  std::lock_guard lk(mu_);
  changes_.push_back(task.UUID + ":" + task.Status);
  return tvl::Ok();
}

tvl::Status MemoryStore::SaveTask(TaskDO& task) {
  std::lock_guard lk(mu_);
  // A UUID already in use is replaced in the caller's own task, so callers must read task.UUID
  // after saving, not before.
  for (auto& [id, row] : rows_) {
    if (row.UUID == task.UUID) task.UUID = NewUUID();
  }
  TaskDO row = task.Detached();
  row.Id = next_id_++;
  // The caller needs the new id as well, because ClaimTask looks the row up by it.
  task.Id = row.Id;
  rows_.emplace(row.Id, std::move(row));
  cv_.notify_all();
  return tvl::Ok();
}

tvl::Status MemoryStore::SaveTaskType(const TaskTypeDO& type) {
  std::lock_guard lk(mu_);
  types_[type.TaskType] = type;
  return tvl::Ok();
}

tvl::Status MemoryStore::UpdateTask(const TaskDO& task, bool persistent) {
  std::lock_guard lk(mu_);
  // Fails before touching the row, so the stored state stays as it was.
  if (fail_updates_) return tvl::Err("store is down");
  for (auto it = rows_.begin(); it != rows_.end(); ++it) {
    if (it->second.UUID != task.UUID) continue;
    // Only success and cancel remove a non-persistent row. A failed one stays, so its ErrMsg can
    // still be read.
    if (!persistent && (task.Status == kStatusSuccess || task.Status == kStatusCancel)) {
      rows_.erase(it);
    } else {
      auto& row = it->second;
      row.Status = task.Status;
      row.StartAt = task.StartAt;
      row.EndAt = task.EndAt;
      row.ErrMsg = task.ErrMsg;
      row.CurrentContent = task.CurrentContent;
      // The row gets a new Progress built from a snapshot, so later steps of the running task
      // don't change what is stored.
      row.Progress = task.Progress ? std::make_shared<taskcenter::Progress>(task.Progress->Snapshot()) : nullptr;
    }
    // Also needed after the erase, which leaves the iterator invalid for another step.
    break;
  }
  cv_.notify_all();
  return tvl::Ok();
}

tvl::Result<bool> MemoryStore::ClaimTask(const TaskDO& task) {
  std::lock_guard lk(mu_);
  ++claim_calls_;
  if (fail_updates_) return tvl::Err("store is down");
  auto it = rows_.find(task.Id);
  // Check and change happen under one lock. Of two claims on a waiting row, the second finds it
  // processing and gets false.
  if (it == rows_.end() || it->second.UUID != task.UUID || it->second.Status != kStatusWaiting) return false;
  auto& row = it->second;
  row.Status = kStatusProcessing;
  row.StartAt = task.StartAt;
  row.EndAt = task.EndAt;
  row.ErrMsg = task.ErrMsg;
  row.CurrentContent = task.CurrentContent;
  row.Progress = task.Progress ? std::make_shared<taskcenter::Progress>(task.Progress->Snapshot()) : nullptr;
  cv_.notify_all();
  return true;
}

std::optional<TaskDO> MemoryStore::Get(const std::string& uuid) {
  std::lock_guard lk(mu_);
  for (auto& [id, row] : rows_) {
    if (row.UUID == uuid) return row.Detached();
  }
  return std::nullopt;
}

std::vector<MemoryStore::Published> MemoryStore::Progresses() {
  std::lock_guard lk(mu_);
  return published_;
}

std::vector<std::string> MemoryStore::StatusChanges() {
  std::lock_guard lk(mu_);
  return changes_;
}

int MemoryStore::extract_calls() {
  std::lock_guard lk(mu_);
  return extract_calls_;
}

int MemoryStore::claim_calls() {
  std::lock_guard lk(mu_);
  return claim_calls_;
}

int MemoryStore::interrupt_calls() {
  std::lock_guard lk(mu_);
  return interrupt_calls_;
}

bool MemoryStore::WaitStatus(const std::string& uuid, const std::string& status, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // The condition is checked under the lock at the start and after each notification. A missing
  // row satisfies only "gone", even if it never existed. Running out of time returns false.
  return cv_.wait_for(lk, limit, [&] {
    for (auto& [id, row] : rows_) {
      if (row.UUID == uuid) return row.Status == status;
    }
    return status == "gone";
  });
}

void MemoryStore::SetWaiting(const std::string& uuid, bool clear_resume_point) {
  std::lock_guard lk(mu_);
  for (auto& [id, row] : rows_) {
    if (row.UUID != uuid) continue;
    row.Status = kStatusWaiting;
    // Without clearing, StartAt and CurrentContent survive, so the task can go on from where it
    // stopped.
    if (clear_resume_point) {
      row.StartAt = 0;
      row.EndAt = 0;
      row.CurrentContent = nullptr;
    }
  }
}

void MemoryStore::SetStatus(const std::string& uuid, const std::string& status) {
  std::lock_guard lk(mu_);
  for (auto& [id, row] : rows_) {
    if (row.UUID == uuid) row.Status = status;
  }
  cv_.notify_all();
}

void MemoryStore::FailUpdates(bool fail) {
  std::lock_guard lk(mu_);
  fail_updates_ = fail;
}

}  // namespace tvl::taskcenter::testing
