/*
 * Lists, cleans, re-triggers and generates app events for the space a request names in its
 * headers. Each handler first settles the identity, through Space or a file session, and goes on
 * only with a valid one; the helper has already answered otherwise. Services are then fetched
 * through the callables in Services at request time, and most handlers answer "not ready" when the
 * one they need is null. Database reads run inside Exec for the caller's space and fill a page
 * that is turned into JSON after Exec has succeeded. Failures end in ParamErr or Fail.
 */
#include "os/cmd/event/routes_event.h"

#include <charconv>
#include <optional>

#include "common/db/migrate.h"
#include "common/jsonrec/jsonrec.h"
#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "common/web/context.h"
#include "os/cmd/storage/routes_fs.h"
#include "os/internal/application/appevent/appevent.h"

namespace tvl::eventroutes {
namespace {

using json = nlohmann::json;
using usermodel::AppEvent;
namespace appevent = application::appevent;

// A posted file event is a few paths and numbers.
constexpr size_t kMaxBody = 64 * 1024;

void ParamErr(web::Context& ctx) {
  ctx.JSON(200, restjson::ErrorResJsonWithError(
                    ctx, I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr))));
}
void Fail(web::Context& ctx, const Error& e) { ctx.JSON(200, restjson::ErrorResJsonWithError(ctx, e)); }
void NotReady(web::Context& ctx) { Fail(ctx, Error("the service is not ready")); }

// The space of the identity headers, or nullopt (answered) when they name none.
std::optional<osentity::UserGroupNamespace> Space(web::Context& ctx) {
  // Only the headers are consulted, so neither query nor body can influence the space.
  auto ugn = osentity::NewUserGroupNamespaceFromContext([&](std::string_view h) { return ctx.Header(h); });
  if (!osentity::ValidateUserGroupNamespace(ugn)) {
    ParamErr(ctx);
    return std::nullopt;
  }
  return ugn;
}

json PageJson(const restjson::Pagination& p, const appevent::EventPage& page) {
  // Starts as an array, so a page without rows is sent as [] and not as null. The total is the
  // count for the filter, not the number of rows on this page.
  json rows = json::array();
  for (const auto& r : page.second) rows.push_back(AppEvent::Def().ToJson(r));
  return json{{"page", p.Page}, {"pageSize", p.PageSize}, {"total", page.first}, {"data", std::move(rows)}};
}

void EventList(web::Context& ctx, const Services& s) {
  auto ugn = Space(ctx);
  if (!ugn) return;
  auto rdb = s.rdb ? s.rdb() : nullptr;
  if (!rdb) return NotReady(ctx);
  auto p = restjson::NewPaginationFromContext(ctx);
  appevent::EventFilter f{.AppCode = ctx.Query("appCode"), .EventType = ctx.Query("eventType"),
                          .Status = ctx.Query("status")};
  // Type and status are numbers: anything else is the caller's mistake, not a read.
  for (const std::string& n : {f.EventType, f.Status}) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
    // from_chars stops at the first character it cannot use, so "2x" parses as 2 but leaves end
    // before the x and is refused. "-1" passes, an overflow sets ec, and an empty value means no
    // filter and skips the check.
    if (!n.empty() && (ec != std::errc() || end != n.data() + n.size())) return ParamErr(ctx);
  }
  appevent::EventPage page{0, {}};
  // A database that cannot answer is an error, never an empty page; a space that has
  // no event table yet (its schema was never made) has no rows.
  if (auto st = rdb->Exec(*ugn, [&](db::Handle& h) -> Status {
        auto has = db::TableExists(h, AppEvent::Def().Name());
        // A failed lookup must not be taken for a missing table: the error leaves through Exec,
        // while a plain "no" keeps the empty page.
        if (!has) return std::unexpected(has.error());
        if (*has) page = appevent::GetEventList(h, p, f);
        return Ok();
      });
      !st) {
    return Fail(ctx, st.error());
  }
  ctx.JSON(200, restjson::OkResJson(PageJson(p, page)));
}

