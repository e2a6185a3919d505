/*
 * Handlers for listing and removing mounted storages, moving files in and out of the trash, and
 * paging through transfer history. Moving and restoring share one check that parses their UFIs and
 * holds them to a single pool; trash operations then go to the gateway, and a refresh is triggered
 * only after it succeeds. The administrator test and the database pool come from an environment
 * that is copied under a mutex, with built-in defaults when unset.
 */
#include <mutex>

#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "core/internal/gateway/files.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/internal/verifier/gateway_accounts.h"
#include "core/modules/tvlcore/cmd/stratafs/sfsapi.h"
#include "core/modules/tvlcore/cmd/stratafs/reply.h"
#include "core/modules/tvlcore/pkg/stratafs/sfs/history.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/refresh.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::sfsapi {
namespace {

constexpr std::string_view kKeyPathRemoveFail = "error.fs.path_remove_fail";
constexpr std::string_view kKeyPermissionDenied = "error.fs.permission_denied";

std::mutex env_mu;
MountRoutesEnv& Env() {
  static auto* e = new MountRoutesEnv();
  return *e;
}
// A copy is returned so that is_admin runs outside the lock.
MountRoutesEnv CurrentEnv() {
  std::lock_guard lk(env_mu);
  return Env();
}

bool IsAdmin(const web::Context& ctx) {
  auto env = CurrentEnv();
  if (env.is_admin) return env.is_admin(ctx);
  std::string admin = core::verifier::Default().GetAdminUser();
  // An empty administrator name means nobody is one; without this test a request with no username
  // would match it.
  return !admin.empty() && admin == ctx.Username();
}

bool IsPoolType(std::string_view t) { return t.starts_with("pool"); }

// The trash body and its parsed UFIs, or the parameter error already answered. Every
// UFI is of the pool family and names the pool of the first one.
std::optional<std::pair<osentity::OperateTrashParam, std::vector<ufi::UFI>>> TrashFrame(web::Context& ctx) {
  auto j = ctx.ReadJSON();
  if (!j) {
    ParamErr(ctx);
    return std::nullopt;
  }
  auto p = jsonrec::Decode<osentity::OperateTrashParam>(*j);
  if (!p || p->UFIs.empty()) {
    ParamErr(ctx);
    return std::nullopt;
  }
  // Callers take ufis[0] as the pool without a test, which holds because an empty list was refused
  // above.
  std::vector<ufi::UFI> ufis;
  for (const auto& t : p->UFIs) {
    auto u = ufi::NewUFIFromSerialize(t);
    // The first UFI has nothing to compare with; later ones must repeat its UUID. With pools A, A,
    // B the whole request is refused at the third, and nothing is handed on.
    if (!u || !IsPoolType(u->StorageType) || (!ufis.empty() && u->UUID != ufis[0].UUID)) {
      ParamErr(ctx);
      return std::nullopt;
    }
    ufis.push_back(std::move(*u));
  }
  return std::make_pair(std::move(*p), std::move(ufis));
}

restjson::Pagination PageOf(const web::Context& ctx) {
  // An absent parameter stays nullopt, which keeps it apart from one given as empty. The views
  // point into ps and ss, so both strings have to outlive the call.
  std::optional<std::string_view> page, size;
  std::string ps = ctx.Query("page"), ss = ctx.Query("pageSize");
  if (ctx.HasQuery("page")) page = ps;
  if (ctx.HasQuery("pageSize")) size = ss;
  return restjson::NewPagination(page, size);
}

template <class T>
void History(web::Context& ctx, sfs::HistoryPage<T> (*read)(core::rdb::PoolI&, const sfs::UGN&,
                                                            const restjson::Pagination&)) {
  auto p = PageOf(ctx);
  auto env = CurrentEnv();
  core::rdb::PoolI& pool = env.pool ? *env.pool : core::rdb::DefaultPool();
  auto page = read(pool, Owner(ctx), p);
  // A page without a row list answers null, while a present but empty list answers [].
  nlohmann::json data = nullptr;
  if (page.Rows) {
    data = nlohmann::json::array();
    for (const auto& r : *page.Rows) data.push_back(T::Def().ToJson(r));
  }
  nlohmann::ordered_json out;
  out["page"] = p.Page;
  out["pageSize"] = p.PageSize;
  out["total"] = page.Total;
  out["data"] = std::move(data);
  OkData(ctx, nlohmann::json(std::move(out)));
}

}  // namespace

void SetMountRoutesEnv(MountRoutesEnv env) {
  std::lock_guard lk(env_mu);
  Env() = std::move(env);
}

