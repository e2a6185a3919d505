/*
 * Brings up an app process and holds the pointer that GetApp hands out. NewApp fills one AppStruct
 * step by step, later steps using what earlier ones stored, and turns a failed request, connection
 * or pool opening into an exception. The With methods then attach abilities built from the stored
 * app code, record and connection, so they are called once the app is set up.
 */
#include "sdk/app.h"

#include <atomic>
#include <chrono>

#include "common/natsasync/bus.h"
#include "sdk/internal/gateway/gateway.h"
#include "sdk/log/log.h"
#include "sdk/restclient/address.h"
#include "sdk/restclient/app_info.h"
#include "sdk/restclient/client.h"
#include "sdk/utils/utils.h"

namespace tvl::sdk {
namespace {

// Atomic so that a load may overlap a store; a caller's loaded shared_ptr keeps its app alive even
// after SetApp stores another.
std::atomic<std::shared_ptr<AppStruct>> g_app;

constexpr std::chrono::seconds kNatsConnectWait{5};

}  // namespace

namespace detail {
void SetApp(std::shared_ptr<AppStruct> app) { g_app.store(std::move(app)); }
}  // namespace detail

std::shared_ptr<AppStruct> GetApp() { return g_app.load(); }

void Ability::Destroy() {
  if (fem) fem->Destroy();
}

// The pointers are tested but not reset, so a second call reaches the same monitor and pool again.
void AppStruct::Destroy() {
  if (Ability) Ability->Destroy();
  if (db_) db_->Close();
}

void AppStruct::WithFileEventMonitor(std::vector<ability::PreferOptions>& prefs) {
  if (prefs.empty()) return;
  Ability->fem = ability::FileEventMonitor::NewFileEventMonitor(AppCode, nc_, prefs);
  log::Infof("[{}] ability is supported", "FileEventMonitor");
}

void AppStruct::WithSystemEventMonitor(std::vector<ability::SystemEventOption> options) {
  if (options.empty()) return;
  Ability->sem = ability::SystemEventMonitor::NewSystemEventMonitor(Ability->fs, app_info_, nc_, std::move(options));
  log::Infof("[{}] ability is supported", "SystemEventMonitor");
}

void AppStruct::WithFFmpeg() {
  Ability->ffmpeg = std::make_shared<ability::FFmpeg>(restclient::GetOSServiceURL() + "/codec");
  log::Infof("[{}] ability is supported", "FFmpeg");
}

std::shared_ptr<AppStruct> NewApp() {
  auto app = std::make_shared<AppStruct>();
  app->server_ = std::make_shared<web::App>();
  app->Ability = std::make_shared<sdk::Ability>();
  // If a later step throws, the partly filled app stays published.
  detail::SetApp(app);

  log::InitLogger(static_cast<int>(log::Level::kInfo));
  restclient::InitHttpClient();

  app->AppCode = restclient::Getenv(gateway::kEnvAppCode).value_or("");
  restclient::SetAppIdentity(app->AppCode, restclient::Getenv(gateway::kEnvCredential).value_or(""));

  auto info = restclient::GetAppInfo(app->AppCode);
  if (!info) throw utils::StartupError(info.error().msg);
  app->app_info_ = std::move(*info);

  auto nc = natsasync::Dial(restclient::GetNatsServiceURL(), kNatsConnectWait);
  if (!nc) throw utils::StartupError(nc.error().msg);
  app->nc_ = std::move(*nc);

  // With an empty connection string db_ stays null, and fs below is given that null pool.
  if (!app->app_info_.AppDSN.empty()) {
    db::PgPool::Options o;
    o.conninfo = app->app_info_.AppDSN;
    o.limits = db::PoolLimits{kDBMaxOpen, kDBMaxIdle, std::chrono::minutes(30), std::chrono::minutes(3),
                              std::chrono::seconds(30)};
    auto pool = db::PgPool::Open(std::move(o));
    if (!pool) throw utils::StartupError(pool.error().msg);
    app->db_ = std::move(*pool);
  }

  // Takes the address of AppCode, which lives inside the AppStruct, and db_ as it stands now, so
  // this must follow the opening of the pool.
  app->Ability->fs = std::make_shared<ability::FS>(ability::FS{&app->AppCode, app->db_});
  return app;
}

}  // namespace tvl::sdk
