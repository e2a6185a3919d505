/*
 * Keeps contact rows in the space's table: creates the schema, syncs a device's contacts, and
 * updates, deletes and lists rows. A sync takes each contact through lookup, then merge or insert,
 * where the unique key of type, device_id and contact_id decides what counts as the same contact.
 * Listing sorts by a byte key computed from the display name, and depends on the function and
 * index that MigrateSchema creates, so that must run first. The functions keep no state of their
 * own and work on the handle they are given, so the caller decides the transaction.
 */
#include "apps/pagewell/store.h"

#include <limits>
#include <utility>

#include "common/db/crud.h"
#include "common/db/migrate.h"

namespace tvl::pagewell {
namespace {

using db::Params;
using db::QuoteIdent;
using db::Value;

const db::Table<PagewellStruct>& T() { return PagewellStruct::Def(); }
std::string Table() { return QuoteIdent(kTableName); }

// Drops the affected-row count, so a statement that matched no row still counts as success;
// callers that care must check beforehand.
Status Done(const Result<int64_t>& r) { return r ? Ok() : Err(r.error()); }

// The whole string at once in the common case; a name with a character that GBK
// cannot hold goes character by character.
constexpr std::string_view kNameKeyBody = R"sql(
DECLARE
  key bytea := '\x'::bytea;
  c text;
BEGIN
  BEGIN
    RETURN pg_catalog.convert_to(name, 'GBK');
  EXCEPTION WHEN untranslatable_character OR character_not_in_repertoire THEN
    NULL;
  END;
  FOREACH c IN ARRAY pg_catalog.regexp_split_to_array(name, '') LOOP
    BEGIN
      key := key || pg_catalog.convert_to(c, 'GBK');
    EXCEPTION WHEN untranslatable_character OR character_not_in_repertoire THEN
      key := key || '\xff'::bytea || pg_catalog.convert_to(c, 'UTF8');
    END;
  END LOOP;
  RETURN key;
END
)sql";

// The index and the listing's ORDER BY both take the expression from here, because PostgreSQL uses
// an expression index only when the query's expression matches it. The key is bytea and so
// compares byte by byte. A character GBK lacks, such as an emoji, contributes 0xff and its UTF-8
// bytes, which places it after any GBK character at the same position, since GBK lead bytes end at
// 0xfe.
std::string NameKey() { return std::string(kNameKeyFunction) + "(display_name)"; }

using Columns = std::vector<std::pair<std::string_view, Value>>;

// The columns of a contact's content (all but its identity, device and times).
Columns Content(const PagewellStruct& r) {
  return {{"is_starred", r.IsStarred},       {"photo", r.Photo},
          {"display_name", r.DisplayName},   {"structure_name", r.StructureName},
          {"accounts", r.Accounts_},         {"phones", r.Phones},
          {"emails", r.Emails},              {"addresses", r.Addresses},
          {"organizations", r.Organizations}, {"websites", r.Websites},
          {"social_medias", r.SocialMedias}, {"events", r.Events},
          {"notes", r.Notes},                {"groups", r.Groups}};
}

// UPDATE of the given columns of row `id`, with updated_at now.
Status UpdateColumns(db::Handle& h, uint64_t id, Columns cols) {
  cols.emplace_back("updated_at", db::NowMillis());
  std::string sets;
  Params params;
  for (auto& [name, v] : cols) {
    if (!sets.empty()) sets += ", ";
    sets += QuoteIdent(name) + " = ?";
    params.push_back(std::move(v));
  }
  // The id goes last because its placeholder stands in the WHERE clause, after those of the SET
  // list.
  params.push_back(static_cast<int64_t>(id));
  return Done(h.Exec("UPDATE " + Table() + " SET " + sets + " WHERE id = ?", params));
}

}  // namespace

// The order matters: the index needs both the table and the key function. A second run finds the
// function by name and skips it, so a changed body does not reach a schema that already has one.
// The function is declared IMMUTABLE because PostgreSQL accepts no other kind in an index.
Status MigrateSchema(db::Handle& h) {
  if (auto st = db::AutoMigrate(h, T()); !st) return st;
  // CREATE FUNCTION has no IF NOT EXISTS, hence the catalog lookup, limited to the current schema
  // because each space has its own copy.
  auto have = h.Query(
      "SELECT 1 FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
      "WHERE n.nspname = current_schema() AND p.proname = ?",
      {std::string(kNameKeyFunction)});
  if (!have) return Err(have.error());
  if (have->Empty()) {
    auto made = h.Exec("CREATE FUNCTION " + QuoteIdent(kNameKeyFunction) +
                       "(name text) RETURNS bytea LANGUAGE plpgsql IMMUTABLE STRICT AS $fn$" +
                       std::string(kNameKeyBody) + "$fn$");
    if (!made) return Err(made.error());
  }
  // The page is found in the index alone (the filters' columns ride along), so the
  // rows skipped before it are never read from the table.
  return Done(h.Exec("CREATE INDEX IF NOT EXISTS " + QuoteIdent(std::string("idx_") + std::string(kTableName) +
                                                                  "_name_key") +
                     " ON " + Table() + " (\"type\", " + NameKey() + ", id) INCLUDE (device_id, display_name)"));
}

