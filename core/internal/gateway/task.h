// The OS service's task store as the core's task-center client reaches it (under
// "/os/task"). Every call is a server-to-server one: no identity headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/task-center/task.h"
#include "core/internal/gateway/gateway.h"

namespace tvl::core::gateway {

inline constexpr std::string_view kAreaTask = "/os/task";

// POST "/type/save", "/save", "/update?persistent=…", "/status/change?notifyType=N"
// with the record as the body.
Status SaveTaskType(const taskcenter::TaskTypeDO& t);
Status SaveTask(const taskcenter::TaskDO& t);
Status UpdateTask(const taskcenter::TaskDO& t, bool persistent);
Status PublishTaskStatusChange(const taskcenter::TaskDO& t, int notify_type);
// GET "/extract?taskType=…&status=…&limit=N". Quiet: any failure gives no task.
std::vector<taskcenter::TaskDO> ExtractTasksByType(const std::string& task_type, const std::string& status,
                                                   int64_t limit);

}  // namespace tvl::core::gateway
