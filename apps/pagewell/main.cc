// pagewell: the contacts-sync app. Phones upload their address books, one copy per
// device and space; a contact sent again is merged with the stored one; clients list
// the contacts page by page in the order of their names, update and delete them, and
// see which devices have synced (routes.h). A preset app: the OS service's launcher
// starts and supervises it, and clients reach it through the core server's app
// gateway under "/tvl/faas/pagewell/".
#include <memory>

#include "apps/pagewell/i18n/i18n.h"
#include "apps/pagewell/routes.h"
#include "apps/pagewell/store.h"
#include "sdk/ability/system_event_monitor.h"
#include "sdk/app.h"
#include "sdk/entry.h"
#include "sdk/migrator.h"

int main(int argc, char** argv) {
  namespace sdk = tvl::sdk;
  return sdk::Run(argc, argv, [] {
    auto app = sdk::NewApp();
    tvl::pagewell::i18n::Init();
    tvl::pagewell::addRouter(*app->Server(), app->Ability->fs);
    // Every space of the record has the table before the app serves; a space named by
    // "app_migration" gets it then.
    auto migrator = std::make_shared<sdk::ModelMigrator>(tvl::pagewell::MigrateSchema, nullptr);
    app->WithSystemEventMonitor({sdk::ability::WithMigrationOption(migrator)});
    app->StartWebServer();
  });
}