void EventClean(web::Context& ctx, const Services& s) {
  auto ugn = Space(ctx);
  if (!ugn) return;
  auto rdb = s.rdb ? s.rdb() : nullptr;
  if (!rdb) return NotReady(ctx);
  if (auto st = appevent::CleanCompletedEventList(*rdb, *ugn); !st) return Fail(ctx, st.error());
  ctx.JSON(200, restjson::OkResJson());
}

void FileEventList(web::Context& ctx, const Services& s) {
  auto session = storageroutes::GetSessionFromContext(ctx, storageroutes::Services{.fs = s.fs});
  if (!session) return;
  auto rdb = s.rdb ? s.rdb() : nullptr;
  if (!rdb) return NotReady(ctx);
  const std::string full = ctx.Query("fullPath");
  // Checked before the inode lookup, so a missing path gets the fixed text and not the error of
  // PathToInode.
  if (!session->FileExists(full)) return Fail(ctx, Error(std::string(kFileNotExist)));
  auto ino = session->PathToInode(full);
  if (!ino) return Fail(ctx, ino.error());
  auto p = restjson::NewPaginationFromContext(ctx);
  appevent::EventPage page{0, {}};
  if (auto st = rdb->Exec(session->GetUserGroupNamespace(), [&](db::Handle& h) -> Status {
        page = appevent::GetFileEventList(h, *ino, p);
        return Ok();
      });
      !st) {
    return Fail(ctx, st.error());
  }
  ctx.JSON(200, restjson::OkResJson(PageJson(p, page)));
}

void EventTrigger(web::Context& ctx, const Services& s) {
  auto session = storageroutes::GetSessionFromContext(ctx, storageroutes::Services{.fs = s.fs});
  if (!session) return;
  std::string t = ctx.Query("eventId");
  uint64_t id = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
  // The id is unsigned, so "-3" fails to parse. Trailing characters, overflow and 0 are refused
  // too.
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size() || id == 0) return ParamErr(ctx);
  appevent::TriggerEvent(s.events ? s.events() : nullptr, session->GetUserGroupNamespace(), id);
  ctx.JSON(200, restjson::OkResJson());
}

void EventGenerate(web::Context& ctx, const Services& s) {
  // The space is the caller's own: a body naming another space does not reach it.
  auto ugn = Space(ctx);
  if (!ugn) return;
  auto body = ctx.Body(kMaxBody);
  // A body that cannot be had within kMaxBody stops here, before parsing.
  if (!body) return ParamErr(ctx);
  auto ev = jsonrec::Parse<osentity::FileEvent>(*body);
  if (!ev) return ParamErr(ctx);
  // These assignments must follow the parse, because they overwrite whatever the body said in the
  // same fields. An empty appCode leaves the apps unrestricted.
  ev->UGN = *ugn;
  ev->AppCodeLimit = ctx.Query("appCode");
  ev->Manual = true;
  auto events = s.events ? s.events() : nullptr;
  if (!events) return NotReady(ctx);
  events->NewAppSpreadEvent(std::move(*ev));
  ctx.JSON(200, restjson::OkResJson());
}

}  // namespace

Services ServicesOf(const osservice::TvlService& svc) {
  // The shared pointers are copied into the callables, so the routes keep the services alive and
  // hold no reference to svc. A null pointer is carried along and noticed by the handlers on each
  // request.
  auto rdb = svc.rdb;
  auto events = svc.fs_event;
  auto fs = svc.tvlfs;
  return {.rdb = [rdb] { return rdb; }, .events = [events] { return events; }, .fs = [fs] { return fs; }};
}

void RegisterEventRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application&) {
  RegisterEventRoutesWith(group, ServicesOf(svc));
}

void RegisterEventRoutesWith(web::RouteGroup& g, Services s) {
  // Each route captures its own copy of s, so the handlers stay valid after this function returns.
  g.GET(kRouteEventList, [s](web::Context& ctx) { EventList(ctx, s); });
  g.POST(kRouteEventClean, [s](web::Context& ctx) { EventClean(ctx, s); });
  g.GET(kRouteFileEventList, [s](web::Context& ctx) { FileEventList(ctx, s); });
  g.POST(kRouteEventTrigger, [s](web::Context& ctx) { EventTrigger(ctx, s); });
  g.POST(kRouteEventGenerate, [s](web::Context& ctx) { EventGenerate(ctx, s); });
}

}  // namespace tvl::eventroutes
