// A store for tests that steers the moment between a listing and a claim.
//
// HookedStore hands every call to another store (the in-memory one, or a real one) and
// runs a hook after each listing (ExtractTasksByType), before the client sees the
// listed tasks: a test cancels or pauses a listed task there, or holds two workers
// until both have listed the same task, at exactly that moment and without sleeping.
// Thread-safe as far as the inner store and the hook are.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "common/task-center/handler.h"

namespace tvl::taskcenter::testing {

class HookedStore : public TaskCenterHandler {
 public:
  // Called on the listing's thread with what the inner store listed.
  using AfterList = std::function<void(const std::vector<TaskDO>& listed)>;

  HookedStore(std::shared_ptr<TaskCenterHandler> inner, AfterList after_list)
      : inner_(std::move(inner)), after_list_(std::move(after_list)) {}

  std::vector<TaskDO> ExtractTasksByType(const std::string& task_type, const std::string& status,
                                         int64_t limit) override;
  void HandleInterruptTask() override { inner_->HandleInterruptTask(); }
  void PublishProgress(const UserGroupNamespace& ugn, int notify_type, const ProgressRecord& progress) override {
    inner_->PublishProgress(ugn, notify_type, progress);
  }
  tvl::Status PublishTaskStatusChange(const TaskDO& task, int notify_type) override {
    return inner_->PublishTaskStatusChange(task, notify_type);
  }
  tvl::Status SaveTask(TaskDO& task) override { return inner_->SaveTask(task); }
  tvl::Status SaveTaskType(const TaskTypeDO& type) override { return inner_->SaveTaskType(type); }
  tvl::Status UpdateTask(const TaskDO& task, bool persistent) override { return inner_->UpdateTask(task, persistent); }
  tvl::Result<bool> ClaimTask(const TaskDO& task) override { return inner_->ClaimTask(task); }

 private:
  std::shared_ptr<TaskCenterHandler> inner_;
  AfterList after_list_;
};

}  // namespace tvl::taskcenter::testing
