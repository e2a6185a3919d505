// The schema-migration runner: brings one database schema up to date.
//
// It records applied migrations in a one-column table of the schema, applies the
// missing ones in list order, and on an empty schema builds the current layout at once
// with an initialiser instead of replaying every change. The list of pool names in the
// options is handed to the initialiser and to every migration (per-pool tables).
//
//   tvl::schemarun::Options o{.TableName = "migrations_os", .IDColumnName = "id",
//                             .IDColumnSize = 255, .Pools = {"syspool"}};
//   tvl::schemarun::SchemaMigrator m(handle, o, {{"v1", v1, nullptr}}, init);
//   tvl::Status st = m.Migrate();
//
// The handle is already set to the schema (a transaction of the space's Exec in the
// relational database service); a runner is built for one run and thrown away. Two runs
// on one schema at the same time may both try a migration; the primary key of the
// table then fails the second.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/db/handle.h"
#include "common/tvlerrors/error.h"

namespace tvl::schemarun {

inline constexpr std::string_view kSchemaInitID = "SCHEMA_INIT";

struct Options {
  std::string TableName;
  std::string IDColumnName;
  int IDColumnSize = 255;
  bool UseTransaction = false;
  bool ValidateUnknownMigrations = false;
  std::vector<std::string> Pools;
};

using MigrateFunc = std::function<Status(db::Handle&, const std::vector<std::string>& pools)>;

struct Migration {
  std::string ID;
  MigrateFunc Migrate;
  MigrateFunc Rollback;  // never called by this runner
};

// Error texts; ReservedIDError and DuplicatedIDError add the id in double quotes.
inline constexpr std::string_view kErrNoMigration = "schemarun: No migration defined";
inline constexpr std::string_view kErrReservedID = "schemarun: Reserved migration ID: ";
inline constexpr std::string_view kErrDuplicatedID = "schemarun: Duplicated migration ID: ";
inline constexpr std::string_view kErrUnknownMigration = "schemarun: Found migration in DB that does not exist in code";
inline constexpr std::string_view kErrMissingID = "schemarun: Missing ID in migration";

Error ReservedIDError(const std::string& id);
Error DuplicatedIDError(const std::string& id);

class SchemaMigrator {
 public:
  // init may be empty (no initialiser). The handle must outlive the runner.
  SchemaMigrator(db::Handle& db, Options options, std::vector<Migration> migrations, MigrateFunc init = nullptr);

  // Applies everything up to and including the last listed migration. With
  // UseTransaction the whole run is one transaction (SAVEPOINT when the handle is already
  // inside one), rolled back on any failure.
  Status Migrate();

 private:
  Status Run();
  Status CreateTable();
  Result<bool> HasID(std::string_view id);
  Status InsertID(std::string_view id);
  Result<bool> IsNewSchema();

  db::Handle& db_;
  Options opts_;
  std::vector<Migration> migrations_;
  MigrateFunc init_;
};

}  // namespace tvl::schemarun
