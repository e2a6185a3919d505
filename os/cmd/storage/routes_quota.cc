// "/os/fs/use/status" and "/os/fs/quota": the usage of the caller's space on every
// pool, and the administrator's quota of a space or of a user's parent dataset.
#include <nlohmann/json.hpp>

#include "common/jsonrec/jsonrec.h"
#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "os/cmd/storage/routes_fs.h"
#include "os/cmd/storage/routes_space.h"

namespace tvl::storageroutes {

namespace detail {
bool RequireAdmin(web::Context& ctx, const SpaceServices& s) {
  auto users = s.user ? s.user() : nullptr;
  const std::string name = ctx.Username();
  std::optional<osentity::UserInfo> u;
  if (users && osentity::IsValidUserName(name)) u = users->SearchUser({name, false});
  if (u && u->Admin) return true;
  Fail(ctx, I18nError(std::string(codes::kForbidden), std::string(kKeyPermissionDenied)));
  return false;
}
}  // namespace detail

SpaceServices SpaceServicesOf(const osservice::TvlService& svc) {
  return {
      .storage = [st = svc.storage] { return st; },
      .user = [u = svc.user] { return u; },
      .mini_app = [m = svc.mini_app] { return m; },
  };
}

namespace {

using detail::Data;
using detail::Fail;
using detail::ParamErr;

std::shared_ptr<osservice::StorageService> Storage(web::Context& ctx, const SpaceServices& s) {
  auto st = s.storage ? s.storage() : nullptr;
  if (!st) Fail(ctx, Error("the storage service is not ready"));
  return st;
}

// The quota record of the body: the user name and pool are required; a group name
// and namespace, when given, must be of the forms the system makes (an empty
// namespace names the owner's parent dataset, which holds all of the owner's spaces).
std::optional<osentity::StorageSpaceQuota> QuotaBody(web::Context& ctx) {
  auto body = ctx.Body();
  if (!body) return std::nullopt;
  auto j = nlohmann::json::parse(*body, nullptr, false);
  // A quota that is not a byte count would read as 0, which clears the quota.
  if (!j.is_object() || (j.contains("quota") && !j["quota"].is_number_unsigned())) return std::nullopt;
  auto q = jsonrec::Decode<osentity::StorageSpaceQuota>(j);
  if (!q || q->Username.empty() || q->PoolName.empty()) return std::nullopt;
  if (!osentity::IsValidUserName(q->Username) || !osentity::IsValidPoolName(q->PoolName)) return std::nullopt;
  if (!q->GroupName.empty() && !osentity::IsValidUserName(q->GroupName)) return std::nullopt;
  if (!q->Namespace.empty() && !osentity::IsValidNamespace(q->Namespace)) return std::nullopt;
  return std::move(*q);
}

}  // namespace

void RegisterQuotaRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application&) {
  RegisterQuotaRoutesWith(group, SpaceServicesOf(svc));
}

void RegisterQuotaRoutesWith(web::RouteGroup& group, SpaceServices s) {
  group.GET("/use/status", [s](web::Context& ctx) {
    osentity::UserGroupNamespace ugn{ctx.Username(), ctx.GroupName(), ctx.Namespace()};
    if (!osentity::ValidateUserGroupNamespace(ugn)) return ParamErr(ctx);
    auto st = Storage(ctx, s);
    if (!st) return;
    auto usage = st->GetUserStorageUsage(ugn);
    if (!usage) return Fail(ctx, usage.error());
    nlohmann::json list = nlohmann::json::array();
    for (const auto& u : *usage) list.push_back(u ? jsonrec::ToJson(*u) : nlohmann::json(nullptr));
    Data(ctx, list);
  });

  group.POST("/quota", [s](web::Context& ctx) {
    if (!detail::RequireAdmin(ctx, s)) return;
    auto q = QuotaBody(ctx);
    if (!q) return ParamErr(ctx);
    auto st = Storage(ctx, s);
    if (!st) return;
    if (auto r = st->SetUserQuota(*q); !r) return Fail(ctx, r.error());
    detail::Ok(ctx);
  });
}

}  // namespace tvl::storageroutes
