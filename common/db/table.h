// Table models: one field table per record type, from which the data layer writes the
// DDL (create and automatic migration), maps rows to records and records to JSON.
//
// A model lists its columns once:
//
//   struct App : tvl::db::Model {
//     std::string AppCode;
//     std::optional<nlohmann::json> AppContainer;
//     static const tvl::db::Table<App>& Def() {
//       using namespace tvl::db;
//       static const Table<App> t = Table<App>("tarve_app")
//           .WithModel()
//           .Col("app_code", &App::AppCode, Varchar(50).NotNull().Unique().Comment("应用代码").Json("appCode"))
//           .Col("app_container", &App::AppContainer, Jsonb().Comment("应用容器信息").Json("appContainer"));
//       return t;
//     }
//   };
//
// Column types are given per dialect (PostgreSQL type, SQLite type); the helpers below
// name the usual pairs. Indexes are named by a group name ("gn", "event_media", or the
// column for a one-column index); the physical name is "idx_<table>_<group>", unique
// within a SQLite file and within a PostgreSQL schema. Member types supported: integers,
// bool, double, std::string, nlohmann::json (NULL for a JSON null) and std::optional of
// these (NULL for nullopt).
//
// A Table is immutable once built and may be shared by all threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/db/handle.h"
#include "common/osentity/owner_triple.h"

namespace tvl::db {

// The row header of most tables: generated id, insert and update times in ms.
struct Model {
  uint64_t ID = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};

// Milliseconds since the Unix epoch, the unit of every time column.
inline int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How one column is declared. Built fluently: Varchar(50).NotNull().Default("''").
struct ColDecl {
  std::string pg_type;
  std::string sqlite_type;
  bool primary_key = false;
  bool auto_increment = false;
  bool not_null = false;
  std::optional<std::string> default_sql;  // SQL text of the default, e.g. "''", "0", "false"
  std::string comment;
  std::string json_key;  // "" = not serialised
  bool omit_empty = false;
  bool auto_create_time = false;
  bool auto_update_time = false;
  struct IndexPart {
    std::string group;   // "" = a one-column index named after the column
    bool unique = false;
    int priority = 10;   // order inside a composite index; ties keep declaration order
    std::string option;  // text after the column, e.g. "DESC" or "COLLATE \"C\"" (PostgreSQL)
  };
  std::vector<IndexPart> index_groups;

  ColDecl& NotNull() { not_null = true; return *this; }
  ColDecl& Default(std::string sql) { default_sql = std::move(sql); return *this; }
  ColDecl& Comment(std::string c) { comment = std::move(c); return *this; }
  ColDecl& Json(std::string key) { json_key = std::move(key); return *this; }
  ColDecl& JsonOmitEmpty(std::string key) { json_key = std::move(key); omit_empty = true; return *this; }
  // A one-column index named after the column.
  ColDecl& Index(std::string option = "") { index_groups.push_back({"", false, 10, std::move(option)}); return *this; }
  ColDecl& Unique() { index_groups.push_back({"", true, 10, ""}); return *this; }
  // Member of a composite index; columns join it by priority, then in declaration order.
  ColDecl& InIndex(std::string group, int priority = 10, std::string option = "") {
    index_groups.push_back({std::move(group), false, priority, std::move(option)});
    return *this;
  }
  ColDecl& InUnique(std::string group, int priority = 10, std::string option = "") {
    index_groups.push_back({std::move(group), true, priority, std::move(option)});
    return *this;
  }
  ColDecl& PrimaryKey() { primary_key = true; return *this; }
  // A generated key: bigserial in PostgreSQL, an autoincrement rowid in SQLite.
  ColDecl& AutoIncrement() { auto_increment = true; return *this; }
};

inline ColDecl Typed(std::string pg, std::string sqlite) {
  ColDecl s;
  s.pg_type = std::move(pg);
  s.sqlite_type = std::move(sqlite);
  return s;
}
inline ColDecl Varchar(int n) { auto t = "varchar(" + std::to_string(n) + ")"; return Typed(t, t); }
inline ColDecl Text() { return Typed("text", "text"); }
inline ColDecl BigInt() { return Typed("bigint", "bigint"); }
inline ColDecl Int() { return Typed("integer", "integer"); }
inline ColDecl SmallInt() { return Typed("smallint", "smallint"); }
inline ColDecl Bool() { return Typed("boolean", "numeric"); }
inline ColDecl Double() { return Typed("double precision", "real"); }
inline ColDecl Jsonb() { return Typed("jsonb", "json"); }
inline ColDecl JsonCol() { return Typed("json", "json"); }
// SQLite declarations written as the local tables give them (tinyint(1), int(11), ...).
inline ColDecl Sqlite(std::string decl) { return Typed(decl, decl); }

struct ColumnDef {
  std::string name;
  ColDecl decl;
};

struct IndexDef {
  std::string group;                 // logical name
  std::vector<std::string> columns;  // in index order
  bool unique = false;
  std::vector<std::string> options;  // per column, "" or e.g. "DESC"
  std::vector<int> priorities;       // per column
};

// The dialect-independent description of one table.
struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<IndexDef> indexes;

