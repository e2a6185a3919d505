// The app-event queries of the event routes: the rows of a space's "tarve_app_event"
// by filter or by inode, one page at a time, the clean-up of finished rows, and a
// delivery started again by hand.
//
//   rdb->Exec(ugn, [&](db::Handle& h) -> Status {
//     auto [total, rows] = appevent::GetEventList(h, {.Page = 1, .PageSize = 10}, {.Status = "3"});
//     return Ok();
//   });
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/db/handle.h"
#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "os/internal/osservice/fsevent_service.h"
#include "os/internal/osservice/rdb_service.h"
#include "os/internal/pkg/localmodel/usermodel.h"

namespace tvl::application::appevent {

// The list filter; an empty text, and "-1" for the type and status, is no condition.
// Type and status are compared as the database reads the texts.
struct EventFilter {
  std::string AppCode;
  std::string EventType;
  std::string Status;
};

using EventPage = std::pair<int64_t, std::vector<usermodel::AppEvent>>;

// The rows that pass the filter, newest first, one page; total 0 and no rows when the
// count fails, gives 0, or the page cannot be read. Runs inside the caller's
// transaction on the space's schema.
EventPage GetEventList(db::Handle& h, const restjson::Pagination& page, const EventFilter& filter);
// The rows of one inode, newest first, one page; a failed page read leaves the count
// with no rows.
EventPage GetFileEventList(db::Handle& h, uint64_t inode, const restjson::Pagination& page);
// Deletes the space's failed and done rows, whatever their age.
Status CleanCompletedEventList(osservice::RDBService& rdb, const osentity::UserGroupNamespace& ugn);
// Starts a delivery of the row again on a task of its own and returns at once.
void TriggerEvent(std::shared_ptr<osservice::FSEventService> events, const osentity::UserGroupNamespace& ugn,
                  uint64_t id);

}  // namespace tvl::application::appevent
