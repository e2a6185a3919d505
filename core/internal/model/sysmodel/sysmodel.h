// The core server's tables in the system schema "tarve_system": downloads of the
// download manager, app reminders (once and periodic), and the system key-value
// table (model::KV, the same definition as in the spaces).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/db/table.h"
#include "common/osentity/owner_triple.h"

namespace tvl::core::sysmodel {

inline constexpr std::string_view kSystemSchema = "tarve_system";
inline constexpr std::string_view kTableDownloadTask = "tarve_download_task";
inline constexpr std::string_view kTableAppScheduleEvent = "tarve_app_schedule_event";
inline constexpr std::string_view kTableAppCronScheduleEvent = "tarve_app_cron_schedule_event";

using Owner = osentity::UserGroupNamespaceOrmExtend;

struct DownloadTask : db::Model, Owner {
  std::string Gid;  // the download daemon's id; unique
  int16_t Status = 1;
  std::string Dir;
  std::string TmpDir;
  // The final paths of the entries moved into Dir at completion (a JSON list), so a
  // removal with its files deletes exactly those.
  std::string Files;
  static std::string_view TableName() { return kTableDownloadTask; }
  static const db::Table<DownloadTask>& Def();
  osentity::UserGroupNamespace ToUGN() const { return {Username, GroupName, Namespace}; }
};

// Payload: the JSON that the Base64 "payload" of an app's request decodes to (jsonb),
// absent for none.
struct AppScheduleEvent : db::Model, Owner {
  std::string AppCode;
  std::string Name;
  std::optional<nlohmann::json> Payload;
  int64_t RemindTime = 0;
  int16_t RemindStatus = 1;
  static std::string_view TableName() { return kTableAppScheduleEvent; }
  static const db::Table<AppScheduleEvent>& Def();
  osentity::UserGroupNamespace ToUGN() const { return {Username, GroupName, Namespace}; }
};

struct AppCronScheduleEvent : db::Model, Owner {
  std::string AppCode;
  std::string Name;
  std::optional<nlohmann::json> Payload;
  std::string Cron;
  static std::string_view TableName() { return kTableAppCronScheduleEvent; }
  static const db::Table<AppCronScheduleEvent>& Def();
  osentity::UserGroupNamespace ToUGN() const { return {Username, GroupName, Namespace}; }
};

// The four system tables in creation order.
std::vector<const db::TableDef*> SystemTables();

}  // namespace tvl::core::sysmodel
