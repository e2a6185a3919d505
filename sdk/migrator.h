// The migration of an app's tables in one space: the tables made from nothing on a
// fresh schema, then the app's migrations, in list order, each once.
//
//   auto m = std::make_shared<tvl::sdk::ModelMigrator>(
//       [](tvl::db::Handle& h) -> tvl::Status { ... CREATE TABLE faas_notes ... },
//       [] { return std::vector<tvl::sdk::MigrationVersion>{{"2027-01-add-tags", AddTags}}; });
//   app->WithSystemEventMonitor({tvl::sdk::ability::WithMigrationOption(m)});
//
// A run is one transaction of the space (the fs ability's Exec): the table
// "migrations_<APPCODE>" (one column "id", text of at most 255 characters) records
// "SCHEMA_INIT" when the initial schema made the tables, and every applied id. On a
// fresh schema (no row at all) the initial schema runs and every listed id is
// recorded without running it. Ids recorded in the table that the list no longer
// names are tolerated. A list that uses "SCHEMA_INIT" or an id twice is refused before
// the database is touched. A failed migration is logged ("Migrate [<space>] err:
// ...") and the run stops there; the transaction's own failures (its start, the
// space's schema, the commit) are returned, and a failed statement makes the commit
// fail, so nothing of that run is kept.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/db/handle.h"
#include "common/tvlerrors/error.h"
#include "sdk/ability/fs.h"
#include "sdk/ability/system_event_monitor.h"
#include "sdk/dto/dto.h"

namespace tvl::sdk {

inline constexpr std::string_view kMigrationsTablePrefix = "migrations_";
inline constexpr std::string_view kErrNoApp = "app is not initialised";

using MigrateFn = std::function<Status(db::Handle&)>;

struct MigrationVersion {
  std::string ID;
  MigrateFn Migrate;
};

class ModelMigrator : public ability::IMigrator {
 public:
  // Either may be empty. `fs`: the ability whose database and app folder the runs
  // use; empty: the process-wide app's.
  ModelMigrator(MigrateFn init_schema, std::function<std::vector<MigrationVersion>()> migration_versions,
                std::shared_ptr<ability::FS> fs = nullptr)
      : initSchema(std::move(init_schema)), migrationVersions(std::move(migration_versions)), fs_(std::move(fs)) {}

  Status Migrate(dto::UserGroupNamespace ugn) override;

 private:
  MigrateFn initSchema;
  std::function<std::vector<MigrationVersion>()> migrationVersions;
  std::shared_ptr<ability::FS> fs_;
};

}  // namespace tvl::sdk
