// clipfeed: the short-video app. For every space it is installed in it keeps an index
// of the space's short videos (at most 300 seconds), fed by the OS service's file
// events; clients page through it, draw random videos and group videos under named
// types (apps/clipfeed/cmd/routes.h), and a clean-up on request drops the rows of
// files that are gone. A preset app: the OS service's launcher starts and supervises
// it, and clients reach it through the core server's app gateway under
// "/tvl/faas/clipfeed/".
#include <memory>

#include "apps/clipfeed/app.h"
#include "apps/clipfeed/consumer/cleaner.h"
#include "apps/clipfeed/consumer/consumer.h"
#include "apps/clipfeed/i18n/i18n.h"
#include "apps/clipfeed/video/video.h"
#include "sdk/ability/system_event_monitor.h"
#include "sdk/app.h"
#include "sdk/entry.h"
#include "sdk/migrator.h"

int main(int argc, char** argv) {
  namespace sdk = tvl::sdk;
  namespace clipfeed = tvl::clipfeed;
  return sdk::Run(argc, argv, [] {
    auto app = sdk::NewApp();
    clipfeed::i18n::Init();
    clipfeed::addRouter(*app->Server(), app->Ability->fs);
    auto consumer = std::make_shared<const clipfeed::consumer::Consumer>(app->Ability);
    // Every space of the record has the tables before the app serves; a space named by
    // "app_migration" gets them then.
    auto migrator = std::make_shared<sdk::ModelMigrator>(clipfeed::video::MigrateSchema, nullptr);
    auto cleaner = std::make_shared<clipfeed::consumer::Cleaner>(app->Ability->fs, consumer);
    app->WithSystemEventMonitor(
        {sdk::ability::WithMigrationOption(migrator), sdk::ability::WithCleanupOption(cleaner)});
    // The probe comes before the preferences: an event delivered during the start
    // finds it attached.
    app->WithFFmpeg();
    app->WithFileEventMonitor(clipfeed::addEvent(consumer));
    app->StartWebServer();
  });
}
