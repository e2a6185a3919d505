// The schedule entries apps file in the system schema: one-time reminders
// ("tarve_app_schedule_event") and cron entries ("tarve_app_cron_schedule_event").
// Entries are only stored and moved here; nothing reads them back.
//
//   sysmodel::AppCronScheduleEvent ev;
//   ev.AppCode = "notes"; ev.Namespace = "main"; ev.Name = "digest"; ev.Cron = "0 8 * * 1";
//   auto id = schedule::CreateAppCronScheduleEvent(ev);
//   schedule::UpdateAppCronScheduleEvent(*id, "notes", "@daily");
//
// Every function is one transaction of the core's pool in "tarve_system" and may be
// called from any thread. A cron text must be the five-field form (minute first) or a
// descriptor; a parse error is returned with the parser's text and nothing is written.
// The updates find their row by id together with the app code that filed it: another
// app's id fails as a missing one, "record not found".
#pragma once

#include <cstdint>
#include <string_view>

#include "common/tvlerrors/error.h"
#include "core/internal/model/sysmodel/sysmodel.h"
#include "core/internal/rdb/rdb.h"

namespace tvl::core::schedule {

using sysmodel::AppCronScheduleEvent;
using sysmodel::AppScheduleEvent;

inline constexpr std::string_view kErrRecordNotFound = "record not found";
inline constexpr std::string_view kErrRemindTimePast = "提醒时间不能早于当前时间";

// The pool used: rdb::DefaultPool() unless one is set (tests); nullptr restores it.
void UsePool(rdb::PoolI* pool);

// Inserts the event as given (id and times are the database's, the remind status 1);
// the new id.
Result<uint64_t> CreateAppScheduleEvent(AppScheduleEvent ev);
// Parses the cron text, then inserts as above; the new id.
Result<uint64_t> CreateAppCronScheduleEvent(AppCronScheduleEvent ev);

// Moves the app's reminder `id` to `remind_time` (ms) and sets its remind status back
// to 1. A time not later than `now_ms` fails with "提醒时间不能早于当前时间".
Status UpdateScheduleRemindTime(uint64_t id, std::string_view app_code, int64_t remind_time, int64_t now_ms);
// Parses the cron text and sets it on the app's cron entry `id`.
Status UpdateAppCronScheduleEvent(uint64_t id, std::string_view app_code, std::string_view cron);

}  // namespace tvl::core::schedule
