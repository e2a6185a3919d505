// The tables of the system schema "tarve_system": installed apps, apps per space, the
// file-event subscriptions and chat robots of apps, sync spaces, tasks and task types.
//
// Each record lists its columns once in Def() (tvl::db::Table), from which the
// relational database service creates and migrates the table and the callers read and
// write rows:
//
//   #include "common/db/db.h"
//   #include "os/internal/pkg/sysmodel/sysmodel.h"
//   // inside rdb->ExecSys([&](tvl::db::Handle& h) -> tvl::Status { ... }):
//   tvl::sysmodel::TaskEntity t;
//   t.UUID = uuid; t.TaskType = "copy"; t.Status = "running"; t.Username = "alice";
//   if (auto st = tvl::db::Insert(h, tvl::sysmodel::TaskEntity::Def(), t); !st) return st;
//   auto page = tvl::db::Find(h, tvl::sysmodel::TaskEntity::Def(),
//                             "WHERE \"username\" = ? AND NOT \"deleted\" ORDER BY \"id\" DESC LIMIT ? OFFSET ?",
//                             {"alice", int64_t{20}, int64_t{0}});
//
// A second row with an existing app code, task uuid or task type is refused by the
// unique indexes (tvl::db::IsUniqueViolation tells that error apart).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/db/table.h"
#include "common/osentity/owner_triple.h"

namespace tvl::sysmodel {

inline constexpr std::string_view kSystemSchema = "tarve_system";
inline constexpr std::string_view kTableApp = "tarve_app";
inline constexpr std::string_view kTableAppUser = "tarve_app_user";
inline constexpr std::string_view kTableAppEventRegister = "tarve_app_event_register";
inline constexpr std::string_view kTableAppMessageRobotRegister = "tarve_app_message_robot_register";
inline constexpr std::string_view kTableSyncSpace = "tarve_sync_space";
inline constexpr std::string_view kTableTask = "tarve_task";
inline constexpr std::string_view kTableTaskType = "tarve_task_type";

using Owner = osentity::UserGroupNamespaceOrmExtend;

// One installed app.
struct App : db::Model {
  std::string AppCode;
  std::string AppName;
  bool IsPreset = false;
  std::optional<nlohmann::json> AppContainer;  // {"appImage","privileged"}; NULL when absent
  std::string AppAddr;
  std::string AppStartCmd;
  std::string HealthCheckURL;
  std::string AppDesc;
  std::string AppVer;
  std::string VerDesc;
  static std::string_view TableName() { return kTableApp; }
  static const db::Table<App>& Def();
};

// An app installed for one space.
struct AppUser : db::Model, Owner {
  std::string AppCode;
  std::string FollowDirs;  // folders joined with ","
  static std::string_view TableName() { return kTableAppUser; }
  static const db::Table<AppUser>& Def();
  osentity::UserGroupNamespace ToUGN() const { return {Username, GroupName, Namespace}; }
};

// One file-event subscription of an app.
struct AppEventRegister : db::Model {
  std::string AppCode;
  std::string EventCode;
  int16_t EventType = 1;
  std::string MediaType;
  std::string FollowDirs;
  std::string ExcludeExts;
  std::string Description;
  std::optional<int16_t> Priority;
  static std::string_view TableName() { return kTableAppEventRegister; }
  static const db::Table<AppEventRegister>& Def();
};

// The result row of tarve_app_user joined with tarve_app_event_register on the app code:
// the subscription plus the space's own followed folders ("user_follow_dirs").
struct UserAppEventRegister : AppEventRegister {
  std::string UserFollowDirs;
  static std::string_view TableName() { return kTableAppEventRegister; }
  static const db::Table<UserAppEventRegister>& Def();  // scanning only; never migrated
};

// A chat robot that an app offers.
struct AppMessageRobotRegister : db::Model {
  std::string AppCode;
  std::string RobotCode;
  std::string RobotDesc;
  static std::string_view TableName() { return kTableAppMessageRobotRegister; }
  static const db::Table<AppMessageRobotRegister>& Def();
};

// A folder of a space that the file sync watches.
struct SyncSpaceEntity : db::Model, Owner {
  std::string UFI;
  std::string IgnoreRule;
  static std::string_view TableName() { return kTableSyncSpace; }
  static const db::Table<SyncSpaceEntity>& Def();
  osentity::UserGroupNamespace ToUGN() const { return {Username, GroupName, Namespace}; }
};

// One task of the task center.
struct TaskEntity : db::Model, Owner {
  std::string UUID;
  std::string TaskType;
  std::string TaskTitle;
  std::optional<nlohmann::json> CurrentContent;  // resume point; NULL when none
  std::optional<nlohmann::json> Payload;         // parameters; NULL when none
  std::string Status = "waiting";
  bool Deleted = false;
  int64_t StartAt = 0;
  int64_t EndAt = 0;
  std::optional<nlohmann::json> Progress;  // last progress record; NULL when none
  std::string ErrMsg;
  static std::string_view TableName() { return kTableTask; }
  static const db::Table<TaskEntity>& Def();
  osentity::UserGroupNamespace ToUGN() const { return {Username, GroupName, Namespace}; }
};

// One registered task type. NotifyTimeInterval, Limit and AbilityFlag are 64-bit here
// and 32-bit columns: a value above 2,147,483,647 is refused by the database.
struct TaskTypeEntity : db::Model {
  std::string TaskType;
  std::string TaskName;
  int16_t NotifyType = 0;
  int64_t NotifyTimeInterval = 0;
  double NotifyPercentInterval = 0;
  bool NotifyRate = false;
  int16_t RateType = 0;
  int64_t Limit = 0;
  int64_t AbilityFlag = 0;
  bool Persistent = false;
  static std::string_view TableName() { return kTableTaskType; }
  static const db::Table<TaskTypeEntity>& Def();
};

// The seven tables of the system schema in the order they are migrated.
std::vector<const db::TableDef*> SystemTables();

}  // namespace tvl::sysmodel