  // "idx_<table>_<group>" with dots turned into "_"; a name longer than 64 characters
  // becomes its first 56 characters and the first 8 hex digits of its SHA-1.
  std::string PhysicalIndexName(const IndexDef& idx) const;
  const ColumnDef* Find(std::string_view column) const;
  // The column list "a","b",... (quoted), optionally without the id column.
  std::string ColumnList(bool with_id = true) const;
};

// --- value conversion of member types -------------------------------------------

template <class M>
struct ColumnTraits;

template <class M>
  requires(std::is_integral_v<M> && !std::is_same_v<M, bool>)
struct ColumnTraits<M> {
  static Value To(const M& v) { return static_cast<int64_t>(v); }
  static void From(M& v, std::string_view cell, bool null) { v = null ? M{} : static_cast<M>(ParseInt(cell)); }
};
template <>
struct ColumnTraits<bool> {
  static Value To(const bool& v) { return v; }
  static void From(bool& v, std::string_view cell, bool null) { v = !null && ParseBool(cell); }
};
template <>
struct ColumnTraits<double> {
  static Value To(const double& v) { return v; }
  static void From(double& v, std::string_view cell, bool null) { v = null ? 0 : ParseDouble(cell); }
};
template <>
struct ColumnTraits<std::string> {
  static Value To(const std::string& v) { return v; }
  static void From(std::string& v, std::string_view cell, bool null) { v = null ? std::string() : std::string(cell); }
};
template <>
struct ColumnTraits<nlohmann::json> {
  static Value To(const nlohmann::json& v) {
    if (v.is_null()) return nullptr;
    return v.dump();
  }
  static void From(nlohmann::json& v, std::string_view cell, bool null) {
    v = null ? nlohmann::json() : nlohmann::json::parse(cell, nullptr, false);
    if (v.is_discarded()) v = nlohmann::json();
  }
};
template <class M>
struct ColumnTraits<std::optional<M>> {
  static Value To(const std::optional<M>& v) { return v ? ColumnTraits<M>::To(*v) : Value(nullptr); }
  static void From(std::optional<M>& v, std::string_view cell, bool null) {
    if (null) {
      v.reset();
      return;
    }
    M m{};
    ColumnTraits<M>::From(m, cell, false);
    v = std::move(m);
  }
};

// JSON emptiness for omit-empty keys.
template <class M>
bool JsonEmpty(const M& v) {
  if constexpr (std::is_same_v<M, std::string>) return v.empty();
  else if constexpr (std::is_same_v<M, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<M>) return v == 0;
  else if constexpr (std::is_same_v<M, nlohmann::json>) return v.is_null();
  else return !v.has_value();
}

// JSON of a member; std::optional maps to null when absent.
template <class M>
nlohmann::json ToJsonValue(const M& v) {
  return nlohmann::json(v);
}
template <class M>
nlohmann::json ToJsonValue(const std::optional<M>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json();
}
template <class M>
void FromJsonValue(const nlohmann::json& j, M& v) {
  j.get_to(v);
}
template <class M>
void FromJsonValue(const nlohmann::json& j, std::optional<M>& v) {
  M m{};
  j.get_to(m);
  v = std::move(m);
}

// The typed field table of record type T.
template <class T>
class Table {
 public:
  struct Binder {
    std::function<Value(const T&)> get;
    std::function<void(T&, std::string_view, bool)> set;
    std::function<void(const T&, nlohmann::json&)> to_json;
    std::function<void(T&, const nlohmann::json&)> from_json;
  };

  explicit Table(std::string name) { def_.name = std::move(name); }

  template <class M, class C>
  Table& Col(std::string name, M C::*member, ColDecl decl) {
    static_assert(std::is_base_of_v<C, T>);
    Binder b;
    b.get = [member](const T& r) { return ColumnTraits<M>::To(r.*member); };
    b.set = [member](T& r, std::string_view cell, bool null) { ColumnTraits<M>::From(r.*member, cell, null); };
    if (!decl.json_key.empty()) {
      std::string key = decl.json_key;
      bool omit = decl.omit_empty;
      b.to_json = [member, key, omit](const T& r, nlohmann::json& j) {
        if (omit && JsonEmpty(r.*member)) return;
        j[key] = ToJsonValue(r.*member);
      };
      b.from_json = [member, key](T& r, const nlohmann::json& j) {
        auto it = j.find(key);
        if (it != j.end() && !it->is_null()) FromJsonValue(*it, r.*member);
      };
    }
    for (auto& part : decl.index_groups) AddToIndex(part.group.empty() ? name : part.group, name, part);
    def_.columns.push_back({std::move(name), std::move(decl)});
    binders_.push_back(std::move(b));
    return *this;
  }

