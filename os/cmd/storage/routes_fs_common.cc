/*
 * Holds what the metadata and object routes share: the reply writers, the query integer reader and
 * the step from request headers to a session. A handler calls GetSessionFromContext first and
 * simply returns on null, since a second reply must not follow the one already written.
 */
#include <charconv>

#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "os/cmd/storage/routes_fs.h"

namespace tvl::storageroutes {

namespace detail {
void ParamErr(web::Context& ctx) {
  ctx.JSON(200, restjson::ErrorResJsonWithError(ctx, I18nError(std::string(codes::kParamErr), std::string(keys::kParamErr))));
}
void Fail(web::Context& ctx, const Error& e) { ctx.JSON(200, restjson::ErrorResJsonWithError(ctx, e)); }
void Ok(web::Context& ctx) { ctx.JSON(200, restjson::OkResJson()); }
void Data(web::Context& ctx, const nlohmann::json& data) { ctx.JSON(200, restjson::OkResJson(data)); }
int64_t QueryInt(const web::Context& ctx, std::string_view key) {
  std::string s = ctx.Query(key);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "12x" stops before the end and gives 0, as does a value
  // beyond 64 bits. Callers cannot tell a sent 0 from a missing key.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}
}  // namespace detail

Services ServicesOf(const osservice::TvlService& svc) {
  std::shared_ptr<osservice::TvlFSService> fs = svc.tvlfs;
  return {.fs = [fs] { return fs; }};
}

std::shared_ptr<vfs::Session> GetSessionFromContext(web::Context& ctx, const Services& s) {
  auto fs = s.fs ? s.fs() : nullptr;
  if (!fs) {
    detail::Fail(ctx, Error("the pool file system is not ready"));
    return nullptr;
  }
  auto session = fs->GetSessionFromHeaders(ctx.Username(), ctx.GroupName(), ctx.Namespace(), ctx.PoolName());
  // The session's own error is dropped; the client sees the parameter error.
  if (!session) {
    detail::ParamErr(ctx);
    return nullptr;
  }
  return *session;
}

void RegisterFSRoutes(web::RouteGroup& group, const osservice::TvlService& svc, const application::Application&) {
  RegisterFSMetaRoutes(group, ServicesOf(svc));
  RegisterFSObjectRoutes(group, ServicesOf(svc));
}

}  // namespace tvl::storageroutes
