// Conversions of the task rows into the task center's records (the task store's read
// side).
//
//   tvl::taskcenter::TaskDO t = tvl::sysmodel::ToTaskDO(row);
#pragma once

#include "common/task-center/task.h"
#include "os/internal/pkg/sysmodel/sysmodel.h"

namespace tvl::sysmodel {

// Id, owner triple, uuid, type, title, status, deleted, start, end and error copied; the
// resume point only when the column is not NULL; the payload always (JSON null for
// NULL); the progress decoded when the column is not NULL (an undecodable one is left
// out), with its status set to the row's status.
taskcenter::TaskDO ToTaskDO(const TaskEntity& row);

// The ten stored fields; NotifyIncrement false and NotifyIncrementTotalTmpl empty.
taskcenter::TaskTypeDO ToTaskTypeDO(const TaskTypeEntity& row);

}  // namespace tvl::sysmodel
