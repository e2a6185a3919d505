// The core's application layer: started by the core module's first provisioning in
// normal mode, it opens the database pool with the system tables and the tables of
// every space (each user's main and private space, then every group space), makes the
// core an app of its own once the message bus is up, and starts the background tasks.
//
//   application::InitApplication({});     // returns at once; the work runs apart
//   ...
//   application::DestroyApplication();    // stops a start still waiting, then ends
//
// The spaces come from the OS service's user list. While the OS service does not
// answer, the list is asked again every `retry` instead of starting with no spaces
// (a space missing from the start would only be made at its first use). A start
// acts once until DestroyApplication; a later InitApplication starts again.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/osentity/notify.h"
#include "common/osentity/owner_triple.h"
#include "common/osentity/system_mode.h"
#include "common/tvlerrors/error.h"
#include "core/internal/rdb/rdb.h"

namespace tvl::core::application {

using UGN = osentity::UserGroupNamespace;

// The places of the background tasks in Env::background: they start in this order.
enum BackgroundSlot : size_t {
  kSlotMounts,     // the persisted storages of the spaces
  kSlotDownloads,  // the download client
  kSlotShares,     // the LAN share services
  kSlotWebDav,     // the WebDAV shares
  kSlotCron,       // the nightly jobs
  kSlotPowerSave,  // the automatic power save
  kBackgroundSlots,
};

struct Env {
  // The system mode; unset: the process's mode listener, else the mode file.
  std::function<osconst::Mode()> mode;
  // Every user name; unset: the OS service (GET /os/user/name/list).
  std::function<Result<std::vector<std::string>>()> list_usernames;
  // Every group space's namespace, asked only when there are users; unset: the OS
  // service's list as the administrator sees it (gateway::ListGroupSpace).
  std::function<std::vector<std::string>()> list_group_spaces;
  // Opens the pool and makes the tables; unset: the core's pool, system and spaces.
  std::function<void(const std::vector<UGN>&)> init_pool;
  // Started each on its own background task (SafeGo) once the pool is open, with the
  // spaces, without waiting for them: the mounts of the spaces' storages and the like.
  // An empty entry is a slot not filled (skipped).
  std::vector<std::function<void(const std::vector<UGN>&)>> background;
  // The core's own app identity (it hears about files leaving the spaces). Run once a
  // start, on a background task (SafeGo), when both hold: the pool is open and the
  // message bus is up (BusUp). Needs the bus connection, which it takes itself.
  std::function<void()> core_app;
  // Run in order by DestroyApplication after a start (each crash caught and logged):
  // the core app's Destroy and the like.
  std::vector<std::function<void()>> destroy;
  std::chrono::milliseconds retry{std::chrono::seconds(5)};
};

// The spaces of the given users and group spaces: each user's main and private space
// in the users' order, then {"group", "group", n} for each group namespace n. No users
// give no spaces at all.
std::vector<UGN> SpacesOf(const std::vector<std::string>& users, const std::vector<std::string>& groups = {});

// Tells the layer whether the message bus is connected (true from the bus's start, in
// every mode; false when it is stopped). Once up, the core app of a start that has
// opened its pool is made, if it was not yet. Harmless at any time and more than once.
void BusUp(bool up = true);

// In normal mode, starts the application layer on its own thread and returns; in any
// other mode does nothing. A second call before DestroyApplication does nothing. The
// Env is kept either way, for StartApplicationFor.
void InitApplication(Env env);

// Starts the layer as InitApplication would, with the Env the last InitApplication
// call gave and these user names: after the first storage pool moved a new appliance
// into normal mode. The mode is that Env's, else read from the mode file (the mode
// listener may not have seen the change yet). Does nothing when no Env was given.
void StartApplicationFor(std::vector<std::string> users);

// Stops a start that is still waiting for the user list (waiting for one under way
// to end), so nothing opens after the services close, runs the destroy entries of a
// start that acted, and forgets the kept Env. Safe to call at any time.
void DestroyApplication();

// True from a start that acted until DestroyApplication.
bool ApplicationStarted();

// What InitNewUGNData reaches outside (tests replace it).
struct NewSpaceEnv {
  // Makes the core's tables in the spaces; default: the pool's migrator in cleaning
  // mode (failures are logged per space, never returned).
  std::function<void(const std::vector<UGN>&)> migrate;
  // Default: GET the OS service's preset apps (empty on failure).
  std::function<std::vector<osentity::AppInfo>()> preset_apps;
  // Default: the OS service's AddAppUser.
  std::function<Status(const std::vector<osentity::AppUserInfo>&)> add_app_user;
  // Default: "app_migration" to the app's consumer through the process-wide bus
  // handle (natsasync::Holder), errors ignored; nothing without one.
  std::function<void(const std::string& app_code, const UGN& space)> publish_migration;
};

// Prepares new spaces (a registration, a new group space): the core's tables in each
// space, every preset app enrolled for every space at the OS service (apps outer,
// spaces inner), then, on a background task, "app_migration" to every preset app but
// the core itself for each space. A failed enrolment is logged "InitNewUserData
// error: ..." and returned (no app is told anything).
Status InitNewUGNData(const std::vector<UGN>& spaces, NewSpaceEnv env = {});

// Removes what the core keeps of a closed account outside its spaces' schemas: its
// download tasks in every one of its spaces. The downloads' daemon gids go first to
// the download hook (Hooks().remove_download_gids; skipped while it is empty), so that
// nothing goes on writing into the closed account's spaces; then one transaction of
// the system schema deletes the rows. Returns the database error, if any (the gids
// were handed over all the same). Blocks; run it in the background.
Status RemoveUserOtherData(const std::string& username, rdb::PoolI& pool = rdb::DefaultPool());

}  // namespace tvl::core::application
