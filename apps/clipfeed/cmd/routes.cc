/*
 * Serves the app's HTTP routes by turning URL parameters into one database transaction and its
 * outcome into a JSON envelope. AddRoutes creates a single Routes object that the handlers share;
 * it holds just the file system ability and its methods are const, so nothing is kept from one
 * request to the next. Listings go through Read and build their own reply, while changes go
 * through Write, which also answers. A handler must return after a false Read, or the request
 * would be answered twice.
 */
#include "apps/clipfeed/cmd/routes.h"

#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/clipfeed/i18n/i18n.h"
#include "apps/clipfeed/model/model.h"
#include "apps/clipfeed/video/video.h"
#include "common/tvlerrors/codes.h"
#include "common/web/context.h"
#include "sdk/restjson/restjson.h"

namespace tvl::clipfeed::cmd {
namespace {

using sdk::restjson::ErrorResJson;
using sdk::restjson::OkResJson;

void Fail(web::Context& ctx, std::string_view code, std::string_view key) {
  ctx.JSON(200, nlohmann::json(ErrorResJson(code, i18n::Tr(ctx.Language(), key))));
}
void Ok(web::Context& ctx, nlohmann::json data) { ctx.JSON(200, nlohmann::json(OkResJson(std::move(data)))); }

template <class T>
nlohmann::json PageJSON(const sdk::restjson::Pagination& paging, const video::Page<T>& page) {
  sdk::restjson::PagingData data;
  data.Paging = paging;
  data.Total = page.total;
  // Without a list, Data keeps its default; a list that is present but empty becomes an empty JSON
  // array.
  if (page.list) data.Data = nlohmann::json(*page.list);
  return nlohmann::json(data);
}

class Routes {
 public:
  explicit Routes(std::shared_ptr<const sdk::ability::FS> fs) : fs_(std::move(fs)) {}

  void PageListAll(web::Context& ctx) const {
    const auto paging = sdk::restjson::NewPaginationFromContext(ctx);
    video::Page<model::ClipFeed> page;
    // The callback just fills page. The reply is built after the transaction has ended, so a
    // failed one sends no rows.
    if (!Read(ctx, [&](db::Handle& h) { page = video::PageGetAll(h, paging); })) return;
    Ok(ctx, PageJSON(paging, page));
  }

  void RandomPageList(web::Context& ctx) const {
    const int64_t limit = RandomLimit(ctx.Query("limit"), ctx.HasQuery("limit"));
    std::optional<std::vector<model::ClipFeed>> list;
    if (!Read(ctx, [&](db::Handle& h) { list = video::RandomPageGet(h, limit); })) return;
    // The list can be unset although the transaction succeeded; the data is then JSON null.
    Ok(ctx, list ? nlohmann::json(*list) : nlohmann::json(nullptr));
  }

  void AddToType(web::Context& ctx) const {
    const std::string ufi = ctx.Query("ufi"), name = ctx.Query("name");
    // Checked ahead of Write, so a request without a "ufi" opens no transaction.
    if (ufi.empty()) return Fail(ctx, codes::kParamErr, i18n::kParamErr);
    Write(ctx, [&](db::Handle& h) { return video::VideoEntity{h, Video(ufi)}.BindType(name); });
  }

  void DeleteFromType(web::Context& ctx) const {
    const std::string ufi = ctx.Query("ufi"), name = ctx.Query("name");
    if (ufi.empty()) return Fail(ctx, codes::kParamErr, i18n::kParamErr);
    Write(ctx, [&](db::Handle& h) { return video::VideoEntity{h, Video(ufi)}.UnBindType(name); });
  }

  void AddType(web::Context& ctx) const {
    const std::string name = ctx.Query("name");
    Write(ctx, [&](db::Handle& h) { return video::VideoTypeEntity{h, Type(name)}.Add(); });
  }

  void DeleteType(web::Context& ctx) const {
    const std::string name = ctx.Query("name");
    Write(ctx, [&](db::Handle& h) { return video::VideoTypeEntity{h, Type(name)}.Delete(); });
  }

  void PageList(web::Context& ctx) const {
    const auto paging = sdk::restjson::NewPaginationFromContext(ctx);
    video::Page<model::ClipFeedType> page;
    if (!Read(ctx, [&](db::Handle& h) { page = video::PageGetType(h, paging); })) return;
    Ok(ctx, PageJSON(paging, page));
  }

 private:
  // Sets the UFI alone, which is what the bind and unbind handlers know of the video; the other
  // fields keep the model's defaults.
  static model::ClipFeed Video(const std::string& ufi) {
    model::ClipFeed v;
    v.UFI = ufi;
    return v;
  }
  static model::ClipFeedType Type(const std::string& name) {
    model::ClipFeedType t;
    t.Name = name;
    return t;
  }

  // A listing in the caller's space; false (and answered) when the transaction failed.
  template <class Fn>
  bool Read(web::Context& ctx, Fn&& fn) const {
    auto st = fs_->NewFSFromCtx(ctx)->Exec([&](db::Handle& h) -> Status {
      fn(h);
      // Qualified because this file's own Ok, which sends a reply, hides the one that makes a
      // Status.
      return tvl::Ok();
    });
    if (!st) Fail(ctx, codes::kFail, i18n::kQueryDataFail);
    return bool(st);
  }

  // A change in the caller's space, answered null or "error.operation_fail".
  void Write(web::Context& ctx, const std::function<Status(db::Handle&)>& fn) const {
    // The status that fn returns decides the outcome. Its details are not sent: the caller gets
    // the same message for every failed change.
    if (!fs_->NewFSFromCtx(ctx)->Exec(fn)) return Fail(ctx, codes::kFail, i18n::kOperationFail);
    Ok(ctx, nullptr);
  }

  std::shared_ptr<const sdk::ability::FS> fs_;
};

}  // namespace

int64_t RandomLimit(std::string_view text, bool present) {
  if (!present) return video::kRandomLimit;
  int64_t v = 0;
  auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Empty text fails because there are no digits, and "5x" because parsing stops before the end. A
  // number too large for int64_t also reports an error and so ends at the same limit as the cap
  // below, where 25 becomes 10 and 7 stays 7.
  if (ec != std::errc() || at != text.data() + text.size() || v < 0) return video::kRandomLimit;
  return v > video::kRandomLimit ? video::kRandomLimit : v;
}

void AddRoutes(web::App& server, std::shared_ptr<const sdk::ability::FS> fs) {
  // Each handler copies this pointer, so the object outlives this function for as long as a
  // handler is registered.
  auto r = std::make_shared<const Routes>(std::move(fs));
  server.GET(kRouteAll, [r](web::Context& c) { r->PageListAll(c); });
  server.GET(kRouteRandom, [r](web::Context& c) { r->RandomPageList(c); });
  server.POST(kRouteVideoAddType, [r](web::Context& c) { r->AddToType(c); });
  server.POST(kRouteVideoDeleteType, [r](web::Context& c) { r->DeleteFromType(c); });
  server.POST(kRouteAddType, [r](web::Context& c) { r->AddType(c); });
  server.POST(kRouteDeleteType, [r](web::Context& c) { r->DeleteType(c); });
  server.GET(kRouteListType, [r](web::Context& c) { r->PageList(c); });
}

}  // namespace tvl::clipfeed::cmd
