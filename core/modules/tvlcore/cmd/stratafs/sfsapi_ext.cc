/*
 * Handlers that keep small per-file values in the key-value store. A request names its file by
 * UFI, and the caller's owner, the storage UUID, the "field" query and the file's path together
 * form the key. Writing checks that the file exists first, while reading, clearing and listing go
 * straight to the store. Failures travel as JSON under HTTP status 200.
 */
#include "common/restjson/restjson.h"
#include "core/modules/tvlcore/cmd/stratafs/ext_routes.h"
#include "core/modules/tvlcore/cmd/stratafs/reply.h"
#include "core/modules/tvlcore/cmd/stratafs/sfsapi.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::sfsapi {
namespace {

void FromError(web::Context& ctx, const Error& e) { ctx.JSON(200, restjson::ErrorResJsonWithError(ctx, e)); }

// The first file of the request, or the parameter error already answered.
std::optional<ufi::UFI> First(web::Context& ctx) {
  auto ufis = LoadUFIsFromCtx(ctx);
  if (ufis.empty()) {
    ParamErr(ctx);
    return std::nullopt;
  }
  return ufis[0];
}

}  // namespace

void PutInfoCommon(web::Context& ctx) {
  auto u = First(ctx);
  if (!u) return;
  configs::VFSConfigs rec;
  rec.UGN = Owner(ctx);
  rec.StorageType = u->StorageType;
  rec.UUID = u->UUID;
  auto v = vfs::LoadFromConfig(std::move(rec));
  if (!v) return ParamErr(ctx);
  // The stat comes before the write, so no value is stored for a path its storage cannot find.
  if (auto st = (*v)->Stat(u->FullPath); !st) return FromError(ctx, st.error());
  if (auto r = core::kv::PutKV(Owner(ctx), u->UUID, ctx.Query("field"), u->FullPath, ctx.Query("value")); !r)
    return FromError(ctx, r.error());
  OkData(ctx, nullptr);
}

void GetInfoCommon(web::Context& ctx) {
  auto u = First(ctx);
  if (!u) return;
  auto row = core::kv::GetKVRaw(Owner(ctx), u->UUID, ctx.Query("field"), u->FullPath);
  // A failed lookup, a missing row and a row with a null value all answer null data.
  if (!row || !row->Value) return OkData(ctx, nullptr);
  OkData(ctx, *row->Value);
}

void ClearInfoCommon(web::Context& ctx) {
  auto u = First(ctx);
  if (!u) return;
  if (auto r = core::kv::DeleteKV(Owner(ctx), u->UUID, ctx.Query("field"), u->FullPath); !r)
    return FromError(ctx, r.error());
  OkData(ctx, nullptr);
}

void GetInfoCommonAllByField(web::Context& ctx) {
  auto u = First(ctx);
  if (!u) return;
  auto rows = core::kv::GetAllKV(Owner(ctx), u->UUID, ctx.Query("field"));
  if (!rows || rows->empty()) return OkData(ctx, nullptr);
  nlohmann::json list = nlohmann::json::array();
  // A null value is listed as an empty string, unlike GetInfoCommon, which answers null for it.
  for (const auto& r : *rows) list.push_back({{"key", r.Key}, {"value", r.Value.value_or("")}});
  OkData(ctx, std::move(list));
}

}  // namespace tvl::stratafs::sfsapi