  // The `Model` header: id, created_at, updated_at (T must derive from Model).
  Table& WithModel() {
    Col("id", &Model::ID, Typed("bigserial", "integer").PrimaryKey().AutoIncrement().Comment("ID").Json("id"));
    Col("created_at", &Model::CreatedAt, BigInt().NotNull().Comment("创建时间").Json("createdAt"));
    def_.columns.back().decl.auto_create_time = true;
    Col("updated_at", &Model::UpdatedAt, BigInt().NotNull().Comment("更新时间").Json("updatedAt"));
    def_.columns.back().decl.auto_update_time = true;
    return *this;
  }

  // The owner triple as three columns with the index on username and "gn"
  // (T must derive from osentity::UserGroupNamespaceOrmExtend).
  Table& WithOwner() {
    using O = osentity::UserGroupNamespaceOrmExtend;
    Col(std::string(osentity::kColUsername), &O::Username,
        Varchar(30).NotNull().Default("''").Index().Comment(std::string(osentity::kCommentUsername)).JsonOmitEmpty("username"));
    Col(std::string(osentity::kColGroupName), &O::GroupName,
        Varchar(30).NotNull().Default("''").InIndex("gn").Comment(std::string(osentity::kCommentGroupName)).JsonOmitEmpty("groupname"));
    Col(std::string(osentity::kColNamespace), &O::Namespace,
        Varchar(30).NotNull().Default("''").InIndex("gn").Comment(std::string(osentity::kCommentNamespace)).JsonOmitEmpty("namespace"));
    return *this;
  }

  const TableDef& Def() const { return def_; }
  const std::string& Name() const { return def_.name; }
  const std::vector<Binder>& Binders() const { return binders_; }

  // The same columns under another table name (per-pool tables).
  Table Renamed(std::string name) const {
    Table t = *this;
    t.def_.name = std::move(name);
    return t;
  }

  // Fills a record from row r of rows; columns are matched by name, unknown ones skipped.
  void Scan(const Rows& rows, int r, T& out) const {
    for (int c = 0; c < rows.Columns(); ++c) {
      int i = IndexOf(rows.ColumnName(c));
      if (i >= 0) binders_[i].set(out, rows.Get(r, c), rows.IsNull(r, c));
    }
  }
  std::vector<T> ScanAll(const Rows& rows) const {
    std::vector<T> out(rows.Size());
    if (rows.Empty()) return out;
    std::vector<int> map(rows.Columns());
    for (int c = 0; c < rows.Columns(); ++c) map[c] = IndexOf(rows.ColumnName(c));
    for (int r = 0; r < rows.Size(); ++r) {
      for (int c = 0; c < rows.Columns(); ++c) {
        if (map[c] >= 0) binders_[map[c]].set(out[r], rows.Get(r, c), rows.IsNull(r, c));
      }
    }
    return out;
  }

  nlohmann::json ToJson(const T& row) const {
    nlohmann::json j = nlohmann::json::object();
    for (auto& b : binders_) if (b.to_json) b.to_json(row, j);
    return j;
  }
  // Decodes the JSON keys of the table into row; a wrong type is an error.
  Status FromJson(const nlohmann::json& j, T& row) const {
    try {
      for (auto& b : binders_) if (b.from_json) b.from_json(row, j);
    } catch (const std::exception& e) {
      return Err(e.what());
    }
    return Ok();
  }

  int IndexOf(std::string_view column) const {
    for (size_t i = 0; i < def_.columns.size(); ++i) {
      if (def_.columns[i].name == column) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  void AddToIndex(const std::string& group, const std::string& column, const ColDecl::IndexPart& part) {
    for (auto& idx : def_.indexes) {
      if (idx.group != group) continue;
      size_t at = idx.columns.size();
      while (at > 0 && idx.priorities[at - 1] > part.priority) --at;
      idx.columns.insert(idx.columns.begin() + at, column);
      idx.options.insert(idx.options.begin() + at, part.option);
      idx.priorities.insert(idx.priorities.begin() + at, part.priority);
      idx.unique = idx.unique || part.unique;
      return;
    }
    def_.indexes.push_back({group, {column}, part.unique, {part.option}, {part.priority}});
  }

  TableDef def_;
  std::vector<Binder> binders_;
};

}  // namespace tvl::db
