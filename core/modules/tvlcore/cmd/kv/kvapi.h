// The key-value routes of clients ("/tvl/kv", behind the login check) and of apps
// ("/tvl/v2/app/kv", behind the app gate). The space is the owner triple of the
// identity headers, which the check in front has set; values are texts, stored as
// their JSON text in the space's "tarve_kv" table.
//
// Replies (HTTP 200, the reply envelope):
//   put, delete   "A00200" "ok"; "A00500" with the store's error ("数据不存在" for
//                 a delete of a missing key, "ugn is empty" for a space without user)
//   value         "A00200" with the row ({"id","createdAt","updatedAt","appCode",
//                 "type","key","value"}, a JSON text value unquoted), or without data
//                 for a missing key; "A00500" with the error when the read fails
//   values        "A00200" with the rows of the app code and exactly that type (null
//                 when none); "A00400" "error.common.param_err" without "appCode";
//                 "A00500" when the read fails
// A put takes "appCode", "type", "key" and "value" from its JSON body, each empty one
// from the query parameter of the same name; a body that does not decode counts as
// empty. A body above kMaxBody is refused (HTTP 413 without envelope, as the web layer
// answers every body past its bound) and nothing is stored.
//
// The app routes (the App* handlers) also refuse, with "A00400", an app code other
// than the calling app's own ("x-app-code", proven by the gate).
#pragma once

#include <cstddef>

#include "common/web/context.h"

namespace tvl::core::kvapi {

inline constexpr size_t kMaxBody = 1u << 20;

// POST /tvl/kv/put, GET /tvl/kv/value, ...
void PutKV(web::Context& ctx);
void DeleteKV(web::Context& ctx);
void GetKV(web::Context& ctx);
void GetKVList(web::Context& ctx);

// POST /tvl/v2/app/kv/put, ...: the same for the calling app's own code only.
void AppPutKV(web::Context& ctx);
void AppDeleteKV(web::Context& ctx);
void AppGetKV(web::Context& ctx);
void AppGetKVList(web::Context& ctx);

}  // namespace tvl::core::kvapi