// FOR UPDATE locks the row until the transaction ends, so no other sync can change it between this
// read and the merge written from it.
Result<std::optional<PagewellStruct>> IfExist(db::Handle& h, const PagewellStruct& row) {
  auto rows = db::Find(h, T(), "WHERE \"type\" = ? AND device_id = ? AND contact_id = ? ORDER BY id LIMIT 1 FOR UPDATE",
                       {row.Type, row.DeviceID, row.ContactID});
  if (!rows) return Err(rows.error());
  if (rows->empty() || rows->front().ID == 0) return std::optional<PagewellStruct>();
  return std::optional<PagewellStruct>(std::move(rows->front()));
}

Result<bool> IfExistById(db::Handle& h, uint64_t id) {
  auto n = db::Count(h, T(), "WHERE id = ?", {static_cast<int64_t>(id)});
  if (!n) return Err(n.error());
  return *n > 0;
}

// Changes the caller's row: the name is cut, zero times become now, and on success the new id is
// filled in. False means a row with the same type, device and contact id already exists, and
// nothing was written.
Result<bool> Add(db::Handle& h, PagewellStruct& row) {
  row.DisplayName = CutUTF8(row.DisplayName, kDisplayNameBytes);
  int64_t now = db::NowMillis();
  if (row.CreatedAt == 0) row.CreatedAt = now;
  if (row.UpdatedAt == 0) row.UpdatedAt = now;
  const auto& cols = T().Def().columns;
  std::string names, marks;
  Params params;
  // Columns and binders are parallel, so index i must mean the same field in both; the
  // auto-increment column is skipped for the database to number.
  for (size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].decl.auto_increment) continue;
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += QuoteIdent(cols[i].name);
    marks += "?";
    params.push_back(T().Binders()[i].get(row));
  }
  auto rows = h.Query("INSERT INTO " + Table() + " (" + names + ") VALUES (" + marks +
                          ") ON CONFLICT (\"type\", device_id, contact_id) DO NOTHING RETURNING id",
                      params);
  if (!rows) return Err(rows.error());
  // DO NOTHING returns no row on a conflict, which is how it is told apart from an insert.
  if (rows->Empty()) return false;
  row.ID = static_cast<uint64_t>(rows->Int(0, 0));
  return true;
}

Result<bool> CombineEntity(db::Handle& h, const PagewellStruct& incoming, const PagewellStruct& stored) {
  auto m = Combine(incoming, stored);
  // An unchanged contact is not written at all, so its updated_at stays as it was.
  if (!m) return false;
  auto st = UpdateColumns(h, stored.ID, Content(*m));
  if (!st) return Err(st.error());
  return true;
}

namespace {

// The first phone's number of a row's phone list ("" without one).
std::string FirstNumber(const PagewellStruct& row) {
  // A phones column that cannot be decoded comes back empty and gives "" as well.
  auto phones = ConvertToDTO(row).Phones;
  return phones && !phones->empty() ? phones->front().Number : std::string();
}

// Merges `row` into its stored copy; reports it in updates when it changed.
void MergeInto(db::Handle& h, const PagewellStruct& row, const PagewellStruct& stored, SyncResult& out) {
  auto changed = CombineEntity(h, row, stored);
  if (changed && *changed) {
    if (!out.updates) out.updates.emplace();
    out.updates->push_back(row);
  }
}

}  // namespace

