/*
 * Checks the query and the identity headers of each volume request, hands the work to the iSCSI
 * manager and turns the result into JSON. The helpers that read the pool and the caller send the
 * error reply themselves and return nothing, so a handler only has to stop. Ownership is decided
 * here for listing and deleting: the manager is asked about the pool, and the answer is compared
 * with the caller. Details of a manager failure go to the log, while the client gets a fixed text.
 */
#include "os/cmd/zvol/routes_zvol.h"

#include <nlohmann/json.hpp>

#include "common/log/log.h"
#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"

namespace tvl::zvolroutes {
namespace {

using Manager = std::shared_ptr<const zvoltool::ISCSIManager>;

// Refusals keep HTTP status 200; the body carries the error. Returning nothing lets a handler
// write "return Msg(...)" as its last step.
void Msg(web::Context& ctx, std::string_view msg) { ctx.JSON(200, restjson::ErrorResJsonWithMsg(msg)); }

// The caller's triple, or nothing after the parameter error.
std::optional<osentity::UserGroupNamespace> Caller(web::Context& ctx) {
  osentity::UserGroupNamespace ugn{ctx.Username(), ctx.GroupName(), ctx.Namespace()};
  // Filled in before the validation, so a caller that sends no group is treated as a group of its
  // own name.
  if (ugn.GroupName.empty()) ugn.GroupName = ugn.Username;
  if (!osentity::ValidateUserGroupNamespace(ugn)) {
    ctx.JSON(200, restjson::ErrorResJsonWithError(
                      ctx, I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr))));
    return std::nullopt;
  }
  return ugn;
}

// The query pool; answers and returns nothing when it is missing or not a pool name.
std::optional<std::string> Pool(web::Context& ctx) {
  // A missing name and a malformed one answer differently: the first with its own text, the
  // second, such as "../x", with the translated parameter error.
  std::string pool = ctx.Query("poolName");
  if (pool.empty()) {
    Msg(ctx, "pool name is required");
    return std::nullopt;
  }
  if (!osentity::IsValidPoolName(pool)) {
    ctx.JSON(200, restjson::ErrorResJsonWithError(
                      ctx, I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr))));
    return std::nullopt;
  }
  return pool;
}

// User and namespace decide; the group takes no part in the comparison.
bool Owns(const zvoltool::ZVOL& z, const osentity::UserGroupNamespace& ugn) {
  return z.UGN.Username == ugn.Username && z.UGN.Namespace == ugn.Namespace;
}

}  // namespace

void RegisterZVOLRoutes(web::RouteGroup& group, const osservice::TvlService&, const application::Application&) {
  RegisterZVOLRoutesWith(group, std::make_shared<const zvoltool::ISCSIManager>());
}

// Each handler keeps its own share of the manager, so it lives as long as the routes do.
void RegisterZVOLRoutesWith(web::RouteGroup& group, Manager m) {
  group.GET("/list", [m](web::Context& ctx) {
    auto pool = Pool(ctx);
    if (!pool) return;
    auto ugn = Caller(ctx);
    if (!ugn) return;
    auto list = m->ListZVOL(*pool);
    if (!list) {
      TVL_LOGE("list zvol fail: {}", list.error().msg);
      return Msg(ctx, "failed to list zvol");
    }
    // Starts as an array, so a caller without volumes gets an empty list and not null.
    nlohmann::json data = nlohmann::json::array();
    for (const auto& z : *list) {
      if (Owns(z, *ugn)) data.push_back(zvoltool::ToJson(z));
    }
    ctx.JSON(200, restjson::OkResJson(data));
  });

  group.POST("/create", [m](web::Context& ctx) {
    auto pool = Pool(ctx);
    if (!pool) return;
    std::string size = ctx.Query("size");
    if (size.empty()) return Msg(ctx, "size is required");
    auto ugn = Caller(ctx);
    if (!ugn) return;
    // The size is passed on as text. One that the manager cannot use, such as "lots", ends in the
    // general creation failure.
    auto z = m->CreateZVOL(ugn->Username, ugn->GroupName, ugn->Namespace, *pool, size);
    if (!z) {
      TVL_LOGE("create zvol fail: {}", z.error().msg);
      return Msg(ctx, "failed to create zvol");
    }
    ctx.JSON(200, restjson::OkResJson(zvoltool::ToJson(*z)));
  });

  group.POST("/delete", [m](web::Context& ctx) {
    auto pool = Pool(ctx);
    if (!pool) return;
    std::string name = ctx.Query("zvolName");
    if (name.empty()) return Msg(ctx, "zvol name is required");
    auto ugn = Caller(ctx);
    if (!ugn) return;
    // Checked before the name reaches the lookup, and answered with the same text as an unknown
    // volume.
    if (!zvoltool::IsValidZVOLName(name)) return Msg(ctx, "failed to find zvol");
    auto z = m->FindZVOL(*pool, name);
    // Another owner's volume answers as one that does not exist.
    if (!z || !Owns(*z, *ugn)) return Msg(ctx, "failed to find zvol");
    // Deletes the record that was just found and matched to the caller, not a name taken straight
    // from the query.
    if (auto st = m->DeleteZVOL(ugn->Username, ugn->GroupName, ugn->Namespace, *z); !st) {
      TVL_LOGE("failed to delete zvol: {}", st.error().msg);
      return Msg(ctx, "failed to delete zvol");
    }
    ctx.JSON(200, restjson::OkResJson());
  });
}

}  // namespace tvl::zvolroutes
