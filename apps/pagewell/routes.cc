/*
 * Turns HTTP requests of the contacts app into calls of the store and wraps the results in the
 * reply envelope. Each handler reads its input first, then runs its store call inside Exec on the
 * file system object made for that request, and replies only once Exec has returned. Exec hands
 * back just a status, so a result leaves the lambda through a captured local. The handlers share
 * nothing but the pointer to the FS factory.
 */
#include "apps/pagewell/routes.h"

#include <string>
#include <utility>

#include "apps/pagewell/i18n/i18n.h"
#include "apps/pagewell/records.h"
#include "apps/pagewell/store.h"
#include "common/jsonrec/jsonrec.h"
#include "common/tvlerrors/codes.h"
#include "common/web/context.h"
#include "sdk/restjson/restjson.h"

namespace tvl::pagewell {
namespace {

using sdk::restjson::ErrorResJson;
using sdk::restjson::OkResJson;

void Fail(web::Context& ctx, std::string_view code, std::string_view key) {
  ctx.JSON(200, nlohmann::json(ErrorResJson(code, i18n::Tr(ctx.Language(), key))));
}
void ParamErr(web::Context& ctx) { Fail(ctx, codes::kParamErr, i18n::kParamErr); }
void OperationFail(web::Context& ctx) { Fail(ctx, codes::kFail, i18n::kOperationFail); }
void Ok(web::Context& ctx, nlohmann::json data) { ctx.JSON(200, nlohmann::json(OkResJson(std::move(data)))); }

// The body decoded as T; nullopt when it is not readable JSON of that shape.
template <class T>
std::optional<T> Decode(web::Context& ctx, size_t limit = web::kDefaultBodyLimit) {
  auto j = ctx.ReadJSON(limit);
  if (!j) return std::nullopt;
  auto v = jsonrec::Decode<T>(*j);
  if (!v) return std::nullopt;
  return std::move(*v);
}

class Routes {
 public:
  explicit Routes(std::shared_ptr<const sdk::ability::FS> fs) : fs_(std::move(fs)) {}

  void SyncPageWells(web::Context& ctx) const {
    auto contacts = Decode<PageWell>(ctx, kSyncBodyLimit);
    // A body that does not decode is answered here, before any database work starts.
    if (!contacts) return ParamErr(ctx);
    PageWellEntities rows = ParseToStruct(*contacts);
    // The device's identity comes from the headers, not the body; SyncAll stamps it on every row
    // before looking up stored copies.
    const std::string device_id = ctx.Header(web::kHeaderDeviceID), device_name = ctx.Header(kHeaderDeviceName);
    SyncResult res;
    auto st = fs_->NewFSFromCtx(ctx)->Exec([&](db::Handle& h) -> Status {
      // SyncAll returns lists and no status, so the lambda reports success whatever became of
      // single contacts; OperationFail is left for a failure of Exec itself.
      res = SyncAll(h, std::move(rows), device_id, device_name);
      return tvl::Ok();
    });
    if (!st) return OperationFail(ctx);
    Ok(ctx, nlohmann::json(SyncRes{std::move(res.adds), std::move(res.updates)}));
  }

  // The row to change is named by the body's id. An id that matches no row makes UpdateById return
  // an error, which is answered like any other failed transaction.
  void UpdatePageWells(web::Context& ctx) const {
    auto contact = Decode<PageWellDTO>(ctx);
    if (!contact) return ParamErr(ctx);
    const PagewellStruct row = ParseToStruct(*contact);
    auto st = fs_->NewFSFromCtx(ctx)->Exec([&](db::Handle& h) { return UpdateById(h, row); });
    if (!st) return OperationFail(ctx);
    Ok(ctx, nullptr);
  }

  void DeletePageWells(web::Context& ctx) const {
    auto ids = Decode<Ids>(ctx);
    if (!ids) return ParamErr(ctx);
    // An absent "ids" becomes an empty list, which DeleteByIds accepts as nothing to do, so the
    // reply is still a success.
    const std::vector<uint64_t> list = ids->IDs.value_or(std::vector<uint64_t>{});
    auto st = fs_->NewFSFromCtx(ctx)->Exec([&](db::Handle& h) { return DeleteByIds(h, list); });
    if (!st) return OperationFail(ctx);
    Ok(ctx, nullptr);
  }

  void GetPageWellsList(web::Context& ctx) const {
    const std::string device_id = ctx.Query("deviceId"), type = ctx.Query("type");
    const auto paging = sdk::restjson::NewPaginationFromContext(ctx);
    Page page;
    auto st = fs_->NewFSFromCtx(ctx)->Exec([&](db::Handle& h) -> Status {
      auto p = PageGetPageWell(h, type, device_id, paging);
      if (!p) return Err(p.error());
      page = std::move(*p);
      return tvl::Ok();
    });
    if (!st) return OperationFail(ctx);
    sdk::restjson::PagingData data;
    // The paging goes back as it was parsed from the request; the store's raising of a page below
    // 1 to page 1 does not show here.
    data.Paging = paging;
    data.Total = page.total;
    if (page.list) data.Data = nlohmann::json(*page.list);
    Ok(ctx, nlohmann::json(data));
  }

  void GetSyncDevices(web::Context& ctx) const {
    std::vector<Device> devices;
    auto st = fs_->NewFSFromCtx(ctx)->Exec([&](db::Handle& h) -> Status {
      auto d = GetDistinctDeviceIdsAndNames(h);
      if (!d) return Err(d.error());
      devices = std::move(*d);
      return tvl::Ok();
    });
    if (!st) return OperationFail(ctx);
    // With no rows the vector stays empty and encodes as [], not null.
    Ok(ctx, nlohmann::json(devices));
  }

 private:
  std::shared_ptr<const sdk::ability::FS> fs_;
};

}  // namespace

void addRouter(web::App& server, std::shared_ptr<const sdk::ability::FS> fs) {
  // Each lambda holds its own shared_ptr copy, so the one Routes object lives as long as any
  // registered handler does.
  auto r = std::make_shared<const Routes>(std::move(fs));
  server.POST(kRouteSync, [r](web::Context& c) { r->SyncPageWells(c); });
  server.POST(kRouteUpdates, [r](web::Context& c) { r->UpdatePageWells(c); });
  server.POST(kRouteDelete, [r](web::Context& c) { r->DeletePageWells(c); });
  server.GET(kRouteList, [r](web::Context& c) { r->GetPageWellsList(c); });
  server.GET(kRouteDevices, [r](web::Context& c) { r->GetSyncDevices(c); });
}

}  // namespace tvl::pagewell
