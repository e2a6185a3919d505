// The task store: the persistent half of the task center, in the OS service alone.
//
// It keeps tasks and task types in "tarve_task" and "tarve_task_type" of the system
// schema, hands out waiting tasks and decides their claims (one worker wins each),
// records every change the clients report, pushes progress and failure notices, and
// steers running tasks by publishing control words on the message bus. It never runs
// a task.
//
// Every operation on a task that arrives from outside names the owner triple with
// the task: a task is found only together with its full owner triple (table form, so
// every member of a group space addresses the group's tasks), and another owner's
// uuid answers "任务不存在".
//
// Thread-safe: every operation runs its database work in a transaction of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/natsasync/bus.h"
#include "common/osentity/notify.h"
#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "common/task-center/client.h"
#include "common/task-center/handler.h"

namespace tvl::db {
class Handle;
}

namespace tvl::taskstore {

using taskcenter::TaskDO;
using taskcenter::TaskTypeDO;
using UserGroupNamespace = osentity::UserGroupNamespace;

inline constexpr char kErrTaskNotExist[] = "任务不存在";
inline constexpr char kErrTaskStatus[] = "任务状态错误";
inline constexpr char kErrInterrupted[] = "执行中断";
inline constexpr char kKeyTaskFailedTitle[] = "error.task.task_failed_message";
inline constexpr char kKeyTaskFailed[] = "error.task.failed";
// Longest task title and error text the table keeps (characters).
inline constexpr size_t kMaxTextChars = 255;

// Runs a function in one transaction on the system schema (the relational database
// service's ExecSys).
using SysTx = std::function<Status(const std::function<Status(db::Handle&)>&)>;

// Pushes notices to clients (the notification service).
class NoticePusher {
 public:
  virtual ~NoticePusher() = default;
  virtual Status PublishToAll(const osentity::CommonNotify& n) = 0;
  virtual Status PublishToUGN(const UserGroupNamespace& ugn, const osentity::CommonNotify& n) = 0;
  virtual Status PublishToUser(const std::string& username, const osentity::CommonNotify& n) = 0;
};

// Translates an i18n key into the device's default language.
using Translator = std::function<std::string(const std::string& key, const std::vector<std::string>& args)>;
// The process's i18n controller, or the key itself when none is loaded.
std::string DefaultTranslate(const std::string& key, const std::vector<std::string>& args);

class TaskCenterApp : public taskcenter::TaskCenterHandler {
 public:
  struct Deps {
    SysTx tx;
    std::shared_ptr<NoticePusher> pusher;  // may be null: notices are dropped
    natsasync::Connection nc;              // control words and wake-ups
    Translator translate = DefaultTranslate;
  };
  explicit TaskCenterApp(Deps deps);

  // The OS service's own client (for wake-ups and its processors). Set once at start.
  // Held weakly: the client holds the store, and the store must not keep its client
  // alive in return.
  void SetClient(const std::shared_ptr<taskcenter::TaskCenter>& client) { client_ = client; }

  // ---- TaskCenterHandler ----
  std::vector<TaskDO> ExtractTasksByType(const std::string& task_type, const std::string& status,
                                         int64_t limit) override;
  void HandleInterruptTask() override;
  // The same for the tasks of the given types only (those another process runs, as it
  // starts), and with before_ms > 0 only those last changed before that time (ms since
  // the epoch): a task the starting process has claimed since is its own. The count of
  // tasks marked, or the database's error.
  tvl::Result<int64_t> HandleInterruptTaskOf(const std::vector<std::string>& task_types, int64_t before_ms = 0);
  void PublishProgress(const UserGroupNamespace& ugn, int notify_type,
                       const taskcenter::ProgressRecord& progress) override;
  // A failed task's notice; refuses a failed task without owner triple.
  tvl::Status PublishTaskStatusChange(const TaskDO& task, int notify_type) override;
  // Refuses a task without owner triple ("ugn is empty").
  tvl::Status SaveTask(TaskDO& task) override;
  // Inserts, or updates the non-zero fields of the stored type.
  tvl::Status SaveTaskType(const TaskTypeDO& type) override;
  // Records the task's state in the row of its uuid and owner, or deletes that row
  // (finished "success"/"cancel" of a non-persistent type).
  tvl::Status UpdateTask(const TaskDO& task, bool persistent) override;
  // One conditional UPDATE of the row of the task's id, uuid and owner where the
  // status is still "waiting": won when it changed a row.
  tvl::Result<bool> ClaimTask(const TaskDO& task) override;

  // ---- Operations of the task routes, each with the caller's owner triple ----
  // A read that the database could not answer is its error, never an empty answer: a
  // client must not take "the database is down" for "there is nothing".
  // "任务不存在" when no such task of the owner exists.
  tvl::Result<TaskDO> GetTask(const UserGroupNamespace& owner, const std::string& uuid);
  // Total and one page, newest first.
  tvl::Result<std::pair<int64_t, std::vector<TaskDO>>> ListTask(const UserGroupNamespace& owner,
                                                                const std::string& task_type,
                                                                const std::string& status, bool deleted,
                                                                const restjson::Pagination& page);
  tvl::Result<std::vector<TaskTypeDO>> ListTaskType();
  tvl::Result<bool> ExistTask(const UserGroupNamespace& owner, const std::string& uuid);
  tvl::Status PauseTask(const UserGroupNamespace& owner, const std::string& uuid);
  tvl::Status ResumeTask(const UserGroupNamespace& owner, const std::string& uuid);
  tvl::Status CancelTask(const UserGroupNamespace& owner, const std::string& uuid);
  tvl::Status RetryTask(const UserGroupNamespace& owner, const std::string& uuid);
  tvl::Status RemoveTask(const UserGroupNamespace& owner, const std::string& uuid, bool force);
  tvl::Status ClearTask(const UserGroupNamespace& owner, const std::string& task_type, const std::string& status);

 private:
  tvl::Status PublishControl(const std::string& uuid, const char* word);
  void Trigger(const std::string& task_type);
  void Push(int notify_type, const UserGroupNamespace& ugn, const osentity::CommonNotify& n);

  Deps deps_;
  std::weak_ptr<taskcenter::TaskCenter> client_;
};

// The store and the OS service's task center: builds the store, starts the client on
// the same connection (which settles interrupted tasks) and lets `register_types`
// register the service's own processors. The client's start error, and no store, on
// failure. The application start calls it once.
tvl::Result<std::shared_ptr<TaskCenterApp>> Start(TaskCenterApp::Deps deps,
                                                  const std::function<void(taskcenter::TaskCenter&)>& register_types = {});

}  // namespace tvl::taskstore
