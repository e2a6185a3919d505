// What the account handlers of this folder share: the handlers' environment with the
// program's defaults filled in, and the reply envelopes. Not for other packages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/jsonrec/jsonrec.h"
#include "common/tvlerrors/error.h"
#include "common/web/context.h"
#include "core/modules/tvlcore/cmd/user/user.h"

namespace tvl::core::user::detail {

// The environment set by SetEnv, each unset member the program's own.
Env Current();

void Answer(web::Context& ctx, std::string_view code, nlohmann::json data, std::string msg);
// "A00200" "ok" with `data`.
void Ok(web::Context& ctx, nlohmann::json data = nullptr);
// `code` with `key` translated into the request's language.
void ReplyKey(web::Context& ctx, std::string_view code, std::string_view key);
// "A00400" "error.common.param_err".
void ParamErr(web::Context& ctx);
// "A00500" with the error's text as it came (an OS refusal is already in the
// caller's language).
void Fail(web::Context& ctx, const Error& e);

// The caller's owner triple as the login check set it, each part trimmed.
osentity::UserGroupNamespace Space(const web::Context& ctx);

// The body as T; nothing when it is not a JSON object of T's form.
template <class T>
std::optional<T> Body(web::Context& ctx) {
  auto j = ctx.ReadJSON();
  if (!j || !j->is_object()) return std::nullopt;
  auto rec = jsonrec::Decode<T>(*j);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

}  // namespace tvl::core::user::detail
