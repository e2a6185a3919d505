// The statement interface shared by SQLite and PostgreSQL: values, result rows and the
// handle a transaction callback works through.
//
// Statements use "?" for every bound value in both dialects (the PostgreSQL handle
// rewrites them to $1, $2, ... outside quoted text). Values are always bound, never
// spliced into the text; identifiers built from data go through QuoteIdent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::db {

enum class Dialect { kSqlite, kPostgres };

// One bound value. Strings also carry JSON text for json/jsonb columns.
using Value = std::variant<std::nullptr_t, int64_t, double, bool, std::string>;
using Params = std::vector<Value>;

// "name" with every embedded double quote doubled: a safe SQL identifier.
std::string QuoteIdent(std::string_view name);

// The rows a query returned, read as text (PostgreSQL's text format; SQLite values in
// their text form). Cheap to move; cells are views valid while the Rows live.
class Rows {
 public:
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual int Size() const = 0;
    virtual int Columns() const = 0;
    virtual std::string_view ColumnName(int c) const = 0;
    virtual bool IsNull(int r, int c) const = 0;
    virtual std::string_view Get(int r, int c) const = 0;
  };
  Rows() = default;
  explicit Rows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

  int Size() const { return impl_ ? impl_->Size() : 0; }
  bool Empty() const { return Size() == 0; }
  int Columns() const { return impl_ ? impl_->Columns() : 0; }
  std::string_view ColumnName(int c) const { return impl_->ColumnName(c); }
  // Index of a column by name, or -1.
  int ColumnIndex(std::string_view name) const;
  bool IsNull(int r, int c) const { return impl_->IsNull(r, c); }
  std::string_view Get(int r, int c) const { return impl_->Get(r, c); }
  // Typed reads of one cell; a NULL cell reads as 0 / false / "".
  int64_t Int(int r, int c) const;
  bool Bool(int r, int c) const;
  double Double(int r, int c) const;
  std::string Text(int r, int c) const { return std::string(Get(r, c)); }

 private:
  std::unique_ptr<Impl> impl_;
};

// A connection inside one transaction (or outside any, for the pools' plain queries).
// Not thread-safe: it belongs to the caller for the length of the callback.
class Handle {
 public:
  virtual ~Handle() = default;
  virtual Dialect dialect() const = 0;
  // Runs one statement and returns its rows.
  virtual Result<Rows> Query(std::string_view sql, const Params& params = {}) = 0;
  // Runs one statement and returns the number of rows it changed.
  virtual Result<int64_t> Exec(std::string_view sql, const Params& params = {}) = 0;
};

// Parsing helpers shared by the scanners.
bool ParseBool(std::string_view s);
int64_t ParseInt(std::string_view s);
double ParseDouble(std::string_view s);

}  // namespace tvl::db
