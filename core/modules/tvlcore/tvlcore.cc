#include "core/modules/tvlcore/tvlcore.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/concurrent/crash_trace.h"
#include "common/restjson/edge.h"
#include "common/tvlerrors/codes.h"
#include "common/web/edge.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/cmd/app/app.h"
#include "core/modules/tvlcore/cmd/stratafs/sfsapi.h"
#include "core/modules/tvlcore/middleware.h"
#include "core/modules/tvlcore/pkg/stratafs/task/copy.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/handles.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"
#include "core/modules/tvlcore/routes.h"
#include "core/modules/tvlcore/routes_auth.h"
#include "core/modules/tvlcore/ws_relay.h"

namespace tvl::core::tvlcore {
namespace {

using web::modserver::Exchange;
using web::modserver::Outcome;

constexpr std::string_view kBanner =
    "\n _____ __   __ _      ____  ___   ____   _____\n"
    "|_   _|\\ \\ / /| |    / ___|/ _ \\ |  _ \\ | ____|\n"
    "  | |   \\ V / | |   | |   | | | || |_) ||  _|\n"
    "  | |    \\_/  | |___| |___| |_| ||  _ < | |___\n"
    "  |_|         |_____|\\____|\\___/ |_| \\_\\|_____|\n";

struct State {
  std::mutex mu;  // provisioning and shutdown, one at a time
  bool running = false;
  int live = 0;  // provisioned instances not yet cleaned up
  pkg::TvlServerHost* host = nullptr;
  Services services;
};

State& St() {
  static State* s = new State();  // used until the process ends
  return *s;
}

void InitTvlCore() {
  auto& s = St();
  try {
    log::Debugf("{}", kBanner);
    if (s.services.init) s.services.init();
  } catch (...) {
    log::Errorf("{}", concurrent::CrashReport(std::current_exception()));
  }
}

void HandleDestroyTvlCore() {
  auto& s = St();
  log::Debugf("[TvlCore]开始关闭服务...");
  try {
    if (s.services.destroy) s.services.destroy();
  } catch (const std::exception& e) {
    log::Errorf("[TvlCore] shutdown: {}", e.what());
  }
  log::Debugf("{}", kBanner);
}

class TarvelleCore : public web::modserver::Handler {
 public:
  Status Provision(const nlohmann::json&, web::modserver::ProvisionContext&) override {
    auto& s = St();
    {
      std::lock_guard lk(s.mu);
      ++s.live;
      if (!s.running) {
        s.running = true;
        InitTvlCore();
      }
    }
    app_ = BuildApp();
    return Ok();
  }

  void Cleanup() override {
    auto& s = St();
    if (s.host && s.host->ServerReloading.load()) {
      log::Debugf("重建HTTP路由中...");
      s.host->ServerReloading.store(false);
    }
    Release();
  }

  // An instance of a load that failed never served.
  void Discard() override { Release(); }

  // The services stop with the last instance: a load from outside the core (the
  // admin endpoint) replaces the instance but keeps them for its successor.
  void Release() {
    auto& s = St();
    std::lock_guard lk(s.mu);
    if (--s.live > 0 || !s.running) return;
    log::Debugf("准备关闭CoreAPP");
    s.running = false;
    HandleDestroyTvlCore();
  }

  Outcome Serve(Exchange& ex) override {
    app_->Serve(ex.ctx);
    if (!ex.ctx.Written()) ex.ctx.Empty(ex.ctx.Status());
    return Outcome::kAnswered;
  }

 private:
  std::shared_ptr<web::App> app_;
};

// The application's JSON writer: compact JSON and a line end; an envelope whose
// "msg" is a catalogue key gets the key's text in the request's language instead.
void WriteJSONReply(web::Context& ctx, int status, const nlohmann::json& value) {
  auto resolved = restjson::WithTranslatedMsg(value, [&](std::string_view key) { return i18n::Tr(ctx.Language(), key); });
  web::WriteCompactJSON(ctx, status, resolved ? *resolved : value);
}

}  // namespace

void SetHost(pkg::TvlServerHost* host) {
  pkg::SetProcessHost(host);
  {
    std::lock_guard lk(St().mu);
    St().host = host;
  }
  // An installed or updated app gets its proxy route from the host.
  app::Env env;
  if (host != nullptr) env.reload_app_routes = [host] { host->ReloadAppSubRoute(false); };
  app::SetEnv(std::move(env));
}

void SetServices(Services s) {
  std::lock_guard lk(St().mu);
  St().services = std::move(s);
}

bool ServicesRunning() {
  std::lock_guard lk(St().mu);
  return St().running;
}

std::shared_ptr<web::App> BuildApp() {
  auto app = std::make_shared<web::App>();
  // The edge: no identity header a client sent reaches a check, a handler or a forward.
  app->Use(StripIdentity());
  app->SetNotFound([](web::Context& c) { NotFound(c); });
  app->SetJSONWriter(WriteJSONReply);
  app->SetRecovery([](web::Context& c, std::string_view, std::string_view) {
    ReplyError(c, codes::kFail, keys::kInternalServerErr);
  });
  app->GET(kRouteReady, [](web::Context& c) { c.Data(200, "text/plain; charset=utf-8", ""); });
  RegisterRoutes(*app);
  stratafs::vfs::InitHandles();  // the handle routes' table, before any mount
  RegistryAuthPage(*app);
  StartWebsocketListener(*app);
  // The body forms of the rename and copy routes queue copy and move tasks.
  stratafs::sfsapi::SetCopyStarter([](web::Context& ctx, const nlohmann::json& body, bool prefer_rename) -> Status {
    stratafs::task::SFSCopyTaskReq req;
    try {
      req = body.get<stratafs::task::SFSCopyTaskReq>();
    } catch (const std::exception&) {
      return std::unexpected(ParamError());
    }
    req.PreferRename = prefer_rename;
    req.DeviceId = ctx.Header(web::kHeaderDeviceID);
    return stratafs::task::NewSFSCopyTask(osentity::NewUserGroupNamespaceFromContext(ctx), std::move(req));
  });
  return app;
}

void Register(web::modserver::Registry& reg) { reg.Handler(std::string(kModuleName), web::modserver::New<TarvelleCore>); }

}  // namespace tvl::core::tvlcore
