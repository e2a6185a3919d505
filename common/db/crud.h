// Record operations over a Table<T> field table, for either dialect.
//
//   db::Insert(h, App::Def(), app);                         // sets ID, CreatedAt, UpdatedAt
//   auto apps = db::Find(h, App::Def(), "WHERE \"app_code\" = ?", {code});
//   auto one  = db::First(h, App::Def(), "WHERE \"id\" = ?", {id});   // nullopt when none
//   db::Save(h, App::Def(), app);                           // every column, by id
//   db::Delete(h, App::Def(), "WHERE \"id\" = ?", {id});
//
// `tail` is the statement text after "FROM <table>" (WHERE / ORDER BY / LIMIT) with "?"
// for every bound value; it never carries data. Errors are the database's, unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/db/handle.h"
#include "common/db/table.h"

namespace tvl::db {

namespace detail {
inline bool IsAutoId(const ColumnDef& c) { return c.decl.auto_increment; }
}  // namespace detail

// Inserts row; an auto-increment id of 0 is left to the database and read back.
// Zero CreatedAt/UpdatedAt of a Model row are set to now.
template <class T>
Status Insert(Handle& h, const Table<T>& t, T& row) {
  if constexpr (std::is_base_of_v<Model, T>) {
    int64_t now = NowMillis();
    if (row.CreatedAt == 0) row.CreatedAt = now;
    if (row.UpdatedAt == 0) row.UpdatedAt = now;
  }
  const auto& cols = t.Def().columns;
  std::string names, marks;
  Params params;
  int auto_id = -1;
  for (size_t i = 0; i < cols.size(); ++i) {
    Value v = t.Binders()[i].get(row);
    if (detail::IsAutoId(cols[i])) {
      auto_id = static_cast<int>(i);
      if (std::holds_alternative<int64_t>(v) && std::get<int64_t>(v) == 0) continue;
    }
    if (!names.empty()) {
      names += ',';
      marks += ',';
    }
    names += QuoteIdent(cols[i].name);
    marks += '?';
    params.push_back(std::move(v));
  }
  std::string sql = "INSERT INTO " + QuoteIdent(t.Name()) + " (" + names + ") VALUES (" + marks + ")";
  if (auto_id < 0) {
    auto r = h.Exec(sql, params);
    if (!r) return Err(r.error());
    return Ok();
  }
  sql += " RETURNING " + QuoteIdent(cols[auto_id].name);
  auto rows = h.Query(sql, params);
  if (!rows) return Err(rows.error());
  if (!rows->Empty()) t.Binders()[auto_id].set(row, rows->Get(0, 0), rows->IsNull(0, 0));
  return Ok();
}

// Writes every column of row by its id (the first primary-key column); sets UpdatedAt.
// Returns the number of rows changed.
template <class T>
Result<int64_t> Save(Handle& h, const Table<T>& t, T& row) {
  if constexpr (std::is_base_of_v<Model, T>) row.UpdatedAt = NowMillis();
  const auto& cols = t.Def().columns;
  std::string sets;
  Params params;
  int pk = -1;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].decl.primary_key && pk < 0) {
      pk = static_cast<int>(i);
      continue;
    }
    if (!sets.empty()) sets += ',';
    sets += QuoteIdent(cols[i].name) + "=?";
    params.push_back(t.Binders()[i].get(row));
  }
  if (pk < 0) return Err("db: table " + t.Name() + " has no primary key");
  params.push_back(t.Binders()[pk].get(row));
  return h.Exec("UPDATE " + QuoteIdent(t.Name()) + " SET " + sets + " WHERE " + QuoteIdent(cols[pk].name) + "=?",
                params);
}

// SELECT of every column with the given tail.
template <class T>
Result<std::vector<T>> Find(Handle& h, const Table<T>& t, std::string_view tail = {}, const Params& params = {}) {
  std::string sql = "SELECT " + t.Def().ColumnList() + " FROM " + QuoteIdent(t.Name());
  if (!tail.empty()) {
    sql += ' ';
    sql += tail;
  }
  auto rows = h.Query(sql, params);
  if (!rows) return Err(rows.error());
  return t.ScanAll(*rows);
}

// The first row of Find with "LIMIT 1" appended, or nullopt.
template <class T>
Result<std::optional<T>> First(Handle& h, const Table<T>& t, std::string_view tail = {}, const Params& params = {}) {
  std::string full(tail);
  full += " LIMIT 1";
  auto rows = Find(h, t, full, params);
  if (!rows) return Err(rows.error());
  if (rows->empty()) return std::optional<T>();
  return std::optional<T>(std::move(rows->front()));
}

template <class T>
Result<int64_t> Count(Handle& h, const Table<T>& t, std::string_view tail = {}, const Params& params = {}) {
  std::string sql = "SELECT COUNT(*) FROM " + QuoteIdent(t.Name());
  if (!tail.empty()) {
    sql += ' ';
    sql += tail;
  }
  auto rows = h.Query(sql, params);
  if (!rows) return Err(rows.error());
  return rows->Int(0, 0);
}

// Deletes the rows the tail selects; returns how many went.
template <class T>
Result<int64_t> Delete(Handle& h, const Table<T>& t, std::string_view tail, const Params& params = {}) {
  std::string sql = "DELETE FROM " + QuoteIdent(t.Name());
  if (!tail.empty()) {
    sql += ' ';
    sql += tail;
  }
  return h.Exec(sql, params);
}

// "?,?,?" with n marks, for IN lists.
inline std::string Marks(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

}  // namespace tvl::db
