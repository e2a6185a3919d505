/*
 * Keeps the video, type and binding rows of a space consistent through lookups made before each
 * insert. A binding joins a ufi to a type id as plain values, so moving or deleting a video has to
 * touch the binding table as well. BindType creates a missing type through VideoTypeEntity::Add
 * and then uses the id which that insert set. The writes pass errors on as a Status, whereas the
 * paged listings turn a failure into an empty Page.
 */
#include "apps/clipfeed/video/video.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/db/crud.h"
#include "common/db/migrate.h"

namespace tvl::clipfeed::video {
namespace {

using db::QuoteIdent;
using model::ClipFeed;
using model::ClipFeedType;
using model::ClipFeedTypeBind;

// Drops the row count, so an UPDATE or DELETE that matches no row counts as success.
Status Done(const Result<int64_t>& r) { return r ? Ok() : Err(r.error()); }

template <class T>
Page<T> PageOf(db::Handle& h, const db::Table<T>& t, const sdk::restjson::Pagination& page) {
  auto total = db::Count(h, t);
  if (!total || *total == 0) return {};
  // A page number of 0 or below reads as page 1.
  const int64_t number = std::max<int64_t>(page.Page, 1);
  // Keeps the offset product below within int64; the test for a positive size also prevents a
  // division by zero. With size 2, number - 1 may be at most 4611686018427387903.
  if (page.PageSize < 0 || (page.PageSize > 0 && number - 1 > std::numeric_limits<int64_t>::max() / page.PageSize))
    return {};
  // The id settles the order of rows with equal created_at; without it, such rows could repeat or
  // go missing between pages.
  auto rows = db::Find(h, t, "ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
                       {page.PageSize, (number - 1) * page.PageSize});
  if (!rows) return {};
  return Page<T>{*total, std::move(*rows)};
}

}  // namespace

Status MigrateSchema(db::Handle& h) {
  // The first failure ends the migration, and the later tables are not attempted.
  if (auto st = db::AutoMigrate(h, ClipFeed::Def()); !st) return st;
  if (auto st = db::AutoMigrate(h, ClipFeedType::Def()); !st) return st;
  return db::AutoMigrate(h, ClipFeedTypeBind::Def());
}

Result<bool> IfVideoEntityExistByUFI(db::Handle& h, const std::string& ufi) {
  auto n = db::Count(h, ClipFeed::Def(), "WHERE ufi = ?", {ufi});
  if (!n) return Err(n.error());
  return *n > 0;
}

Result<std::optional<ClipFeedType>> IfVideoTypeEntityExistByName(db::Handle& h, const std::string& name) {
  // If a name occurs more than once, the lowest id wins. No match is a success holding an empty
  // optional, not an error.
  return db::First(h, ClipFeedType::Def(), "WHERE name = ? ORDER BY id", {name});
}

Status VideoEntity::Add() {
  auto found = IfVideoEntityExistByUFI(tx, video.UFI);
  if (!found) return Err(found.error());
  if (*found) return Ok();
  return db::Insert(tx, ClipFeed::Def(), video);
}

Status VideoEntity::BindType(const std::string& name) {
  auto found = IfVideoEntityExistByUFI(tx, video.UFI);
  if (!found) return Err(found.error());
  if (!*found) return Err(std::string(kErrVideoNotExist));
  auto type = IfVideoTypeEntityExistByName(tx, name);
  if (!type) return Err(type.error());
  ClipFeedType t;
  if (*type) {
    t = **type;
  } else {
    VideoTypeEntity made{tx, {}};
    made.type.Name = name;
    if (auto st = made.Add(); !st) return st;
    // Add has stored the row and set its id in made.type, which the binding needs.
    t = made.type;
  }
  ClipFeedTypeBind bind;
  bind.UFI = video.UFI;
  bind.TypeID = static_cast<int64_t>(t.ID);
  return db::Insert(tx, ClipFeedTypeBind::Def(), bind);
}

Status VideoEntity::UnBindType(const std::string& name) {
  auto found = IfVideoEntityExistByUFI(tx, video.UFI);
  if (!found) return Err(found.error());
  if (!*found) return Err(std::string(kErrVideoNotExist));
  auto type = IfVideoTypeEntityExistByName(tx, name);
  if (!type) return Err(type.error());
  if (!*type) return Ok();
  // Matches by value, so a pair bound twice loses both rows.
  return Done(db::Delete(tx, ClipFeedTypeBind::Def(), "WHERE ufi = ? AND type_id = ?",
                         {video.UFI, static_cast<int64_t>((*type)->ID)}));
}

Status VideoTypeEntity::Add() {
  auto found = IfVideoTypeEntityExistByName(tx, type.Name);
  if (!found) return Err(found.error());
  if (*found) return Ok();
  return db::Insert(tx, ClipFeedType::Def(), type);
}

Status VideoTypeEntity::Delete() {
  auto found = IfVideoTypeEntityExistByName(tx, type.Name);
  if (!found) return Err(found.error());
  if (!*found) return Ok();
  return Done(db::Delete(tx, ClipFeedType::Def(), "WHERE name = ?", {type.Name}));
}

Status UpdateUFI(db::Handle& h, const std::string& src, const std::string& dst) {
  for (std::string_view table : {model::kClipFeedTable, model::kClipFeedTypeBindTable}) {
    const int64_t now = db::NowMillis();
    // Table names cannot be bound as parameters, so they are quoted into the text while the values
    // are bound. Since listings sort by created_at, writing it brings a moved video to the front.
    auto st = Done(h.Exec("UPDATE " + QuoteIdent(std::string(table)) +
                              " SET ufi = ?, created_at = ?, updated_at = ? WHERE ufi = ?",
                          {dst, now, now, src}));
    // A failure on the bindings comes after the videos were changed; undoing that is left to the
    // caller's transaction.
    if (!st) return st;
  }
  return Ok();
}

Status DeleteByUFI(db::Handle& h, const std::string& ufi) {
  if (auto st = Done(db::Delete(h, ClipFeed::Def(), "WHERE ufi = ?", {ufi})); !st) return st;
  return Done(db::Delete(h, ClipFeedTypeBind::Def(), "WHERE ufi = ?", {ufi}));
}

Page<ClipFeed> PageGetAll(db::Handle& h, const sdk::restjson::Pagination& page) {
  return PageOf(h, ClipFeed::Def(), page);
}

Page<ClipFeedType> PageGetType(db::Handle& h, const sdk::restjson::Pagination& page) {
  return PageOf(h, ClipFeedType::Def(), page);
}

std::optional<std::vector<ClipFeed>> RandomPageGet(db::Handle& h, int64_t limit) {
  // A limit of -5 becomes 0 and 50 becomes 10.
  const int64_t bound = std::clamp<int64_t>(limit, 0, kRandomLimit);
  auto rows = db::Find(h, ClipFeed::Def(), "ORDER BY random() LIMIT ?", {bound});
  if (!rows) return std::nullopt;
  return std::move(*rows);
}

Result<std::vector<ClipFeed>> ListAfterID(db::Handle& h, uint64_t after, int64_t limit) {
  // The comparison is strict, so a caller passes the last id it has seen and does not get that row
  // again.
  return db::Find(h, ClipFeed::Def(), "WHERE id > ? ORDER BY id LIMIT ?", {static_cast<int64_t>(after), limit});
}

}  // namespace tvl::clipfeed::video
