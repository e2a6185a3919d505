// The operations on the short-video records of one space (apps/clipfeed/model):
// indexing a video, following its move, dropping it, grouping videos under named
// types, and the listings.
//
//   Status st = fs->Exec([&](tvl::db::Handle& h) -> tvl::Status {
//     return VideoEntity{h, {.UFI = ufi}}.BindType("holiday");
//   });
//
// Every operation runs on a handle inside a transaction that is already bound to the
// space's schema (the SDK's Exec) and opens none of its own. A failed statement
// aborts that transaction, so the caller's commit fails. Names are unique because each
// operation looks a name up before it inserts it; ufi is indexed but not unique.
// Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/clipfeed/model/model.h"
#include "common/db/handle.h"
#include "common/tvlerrors/error.h"
#include "sdk/restjson/restjson.h"

namespace tvl::clipfeed::video {

inline constexpr std::string_view kErrVideoNotExist = "短视频不存在";
// The most rows "/random" answers.
inline constexpr int64_t kRandomLimit = 10;

// Creates the three tables (or adds what they miss), in the order video, type, bind.
Status MigrateSchema(db::Handle& h);

// Whether a video row has this ufi.
Result<bool> IfVideoEntityExistByUFI(db::Handle& h, const std::string& ufi);
// The first type with this name, when there is one.
Result<std::optional<model::ClipFeedType>> IfVideoTypeEntityExistByName(db::Handle& h, const std::string& name);

// A video row and the transaction it is written in.
struct VideoEntity {
  db::Handle& tx;
  model::ClipFeed video;

  // Inserts the row (setting its id and times) unless a row with its ufi exists.
  Status Add();
  // Binds the video (by its ufi) to the type `name`, made first when there is none;
  // kErrVideoNotExist when no row has the ufi. An equal binding may be stored twice.
  Status BindType(const std::string& name);
  // Removes the video's bindings to the type `name`; nothing when there is no such
  // type; kErrVideoNotExist when no row has the ufi.
  Status UnBindType(const std::string& name);
};

// A type row and the transaction it is written in.
struct VideoTypeEntity {
  db::Handle& tx;
  model::ClipFeedType type;

  // Inserts the type (setting its id and times) unless one with its name exists.
  Status Add();
  // Deletes the types with its name (their bindings stay); nothing when none exists.
  Status Delete();
};

// Moves every row of `src` (videos and bindings) to `dst`; both times of each moved
// row become now, everything else stays.
Status UpdateUFI(db::Handle& h, const std::string& src, const std::string& dst);
// Deletes the video rows and the bindings of `ufi`.
Status DeleteByUFI(db::Handle& h, const std::string& ufi);

template <class T>
struct Page {
  int64_t total = 0;
  std::optional<std::vector<T>> list;  // absent when the table is empty or a read failed
};
// One page of the videos / of the types, newest first. An empty table, a failed count
// or read, or a page that cannot be addressed (a negative size) give total 0 and no
// list; a page past the end gives the true total and an empty list.
Page<model::ClipFeed> PageGetAll(db::Handle& h, const sdk::restjson::Pagination& page);
Page<model::ClipFeedType> PageGetType(db::Handle& h, const sdk::restjson::Pagination& page);
// At most `limit` (0 to kRandomLimit) videos in random order; none when the read failed.
std::optional<std::vector<model::ClipFeed>> RandomPageGet(db::Handle& h, int64_t limit);
// The first `limit` videos whose id is above `after`, in id order.
Result<std::vector<model::ClipFeed>> ListAfterID(db::Handle& h, uint64_t after, int64_t limit);

}  // namespace tvl::clipfeed::video
