// The schedule routes of apps ("/tvl/v2/app/schedule", behind the app gate): one-time
// reminders and cron entries, filed and moved by the calling app ("x-app-code",
// proven by the gate).
//
// Replies (HTTP 200, the reply envelope):
//   once/create   body an event {"username","groupname","namespace","appCode","name",
//                 "payload","remindTime"}; "A00200" with the new id
//   cron/create   the same with "cron" in place of "remindTime"; "A00200" with the id
//   once/update   query "eventId", "remindTime" (ms); "A00200" "ok"
//   cron/update   query "eventId", "cron"; "A00200" "ok"
// "payload" is Base64 text whose bytes must be JSON (stored as such). A body that does
// not decode, an empty "appCode", "namespace", "name" (or "cron"), a "remindTime" of 0
// or below and an "appCode" other than the caller's own answer "A00400"
// "error.common.param_err"; so do a missing or malformed "eventId" or "remindTime" of
// the reminder move. A body above kMaxBody is refused with HTTP 413 (no envelope). Other errors answer as the reply envelope forms
// them ("A00500" with the text): a cron text that is not the five-field form, a remind
// time not later than now ("提醒时间不能早于当前时间"), an id the caller has not filed
// ("record not found").
#pragma once

#include <cstddef>

#include "common/web/context.h"

namespace tvl::core::scheduleapi {

inline constexpr size_t kMaxBody = 64u << 10;

void CreateAppScheduleEvent(web::Context& ctx);
void CreateAppCronScheduleEvent(web::Context& ctx);
void UpdateScheduleRemindTime(web::Context& ctx);
void UpdateAppCronScheduleEvent(web::Context& ctx);

}  // namespace tvl::core::scheduleapi
