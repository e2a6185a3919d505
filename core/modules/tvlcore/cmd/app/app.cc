/*
 * Answers the core's own app routes by passing the work to the gateway, the cloud proxy or the
 * message bus and wrapping the outcome in a reply. Install and update share one path, as do the
 * two image searches, and the public handlers differ in what they pass in. The caller's space
 * comes from the request context. The one piece of shared state is the Env, kept under a mutex and
 * copied out before use.
 */
#include "core/modules/tvlcore/cmd/app/app.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/natsasync/async.h"
#include "common/osentity/owner_triple.h"
#include "common/semver/semver.h"
#include "common/tvlerrors/codes.h"
#include "core/internal/gateway/apps.h"
#include "core/internal/gateway/device.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/tarvehttp/registry.h"
#include "core/modules/tvlcore/cmd/reply/reply.h"
#include "core/modules/tvlcore/pkg/coreasync/coreasync.h"

namespace tvl::core::app {
namespace {

// The core server's own app code: never listed among the installed apps.
constexpr std::string_view kCoreAppCode = "tarvellecore";
constexpr std::string_view kKeyInstallFailed = "error.app.install_failed";
constexpr std::string_view kImageSearchPath = "/tvl/docker/image/search";
constexpr std::string_view kImageTagSearchPath = "/tvl/docker/image/tag/search";
constexpr std::string_view kArchitecture = "architecture";
constexpr std::string_view kSearchedArchitectures = "amd64,386";

std::mutex env_mu;
Env env_set;

// Returns a copy, so the callback runs after the lock is released; a slow reload does not hold up
// other readers, and a callback that calls SetEnv does not deadlock.
Env Current() {
  std::lock_guard lk(env_mu);
  return env_set;
}

// `call` is the gateway function to run. The routes are reloaded after it succeeds, never after a
// failure, and the reply waits until the reload returns.
void InstallOrUpdate(web::Context& ctx, Status (*call)(const osentity::UserGroupNamespace&, std::string_view)) {
  const auto ugn = osentity::NewUserGroupNamespaceFromContext(ctx);
  const std::string code = ctx.Query("appCode");
  if (code.empty()) return reply::ParamErr(ctx);
  if (!call(ugn, code)) {
    return reply::Send(ctx, restjson::ErrorResJson(codes::kParamErr, i18n::Tr(ctx.Language(), kKeyInstallFailed)));
  }
  // The app's proxy route under "/tvl/faas/" exists from here on.
  if (auto reload = Current().reload_app_routes) reload();
  reply::OkData(ctx);
}

void Search(web::Context& ctx, std::string_view path, bool add_architectures) {
  // Maps a key to a list, so a parameter the caller repeats keeps its values in order.
  tarvehttp::Query q;
  for (const auto& [k, v] : ctx.QueryPairs()) q[k].push_back(v);
  // Added beside an "architecture" the caller sent, not in place of it, and as one value with the
  // comma inside.
  if (add_architectures) q[std::string(kArchitecture)].emplace_back(kSearchedArchitectures);
  auto r = tarvehttp::ProxyRequest({.path = std::string(path), .method = "GET", .query = std::move(q), .body = {}});
  // The HTTP status stays 200 even when the proxy reports an error; the caller has to read "code".
  ctx.JSON(200, nlohmann::json{{"code", r.code}, {"data", r.data}, {"msg", r.msg}});
}

}  // namespace

void SetEnv(Env env) {
  std::lock_guard lk(env_mu);
  env_set = std::move(env);
}

// Compares as versions, not as text: installed "1.9.0" against store "1.10.0" gives true, though a
// string comparison would order them the other way. Equal versions and an older store version give
// false.
bool NeedUpdate(std::string_view installed, std::string_view store) {
  auto have = semver::Parse(installed, semver::Form::kLoose);
  auto latest = semver::Parse(store, semver::Form::kLoose);
  return have && latest && semver::Compare(*have, *latest) < 0;
}

void InstallApp(web::Context& ctx) { InstallOrUpdate(ctx, gateway::InstallApp); }
void UpdateApp(web::Context& ctx) { InstallOrUpdate(ctx, gateway::UpdateApp); }

void GetInstalledAppList(web::Context& ctx) {
  auto installed = gateway::GetInstalledAppList(osentity::NewUserGroupNamespaceFromContext(ctx));
  if (!installed) return reply::Send(ctx, restjson::ErrorResJson(codes::kFail, installed.error().msg));
  // The store's versions by app code, a later entry winning; a store that fails
  // leaves every app without an update.
  std::map<std::string, std::string> store;
  if (auto all = gateway::GetRegistryAllAppInfo(false)) {
    for (const auto& a : *all) store[a.AppCode] = a.AppVer;
  }
  nlohmann::json list = nlohmann::json::array();
  // Taken by reference because NeedUpdate is written into the entry before it is turned into JSON.
  for (auto& a : *installed) {
    if (a.AppCode == kCoreAppCode) continue;
    auto it = store.find(a.AppCode);
    // An app the store does not list gets false; the end check must come first, as it->second is
    // read after it.
    a.NeedUpdate = it != store.end() && NeedUpdate(a.AppVer, it->second);
    list.push_back(nlohmann::json(a));
  }
  reply::OkData(ctx, std::move(list));
}

void CleanupAppData(web::Context& ctx) {
  const auto ugn = osentity::NewUserGroupNamespaceFromContext(ctx);
  const std::string code = ctx.Query("appCode");
  if (code.empty()) return reply::ParamErr(ctx);
  // The app's consumer may be away; the clean-up then waits on the bus or is lost,
  // and the caller is answered either way.
  (void)coreasync::Publish(natsasync::kAppConsumer, natsasync::kEventAppCleanup, nlohmann::json(ugn).dump(), {code});
  reply::OkData(ctx);
}

void SearchImages(web::Context& ctx) { Search(ctx, kImageSearchPath, true); }
void SearchImageTags(web::Context& ctx) { Search(ctx, kImageTagSearchPath, false); }

}  // namespace tvl::core::app
