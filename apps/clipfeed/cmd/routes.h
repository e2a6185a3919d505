// The routes of the short-video app, registered on the SDK's web application in this
// order (every input is a URL parameter; no route reads a body):
//   GET  /all               "page", "pageSize"   -> a page of videos, newest first
//   GET  /random            "limit"              -> at most 10 videos in random order
//   POST /video/add/type    "ufi", "name"        -> null (binds the video to the type)
//   POST /video/delete/type "ufi", "name"        -> null (unbinds it)
//   POST /add/type          "name"               -> null
//   POST /delete/type       "name"               -> null (the bindings stay)
//   GET  /list/type         "page", "pageSize"   -> a page of types, newest first
// Each request's database work is one transaction in the caller's space (the identity
// headers the core's app gateway sets). Replies are the envelope with HTTP 200: an
// empty "ufi" answers "A00400" with "error.param_err"; a failed transaction "A00500"
// with "error.operation_fail" (POST) or "error.query_data_fail" (GET), in the
// request's language.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/web/app.h"
#include "sdk/ability/fs.h"

namespace tvl::clipfeed::cmd {

inline constexpr std::string_view kRouteAll = "/all";
inline constexpr std::string_view kRouteRandom = "/random";
inline constexpr std::string_view kRouteVideoAddType = "/video/add/type";
inline constexpr std::string_view kRouteVideoDeleteType = "/video/delete/type";
inline constexpr std::string_view kRouteAddType = "/add/type";
inline constexpr std::string_view kRouteDeleteType = "/delete/type";
inline constexpr std::string_view kRouteListType = "/list/type";

// The "limit" of "/random": 10 when absent, not a number or negative; above 10 it is
// 10; 0 stays 0.
int64_t RandomLimit(std::string_view text, bool present);

// Registers the seven routes; `fs` gives each request its space.
void AddRoutes(web::App& server, std::shared_ptr<const sdk::ability::FS> fs);

}  // namespace tvl::clipfeed::cmd
