// The app, notice and task-store calls of the typed OS client (areas "/os/app",
// "/os/notify" and "/os/task"). Success is exactly the code "A00200". The list calls
// marked quiet give an empty list on any failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/osentity/notify.h"
#include "common/osentity/owner_triple.h"
#include "common/task-center/task.h"
#include "common/tvlerrors/error.h"

namespace tvl::core::gateway {

inline constexpr std::string_view kAreaApp = "/os/app";
inline constexpr std::string_view kAreaTask = "/os/task";

// ---- Apps ----
Result<osentity::AppInfo> GetAppInfoByUser(std::string_view app_code);
// The apps installed for the space of the triple (sent as the owner headers).
Result<std::vector<osentity::AppInfo>> GetInstalledAppList(const osentity::UserGroupNamespace& ugn);
std::vector<osentity::AppInfo> GetPresetAppList();  // quiet
std::vector<osentity::AppInfo> GetNormalAppList();  // quiet
Status AddAppUser(const std::vector<osentity::AppUserInfo>& users);
Status InstallApp(const osentity::UserGroupNamespace& ugn, std::string_view app_code);
Status UpdateApp(const osentity::UserGroupNamespace& ugn, std::string_view app_code);
// Quiet. Without a filter no query is sent; with one, "appCodes" (joined by ",") and
// "robotCode" (also when empty).
std::vector<osentity::AppMessageRobotInfo> GetAppMessageRobotInfo(
    const osentity::UserGroupNamespace& ugn, const std::optional<osentity::GetMessageRobotParam>& filter);

// ---- Notices ----
// A stored system notice to everybody ("server_notice", source "system"); a crash while
// building or sending it is caught and reported as no error.
Status SystemNotify(std::string_view type, std::string_view title, std::string_view content,
                    std::string_view biz_func, std::string_view biz_args);

// ---- Task store ----
Status SaveTaskType(const taskcenter::TaskTypeDO& t);
Status SaveTask(const taskcenter::TaskDO& t);
Status UpdateTask(const taskcenter::TaskDO& t, bool persistent);
// The store's atomic claim of a listed task ("/claim"): true when it was won, false
// when the task was no longer waiting; a reply that is not a yes or no is an error.
Result<bool> ClaimTask(const taskcenter::TaskDO& t);
// Marks the "processing" tasks of the types failed ("执行中断"), with before_ms > 0 only
// those last changed before it: the count marked.
Result<int64_t> InterruptTasks(const std::vector<std::string>& task_types, int64_t before_ms = 0);
// notify_type: 1 the user, 2 the owner triple, 3 everybody.
Status PublishTaskStatusChange(const taskcenter::TaskDO& t, int notify_type);
std::vector<taskcenter::TaskDO> ExtractTasksByType(std::string_view task_type, std::string_view status,
                                                   int limit);  // quiet

}  // namespace tvl::core::gateway
