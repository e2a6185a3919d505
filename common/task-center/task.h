// Records of the task center: task types, tasks and their progress.
//
// A task (TaskDO) is stored by the OS service's task store and run by the process
// that registered its type. Besides its stored fields a task object carries, while a
// process runs it, a runtime part (store handle, type, run context, control
// subscription, one temporary value) that is never serialised; copies of a TaskDO
// share that runtime part and the main progress.
#pragma once

#include <any>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"

namespace tvl::taskcenter {

// TaskStatus values.
inline constexpr char kStatusWaiting[] = "waiting";
inline constexpr char kStatusProcessing[] = "processing";
inline constexpr char kStatusPaused[] = "paused";
inline constexpr char kStatusCancel[] = "cancel";
inline constexpr char kStatusSuccess[] = "success";
inline constexpr char kStatusFailed[] = "failed";
// Listing filter that matches every status.
inline constexpr char kStatusAll[] = "all";

// Message-bus subjects (plain publish and subscribe).
inline constexpr char kSubjectPrefix[] = "tarve_task_center.";
inline constexpr char kConsumerSubject[] = "tarve_task_center.consumer";
// Control words on a task's own subject (exactly 6 bytes each).
inline constexpr char kControlCancel[] = "cancel";
inline constexpr char kControlPaused[] = "paused";

// Push event of progress records.
inline constexpr char kEventProgressUpdate[] = "server_progress_update";

// Error texts.
inline constexpr char kErrTaskEmpty[] = "task is empty";
inline constexpr char kErrUgnEmpty[] = "ugn is empty";
inline constexpr char kErrTaskTypeEmpty[] = "taskType is empty";
inline constexpr char kErrTaskTypeNotExist[] = "task type not exist";
inline constexpr char kErrSubProgress[] = "主进度不存在或子进度总数为0";

// Who receives a task's notices.
enum NotifyType : int { NotifyUser = 1, NotifyUGN = 2, NotifyAll = 3 };
// How a rate is shown.
enum RateType : int { RateBytes = 1, RateCount = 2, RateMultiple = 3 };
// Bits of TaskTypeDO::AbilityFlag.
enum AbilityFlag : int { AbilityRun = 1, AbilityPause = 2, AbilityResume = 4, AbilityCancel = 8, AbilityForceRemove = 16 };

inline constexpr int kDefaultLimit = 10;

using UserGroupNamespace = tvl::osentity::UserGroupNamespace;

// Milliseconds since the epoch; injectable where timing matters.
using NowFn = std::function<int64_t()>;
int64_t SystemNowMs();

// A registered task type.
struct TaskTypeDO {
  std::string TaskType;
  std::string TaskName;
  int NotifyType = 0;
  int64_t NotifyTimeInterval = 0;  // ms; <= 0: no periodic publisher
  double NotifyPercentInterval = 0;
  bool NotifyIncrement = false;
  std::string NotifyIncrementTotalTmpl;  // one integer placeholder ("%d" or "{}")
  bool NotifyRate = false;
  int RateType = 0;
  int64_t Limit = 0;  // <= 0 means 10
  int AbilityFlag = 0;
  bool Persistent = false;
  bool NewInstance = false;  // not serialised

  bool operator==(const TaskTypeDO&) const = default;
};
void to_json(nlohmann::json& j, const TaskTypeDO& t);
void from_json(const nlohmann::json& j, TaskTypeDO& t);  // throws on a wrong type

// The serialised progress record.
struct ProgressRecord {
  std::string Id;
  std::string TaskType;
  std::string TaskTitle;
  int64_t Start = 0;
  int64_t Total = 0;
  int64_t Current = 0;
  std::string Percent = "0";
  std::string ProcessDesc;
  int64_t Remain = 0;
  std::string Rate;
  int64_t Cost = 0;
  nlohmann::json Extra;  // null
  std::string Status;

  bool operator==(const ProgressRecord&) const = default;
};
void to_json(nlohmann::json& j, const ProgressRecord& p);
void from_json(const nlohmann::json& j, ProgressRecord& p);

class TaskCenterHandler;
struct TaskDO;

// A progress with its publication state. Its lock is held while it is changed,
// updated for publication and handed to the store.
class Progress {
 public:
  explicit Progress(ProgressRecord rec = {}) : rec_(std::move(rec)) {}
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // A copy of the record, taken under the lock.
  ProgressRecord Snapshot() const;
  // Changes the record under the lock.
  void Mutate(const std::function<void(ProgressRecord&)>& fn);

 private:
  friend struct TaskDO;
  friend class TaskCenter;
  friend class ProgressTestPeer;
  // A record ready for the store, with its owner and notice type.
  struct Pending {
    std::shared_ptr<TaskCenterHandler> store;
    UserGroupNamespace ugn;
    int notify_type = 0;
    ProgressRecord rec;
  };
  // Updates the record for a publication at `now`; the copy to hand to the store, or
  // nothing. mu_ held.
  std::optional<Pending> PrepareLocked(int64_t now);
  // Hands a prepared record to the store. Called with deliver_mu_ held and mu_ NOT
  // held: the store may lock itself and read this progress again.
  void Deliver(const std::optional<Pending>& p);
  void Publish(int64_t now);
  void StartPeriodic(std::stop_token run);
  void StopPeriodic();  // never call with the lock held

