/*
 * Serves the device's UUID, the export of its local data, and the import that rebuilds a newly
 * installed system from existing pools. The handlers reach the system only through the functions
 * in `Deps`, which DefaultDeps ties to the service container and which a caller may replace.
 * Export needs normal mode and import needs initial mode; a completed import switches to normal
 * mode and asks for a restart. One shared handler object serves the three routes.
 */
#include "os/cmd/device/routes_device.h"

#include "common/log/log.h"
#include "common/osentity/system_mode.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "common/web/context.h"
#include "os/internal/application/backup/backup.h"
#include "os/internal/pkg/secret/secret.h"
#include "os/internal/pkg/utils/restart.h"

namespace tvl::deviceroutes {
namespace {

void Reply(web::Context& ctx, const restjson::Response<>& r) { ctx.JSON(200, r); }

void ParamErr(web::Context& ctx) {
  Reply(ctx, restjson::ErrorResJsonWithError(ctx, I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr))));
}

class Routes {
 public:
  explicit Routes(Deps d) : d_(std::move(d)) {}

  void UUID(web::Context& ctx) { ctx.JSON(200, restjson::OkResJson(d_.uuid ? d_.uuid() : std::string())); }

  void Export(web::Context& ctx) {
    // Without a function to read it, the mode counts as not normal and the export is refused.
    if (!d_.mode || d_.mode() != osconst::kModeNormal) return Reply(ctx, restjson::ErrorResJsonWithMsg(kMsgNotNormal));
    if (!d_.backup) return Reply(ctx, restjson::ErrorResJsonWithMsg("the backup of the local data is not available"));
    if (auto st = d_.backup(); !st) return Reply(ctx, restjson::ErrorResJsonWithError(ctx, st.error()));
    Reply(ctx, restjson::OkResJson());
  }

  void Import(web::Context& ctx) {
    std::string password;
    // The password may come in a JSON body or in the query, and the body wins. A body that cannot
    // be read, is no object or holds no string password is not an error in itself; the query is
    // tried next.
    if (auto body = ctx.Body(64u << 10); body && !body->empty()) {
      auto j = nlohmann::json::parse(*body, nullptr, false);
      if (j.is_object() && j.contains("password") && j["password"].is_string()) password = j["password"];
    }
    if (password.empty()) password = ctx.Query("password");
    if (password.empty()) return ParamErr(ctx);
    // A successful import leaves the system in normal mode, so this check also stops a second
    // import over a running system.
    if (!d_.mode || d_.mode() != osconst::kModeInitial) {
      return Reply(ctx, restjson::ErrorResJsonWithMsg(kMsgInitialized));
    }
    // Every step must exist before the first runs: a half import is worse than none.
    const std::pair<const char*, bool> needed[] = {
        {"the database configuration for a moved pool", bool(d_.regen_db_config)},
        {"the pool import by password", bool(d_.import_pools)},
        {"the restore of the local data", bool(d_.restore_local_data)},
        {"the mode change", bool(d_.set_mode)},
    };
    // Only the steps without which the import makes no sense are in the table. The owner fix, the
    // host name and the restart are missing from it because each is skipped below when absent.
    for (const auto& [what, present] : needed) {
      if (!present) {
        TVL_LOGI("[恢复] import refused: {} is not available", what);
        return Reply(ctx, restjson::ErrorResJsonWithMsg(std::string(what) + " is not available"));
      }
    }
    TVL_LOGI("[恢复] 开始系统导入流程...");
    auto fail = [&](const Status& st) { Reply(ctx, restjson::ErrorResJsonWithError(ctx, st.error())); };
    // The steps run in this order and stop at the first error, with nothing rolled back. The mode
    // changes only after the restore, so a failure before that leaves it initial and the import
    // can be requested again.
    if (auto st = d_.regen_db_config(); !st) return fail(st);
    if (auto st = d_.import_pools(password); !st) return fail(st);
    // The result is dropped on purpose: a failed owner fix does not end the import.
    if (d_.fix_db_owner) (void)d_.fix_db_owner();
    if (auto st = d_.restore_local_data(); !st) return fail(st);
    if (auto st = d_.set_mode(osconst::kModeNormal); !st) return fail(st);
    if (d_.set_default_hostname) {
      if (auto st = d_.set_default_hostname(); !st) return fail(st);
    } else {
      TVL_LOGI("[恢复] the default host name is not set: the network work does not provide it yet");
    }
    TVL_LOGI("[恢复] 恢复成功，重启设备...");
    if (d_.restart_service) d_.restart_service();
    Reply(ctx, restjson::OkResJson());
  }

 private:
  Deps d_;
};

}  // namespace

Deps DefaultDeps(const osservice::TvlService& svc) {
  // The container lives as long as the process; its slots are read when a step runs.
  const osservice::TvlService* s = &svc;
  Deps d;
  d.mode = [] {
    auto m = osentity::GetSystemMode();
    // A mode that cannot be read becomes abnormal, which is neither normal nor initial, so export
    // and import both refuse.
    return m ? *m : osconst::kModeAbnormal;
  };
  d.set_mode = [](long m) { return osentity::SetSystemMode(m); };
  d.uuid = [] { return secret::GetUUID(); };
  d.backup = [] { return application::backup::BackupToDest(); };
  d.regen_db_config = [s]() -> Status {
    // The slot is read into a local once, so the null check and the call see the same service.
    auto rdb = s->rdb;
    if (!rdb) return Err("database service not ready");
    return rdb->RegenDBConfigForMigration();
  };
  d.import_pools = [s](const std::string& password) -> Status {
    auto storage = s->storage;
    if (!storage) return Err("storage service not ready");
    return storage->ImportStoragePoolByPassword(password);
  };
  d.fix_db_owner = [s]() -> Status {
    auto rdb = s->rdb;
    if (!rdb) return Err("database service not ready");
    return rdb->FixDBDataDirOwner();
  };
  d.restore_local_data = [] { return application::backup::RestoreByDisk(); };
  d.set_default_hostname = [s]() -> Status {
    auto network = s->network;
    if (!network) return Err("network service not ready");
    return network->SetHostname("");
  };
  d.restart_service = [] {
    // A failed restart request is only logged, as the import has already succeeded by then.
    if (auto st = osutils::RestartTarvelle(); !st) TVL_LOGW("[恢复] restart request: {}", st.error().msg);
  };
  return d;
}

void RegisterDeviceRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application&) {
  RegisterDeviceRoutesWith(group, DefaultDeps(svc));
}

void RegisterDeviceRoutesWith(web::RouteGroup& group, Deps deps) {
  // Each route's lambda holds a share of this object, which keeps it alive after the function
  // returns. Requests only read its `Deps`, so they can share it.
  auto r = std::make_shared<Routes>(std::move(deps));
  group.POST("/export", [r](web::Context& c) { r->Export(c); });
  group.POST("/import", [r](web::Context& c) { r->Import(c); });
  group.GET("/uuid", [r](web::Context& c) { r->UUID(c); });
}

}  // namespace tvl::deviceroutes
