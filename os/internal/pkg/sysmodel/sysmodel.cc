/*
 * Binds the system model's structs to database tables, giving each column its SQL type,
 * constraints, indexes, comment and JSON name. Each Def() builds its table description once, on
 * the first call, in a function-local static; C++ makes that initialization thread-safe, and later
 * calls return the same object. SystemTables collects the definitions in one list. A change to a
 * column here affects both the database side and the JSON names, so the two have to be considered
 * together.
 */
#include "os/internal/pkg/sysmodel/sysmodel.h"

namespace tvl::sysmodel {

using namespace tvl::db;

const Table<App>& App::Def() {
  // Default() takes SQL text, not a C++ value: "''" is the empty string literal and "false" a
  // boolean. app_code has no default, so an insert must supply it, and it must be unique.
  // app_container isn't marked NotNull and may be null.
  static const Table<App> t = Table<App>(std::string(kTableApp))
      .WithModel()
      .Col("app_code", &App::AppCode, Varchar(50).NotNull().Unique().Comment("应用代码").Json("appCode"))
      .Col("app_name", &App::AppName, Varchar(100).NotNull().Default("''").Comment("应用名称").Json("appName"))
      .Col("is_preset", &App::IsPreset, Bool().NotNull().Default("false").Comment("是否是预置应用").Json("isPreset"))
      .Col("app_container", &App::AppContainer, Jsonb().Comment("应用容器信息").Json("appContainer"))
      .Col("app_addr", &App::AppAddr, Varchar(100).NotNull().Default("''").Comment("应用访问地址").Json("appAddr"))
      .Col("app_start_cmd", &App::AppStartCmd, Varchar(500).NotNull().Default("''").Comment("应用启动命令").Json("appStartCmd"))
      .Col("health_check_url", &App::HealthCheckURL, Varchar(500).NotNull().Default("''").Comment("健康检测URL").Json("healthCheckUrl"))
      .Col("app_desc", &App::AppDesc, Varchar(1000).NotNull().Default("''").Comment("应用描述").Json("appDesc"))
      .Col("app_ver", &App::AppVer, Varchar(50).NotNull().Default("''").Comment("应用版本").Json("appVer"))
      .Col("ver_desc", &App::VerDesc, Varchar(1000).NotNull().Default("''").Comment("版本描述").Json("verDesc"));
  return t;
}

// The owner columns are written out here instead of using WithOwner(), because each also joins the
// unique index "app_space" over app code, user, group and namespace. A second row with the same
// four values is refused. NotNull with an empty default matters for this: SQL normally treats
// nulls in a unique index as distinct, so null owners would let duplicates through. Group and
// namespace also share the index "gn".
const Table<AppUser>& AppUser::Def() {
  static const Table<AppUser> t = Table<AppUser>(std::string(kTableAppUser))
      .WithModel()
      .Col("app_code", &AppUser::AppCode,
           Varchar(50).NotNull().Default("''").Index().InUnique("app_space", 1).Comment("应用代码").Json("appCode"))
      .Col("follow_dirs", &AppUser::FollowDirs, Varchar(1000).NotNull().Default("''").Comment("关注目录列表").Json("followDirs"))
      // The owner columns with their usual indexes, and one row per app and space.
      .Col(std::string(osentity::kColUsername), &Owner::Username,
           Varchar(30).NotNull().Default("''").Index().InUnique("app_space", 2)
               .Comment(std::string(osentity::kCommentUsername)).JsonOmitEmpty("username"))
      .Col(std::string(osentity::kColGroupName), &Owner::GroupName,
           Varchar(30).NotNull().Default("''").InIndex("gn").InUnique("app_space", 3)
               .Comment(std::string(osentity::kCommentGroupName)).JsonOmitEmpty("groupname"))
      .Col(std::string(osentity::kColNamespace), &Owner::Namespace,
           Varchar(30).NotNull().Default("''").InIndex("gn").InUnique("app_space", 4)
               .Comment(std::string(osentity::kCommentNamespace)).JsonOmitEmpty("namespace"));
  return t;
}

namespace {
// Holds the columns common to two row types. The member pointers belong to AppEventRegister, so T
// has to be that type or derive from it. A column added here reaches both types.
template <class T>
Table<T> EventRegisterColumns() {
  // Event type and media type share the index "event_media". priority has neither NotNull nor a
  // default, so a row without one holds null and readers must allow for it.
  return Table<T>(std::string(kTableAppEventRegister))
      .WithModel()
      .Col("app_code", &AppEventRegister::AppCode, Varchar(50).NotNull().Index().Comment("应用代码").Json("appCode"))
      .Col("event_code", &AppEventRegister::EventCode, Varchar(100).NotNull().Default("''").Comment("事件代码").Json("eventCode"))
      .Col("event_type", &AppEventRegister::EventType, SmallInt().NotNull().Default("1").InIndex("event_media").Comment("事件类型").Json("eventType"))
      .Col("media_type", &AppEventRegister::MediaType, Varchar(100).NotNull().Default("''").InIndex("event_media").Comment("媒体类型").Json("mediaType"))
      .Col("follow_dirs", &AppEventRegister::FollowDirs, Varchar(1000).NotNull().Default("''").Comment("关注目录列表").Json("followDirs"))
      .Col("exclude_exts", &AppEventRegister::ExcludeExts, Varchar(1000).NotNull().Default("''").Comment("排除的文件扩展后缀").Json("excludeExts"))
      .Col("description", &AppEventRegister::Description, Varchar(255).NotNull().Default("''").Comment("描述").Json("description"))
      .Col("priority", &AppEventRegister::Priority, SmallInt().Comment("优先级").Json("priority"));
}
}  // namespace

const Table<AppEventRegister>& AppEventRegister::Def() {
  static const Table<AppEventRegister> t = EventRegisterColumns<AppEventRegister>();
  return t;
}

// Uses the same table name as AppEventRegister and adds one nullable column. That column isn't in
// the definition SystemTables lists for this table, so a query for this type has to supply
// user_follow_dirs itself.
const Table<UserAppEventRegister>& UserAppEventRegister::Def() {
  static const Table<UserAppEventRegister> t = EventRegisterColumns<UserAppEventRegister>().Col(
      "user_follow_dirs", &UserAppEventRegister::UserFollowDirs, Text().Json("userFollowDirs"));
  return t;
}

const Table<AppMessageRobotRegister>& AppMessageRobotRegister::Def() {
  // The two codes have separate, non-unique indexes, so these columns alone don't stop the same
  // app and robot pair from being stored twice.
  static const Table<AppMessageRobotRegister> t = Table<AppMessageRobotRegister>(std::string(kTableAppMessageRobotRegister))
      .WithModel()
      .Col("app_code", &AppMessageRobotRegister::AppCode, Varchar(50).NotNull().Default("''").Index().Comment("应用代码").Json("appCode"))
      .Col("robot_code", &AppMessageRobotRegister::RobotCode, Varchar(50).NotNull().Default("''").Index().Comment("机器人code").Json("robotCode"))
      .Col("robot_desc", &AppMessageRobotRegister::RobotDesc, Varchar(255).NotNull().Default("''").Comment("机器人描述").Json("robotDesc"));
  return t;
}

const Table<SyncSpaceEntity>& SyncSpaceEntity::Def() {
  // ufi has no unique constraint of its own, so the definition of this column accepts the same
  // path in several rows.
  static const Table<SyncSpaceEntity> t = Table<SyncSpaceEntity>(std::string(kTableSyncSpace))
      .WithModel()
      .WithOwner()
      .Col("ufi", &SyncSpaceEntity::UFI, Varchar(4096).NotNull().Default("''").Comment("同步空间路径").Json("ufi"))
      .Col("ignore_rule", &SyncSpaceEntity::IgnoreRule, Varchar(500).NotNull().Default("''").Comment("文件忽略规则").Json("ignoreRule"));
  return t;
}

const Table<TaskEntity>& TaskEntity::Def() {
  // The inner quotes in "'waiting'" are needed, as a bare word would be read as an identifier in
  // SQL. uuid is unique but defaults to the empty string: one row could be inserted without it, a
  // second would collide, so give every task its own. start_at and end_at hold 0 until set.
  static const Table<TaskEntity> t = Table<TaskEntity>(std::string(kTableTask))
      .WithModel()
      .Col("uuid", &TaskEntity::UUID, Varchar(50).NotNull().Default("''").Unique().Comment("任务标识").Json("uuid"))
      .Col("task_type", &TaskEntity::TaskType, Varchar(255).NotNull().Default("''").Index().Comment("任务类型").Json("taskType"))
      .Col("task_title", &TaskEntity::TaskTitle, Varchar(255).NotNull().Default("''").Comment("任务标题").Json("taskTitle"))
      .Col("current_content", &TaskEntity::CurrentContent, Jsonb().Comment("当前内容").Json("currentContent"))
      .Col("payload", &TaskEntity::Payload, Jsonb().Comment("任务参数").Json("payload"))
      .Col("status", &TaskEntity::Status, Varchar(50).NotNull().Default("'waiting'").Index().Comment("状态").Json("status"))
      .Col("deleted", &TaskEntity::Deleted, Bool().NotNull().Default("false").Comment("是否已被删除").Json("deleted"))
      .Col("start_at", &TaskEntity::StartAt, BigInt().NotNull().Default("0").Comment("开始时间").Json("startAt"))
      .Col("end_at", &TaskEntity::EndAt, BigInt().NotNull().Default("0").Comment("结束时间").Json("endAt"))
      .Col("progress", &TaskEntity::Progress, Jsonb().Comment("进度").Json("progress"))
      .Col("err_msg", &TaskEntity::ErrMsg, Varchar(255).NotNull().Default("''").Comment("错误信息").Json("errMsg"))
      .WithOwner();
  return t;
}

const Table<TaskTypeEntity>& TaskTypeEntity::Def() {
  // task_type is unique here and has the same width as in TaskEntity, but no foreign key is
  // declared, so a task can name a type that has no row. `limit` is a reserved word in PostgreSQL
  // and must be quoted in handwritten SQL. The other columns have defaults, so a row can be added
  // with just its type.
  static const Table<TaskTypeEntity> t = Table<TaskTypeEntity>(std::string(kTableTaskType))
      .WithModel()
      .Col("task_type", &TaskTypeEntity::TaskType, Varchar(255).NotNull().Default("''").Unique().Comment("任务类型").Json("taskType"))
      .Col("task_name", &TaskTypeEntity::TaskName, Varchar(255).NotNull().Default("''").Comment("任务名称").Json("taskName"))
      .Col("notify_type", &TaskTypeEntity::NotifyType, SmallInt().NotNull().Default("0").Comment("通知类型").Json("notifyType"))
      .Col("notify_time_interval", &TaskTypeEntity::NotifyTimeInterval, Int().NotNull().Default("0").Comment("通知时间间隔").Json("notifyTimeInterval"))
      .Col("notify_percent_interval", &TaskTypeEntity::NotifyPercentInterval, Double().NotNull().Default("0").Comment("通知百分比间隔").Json("notifyPercentInterval"))
      .Col("notify_rate", &TaskTypeEntity::NotifyRate, Bool().NotNull().Default("false").Comment("是否通知速率").Json("notifyRate"))
      .Col("rate_type", &TaskTypeEntity::RateType, SmallInt().NotNull().Default("0").Comment("速率类型").Json("rateType"))
      .Col("limit", &TaskTypeEntity::Limit, Int().NotNull().Default("0").Comment("并发数限制").Json("limit"))
      .Col("ability_flag", &TaskTypeEntity::AbilityFlag, Int().NotNull().Default("0").Comment("任务能力标志").Json("abilityFlag"))
      .Col("persistent", &TaskTypeEntity::Persistent, Bool().NotNull().Default("false").Comment("任务是否持久化").Json("persistent"));
  return t;
}

// The first Def() gives the typed table, the second its untyped definition. The tables are static,
// so callers must not delete these pointers. UserAppEventRegister is left out because it shares
// its table name with AppEventRegister and would list that table twice. A new table has to be
// added here by hand to be included.
std::vector<const db::TableDef*> SystemTables() {
  return {&App::Def().Def(), &AppUser::Def().Def(), &AppEventRegister::Def().Def(),
          &AppMessageRobotRegister::Def().Def(), &TaskEntity::Def().Def(), &TaskTypeEntity::Def().Def(),
          &SyncSpaceEntity::Def().Def()};
}

}  // namespace tvl::sysmodel
