// The contacts of one space in "faas_pagewell": the table's migration, the sync of a
// batch with its merges, the explicit update, the deletion, the listing ordered by the
// GBK bytes of the display names, and the devices that have synced.
//
//   Status st = fs->Exec([&](tvl::db::Handle& h) -> tvl::Status {
//     auto res = SyncAll(h, ParseToStruct(contacts), device_id, device_name);
//     ...
//   });
//
// Every operation runs on a handle inside a transaction that is already bound to the
// space's schema (the SDK's Exec) and opens none of its own. A failed statement
// aborts that transaction, so the caller's commit fails and nothing of the request is
// kept. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/pagewell/records.h"
#include "common/db/handle.h"
#include "common/tvlerrors/error.h"
#include "sdk/restjson/restjson.h"

namespace tvl::pagewell {

inline constexpr std::string_view kErrNotFound = "未找到该电话簿";
// The sort key of a display name: its GBK bytes, a character outside GBK as 0xFF and
// its UTF-8 bytes (after every GBK code). IMMUTABLE, so an index can hold it.
inline constexpr std::string_view kNameKeyFunction = "faas_pagewell_name_key";

// Creates the table with its columns, comments and indexes (or adds what is missing),
// the name-key function and the index of the listing order. Idempotent.
Status MigrateSchema(db::Handle& h);

// The first stored copy (lowest id) of the row's (type, device_id, contact_id), locked
// for this transaction; nullopt when none.
Result<std::optional<PagewellStruct>> IfExist(db::Handle& h, const PagewellStruct& row);
Result<bool> IfExistById(db::Handle& h, uint64_t id);
// Inserts the row (display name cut to its column), setting its id and times; false
// and nothing written when its (type, device_id, contact_id) is already stored (also
// by a transaction that committed meanwhile).
Result<bool> Add(db::Handle& h, PagewellStruct& row);
// The merge of an incoming row into the stored copy: (false) and nothing written when
// the contact is unchanged; else the merged values are written, false and empty ones
// included, with updated_at now.
Result<bool> CombineEntity(db::Handle& h, const PagewellStruct& incoming, const PagewellStruct& stored);

struct SyncResult {
  std::optional<PageWellEntities> adds, updates;
};
// Stores a device's batch: each row is stamped with type "device" and the device; a
// row without a display name takes its first phone's number, and one that still has
// none is passed over. A stored copy is merged (reported in updates when it changed),
// a new contact inserted (reported in adds). A failing contact is passed over; its
// failure aborts the transaction, which the caller's commit reports.
SyncResult SyncAll(db::Handle& h, PageWellEntities rows, const std::string& device_id,
                   const std::string& device_name);

// Replaces the stored contact's values with the given row's (no merging); the error
// kErrNotFound when no row has its id.
Status UpdateById(db::Handle& h, const PagewellStruct& row);
// Deletes the rows with the given ids (of any type); an empty list deletes nothing.
Status DeleteByIds(db::Handle& h, const std::vector<uint64_t>& ids);

struct Page {
  int64_t total = 0;
  std::optional<PageWell> list;  // absent when the page is empty
};
// The contacts of type "device" (of one device when `device_id` is not empty) or of
// type "combine", one page in the order of the display names' GBK bytes (ties by id).
// Any other type, a page size of 0 or less, and a page past the end give total 0 and
// no list. A failed read is an error.
Result<Page> PageGetPageWell(db::Handle& h, std::string_view type, const std::string& device_id,
                             const sdk::restjson::Pagination& page);

// The distinct (device_id, device_name) pairs over all rows, ordered; an empty list
// when the table has no rows.
Result<std::vector<Device>> GetDistinctDeviceIdsAndNames(db::Handle& h);

}  // namespace tvl::pagewell
