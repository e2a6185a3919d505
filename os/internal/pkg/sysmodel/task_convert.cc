/*
 * Copies stored task and task-type rows field by field into the task center's records. Both
 * functions only read the row they are given and run no query.
 */
#include "os/internal/pkg/sysmodel/task_convert.h"

#include <spdlog/spdlog.h>

#include "common/log/log.h"

namespace tvl::sysmodel {

taskcenter::TaskDO ToTaskDO(const TaskEntity& row) {
  taskcenter::TaskDO t;
  t.Id = row.ID;
  t.UGN = row.ToUGN();
  t.UUID = row.UUID;
  t.TaskType = row.TaskType;
  t.TaskTitle = row.TaskTitle;
  t.Status = row.Status;
  t.Deleted = row.Deleted;
  t.StartAt = row.StartAt;
  t.EndAt = row.EndAt;
  t.ErrMsg = row.ErrMsg;
  if (row.CurrentContent) t.CurrentContent = *row.CurrentContent;
  t.Payload = row.Payload ? *row.Payload : nlohmann::json();
  if (row.Progress) {
    try {
      auto rec = row.Progress->get<taskcenter::ProgressRecord>();
      // The status inside the saved record can differ from the column: "running" in the JSON with
      // "paused" in the row gives "paused".
      rec.Status = row.Status;
      t.Progress = std::make_shared<taskcenter::Progress>(std::move(rec));
    } catch (const std::exception& e) {
      // A decoding failure costs only the progress: the pointer stays null and the rest of the
      // task is still returned.
      TVL_LOGW("task {}: progress not readable: {}", row.UUID, e.what());
    }
  }
  return t;
}

taskcenter::TaskTypeDO ToTaskTypeDO(const TaskTypeEntity& row) {
  taskcenter::TaskTypeDO t;
  t.TaskType = row.TaskType;
  t.TaskName = row.TaskName;
  t.NotifyType = row.NotifyType;
  t.NotifyTimeInterval = row.NotifyTimeInterval;
  t.NotifyPercentInterval = row.NotifyPercentInterval;
  t.NotifyRate = row.NotifyRate;
  t.RateType = row.RateType;
  t.Limit = row.Limit;
  // The record holds an int; the column is 32 bits wide, so a value read from the table fits.
  t.AbilityFlag = static_cast<int>(row.AbilityFlag);
  t.Persistent = row.Persistent;
  t.NotifyIncrement = false;
  t.NotifyIncrementTotalTmpl.clear();
  return t;
}

}  // namespace tvl::sysmodel
