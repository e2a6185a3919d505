/*
 * Turns HTTP requests about sync spaces into calls on the file-sync service and its results into
 * JSON replies. A handler first calls Begin for the caller and the service, then reads the query
 * or body, and calls the service last. When Begin or Param returns nullopt the reply is already
 * written and the handler must only return, whereas SpaceID writes nothing and leaves the error to
 * its caller. Failures are sent with status 200 and described in the body. The trace list is the
 * one reply that is streamed in batches.
 */
#include "os/cmd/sync/routes_sync.h"

#include <charconv>
#include <optional>

#include "common/jsonrec/jsonrec.h"
#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "common/web/context.h"

namespace tvl::syncroutes {
namespace {

using json = nlohmann::json;

// A sync-space request is a path and a rule.
constexpr size_t kMaxBody = 64 * 1024;

// Returns void so that a handler can answer and stop in one statement, return ParamErr(ctx).
void ParamErr(web::Context& ctx) {
  ctx.JSON(200, restjson::ErrorResJsonWithError(
                    ctx, I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr))));
}
void Fail(web::Context& ctx, const Error& e) { ctx.JSON(200, restjson::ErrorResJsonWithError(ctx, e)); }
// Hides tvl::Ok inside this namespace, so code that needs the success Status has to write
// ::tvl::Ok().
void Ok(web::Context& ctx) { ctx.JSON(200, restjson::OkResJson()); }

// The caller's space and the service, or nullopt (answered).
struct Call {
  osentity::UserGroupNamespace ugn;
  std::shared_ptr<osservice::FileSyncService> svc;
};
// Checks the caller before asking for the service, so bad headers give a parameter error even
// while the service is missing. Both an empty getter and a getter that returns null count as not
// ready. The returned shared_ptr keeps the service alive for the request.
std::optional<Call> Begin(web::Context& ctx, const SyncService& s) {
  auto ugn = osentity::NewUserGroupNamespaceFromContext([&](std::string_view h) { return ctx.Header(h); });
  if (!osentity::ValidateUserGroupNamespace(ugn)) {
    ParamErr(ctx);
    return std::nullopt;
  }
  auto svc = s ? s() : nullptr;
  if (!svc) {
    Fail(ctx, Error("the service is not ready"));
    return std::nullopt;
  }
  return Call{std::move(ugn), std::move(svc)};
}

// The query's "spaceId": an unsigned decimal number other than 0, else nullopt.
std::optional<uint64_t> SpaceID(const web::Context& ctx) {
  const std::string t = ctx.Query("spaceId");
  uint64_t v = 0;
  // from_chars skips no spaces and accepts no sign for an unsigned type, so " 5", "+5" and "-1"
  // fail. "12a" stops before the end and fails the pointer test, and a number beyond 64 bits sets
  // ec. "007" is accepted as 7.
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || v == 0) return std::nullopt;
  return v;
}

// The body as a sync-space request, or nullopt (answered).
std::optional<osentity::SyncSpaceParam> Param(web::Context& ctx) {
  auto body = ctx.Body(kMaxBody);
  if (!body) {
    ParamErr(ctx);
    return std::nullopt;
  }
  auto p = jsonrec::Parse<osentity::SyncSpaceParam>(*body);
  if (!p) {
    ParamErr(ctx);
    return std::nullopt;
  }
  return std::move(*p);
}

json HistoryJson(const osservice::SyncHistoryRow& r) {
  return json{{"id", r.ID},         {"createdAt", r.CreatedAt}, {"updatedAt", r.UpdatedAt}, {"spaceId", r.SpaceID},
              {"name", r.Name},     {"fileType", r.FileType},   {"changeType", r.ChangeType}};
}

void SpaceAdd(web::Context& ctx, const SyncService& s) {
  auto c = Begin(ctx, s);
  if (!c) return;
  auto p = Param(ctx);
  if (!p) return;
  if (p->UFI.empty()) return ParamErr(ctx);
  // The owner always comes from the checked headers and replaces any owner named in the body.
  p->UGN = c->ugn;
  if (auto st = c->svc->AddSyncSpace(c->ugn, *p); !st) return Fail(ctx, st.error());
  Ok(ctx);
}

void SpaceRemove(web::Context& ctx, const SyncService& s) {
  auto c = Begin(ctx, s);
  if (!c) return;
  auto id = SpaceID(ctx);
  if (!id) return ParamErr(ctx);
  if (auto st = c->svc->RemoveSyncSpace(c->ugn, *id); !st) return Fail(ctx, st.error());
  Ok(ctx);
}

void SpaceModify(web::Context& ctx, const SyncService& s) {
  auto c = Begin(ctx, s);
  if (!c) return;
  auto p = Param(ctx);
  if (!p) return;
  // Here the id travels in the body, so SpaceID() is not used and its rule against 0 is repeated.
  if (p->SpaceID == 0) return ParamErr(ctx);
  p->UGN = c->ugn;
  if (auto st = c->svc->ModifySyncSpace(c->ugn, *p); !st) return Fail(ctx, st.error());
  Ok(ctx);
}

