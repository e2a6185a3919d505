// Helpers for a program's own answers at the edge of its routes: the methods a known
// path takes when the request used another, and the plain JSON reply that a
// program's JSON writer ends with.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/web/context.h"

namespace tvl::web {

// The methods (GET, POST, PUT, DELETE, PATCH, HEAD, OPTIONS) for which the request's
// application routes the request's path, other than the request's own, sorted and
// joined by ", " as the "Allow" header lists them; "" when there are none (the path
// is unknown) or the request has no application. Called by a not-found handler on
// the thread that serves the request.
std::string AllowedMethods(Context& ctx);

// The JSON reply of an application without a JSON writer of its own: compact,
// "\n"-terminated, content type "application/json; charset=utf-8". A writer that
// changes the value first ends with it.
void WriteCompactJSON(Context& ctx, int status, const nlohmann::json& value);

}  // namespace tvl::web
