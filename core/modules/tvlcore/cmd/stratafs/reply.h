// The reply envelopes and the caller's owner triple shared by the file routes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "common/tvlerrors/error.h"
#include "common/web/context.h"
#include "core/internal/i18n/i18n.h"
#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"

namespace tvl::stratafs::sfsapi {

inline constexpr std::string_view kKeyParamErr = keys::kParamErr;

// An envelope with no data and the message of `key` in the request's language.
inline void Reply(web::Context& ctx, std::string_view code, std::string_view key) {
  ctx.JSON(200, nlohmann::json{{"code", std::string(code)}, {"data", nullptr},
                               {"msg", core::i18n::Tr(ctx.Language(), key)}});
}
inline void ParamErr(web::Context& ctx) { Reply(ctx, codes::kParamErr, kKeyParamErr); }
inline void OkData(web::Context& ctx, nlohmann::json data) {
  ctx.JSON(200, nlohmann::json{{"code", codes::kSuccess}, {"data", std::move(data)}, {"msg", "ok"}});
}

// The error envelope of `e`: an i18n error's key in the request's language, any other
// error's text.
inline void ErrorReply(web::Context& ctx, const Error& e) {
  if (e.IsI18n() && e.args.empty()) return Reply(ctx, e.ReplyCode(), e.i18n_key);
  ctx.JSON(200, restjson::ErrorResJsonWithError(ctx, e));
}

// A storage as the mount routes list it (`VFSConfigsRes`): {"storageType", "uuid",
// "name", "desc", "total", "used", "ext"}.
inline nlohmann::json ConfigsRes(std::string_view type, std::string_view uuid, std::string_view name,
                                 std::string_view desc, int64_t total, int64_t used, nlohmann::json ext) {
  nlohmann::ordered_json j;
  j["storageType"] = type;
  j["uuid"] = uuid;
  j["name"] = name;
  j["desc"] = desc;
  j["total"] = total;
  j["used"] = used;
  j["ext"] = std::move(ext);
  return j;
}

// The reply text of a listed page ({"code","data":{"data","hasMore","nextMarker",
// "page","pageSize","total"},"msg":"ok"} and a line end), byte for byte what the
// JSON writer makes of that envelope, written record by record so that a whole
// folder never becomes one JSON tree. Empties `listed.Entries` as it goes.
std::string ListPageEnvelope(int64_t page, int64_t page_size, fs::DirPage& listed);

// The owner triple of the identity headers.
inline osentity::UserGroupNamespace Owner(const web::Context& ctx) {
  return osentity::NewUserGroupNamespaceFromContext(ctx);
}

}  // namespace tvl::stratafs::sfsapi