void SpaceList(web::Context& ctx, const SyncService& s) {
  auto c = Begin(ctx, s);
  if (!c) return;
  // Starts as an array so that a caller without spaces gets [] and not null.
  json out = json::array();
  for (const auto& i : c->svc->ListSyncSpace(c->ugn)) out.push_back(i);
  ctx.JSON(200, restjson::OkResJson(std::move(out)));
}

void SpaceInfo(web::Context& ctx, const SyncService& s) {
  auto c = Begin(ctx, s);
  if (!c) return;
  auto id = SpaceID(ctx);
  if (!id) return ParamErr(ctx);
  auto info = c->svc->GetSyncSpaceInfo(c->ugn, *id);
  // A space that is not found is a success with null data, so clients must test the data and not
  // the code.
  ctx.JSON(200, restjson::OkResJson(info ? json(*info) : json(nullptr)));
}

void SpaceTrace(web::Context& ctx, const SyncService& s) {
  auto c = Begin(ctx, s);
  if (!c) return;
  auto id = SpaceID(ctx);
  const std::string ufi = ctx.Query("ufi");
  if (!id || ufi.empty()) return ParamErr(ctx);
  auto t = c->svc->GetSyncSpaceTrace(c->ugn, *id, ufi);
  ctx.JSON(200, restjson::OkResJson(t ? json(*t) : json(nullptr)));
}

void SpaceTraceList(web::Context& ctx, const SyncService& s) {
  auto c = Begin(ctx, s);
  if (!c) return;
  auto id = SpaceID(ctx);
  if (!id) return ParamErr(ctx);
  // The writer callback owns the caller and the service by move, so it does not depend on this
  // handler's locals. Every check has to come before this call, because the status and content
  // type are fixed here and a later error cannot become a JSON error reply.
  ctx.Stream(200, "application/json", [call = std::move(*c), id = *id](web::StreamWriter& w) -> Status {
    Status out = ::tvl::Ok();
    call.svc->ListSyncSpaceTrace(call.ugn, id, [&](std::vector<osentity::SyncTraceInfo> batch) {
      json arr = json::array();
      for (const auto& t : batch) arr.push_back(t);
      // A client that has gone ends the listing.
      out = w.Write(arr.dump() + "\n");
      return static_cast<bool>(out);
    });
    return out;
  });
}

void SpaceHistoryList(web::Context& ctx, const SyncService& s) {
  auto c = Begin(ctx, s);
  if (!c) return;
  auto id = SpaceID(ctx);
  if (!id) return ParamErr(ctx);
  auto p = restjson::NewPaginationFromContext(ctx);
  auto page = c->svc->ListSyncSpaceHistory(c->ugn, *id, p);
  // data is null only when the total is 0. With a total of 3 and a page past the end it is an
  // empty array.
  json data = nullptr;
  if (page.first > 0) {
    data = json::array();
    for (const auto& r : page.second) data.push_back(HistoryJson(r));
  }
  ctx.JSON(200, restjson::OkResJson(
                    json{{"page", p.Page}, {"pageSize", p.PageSize}, {"total", page.first}, {"data", std::move(data)}}));
}

}  // namespace

void RegisterSyncRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application&) {
  auto fs = svc.file_sync;
  // Copies the shared_ptr as it is at registration. If it is null at that moment, the routes
  // answer "not ready" from then on.
  RegisterSyncRoutesWith(group, [fs] { return fs; });
}

// Each route keeps its own copy of the getter and calls it for every request, so a getter that
// starts to return a service later is picked up without registering again.
void RegisterSyncRoutesWith(web::RouteGroup& g, SyncService s) {
  g.POST(kRouteSpaceAdd, [s](web::Context& ctx) { SpaceAdd(ctx, s); });
  g.POST(kRouteSpaceRemove, [s](web::Context& ctx) { SpaceRemove(ctx, s); });
  g.POST(kRouteSpaceModify, [s](web::Context& ctx) { SpaceModify(ctx, s); });
  g.GET(kRouteSpaceList, [s](web::Context& ctx) { SpaceList(ctx, s); });
  g.GET(kRouteSpaceInfo, [s](web::Context& ctx) { SpaceInfo(ctx, s); });
  g.GET(kRouteSpaceTrace, [s](web::Context& ctx) { SpaceTrace(ctx, s); });
  g.GET(kRouteSpaceTraceList, [s](web::Context& ctx) { SpaceTraceList(ctx, s); });
  g.GET(kRouteSpaceHistoryList, [s](web::Context& ctx) { SpaceHistoryList(ctx, s); });
}

}  // namespace tvl::syncroutes
