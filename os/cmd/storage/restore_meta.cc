/*
 * Turns a restore request into a RestoreMetaParam and hands it to the file-event service. The
 * handler checks the caller's identity, the decoded "ufi", the pool name and the path in that
 * order, and the first failure writes the reply and ends the request. The service is fetched after
 * these checks, so a bad request gets the parameter error even while the service is missing.
 * Replies go out with HTTP 200, and the envelope carries the outcome.
 */
#include "os/cmd/storage/restore_meta.h"

#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "common/sutils/path.h"
#include "common/tvlerrors/codes.h"
#include "common/ufi/ufi.h"
#include "common/web/context.h"

namespace tvl::storageroutes {
namespace {

bool QueryBool(const web::Context& ctx, std::string_view key) {
  std::string v = ctx.Query(key);
  // Other spellings, such as "yes" or "tRUE", and a missing key count as false.
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

void ParamErr(web::Context& ctx) { ctx.JSON(200, restjson::ErrorResJson(codes::kParamErr, "参数错误")); }

}  // namespace

void RegisterRestoreMetaRouteWith(web::RouteGroup& group,
                                  std::function<std::shared_ptr<osservice::FSEventService>()> events) {
  group.POST(kRouteRestoreMeta, [events](web::Context& ctx) {
    osentity::UserGroupNamespace ugn{ctx.Username(), ctx.GroupName(), ctx.Namespace()};
    std::string text = ctx.Query("ufi");
    if (text.empty() || !osentity::ValidateUserGroupNamespace(ugn)) return ParamErr(ctx);
    auto u = ufi::NewUFIFromSerialize(text);
    if (!u || u->UUID == "." || u->UUID == "..") return ParamErr(ctx);
    // An empty UUID stands for the system pool.
    std::string pool = u->UUID.empty() ? std::string(osentity::kSysPool) : u->UUID;
    if (!osentity::ValidatePoolName(pool)) return ParamErr(ctx);
    // A rooted, cleaned path cannot climb above the space's root.
    std::string dir = sutils::JoinPath({"/", u->FullPath});
    if (dir.empty()) dir.assign(1, '/');
    auto h = events ? events() : nullptr;
    if (!h) {
      ctx.JSON(200, restjson::ErrorResJsonWithMsg(osservice::kErrFSEventNotReady));
      return;
    }
    osentity::RestoreMetaParam p;
    p.UFI = text;
    p.PoolName = pool;
    p.RestoreDir = dir;
    p.OnlyMeta = QueryBool(ctx, "onlyMeta");
    if (auto st = h->RestoreMeta(ugn, p); !st) {
      ctx.JSON(200, restjson::ErrorResJsonWithMsg(st.error().msg));
      return;
    }
    ctx.JSON(200, restjson::OkResJson());
  });
}

void RegisterRestoreMetaRoute(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application&) {
  // The pointer is copied at registration, so a service placed in the container later is not seen
  // by this route.
  RegisterRestoreMetaRouteWith(group, [events = svc.fs_event] { return events; });
}

}  // namespace tvl::storageroutes
