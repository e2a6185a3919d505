/*
 * Builds the column definitions of the system schema's own tables and lists them, with the spaces'
 * key-value table, for the migrator. Each Def() ties a column to a struct member, an SQL type with
 * its default, and a JSON name, so one edit here changes all three. The table object is built on
 * the first call and shared after that, which lets SystemTables() hand out plain pointers that
 * callers must not free.
 */
#include "core/internal/model/sysmodel/sysmodel.h"

#include "core/internal/model/model.h"

namespace tvl::core::sysmodel {

using namespace tvl::db;

const Table<DownloadTask>& DownloadTask::Def() {
  static const Table<DownloadTask> t = Table<DownloadTask>(std::string(kTableDownloadTask))
      .WithModel()
      .WithOwner()
      .Col("gid", &DownloadTask::Gid, Varchar(30).NotNull().Unique().Comment("aria2下载ID").Json("gid"))
      .Col("status", &DownloadTask::Status, SmallInt().NotNull().Default("1").Comment("任务状态").Json("status"))
      .Col("dir", &DownloadTask::Dir, Varchar(255).NotNull().Default("''").Comment("下载目录").Json("dir"))
      .Col("tmp_dir", &DownloadTask::TmpDir, Varchar(255).NotNull().Default("''").Comment("临时下载目录").Json("tmpDir"))
      .Col("files", &DownloadTask::Files, Text().NotNull().Default("''").Comment("完成后的文件路径").Json("files"));
  return t;
}

// Both remind columns name the index "time_status", numbered 1 for the time and 2 for the status.
// The SQL default "1" for remind_status matches the struct's initial value, so keep the two in
// step.
const Table<AppScheduleEvent>& AppScheduleEvent::Def() {
  static const Table<AppScheduleEvent> t = Table<AppScheduleEvent>(std::string(kTableAppScheduleEvent))
      .WithModel()
      .WithOwner()
      .Col("app_code", &AppScheduleEvent::AppCode, Varchar(50).NotNull().Default("''").Json("appCode"))
      .Col("name", &AppScheduleEvent::Name, Varchar(50).NotNull().Default("''").Json("name"))
      .Col("payload", &AppScheduleEvent::Payload, Jsonb().Json("payload"))
      .Col("remind_time", &AppScheduleEvent::RemindTime, BigInt().NotNull().Default("0").InIndex("time_status", 1).Json("remindTime"))
      .Col("remind_status", &AppScheduleEvent::RemindStatus, SmallInt().NotNull().Default("1").InIndex("time_status", 2).Json("remindStatus"));
  return t;
}

// payload has no NotNull, unlike the columns around it, so an event without a payload can be
// stored.
const Table<AppCronScheduleEvent>& AppCronScheduleEvent::Def() {
  static const Table<AppCronScheduleEvent> t = Table<AppCronScheduleEvent>(std::string(kTableAppCronScheduleEvent))
      .WithModel()
      .WithOwner()
      .Col("app_code", &AppCronScheduleEvent::AppCode, Varchar(50).NotNull().Default("''").Json("appCode"))
      .Col("name", &AppCronScheduleEvent::Name, Varchar(50).NotNull().Default("''").Json("name"))
      .Col("payload", &AppCronScheduleEvent::Payload, Jsonb().Json("payload"))
      .Col("cron", &AppCronScheduleEvent::Cron, Varchar(50).NotNull().Default("''").Json("cron"));
  return t;
}

// MigrateSystemSchema walks this list in order and stops at the first error, so a table that fails
// keeps the ones after it from being reached.
std::vector<const TableDef*> SystemTables() {
  return {&AppCronScheduleEvent::Def().Def(), &AppScheduleEvent::Def().Def(), &model::KV::Def().Def(),
          &DownloadTask::Def().Def()};
}

}  // namespace tvl::core::sysmodel
