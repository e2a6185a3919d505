/*
 * Prepares the stored data of new spaces and deletes the download tasks of one username.
 * Preparation runs in a fixed order on the caller's thread: tables first, then the preset app
 * list, then a single enrolment call. The migration events follow on a background task, so an Ok
 * result does not mean they have been sent. These steps go through NewSpaceEnv, whose empty slots
 * are filled by Defaults.
 */
#include <string_view>

#include "common/concurrent/safe_go.h"
#include "common/natsasync/async.h"
#include "core/internal/application/application.h"
#include "core/internal/application/hooks.h"
#include "core/internal/gateway/apps.h"
#include "core/internal/log/log.h"
#include "core/internal/model/sysmodel/sysmodel.h"
#include "core/internal/rdb/rdb.h"

namespace tvl::core::application {
namespace {

// The core's own app code: enrolled like every preset app, but told nothing.
constexpr std::string_view kCoreAppCode = "tarvellecore";

NewSpaceEnv Defaults(NewSpaceEnv env) {
  if (!env.migrate) {
    env.migrate = [](const std::vector<UGN>& spaces) { rdb::DefaultPool().GetMigrator(true)->MigrateUserSchema(spaces); };
  }
  if (!env.preset_apps) env.preset_apps = [] { return gateway::GetPresetAppList(); };
  if (!env.add_app_user) {
    env.add_app_user = [](const std::vector<osentity::AppUserInfo>& u) { return gateway::AddAppUser(u); };
  }
  if (!env.publish_migration) {
    // The process-wide bus handle, when the process made one.
    env.publish_migration = [](const std::string& app_code, const UGN& space) {
      // Looked up at each event, so a bus made later is still used; with none, the event is
      // dropped without an error.
      auto bus = natsasync::Holder();
      if (!bus) return;
      (void)bus->PublishAsyncEvent(natsasync::kAppConsumer, natsasync::kEventAppMigration,
                                   osentity::UserGroupNamespace(space), {app_code});
    };
  }
  return env;
}

}  // namespace

Status InitNewUGNData(const std::vector<UGN>& spaces, NewSpaceEnv env) {
  env = Defaults(std::move(env));
  env.migrate(spaces);
  std::vector<osentity::AppInfo> apps = env.preset_apps();
  std::vector<osentity::AppUserInfo> enrol;
  // Two apps and three spaces give six rows, grouped by app.
  for (const auto& app : apps) {
    for (const auto& s : spaces) {
      osentity::AppUserInfo u;
      static_cast<UGN&>(u) = s;
      u.AppCode = app.AppCode;
      enrol.push_back(std::move(u));
    }
  }
  if (auto st = env.add_app_user(enrol); !st) {
    log::Errorf("InitNewUserData error: {}", st.error().msg);
    return st;
  }
  // The task can outlive this call, so it owns its lists. The apps can be moved because the
  // enrolment rows hold their own codes.
  concurrent::SafeGo([apps = std::move(apps), spaces, publish = env.publish_migration] {
    for (const auto& app : apps) {
      if (app.AppCode == kCoreAppCode) continue;
      for (const auto& s : spaces) publish(app.AppCode, s);
    }
  });
  return Ok();
}

Status RemoveUserOtherData(const std::string& username, rdb::PoolI& pool) {
  const std::string table = db::QuoteIdent(sysmodel::kTableDownloadTask);
  // The gids come from the rows deleted below, so they are read and handed over first; a failed
  // read returns with the rows still in place.
  if (const auto& remove = Hooks().remove_download_gids) {
    std::vector<std::string> gids;
    auto st = pool.ExecSys([&](db::Handle& h) -> Status {
      auto rows = h.Query("SELECT gid FROM " + table + " WHERE username = ? ORDER BY id", {username});
      if (!rows) return Err(rows.error());
      for (int i = 0; i < rows->Size(); ++i) gids.push_back(rows->Text(i, 0));
      return Ok();
    });
    if (!st) return st;
    if (!gids.empty()) remove(gids);
  }
  return pool.ExecSys([&](db::Handle& h) -> Status {
    auto r = h.Exec("DELETE FROM " + table + " WHERE username = ?", {username});
    if (!r) return Err(r.error());
    return Ok();
  });
}

}  // namespace tvl::core::application