// Rows are handled in order within one transaction, so a contact id sent twice is inserted the
// first time and then found and merged the second. A contact equal to its stored copy appears in
// neither list.
SyncResult SyncAll(db::Handle& h, PageWellEntities rows, const std::string& device_id,
                   const std::string& device_name) {
  SyncResult out;
  for (auto& row : rows) {
    row.ID = 0;
    row.Type = std::string(kTypeDevice);
    row.DeviceID = device_id;
    row.DeviceName = device_name;
    // A nameless contact is listed under its first phone number; with neither, it is left out of
    // the sync.
    if (row.DisplayName.empty()) row.DisplayName = FirstNumber(row);
    if (row.DisplayName.empty()) continue;
    auto stored = IfExist(h, row);
    if (!stored) continue;
    if (*stored) {
      MergeInto(h, row, **stored, out);
      continue;
    }
    // Add changes its argument, so it gets a copy; row stays as sent for the merge that follows a
    // conflict.
    PagewellStruct added = row;
    auto inserted = Add(h, added);
    if (!inserted) continue;
    if (*inserted) {
      if (!out.adds) out.adds.emplace();
      out.adds->push_back(std::move(added));
      continue;
    }
    // Another sync of this device stored the contact meanwhile: merge with its copy.
    auto now = IfExist(h, row);
    if (now && *now) MergeInto(h, row, **now, out);
  }
  return out;
}

Status UpdateById(db::Handle& h, const PagewellStruct& row) {
  // The existence check is needed because an UPDATE that matches no row would report success.
  auto found = IfExistById(h, row.ID);
  if (!found) return Err(found.error());
  if (!*found) return Err(std::string(kErrNotFound));
  // This overwrites instead of merging: every content column takes the incoming value. The type
  // and device columns are not among them and keep their stored values.
  Columns cols = Content(row);
  cols.insert(cols.begin(), {"contact_id", row.ContactID});
  return UpdateColumns(h, row.ID, std::move(cols));
}

Status DeleteByIds(db::Handle& h, const std::vector<uint64_t>& ids) {
  if (ids.empty()) return Ok();
  std::string list = "{";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) list += ',';
    list += std::to_string(ids[i]);
  }
  list += '}';
  // The ids travel as one array parameter, for example "{3,7}", so the statement text is the same
  // for any number of them. An id beyond the bigint range fails the cast and with it the whole
  // deletion.
  return Done(h.Exec("DELETE FROM " + Table() + " WHERE id = ANY(?::bigint[])", {list}));
}

// A type other than the two known ones answers an empty page without a query.
Result<Page> PageGetPageWell(db::Handle& h, std::string_view type, const std::string& device_id,
                             const sdk::restjson::Pagination& page) {
  std::string where = "WHERE \"type\" = ?";
  Params params;
  params.reserve(4);  // the filters, then the page's limit and offset
  if (type == kTypeDevice) {
    params.push_back(std::string(kTypeDevice));
    if (!device_id.empty()) {
      where += " AND device_id = ?";
      params.push_back(device_id);
    }
  } else if (type == kTypeCombine) {
    params.push_back(std::string(kTypeCombine));
  } else {
    return Page{};
  }
  // The same condition and parameters serve the count and the page query; limit and offset are
  // appended only afterwards, matching the order of the placeholders.
  auto total = db::Count(h, T(), where, params);
  if (!total) return Err(total.error());
  if (*total == 0 || page.PageSize <= 0) return Page{};
  int64_t number = page.Page < 1 ? 1 : page.Page;
  // Tests by division whether the offset would overflow before multiplying. Page 3 of size 20
  // passes and skips 40 rows.
  if (number - 1 > std::numeric_limits<int64_t>::max() / page.PageSize) return Page{};
  params.emplace_back(std::in_place_type<int64_t>, page.PageSize);
  params.emplace_back(std::in_place_type<int64_t>, (number - 1) * page.PageSize);
  // The id breaks ties between equal names, so that consecutive pages neither repeat nor lose a
  // row. The order appears twice below: inside it picks the page's ids, outside it sorts the rows
  // again, since IN keeps no order.
  const std::string order = " ORDER BY " + NameKey() + ", id";
  auto rows = db::Find(h, T(),
                       "WHERE id IN (SELECT id FROM " + Table() + " " + where + order + " LIMIT ? OFFSET ?)" + order,
                       params);
  if (!rows) return Err(rows.error());
  if (rows->empty()) return Page{};
  return Page{*total, ConvertToDTO(*rows)};
}

// Distinct applies to the pair, so a device that has synced under two names is listed once for
// each name still stored.
Result<std::vector<Device>> GetDistinctDeviceIdsAndNames(db::Handle& h) {
  auto rows = h.Query("SELECT DISTINCT device_id, device_name FROM " + Table() + " ORDER BY device_id, device_name");
  if (!rows) return Err(rows.error());
  std::vector<Device> out;
  out.reserve(static_cast<size_t>(rows->Size()));
  for (int r = 0; r < rows->Size(); ++r) out.push_back({rows->Text(r, 0), rows->Text(r, 1)});
  return out;
}

}  // namespace tvl::pagewell
