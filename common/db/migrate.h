// Automatic migration: brings a table to the form of its model without losing data.
//
// A missing table is created with every column, its primary key and (PostgreSQL) the
// column comments; a table that exists gets its missing columns added; every index of
// the model that is missing is created under its physical name. Nothing is dropped,
// renamed or narrowed. Running it again on a table in the model's form changes nothing.
// In PostgreSQL the table is taken from the handle's current schema (the transaction's
// search_path), so callers run it inside ExecSys / Exec of the schema.
#pragma once

#include <string>
#include <vector>

#include "common/db/handle.h"
#include "common/db/table.h"

namespace tvl::db {

Status AutoMigrate(Handle& h, const TableDef& table);

template <class T>
Status AutoMigrate(Handle& h, const Table<T>& table) {
  return AutoMigrate(h, table.Def());
}

// The statements that create the table from nothing (no IF NOT EXISTS), in order;
// exposed for tests and for tools that print the schema.
std::vector<std::string> CreateTableStatements(Dialect d, const TableDef& table);

// Whether the table exists in the handle's current schema / file.
Result<bool> TableExists(Handle& h, const std::string& table);

}  // namespace tvl::db
