/*
 * Builds the DDL for a table definition and applies whatever the database lacks. AutoMigrate first
 * reads the column names present: with none it runs the full creation list, otherwise it adds the
 * absent columns one by one and then issues every index statement. Both paths share the same
 * column and index builders, so a created table and an upgraded one get their definitions from one
 * place. The first failing statement ends the run with its error, and undoing earlier statements
 * is left to the caller's transaction.
 */
#include "common/db/migrate.h"

#include <openssl/sha.h>

#include <set>

#include <fmt/format.h>

namespace tvl::db {
namespace {

// Builds one column definition for CREATE TABLE or, with adding set, for ALTER TABLE ADD COLUMN.
// An explicit default takes precedence; the type-based zero default is used only when adding a NOT
// NULL column without one.
std::string ColumnSql(Dialect d, const ColumnDef& c, bool adding) {
  const ColDecl& s = c.decl;
  std::string out = QuoteIdent(c.name) + " ";
  if (s.primary_key && s.auto_increment) {
    // The auto-increment form fixes type and key together, so the declared type, NOT NULL and
    // default are skipped.
    out += d == Dialect::kPostgres ? "bigserial PRIMARY KEY" : "integer PRIMARY KEY AUTOINCREMENT";
    return out;
  }
  out += d == Dialect::kPostgres ? s.pg_type : s.sqlite_type;
  if (s.primary_key) out += " PRIMARY KEY";
  if (s.not_null) out += " NOT NULL";
  if (s.default_sql) {
    out += " DEFAULT " + *s.default_sql;
  } else if (adding && s.not_null) {
    // A NOT NULL column added to a table that may hold rows needs a value for them:
    // the zero value of its type.
    const std::string& t = d == Dialect::kPostgres ? s.pg_type : s.sqlite_type;
    bool text = t.starts_with("varchar") || t == "text" || t.starts_with("char");
    bool boolean = t == "boolean";
    bool json = t == "json" || t == "jsonb";
    // For example, an added NOT NULL varchar column gets DEFAULT '' and a bigint one gets DEFAULT
    // 0. In the json case the default is the JSON value null, which is not SQL NULL and so
    // satisfies NOT NULL.
    out += text ? " DEFAULT ''" : boolean ? " DEFAULT false" : json ? " DEFAULT 'null'" : " DEFAULT 0";
  }
  return out;
}

std::string IndexSql(const TableDef& t, const IndexDef& idx) {
  std::string cols;
  for (size_t i = 0; i < idx.columns.size(); ++i) {
    if (!cols.empty()) cols += ',';
    cols += QuoteIdent(idx.columns[i]);
    // Options pair with columns by position and may be fewer than the columns; a column without
    // one is listed by name alone.
    if (i < idx.options.size() && !idx.options[i].empty()) cols += " " + idx.options[i];
  }
  return std::string("CREATE ") + (idx.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " +
         QuoteIdent(t.PhysicalIndexName(idx)) + " ON " + QuoteIdent(t.name) + " (" + cols + ")";
}

// Needed for column comments, because PostgreSQL accepts no bound parameters in COMMENT ON.
// Embedded single quotes are doubled.
std::string QuoteLiteral(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') out += '\'';
    out += ch;
  }
  return out + "'";
}

Result<std::set<std::string>> ExistingColumns(Handle& h, const std::string& table) {
  std::set<std::string> out;
  if (h.dialect() == Dialect::kPostgres) {
    auto rows = h.Query(
        "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() AND table_name = ?",
        {table});
    if (!rows) return Err(rows.error());
    for (int r = 0; r < rows->Size(); ++r) out.insert(rows->Text(r, 0));
  } else {
    // For a table that does not exist this returns no rows rather than an error, so an empty set
    // stands for absence, as in the PostgreSQL branch.
    auto rows = h.Query("SELECT name FROM pragma_table_info(?)", {table});
    if (!rows) return Err(rows.error());
    for (int r = 0; r < rows->Size(); ++r) out.insert(rows->Text(r, 0));
  }
  return out;
}

}  // namespace

std::vector<std::string> CreateTableStatements(Dialect d, const TableDef& t) {
  std::vector<std::string> out;
  std::string sql = "CREATE TABLE " + QuoteIdent(t.name) + " (";
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (i) sql += ',';
    sql += ColumnSql(d, t.columns[i], false);
  }
  sql += ")";
  out.push_back(sql);
  if (d == Dialect::kPostgres) {
    for (auto& c : t.columns) {
      if (c.decl.comment.empty()) continue;
      out.push_back("COMMENT ON COLUMN " + QuoteIdent(t.name) + "." + QuoteIdent(c.name) + " IS " +
                    QuoteLiteral(c.decl.comment));
    }
  }
  // Indexes come after the CREATE TABLE statement because they refer to the table.
  for (auto& idx : t.indexes) out.push_back(IndexSql(t, idx));
  return out;
}

Result<bool> TableExists(Handle& h, const std::string& table) {
  Result<Rows> rows = h.dialect() == Dialect::kPostgres
                          ? h.Query("SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() "
                                    "AND table_name = ?",
                                    {table})
                          : h.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
  if (!rows) return Err(rows.error());
  return !rows->Empty();
}

Status AutoMigrate(Handle& h, const TableDef& t) {
  auto existing = ExistingColumns(h, t.name);
  if (!existing) return Err(existing.error());
  // No columns is taken to mean no table, which saves a separate existence query.
  if (existing->empty()) {
    for (auto& sql : CreateTableStatements(h.dialect(), t)) {
      auto r = h.Exec(sql);
      if (!r) return Err(r.error());
    }
    return Ok();
  }
  for (auto& c : t.columns) {
    if (existing->contains(c.name)) continue;
    auto r = h.Exec("ALTER TABLE " + QuoteIdent(t.name) + " ADD COLUMN " + ColumnSql(h.dialect(), c, true));
    if (!r) return Err(r.error());
    if (h.dialect() == Dialect::kPostgres && !c.decl.comment.empty()) {
      auto cr = h.Exec("COMMENT ON COLUMN " + QuoteIdent(t.name) + "." + QuoteIdent(c.name) + " IS " +
                       QuoteLiteral(c.decl.comment));
      if (!cr) return Err(cr.error());
    }
  }
  // This must follow the column loop, since an index may cover a column that was just added. IF
  // NOT EXISTS compares names only: an index already present under the same name is kept even if
  // its columns differ.
  for (auto& idx : t.indexes) {
    auto r = h.Exec(IndexSql(t, idx));
    if (!r) return Err(r.error());
  }
  return Ok();
}

std::string TableDef::PhysicalIndexName(const IndexDef& idx) const {
  std::string n = "idx_" + name + "_" + idx.group;
  for (auto& ch : n) {
    if (ch == '.') ch = '_';
  }
  if (n.size() <= 64) return n;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(n.data()), n.size(), digest);
  // A longer name keeps its first 56 characters and gains 8 hex digits from the hash of the whole
  // name, 64 in total. Long names that share a prefix therefore still differ, and the same
  // definition gives the same name on every run.
  return n.substr(0, 56) + fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

const ColumnDef* TableDef::Find(std::string_view column) const {
  for (auto& c : columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

std::string TableDef::ColumnList(bool with_id) const {
  std::string out;
  for (auto& c : columns) {
    // Leaves out auto-increment columns, not primary keys in general: a key the application
    // assigns stays in the list.
    if (!with_id && c.decl.auto_increment) continue;
    if (!out.empty()) out += ',';
    out += QuoteIdent(c.name);
  }
  return out;
}

}  // namespace tvl::db
