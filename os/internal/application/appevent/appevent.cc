/*
 * Filters become SQL conditions with bound values, and a list is answered as a total plus one page
 * of rows. Both list functions end in Page, which counts and then selects on the caller's handle.
 * The clean-up goes through rdb.Exec itself, and a repeated delivery leaves the caller's thread
 * altogether.
 */
#include "os/internal/application/appevent/appevent.h"

#include "common/concurrent/safe_go.h"
#include "common/db/crud.h"

namespace tvl::application::appevent {

namespace {

using usermodel::AppEvent;

EventPage Page(db::Handle& h, const std::string& where, const db::Params& p, const restjson::Pagination& page,
               bool page_must_read) {
  auto n = db::Count(h, AppEvent::Def(), where, p);
  if (!n || *n == 0) return {0, {}};
  int64_t size = page.PageSize;
  // Pages count from 1 and lower numbers are read as 1: page 3 of size 10 skips 20 rows.
  int64_t offset = size * (std::max<int64_t>(page.Page, 1) - 1);
  db::Params pp = p;
  // Size and offset go last because the placeholders are filled in order and LIMIT and OFFSET
  // follow the filter.
  pp.emplace_back(size);
  pp.emplace_back(offset);
  auto rows = db::Find(h, AppEvent::Def(), where + " ORDER BY \"id\" DESC LIMIT ? OFFSET ?", pp);
  if (!rows) {
    if (page_must_read) return {0, {}};
    return {*n, {}};
  }
  return {*n, std::move(*rows)};
}

}  // namespace

EventPage GetEventList(db::Handle& h, const restjson::Pagination& page, const EventFilter& f) {
  std::vector<std::string> conds;
  db::Params p;
  if (!f.AppCode.empty()) {
    conds.push_back("\"app_code\" = ?");
    p.push_back(f.AppCode);
  }
  if (!f.EventType.empty() && f.EventType != "-1") {
    conds.push_back("\"event_type\" = ?");
    p.push_back(f.EventType);
  }
  if (!f.Status.empty() && f.Status != "-1") {
    conds.push_back("\"status\" = ?");
    p.push_back(f.Status);
  }
  std::string where;
  // App code and status together give WHERE "app_code" = ? AND "status" = ?; without conditions
  // the text stays empty and all rows match. Values must be pushed in the order of their
  // conditions.
  for (size_t i = 0; i < conds.size(); ++i) where += (i == 0 ? "WHERE " : " AND ") + conds[i];
  return Page(h, where, p, page, true);
}

EventPage GetFileEventList(db::Handle& h, uint64_t inode, const restjson::Pagination& page) {
  // An inode above the signed 64-bit range is bound as the negative number with the same bits.
  return Page(h, "WHERE \"inode\" = ?", {static_cast<int64_t>(inode)}, page, false);
}

Status CleanCompletedEventList(osservice::RDBService& rdb, const osentity::UserGroupNamespace& ugn) {
  return rdb.Exec(ugn, [&](db::Handle& h) -> Status {
    auto d = db::Delete(h, AppEvent::Def(), "WHERE \"status\" IN (3, 4)");
    if (!d) return Err(d.error());
    return Ok();
  });
}

void TriggerEvent(std::shared_ptr<osservice::FSEventService> events, const osentity::UserGroupNamespace& ugn,
                  uint64_t id) {
  if (!events) return;
  // The task owns copies of all three values, so it may outlive the caller.
  concurrent::SafeGo([events = std::move(events), ugn, id] { events->ExecSpreadEvent(ugn, id); });
}

}  // namespace tvl::application::appevent
