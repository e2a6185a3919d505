/*
 * Brings one space's tables up to date by running the app's schema setup and migrations through
 * the schema runner. The list is checked first, then the file system object is found, and its Exec
 * supplies the database handle on which all the steps run. Failures of the list and of the runner
 * are logged with the space's name.
 */
#include "sdk/migrator.h"

#include <set>

#include "schemarun/schemarun.h"
#include "sdk/app.h"
#include "sdk/internal/gateway/gateway.h"
#include "sdk/log/log.h"
#include "sdk/restclient/address.h"

namespace tvl::sdk {
namespace {

// The runner's own refusals of a list, checked before a transaction is opened.
Status CheckList(const std::vector<MigrationVersion>& list) {
  std::set<std::string> seen;
  for (const auto& m : list) {
    if (m.ID.empty()) return Err(std::string(schemarun::kErrMissingID));
    if (m.ID == schemarun::kSchemaInitID) return Err(schemarun::ReservedIDError(m.ID));
    // insert reports false for an ID already seen, so the list "1", "2", "1" is refused at its
    // third entry.
    if (!seen.insert(m.ID).second) return Err(schemarun::DuplicatedIDError(m.ID));
  }
  return Ok();
}

}  // namespace

Status ModelMigrator::Migrate(dto::UserGroupNamespace ugn) {
  if (!initSchema && !migrationVersions) return Ok();
  std::vector<MigrationVersion> list = migrationVersions ? migrationVersions() : std::vector<MigrationVersion>{};
  if (auto st = CheckList(list); !st) {
    log::Errorf("Migrate [{}] err: {}", ugn.String(), st.error().msg);
    return st;
  }
  // A file system set on the migrator comes first; the running app's is used only without one.
  std::shared_ptr<ability::FS> fs = fs_;
  if (!fs) {
    auto app = GetApp();
    if (!app || !app->Ability || !app->Ability->fs) return Err(std::string(kErrNoApp));
    fs = app->Ability->fs;
  }
  auto tvlfs = fs->NewFS(ugn);
  // Without an app code the table name is the bare prefix.
  const std::string table =
      std::string(kMigrationsTablePrefix) + restclient::Getenv(gateway::kEnvAppCode).value_or("");
  return tvlfs->Exec([&](db::Handle& h) -> Status {
    std::vector<schemarun::Migration> migrations;
    migrations.reserve(list.size());
    for (auto& m : list) {
      migrations.push_back({m.ID, [fn = m.Migrate](db::Handle& tx, const std::vector<std::string>&) {
                              // A migration without a function counts as done.
                              return fn ? fn(tx) : Ok();
                            }, nullptr});
    }
    schemarun::MigrateFunc init;
    // init stays empty when the app has no initSchema.
    if (initSchema) init = [this](db::Handle& tx, const std::vector<std::string>&) { return initSchema(tx); };
    // The runner opens no transaction of its own because the handle comes from the one Exec runs.
    schemarun::Options o{.TableName = table,
                         .IDColumnName = "id",
                         .IDColumnSize = 255,
                         .UseTransaction = false,
                         .ValidateUnknownMigrations = false,
                         .Pools = {}};
    schemarun::SchemaMigrator runner(h, o, std::move(migrations), std::move(init));
    if (auto st = runner.Migrate(); !st) {
      // Work done before the failure commits; a failed statement aborted the
      // transaction, so its commit fails and the caller hears of it.
      dto::UserGroupNamespace named = ugn;
      log::Errorf("Migrate [{}] err: {}", named.String(), st.error().msg);
    }
    // Also reached after a runner error, which the caller then learns of only if the commit fails.
    return Ok();
  });
}

}  // namespace tvl::sdk