  // deliver_mu_ orders publications (prepare, then deliver) and is taken before mu_;
  // no call leaves this object while mu_ is held.
  std::mutex deliver_mu_;
  mutable std::mutex mu_;
  ProgressRecord rec_;
  UserGroupNamespace ugn_;
  std::optional<TaskTypeDO> type_;
  std::shared_ptr<TaskCenterHandler> store_;
  NowFn now_;
  int64_t last_time_ = 0;
  int64_t last_current_ = 0;
  std::jthread periodic_;
  std::condition_variable_any periodic_cv_;
  std::mutex periodic_mu_;
};

// Runtime part of a task object; shared by its copies.
struct TaskRuntime {
  std::recursive_mutex mu;  // serialises the run's end, control words and reports
  std::shared_ptr<TaskCenterHandler> store;
  std::optional<TaskTypeDO> type;
  NowFn now = SystemNowMs;
  std::stop_source run;  // context of the current run
  bool finished = false;  // the run's final state was reported
  bool run_done = true;
  std::condition_variable_any run_done_cv;
  std::any temp;
};

// One task.
struct TaskDO {
  uint64_t Id = 0;
  UserGroupNamespace UGN;
  std::string UUID;
  std::string TaskType;
  std::string TaskTitle;
  nlohmann::json CurrentContent;  // null for a fresh run
  nlohmann::json Payload;         // the processor's input, or null
  std::string Status;
  bool Deleted = false;
  int64_t StartAt = 0;
  int64_t EndAt = 0;
  std::shared_ptr<taskcenter::Progress> Progress;  // main progress, or null
  std::string ErrMsg;

  std::shared_ptr<TaskRuntime> rt = std::make_shared<TaskRuntime>();

  // The task's control subject: "tarve_task_center." + UUID.
  std::string EventUUID() const;
  // Context of the current run, cancelled by a control word.
  std::stop_token GetTaskCtx() const;
  // JSON-encodes the value into CurrentContent (stored with the next state report).
  template <class T>
  void SaveCurrentContent(const T& value) {
    std::lock_guard lk(rt->mu);
    CurrentContent = nlohmann::json(value);
  }
  void SaveTempVariable(std::any v);
  std::any GetTempVariable() const;
  void RemoveTempVariable();

  // Progress operations for the processor.
  // Creates the main progress (replacing an earlier one); always succeeds.
  void StartProgress(int64_t total, std::optional<int64_t> current = std::nullopt);
  // A fresh sub-progress id; error when there is no main progress or total is 0.
  tvl::Result<std::string> StartSubProgress(int64_t total, std::optional<int64_t> current = std::nullopt);
  // Adds to the main progress and publishes when due; nothing without one.
  void IncrementProgress(int64_t delta);
  // IncrementProgress bound to this task, to hand out as a callback.
  std::function<void(int64_t)> IncrementCallback();

  // Attaches the store, the type and the clock (done by the client at claim time).
  void Attach(std::shared_ptr<TaskCenterHandler> store, std::optional<TaskTypeDO> type, NowFn now = SystemNowMs);
  // Stops the main progress's periodic publisher, if any.
  void StopProgressPublisher();

  // A copy of the stored fields with a fresh runtime part and a copy of the progress.
  TaskDO Detached() const;
};
void to_json(nlohmann::json& j, const TaskDO& t);
void from_json(const nlohmann::json& j, TaskDO& t);  // throws on a wrong type

// Decodes a JSON object into a record; an error for anything else (wrong types
// included) names what was wrong.
tvl::Result<TaskDO> ParseTaskDO(std::string_view body);
tvl::Result<TaskTypeDO> ParseTaskTypeDO(std::string_view body);

// "%.2f MB/s" and the other rate texts.
std::string RateText(int rate_type, double x);
// The done share with four decimals: "0.2500".
std::string PercentText(int64_t current, int64_t total);
// A fresh random UUID (version 4, lower-case canonical form).
std::string NewUUID();

// Builders: they only fill fields.
class TaskTypeDOBuilder {
 public:
  TaskTypeDOBuilder& TaskType(std::string v) { t_.TaskType = std::move(v); return *this; }
  TaskTypeDOBuilder& TaskName(std::string v) { t_.TaskName = std::move(v); return *this; }
  TaskTypeDOBuilder& NotifyType(int v) { t_.NotifyType = v; return *this; }
  TaskTypeDOBuilder& NotifyTimeInterval(int64_t v) { t_.NotifyTimeInterval = v; return *this; }
  TaskTypeDOBuilder& NotifyRate(bool v) { t_.NotifyRate = v; return *this; }
  TaskTypeDOBuilder& RateType(int v) { t_.RateType = v; return *this; }
  TaskTypeDOBuilder& Limit(int64_t v) { t_.Limit = v; return *this; }
  TaskTypeDOBuilder& Persistent(bool v) { t_.Persistent = v; return *this; }
  TaskTypeDOBuilder& NewInstance(bool v) { t_.NewInstance = v; return *this; }
  TaskTypeDO Build() const { return t_; }

 private:
  TaskTypeDO t_;
};
inline TaskTypeDOBuilder NewTaskTypeDOBuilder() { return {}; }

class TaskDOBuilder {
 public:
  TaskDOBuilder& UGN(UserGroupNamespace v) { t_.UGN = std::move(v); return *this; }
  TaskDOBuilder& TaskType(std::string v) { t_.TaskType = std::move(v); return *this; }
  TaskDOBuilder& TaskTitle(std::string v) { t_.TaskTitle = std::move(v); return *this; }
  template <class T>
  TaskDOBuilder& Payload(const T& v) {
    try {
      t_.Payload = nlohmann::json(v);
    } catch (const std::exception&) {
      t_.Payload = nullptr;
    }
    return *this;
  }
  std::shared_ptr<TaskDO> Build() const { return std::make_shared<TaskDO>(t_.Detached()); }

 private:
  TaskDO t_;
};
inline TaskDOBuilder NewTaskDOBuilder() { return {}; }

}  // namespace tvl::taskcenter
