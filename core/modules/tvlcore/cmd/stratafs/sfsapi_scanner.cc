/*
 * Handlers that register, delete, trigger and list file scanners and their scan history. Adding
 * checks the storage path first, then inserts a configuration row; deleting works on the database
 * directly too, while triggering and listing are left to the scanner package. These calls carry
 * the caller's owner. The pool for direct database work comes from an environment guarded by a
 * mutex, or is the default one.
 */
#include <charconv>
#include <mutex>

#include "common/db/crud.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "common/ufi/ufi.h"
#include "core/modules/tvlcore/cmd/stratafs/reply.h"
#include "core/modules/tvlcore/cmd/stratafs/scanner_routes.h"
#include "core/modules/tvlcore/pkg/scanner/scanner.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::sfsapi {
namespace {

namespace scanner = core::scanner;
using core::model::AppScanConfig;
using core::model::AppScanHistory;

std::mutex env_mu;
ScannerRoutesEnv env_value;
ScannerRoutesEnv Env() {
  std::lock_guard lk(env_mu);
  return env_value;
}
// The pool has to stay alive while handlers use the reference, since the lock is released before
// it is returned.
core::rdb::PoolI& Pool() {
  auto e = Env();
  return e.pool ? *e.pool : core::rdb::DefaultPool();
}

void FromError(web::Context& ctx, const Error& e) { ctx.JSON(200, restjson::ErrorResJsonWithError(ctx, e)); }
void ReplyText(web::Context& ctx, std::string text) {
  ctx.JSON(200, nlohmann::json{{"code", codes::kFail}, {"data", nullptr}, {"msg", std::move(text)}});
}

// A decimal number of the query; missing or not a number: 0.
template <class T>
T Number(const web::Context& ctx, std::string_view key) {
  std::string v = ctx.Query(key);
  T out{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // An empty string fails to parse, and so does a number too big for T: "40000" as int16_t gives
  // 0.
  if (ec != std::errc() || p != v.data() + v.size()) return T{};
  return out;
}

}  // namespace

void SetScannerRoutesEnv(ScannerRoutesEnv env) {
  std::lock_guard lk(env_mu);
  env_value = env;
}

void AddScanner(web::Context& ctx) {
  auto u = ufi::NewUFIFromSerialize(ctx.Query("pufi"));
  if (!u) return ParamErr(ctx);
  const auto owner = Owner(ctx);
  // The storage's root is taken without a look.
  if (u->FullPath != "/") {
    auto v = vfs::LoadFromConfig({.UGN = owner, .StorageType = u->StorageType, .UUID = u->UUID});
    if (!v) return ParamErr(ctx);
    if (!(*v)->Stat(u->FullPath)) return Reply(ctx, codes::kFail, "error.fs.path_not_exist");
  }
  AppScanConfig rec;
  if (auto body = ctx.Body(); body && !body->empty()) {
    // The payload is optional. Parsing without exceptions yields a discarded value for bad JSON,
    // and that, like a null or empty body, leaves Payload unset while the scanner is still added.
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (!j.is_discarded() && !j.is_null()) rec.Payload = std::move(j);
  }
  rec.AppCode = ctx.Query("appCode");
  rec.StorageType = u->StorageType;
  rec.ScanPUFI = u->Serialize();
  rec.TriggerEventType = Number<int16_t>(ctx, "eventType");
  rec.LastScanTimestamp = 0;
  auto st = Pool().Exec(owner, [&](db::Handle& h) { return db::Insert(h, AppScanConfig::Def(), rec); });
  if (!st) return FromError(ctx, st.error());
  OkData(ctx, nullptr);
}

void DelScanner(web::Context& ctx) {
  const auto id = static_cast<int64_t>(Number<uint64_t>(ctx, "scannerId"));
  auto st = Pool().Exec(Owner(ctx), [&](db::Handle& h) -> Status {
    // History rows refer to the configuration by id, so they go first; if that deletion fails, the
    // configuration is not deleted and the error is answered.
    if (auto r = db::Delete(h, AppScanHistory::Def(), "WHERE \"app_scan_config_id\" = ?", {id}); !r)
      return std::unexpected(r.error());
    if (auto r = db::Delete(h, AppScanConfig::Def(), "WHERE \"id\" = ?", {id}); !r)
      return std::unexpected(r.error());
    return Ok();
  });
  if (!st) return FromError(ctx, st.error());
  OkData(ctx, nullptr);
}

void TriggerScanner(web::Context& ctx) {
  if (auto st = scanner::TriggerScanner(Owner(ctx), Number<uint64_t>(ctx, "scannerId"), 1); !st)
    return ReplyText(ctx, st.error().msg);
  OkData(ctx, nullptr);
}

void ListScanner(web::Context& ctx) {
  const auto page = restjson::NewPaginationFromContext(ctx);
  auto rows = scanner::ListScanner(Owner(ctx), ctx.Query("appCode"), ctx.Query("storageType"), page.Page, page.PageSize);
  // Nothing found answers null data and not an empty array.
  if (rows.empty()) return OkData(ctx, nullptr);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : rows) list.push_back(AppScanConfig::Def().ToJson(r));
  OkData(ctx, std::move(list));
}

void GetScanHistory(web::Context& ctx) {
  const auto page = restjson::NewPaginationFromContext(ctx);
  auto rows = scanner::GetScanHistory(Owner(ctx), Number<uint64_t>(ctx, "scannerId"), page.Page, page.PageSize);
  // Here a failure can be told from an empty result: the first answers its message, the second
  // null data.
  if (!rows) return ReplyText(ctx, rows.error().msg);
  if (rows->empty()) return OkData(ctx, nullptr);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : *rows) list.push_back(AppScanHistory::Def().ToJson(r));
  OkData(ctx, std::move(list));
}

}  // namespace tvl::stratafs::sfsapi
