#include "core/modules/tvlcore/pkg/coreevent/coreevent.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "common/db/handle.h"
#include "common/sutils/root.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/pkg/stratafs/tools/utils/content_hash.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"
#include "core/internal/tarvehttp/request.h"
#include "sdk/builder.h"
#include "sdk/restclient/address.h"

namespace tvl::core::coreevent {
namespace {

using sdk::ability::ConsumeResult;

// How often and how far apart the core's app identity is tried.
constexpr int kAppRecordTries = 60;
constexpr std::chrono::seconds kAppRecordPause{2};

std::mutex env_mu;
Env& EnvRef() {
  static auto* e = new Env();
  return *e;
}
Env CurrentEnv() {
  std::lock_guard lk(env_mu);
  return EnvRef();
}

rdb::PoolI& PoolOf(const Env& env) { return env.pool ? *env.pool : rdb::DefaultPool(); }

Result<std::string> ComputeThroughMount(const osentity::UserGroupNamespace& ugn, const ufi::UFI& u,
                                        const std::string& level) {
  stratafs::configs::VFSConfigs rec;
  rec.UGN = ugn;
  rec.StorageType = u.StorageType;
  rec.UUID = u.UUID;
  auto v = stratafs::vfs::LoadFromConfig(std::move(rec));
  if (!v) return std::unexpected(v.error());
  auto f = (*v)->Backend()->Open(u.FullPath);
  if (!f) return std::unexpected(f.error());
  auto h = stratafs::utils::DoHashLevel(**f, level);
  (void)(*f)->Close();
  return h;
}

// The node table of a pool file, quoted; an error for a pool name the system would
// not make (the name becomes part of an identifier).
Result<std::string> NodeTable(std::string_view pool) {
  if (!pool.empty() && !osentity::IsValidPoolName(pool)) return Err("invalid pool name");
  return db::QuoteIdent(osentity::DynamicTableName(osentity::kTableMetaNode, pool));
}

const char* HashColumn(const std::string& level) {
  if (level == "1") return "hash1";
  if (level == "2") return "hash2";
  return "hash3";
}

// The app identity: made once per process, destroyed at shutdown.
struct CoreApp {
  std::mutex mu;
  std::condition_variable cv;  // a shutdown ends a pause between two tries
  bool tried = false;
  bool destroyed = false;
  std::shared_ptr<sdk::AppStruct> app;
};
CoreApp& App() {
  static auto* a = new CoreApp();
  return *a;
}

// The SDK reaches the OS service where the core itself does (its own setting, which
// tests point at an OS service of their own), not at the appliance's default port.
void PointSDKAtCoresOSService() {
  std::string base = tarvehttp::GetOSSettings().base_url;
  auto scheme = base.find("://");
  std::string hostport = scheme == std::string::npos ? base : base.substr(scheme + 3);
  hostport = hostport.substr(0, hostport.find('/'));
  sdk::restclient::SetEnvironment([hostport](std::string_view name) -> std::optional<std::string> {
    if (name == sdk::restclient::kEnvOSListen && !hostport.empty()) return hostport;
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace

void SetEnv(Env env) {
  std::lock_guard lk(env_mu);
  EnvRef() = std::move(env);
}

sdk::ability::PreferOptions Preference() {
  sdk::ability::PreferOptions p;
  p.MediaType = "all";
  p.FileEventType = sdk::dto::kFileRemoved;
  p.Description = i18n::TrDefault(kKeyEventDesc);
  p.Priority = sdk::ability::kPriorityLow;
  p.Handler = CleanBasicFileInfo;
  return p;
}

void AddEvent() {
  auto app = sdk::GetApp();
  if (!app) return;
  std::vector<sdk::ability::PreferOptions> prefs{Preference()};
  app->WithFileEventMonitor(prefs);
}

ConsumeResult CleanBasicFileInfo(const sdk::dto::FileEvent& ev) {
  auto u = ufi::NewUFIFromSerialize(ev.UFI);
  if (!u) return {sdk::ability::kConsumeFail, i18n::TrDefault(keys::kParamErr)};
  if (!u->StorageType.starts_with("pool")) {
    return {sdk::ability::kConsumeDone, i18n::TrDefault(kKeyUnsupportedStorage)};
  }
  const std::string& pool = u->UUID;
  const osentity::UserGroupNamespace ugn{ev.UGN.Username, ev.UGN.GroupName, ev.UGN.Namespace};
  auto table = NodeTable(pool);
  // The triple names the schema and the cache folder, the pool the table and the folder.
  if (!table || pool.empty() || !osentity::ValidateUserGroupNamespace(ugn)) {
    log::Errorf("[文件元数据清除]拒绝事件: ugn={} ufi={}", ugn.String(), ev.UFI);
    return {sdk::ability::kConsumeFail, i18n::TrDefault(keys::kParamErr)};
  }
  // The inode's own cache folder, nothing else.
  const std::filesystem::path cache =
      std::filesystem::path(sutils::RootPath(ugn.GetSysCachePrefix(pool))) / std::to_string(ev.Inode);
  std::error_code ec;
  std::filesystem::remove_all(cache, ec);
  auto env = CurrentEnv();
  auto st = PoolOf(env).Exec(ugn, [&](db::Handle& h) -> Status {
    auto n = h.Exec("DELETE FROM " + *table + " WHERE inode = ?", {static_cast<int64_t>(ev.Inode)});
    if (!n) return std::unexpected(n.error());
    return Ok();
  });
  if (!st) log::Debugf("[文件元数据清除]删除节点失败: {}", st.error().msg);
  return {sdk::ability::kConsumeDone, std::string(codes::kMsgOK)};
}

Result<std::string> UpdateHash(const osentity::UserGroupNamespace& ugn, const ufi::UFI& u,
                               const osentity::TarveFileDetailInfoV2& detail, const std::string& level) {
  const std::string& stored = level == "1" ? detail.Hash1 : level == "2" ? detail.Hash2 : detail.Hash3;
  if (!stored.empty()) return stored;
  auto table = NodeTable(u.UUID);
  if (!table) return std::unexpected(table.error());
  auto env = CurrentEnv();
  auto h = env.compute ? env.compute(ugn, u, level) : ComputeThroughMount(ugn, u, level);
  if (!h) return h;
  auto st = PoolOf(env).Exec(ugn, [&](db::Handle& tx) -> Status {
    auto n = tx.Exec("UPDATE " + *table + " SET " + db::QuoteIdent(HashColumn(level)) + " = ? WHERE inode = ?",
                     {*h, static_cast<int64_t>(detail.Id)});
    if (!n) return std::unexpected(n.error());
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return h;
}

void InitCoreApp(natsasync::Connection nc) {
  auto& a = App();
  {
    std::lock_guard lk(a.mu);
    if (a.tried || a.destroyed) return;
    a.tried = true;
  }
  PointSDKAtCoresOSService();
  // Right after the first pool the OS service may not have filed the preset apps in its
  // new database yet (no record, or a registration refused for an unknown app): the
  // whole making is tried again for a while before the failure stands.
  for (int attempt = 1;; ++attempt) {
    try {
      auto b = sdk::NewAppBuilder(std::string(kCoreAppCode));
      b.WithNC(nc);
      b.Build();
      auto app = b.App();
      {
        std::lock_guard lk(a.mu);
        a.app = app;
        if (a.destroyed) {
          app->Destroy();
          return;
        }
      }
      AddEvent();
      std::lock_guard lk(a.mu);
      // A shutdown that came while the preference was registered.
      if (a.destroyed) app->Destroy();
      return;
    } catch (const std::exception& e) {
      if (attempt >= kAppRecordTries) throw;
      log::Debugf("core app: {}; trying again", e.what());
    }
    std::unique_lock lk(a.mu);
    if (a.cv.wait_for(lk, kAppRecordPause, [&] { return a.destroyed; })) return;
  }
}

void DestroyCoreApp() {
  auto& a = App();
  std::shared_ptr<sdk::AppStruct> app;
  {
    std::lock_guard lk(a.mu);
    a.destroyed = true;
    app = a.app;
  }
  a.cv.notify_all();
  if (app) app->Destroy();
}

}  // namespace tvl::core::coreevent
