// The reply envelopes of the core's own small route handlers (key-value, schedule):
// HTTP 200 with {"code","data","msg"}, translated into the request's language where a
// key is given.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "common/web/context.h"
#include "core/internal/i18n/i18n.h"

namespace tvl::core::reply {

inline void Send(web::Context& ctx, const restjson::Response<>& r) { ctx.JSON(200, nlohmann::json(r)); }
// "A00200" "ok" with `data` (null for none).
inline void OkData(web::Context& ctx, nlohmann::json data = nullptr) {
  ctx.JSON(200, nlohmann::json{{"code", std::string(codes::kSuccess)},
                               {"data", std::move(data)},
                               {"msg", std::string(codes::kMsgOK)}});
}
// "A00400" with "error.common.param_err" in the request's language.
inline void ParamErr(web::Context& ctx) {
  Send(ctx, restjson::ErrorResJson(codes::kParamErr, i18n::Tr(ctx.Language(), keys::kParamErr)));
}
// An error as the envelope forms it: an i18n error with its code and translated key,
// any other "A00500" with its text.
inline void FromError(web::Context& ctx, const Error& e) { Send(ctx, restjson::ErrorResJsonWithError(ctx, e)); }

}  // namespace tvl::core::reply
