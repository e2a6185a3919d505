/*
 * Holds the live route list and carries changes of it to the configuration file and the loader.
 * AddSubRoute, DelSubRoute and ReloadAppSubRoute build a complete new list under mu_ and hand it
 * to ApplyLocked, which renders it and lets ReloadLocked write the file and call the loader. If
 * loading fails, the old list comes back, and so does the old file where it could be read. A new
 * configuration is compared with loaded_, the last one accepted, to skip needless loads.
 */
#include "core/modules/pkg/server_host.h"

#include <set>

#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "core/internal/log/log.h"
#include "core/internal/utils/utils.h"

namespace tvl::core::pkg {
namespace {
// Owner only, because the handlers' "EncodingAESKey" puts the encryption key into the file.
constexpr mode_t kConfigMode = 0600;
}

Error RuleError() { return Error(std::string(kRuleErrPrefix) + std::string(kRuleErrCoreRoutes)); }

namespace {
std::atomic<TvlServerHost*> process_host{nullptr};
}  // namespace

void SetProcessHost(TvlServerHost* host) { process_host.store(host); }
TvlServerHost* ProcessHost() { return process_host.load(); }

TvlServerHost::TvlServerHost(Options o) : opts_(std::move(o)) {
  file_ = opts_.config_file.empty() ? sutils::RootPath(kConfigFile) : opts_.config_file;
}

std::unique_ptr<TvlServerHost> TvlServerHost::Init(Options o, Status* write_status) {
  utils::RawEnsureDirExist({sutils::RootPath(kConfigDir)});
  std::unique_ptr<TvlServerHost> h(new TvlServerHost(std::move(o)));
  h->routes_ = GenDefaultRouteList(h->opts_.settings);
  h->ReloadAppSubRoute(true);
  // Taken after the app routes went in, so loaded_ equals what is written below and applying the
  // same configuration later loads nothing. The loader is not called here, and a failed write
  // still yields a host.
  h->loaded_ = h->Config();
  auto dir = h->file_.substr(0, h->file_.rfind('/'));
  Status st = sutils::MkdirAll(dir, 0755);
  if (st) st = sutils::WriteFileAtomic(h->file_, h->Config().dump(2), kConfigMode);
  if (!st) log::Errorf("write server configuration {}: {}", h->file_, st.error().Text());
  if (write_status) *write_status = st;
  return h;
}

std::vector<Route> TvlServerHost::Routes() const {
  std::lock_guard lk(mu_);
  return routes_;
}

// Takes no lock: ApplyLocked calls it with mu_ already held, and Init before the host is handed
// out.
nlohmann::json TvlServerHost::Config() const { return DecorateCommonRule(routes_, opts_.settings); }

Status TvlServerHost::AddSubRoute(const std::vector<Route>& rs) {
  if (TouchesCoreGroups(rs)) return Err(RuleError());
  std::lock_guard lk(mu_);
  std::set<std::string> names;
  for (const auto& r : rs) names.insert(r.group);
  std::vector<Route> next;
  for (const auto& r : routes_)
    if (!names.contains(r.group)) next.push_back(r);
  // New routes go behind the terminal core route, so "/tvl/" requests do not reach them. Adding a
  // group again also moves it: [core, a, b] plus a gives [core, b, a].
  next.insert(next.end(), rs.begin(), rs.end());
  return ApplyLocked(std::move(next));
}

// Routes are matched by group alone; the paths and handlers in rs play no part.
Status TvlServerHost::DelSubRoute(const std::vector<Route>& rs) {
  if (TouchesCoreGroups(rs)) return Err(RuleError());
  std::lock_guard lk(mu_);
  std::set<std::string> names;
  for (const auto& r : rs) names.insert(r.group);
  std::vector<Route> next;
  for (const auto& r : routes_)
    if (!names.contains(r.group)) next.push_back(r);
  return ApplyLocked(std::move(next));
}

void TvlServerHost::ReloadAppSubRoute(bool noReload) {
  std::vector<AppEntry> apps;
  if (opts_.apps) {
    try {
      apps = opts_.apps();
    } catch (const std::exception& e) {
      log::Errorf("app list: {}", e.what());
    }
  }
  // An empty list, also after a failed listing, leaves the current app routes in place.
  if (apps.empty()) return;
  std::lock_guard lk(mu_);
  std::vector<Route> next = routes_;
  for (auto& r : next) {
    if (r.group != kGroupMiniapp) continue;
    r.handle = {nlohmann::json{{"handler", kModAppGate}},
                nlohmann::json{{"handler", kModSubroute}, {"routes", ToJson(BuildAppRoutes(apps))}}};
  }
  if (noReload) {
    routes_ = std::move(next);
    return;
  }
  if (auto st = ApplyLocked(std::move(next)); !st) log::Errorf("reload app routes: {}", st.error().Text());
}

// Leaves routes_ untouched, so the next applied route change renders from routes_ and the
// settings, not from this configuration.
Status TvlServerHost::Reload(const nlohmann::json& config) {
  std::lock_guard lk(mu_);
  return ReloadLocked(config);
}

Status TvlServerHost::ApplyLocked(std::vector<Route> next) {
  std::vector<Route> old = std::move(routes_);
  // Config() reads routes_, so the new list must be in place before rendering.
  routes_ = std::move(next);
  Status st = ReloadLocked(Config());
  if (!st) routes_ = std::move(old);
  return st;
}

Status TvlServerHost::ReloadLocked(const nlohmann::json& config) {
  if (config == loaded_) return Ok();  // unchanged: nothing to load
  std::string text = config.dump(4);
  // Must be read before the write below replaces it, as it is what a failed load restores.
  auto before = sutils::ReadFile(file_);
  if (auto st = sutils::WriteFileAtomic(file_, text, kConfigMode); !st)
    log::Errorf("write server configuration {}: {}", file_, st.error().Text());
  ServerReloading.store(true);
  Status st = Ok();
  try {
    if (opts_.loader) st = opts_.loader(text);
  } catch (const std::exception& e) {
    st = Err(std::string("load: ") + e.what());
  }
  if (!st) {
    ServerReloading.store(false);
    if (before) {
      if (auto w = sutils::WriteFileAtomic(file_, *before, kConfigMode); !w)
        log::Errorf("restore server configuration {}: {}", file_, w.error().Text());
    }
    return st;
  }
  if (!opts_.loader) ServerReloading.store(false);  // nothing runs, so no clean-up will clear it
  // Set only after success, so a refused configuration is tried again when it is next applied.
  loaded_ = config;
  return Ok();
}

}  // namespace tvl::core::pkg
