/*
 * Writes reminder and cron rows through two templates, one that inserts and one that updates, each
 * taking its table from the row type's Def(). The public functions check the cron text or the
 * remind time first and open a transaction only afterwards, so refused input does not reach the
 * database. The pool is looked up again on each call, so a replaced pool takes effect from the
 * next one.
 */
#include "core/modules/tvlcore/pkg/schedule/schedule.h"

#include <atomic>
#include <string>

#include "common/cron/schedule.h"
#include "common/db/crud.h"

namespace tvl::core::schedule {
namespace {

std::atomic<rdb::PoolI*> g_pool{nullptr};

rdb::PoolI& Pool() {
  if (auto* p = g_pool.load()) return *p;
  return rdb::DefaultPool();
}

Status ParseCron(std::string_view cron) {
  auto s = cron::Schedule::Parse(cron, cron::FieldCount::kFive);
  if (!s) return std::unexpected(s.error());
  return Ok();
}

template <class T>
Result<uint64_t> Insert(T& ev) {
  // Values the caller put here are dropped; after the insert ev.ID holds the new id, which is
  // returned.
  ev.ID = 0;
  ev.CreatedAt = 0;
  ev.UpdatedAt = 0;
  auto st = Pool().ExecSys([&](db::Handle& h) -> Status { return db::Insert(h, T::Def(), ev); });
  if (!st) return std::unexpected(st.error());
  return ev.ID;
}

// Sets `sets` to `values` on the app's row `id`; "record not found" when the app has
// no such row.
template <class T>
Status UpdateOwn(uint64_t id, std::string_view app_code, const std::string& sets, const db::Params& values) {
  db::Params params = values;
  // The order must match the placeholders: those in sets come first, then updated_at, id and
  // app_code. A cron change thus binds cron, now, id, app.
  params.insert(params.end(), {db::Value(db::NowMillis()), db::Value(static_cast<int64_t>(id)),
                               db::Value(std::string(app_code))});
  return Pool().ExecSys([&](db::Handle& h) -> Status {
    auto n = h.Exec("UPDATE " + db::QuoteIdent(T::Def().Name()) + " SET " + sets +
                        ", \"updated_at\" = ? WHERE \"id\" = ? AND \"app_code\" = ?",
                    params);
    if (!n) return Err(n.error());
    if (*n == 0) return Err(std::string(kErrRecordNotFound));
    return Ok();
  });
}

}  // namespace

void UsePool(rdb::PoolI* pool) { g_pool.store(pool); }

Result<uint64_t> CreateAppScheduleEvent(AppScheduleEvent ev) {
  ev.RemindStatus = 1;
  return Insert(ev);
}

Result<uint64_t> CreateAppCronScheduleEvent(AppCronScheduleEvent ev) {
  if (auto st = ParseCron(ev.Cron); !st) return std::unexpected(st.error());
  return Insert(ev);
}

Status UpdateScheduleRemindTime(uint64_t id, std::string_view app_code, int64_t remind_time, int64_t now_ms) {
  if (remind_time <= now_ms) return Err(std::string(kErrRemindTimePast));
  return UpdateOwn<AppScheduleEvent>(id, app_code, "\"remind_time\" = ?, \"remind_status\" = ?",
                                     {remind_time, int64_t{1}});
}

Status UpdateAppCronScheduleEvent(uint64_t id, std::string_view app_code, std::string_view cron) {
  if (auto st = ParseCron(cron); !st) return st;
  return UpdateOwn<AppCronScheduleEvent>(id, app_code, "\"cron\" = ?", {std::string(cron)});
}

}  // namespace tvl::core::schedule