void FSList(web::Context& ctx) {
  std::vector<std::string> types;
  if (std::string one = ctx.Query("storageType"); !one.empty()) {
    types.push_back(one);
  } else {
    for (const auto& v : ctx.QueryValues("storageTypes")) {
      size_t start = 0;
      // Splits at commas and skips empty parts: "a,,b" gives a and b. With "a," start becomes 2,
      // the length of the string, where substr still yields an empty string; one step further it
      // would throw.
      while (start <= v.size()) {
        size_t comma = v.find(',', start);
        std::string t = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!t.empty()) types.push_back(t);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
  }
  auto owner = Owner(ctx);
  nlohmann::json list = nlohmann::json::array();
  std::optional<std::vector<osentity::StoragePoolBasicData>> pools;
  for (const auto& t : types) {
    if (IsPoolType(t)) {
      // Pool figures are fetched at most once, on the first pool type, and reused for the others.
      // Each pool type then lists every pool under its own type name.
      if (!pools) pools = core::gateway::GetStoragePoolBasicInfos(owner);
      for (const auto& p : *pools) {
        int64_t total = p.Usage ? static_cast<int64_t>(p.Usage->Size) : 0;
        int64_t used = p.Usage ? static_cast<int64_t>(p.Usage->Allocated) : 0;
        list.push_back(ConfigsRes(t, p.PoolName, p.PoolLabel, p.PoolLabel, total, used, nullptr));
      }
      continue;
    }
    for (const auto& v : vfs::ListFS(owner, t)) {
      const auto& c = v->Configs();
      auto d = v->Description();
      if (!d) {
        // A storage that cannot describe itself is still listed, with its type as name and zero
        // sizes.
        list.push_back(ConfigsRes(c.StorageType, c.UUID, c.StorageType, c.StorageType, 0, 0, nullptr));
      } else {
        list.push_back(ConfigsRes(c.StorageType, c.UUID, d->Name, d->Desc, d->Total, d->Used, d->Ext));
      }
    }
  }
  OkData(ctx, list.empty() ? nlohmann::json(nullptr) : list);
}

void FSDestroy(web::Context& ctx) {
  std::string type = ctx.Query("storageType"), uuid = ctx.Query("uuid");
  // Pool storage is not removed here; the request is answered as a success and nothing changes.
  if (IsPoolType(type)) return OkData(ctx, nullptr);
  // A shared storage belongs to every space: only the administrator takes it away.
  if (ufi::IsShared(type) && !IsAdmin(ctx)) return Reply(ctx, codes::kFail, kKeyPermissionDenied);
  configs::VFSConfigs rec;
  rec.UGN = Owner(ctx);
  rec.StorageType = type;
  rec.UUID = uuid;
  auto v = vfs::LoadFromConfig(std::move(rec));
  if (!v) return ParamErr(ctx);
  if (auto r = vfs::Destroy(*v); !r) return ctx.JSON(200, restjson::ErrorResJsonWithError(ctx, r.error()));
  OkData(ctx, nullptr);
}

void MoveToTrash(web::Context& ctx) {
  auto f = TrashFrame(ctx);
  if (!f) return;
  auto& [body, ufis] = *f;
  // A fresh record carries only the paths checked in this loop, so nothing else from the client's
  // body reaches the gateway.
  osentity::OperateTrashParam p;
  for (const auto& u : ufis) {
    // Only the space's own files: trash, safe box and snapshot paths are not space paths.
    if (u.StorageType != ufi::kPoolMeta && u.StorageType != ufi::kPoolRaw) return ParamErr(ctx);
    p.Paths.push_back(u.FullPath);
  }
  auto owner = Owner(ctx);
  const std::string pool = ufis[0].UUID;
  if (auto r = core::gateway::RenameFileToTrashV2(owner, pool, p); !r) {
    core::log::Warnf("move to trash: {}", r.error().msg);
    return Reply(ctx, codes::kFail, kKeyPathRemoveFail);
  }
  // Refreshes the trash root of the pool, as the moved files now belong there.
  vfs::TriggerRefreshTimer(owner, {ufi::NewUFI(ufi::kPoolTrash, pool, "/")});
  OkData(ctx, nullptr);
}

void RestoreTrashFile(web::Context& ctx) {
  auto f = TrashFrame(ctx);
  if (!f) return;
  auto& [body, ufis] = *f;
  for (const auto& u : ufis) body.Paths.push_back(u.FullPath);
  auto owner = Owner(ctx);
  if (auto r = core::gateway::RestoreTrashFileV2(owner, ufis[0].UUID, body); !r) {
    return ctx.JSON(200, restjson::ErrorResJsonWithMsg(r.error().msg));
  }
  vfs::TriggerRefreshTimer(owner, {ufi::DirFromUFI(ufis[0])});
  OkData(ctx, nullptr);
}

void EmptyTrashBin(web::Context& ctx) {
  std::string pool = ctx.Query("poolName");
  auto owner = Owner(ctx);
  if (auto r = core::gateway::EmptyTrashBinV2(owner, pool); !r) {
    core::log::Warnf("empty trash: {}", r.error().msg);
    return Reply(ctx, codes::kFail, kKeyPathRemoveFail);
  }
  vfs::TriggerRefreshTimer(owner, {ufi::NewUFI(ufi::kPoolTrash, pool, "/")});
  OkData(ctx, nullptr);
}

// The reader is passed as a function pointer, from which the template also deduces the row type T.
void FileUploadHistory(web::Context& ctx) { History(ctx, &sfs::GetFileUploadHistory); }
void FileDownloadHistory(web::Context& ctx) { History(ctx, &sfs::GetFileDownloadHistory); }

}  // namespace tvl::stratafs::sfsapi
