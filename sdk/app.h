// The app SDK's root: the record of an app process, its start and its abilities.
//
// An app is a program that the OS service's launcher starts with "APPCODE", "LANG",
// "IN_DOCKER" and "APPCREDENTIAL" in its environment. It learns its record from the OS
// service, reaches the message server and (when its record names a database) its
// database, and serves its own routes on the address of its record, behind the core
// server's app gateway ("/tvl/faas/<app code>/...").
//
//   int main() {
//     return tvl::sdk::Run([] {
//       auto app = tvl::sdk::NewApp();                       // identity, NATS, database
//       app->Server()->GET("/hello", Hello);                 // the app's own routes
//       std::vector<tvl::sdk::ability::PreferOptions> prefs{...};
//       app->WithFileEventMonitor(prefs);                    // registers, subscribes
//       app->StartWebServer();                               // blocks until SIGINT/SIGTERM
//     });
//   }
//
// Start-up failures are utils::StartupError exceptions carrying the failure's text;
// Run (sdk/entry.h) prints it and ends the process with status 1, and the launcher's
// supervisor starts the app again.
//
// The process-wide app (GetApp) is set by NewApp as its first step and by the
// builder's Build (sdk/builder.h); it is written during start-up and read afterwards
// by route handlers and monitor tasks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/db/pg.h"
#include "common/natsasync/bus.h"
#include "common/web/app.h"
#include "common/web/context.h"
#include "sdk/ability/ffmpeg.h"
#include "sdk/ability/file_event_monitor.h"
#include "sdk/ability/fs.h"
#include "sdk/ability/system_event_monitor.h"
#include "sdk/dto/dto.h"

namespace tvl::sdk {

class AppBuilder;

// The route and file of an app's icon.
inline constexpr std::string_view kIconPathFormat = "/tarvelle/app/miniapp/static/{}/icon.png";
inline constexpr std::string_view kNoIcon = "no icon";
inline constexpr std::string_view kReadIconError = "read icon error";
inline constexpr std::string_view kAppCodeEmpty = "appCode empty";

// The database pool of an app: connections live at most 30 minutes, idle ones are
// closed after 3 minutes, at most 10 open and 2 idle.
inline constexpr int kDBMaxOpen = 10;
inline constexpr int kDBMaxIdle = 2;

// What an app can do beyond its routes.
struct Ability {
  std::shared_ptr<ability::FS> fs;                   // set by NewApp
  std::shared_ptr<ability::FFmpeg> ffmpeg;           // set by WithFFmpeg
  std::shared_ptr<ability::FileEventMonitor> fem;    // set by WithFileEventMonitor
  std::shared_ptr<ability::SystemEventMonitor> sem;  // set by WithSystemEventMonitor

  // Ends the file-event subscription. Nothing else is stopped.
  void Destroy();
};

class AppStruct {
 public:
  std::string AppCode;
  std::shared_ptr<sdk::Ability> Ability;  // never empty

  // The web application; null in an app made by the builder. Register the app's
  // routes before StartWebServer.
  web::App* Server() const { return server_.get(); }
  // The record read from the OS service ("appDSN" is a secret: never log it).
  const dto::AppRegisterInfo& AppInfo() const { return app_info_; }
  const natsasync::Connection& NC() const { return nc_; }
  // The database pool; null when the record names no database.
  const std::shared_ptr<db::PgPool>& DB() const { return db_; }

  // Registers the app's file-event preferences and starts the monitor (see
  // ability/file_event_monitor.h; each priority 0 becomes 3 in `prefs`). An empty list
  // does nothing. A refused registration throws utils::StartupError. Logs "[FileEventMonitor]
  // ability is supported".
  void WithFileEventMonitor(std::vector<ability::PreferOptions>& prefs);
  void WithFileEventMonitor(std::vector<ability::PreferOptions>&& prefs) { WithFileEventMonitor(prefs); }

  // Applies the options and starts the system-event monitor (see
  // ability/system_event_monitor.h); with the migration option every space of the
  // record is migrated before this returns. An empty list does nothing. Logs
  // "[SystemEventMonitor] ability is supported".
  void WithSystemEventMonitor(std::vector<ability::SystemEventOption> options);

  // Attaches the media probe (GetOSServiceURL + "/codec"). Logs "[FFmpeg] ability is
  // supported".
  void WithFFmpeg();

  // Registers HEAD "/health" (200, no body, whatever the abilities) and GET "/icon",
  // gives the web application the localizer's request language when a localizer
  // exists, and serves on the record's "appAddr" until SIGINT or SIGTERM; then
  // destroys the app, lets the requests in flight finish within 10 s and returns.
  // Never frees the address from other holders. An address that cannot be listened on
  // (also one still taken after 3 s) throws utils::StartupError. Blocks; call last.
  void StartWebServer();

  // GET "/icon": the file "/tarvelle/app/miniapp/static/<app code>/icon.png". Missing
  // or a folder: {"code":"A00500","data":null,"msg":"no icon"}; unreadable or empty:
  // the same with "read icon error"; else the file's bytes with status 200.
  void GetIcon(web::Context& ctx) const;

  // Destroys the abilities, then closes the database pool. The NATS connection stays
  // open. Idempotent.
  void Destroy();

 private:
  friend std::shared_ptr<AppStruct> NewApp();
  friend class AppBuilder;
  friend AppBuilder NewAppBuilder(std::string app_code);

  std::shared_ptr<web::App> server_;
  dto::AppRegisterInfo app_info_;
  natsasync::Connection nc_;
  std::shared_ptr<db::PgPool> db_;
};

// The start of an app process; the first call of its main routine. In order: makes the
// web application and the record and sets it as the process-wide app; sets up the
// SDK's log (log::InitLogger at info) and REST client; takes "APPCODE" (an empty one
// goes to the OS service as it is); reads the record from the OS service; connects to
// NATS at GetNatsServiceURL; when the record carries "appDSN", opens the database pool
// through PgBouncer with the limits above; gives the app its fs ability. Each failure
// throws utils::StartupError with its text.
std::shared_ptr<AppStruct> NewApp();

// The process-wide app; null before NewApp or Build.
std::shared_ptr<AppStruct> GetApp();

namespace detail {
// Publishes the process-wide app (NewApp, AppBuilder::Build).
void SetApp(std::shared_ptr<AppStruct> app);
}  // namespace detail

}  // namespace tvl::sdk
