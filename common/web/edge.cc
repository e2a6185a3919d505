/*
 * Finds a path's other methods by matching trial requests against the application's routes, and
 * answers with JSON values as compact text.
 */
#include "common/web/edge.h"

#include <string_view>

#include "common/web/app.h"

namespace tvl::web {

std::string AllowedMethods(Context& ctx) {
  const App* app = ctx.Application();
  if (app == nullptr) return "";
  // Sorted: the order "Allow" lists them in.
  static constexpr std::string_view kMethods[] = {"DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"};
  std::string out;
  Context probe;
  for (std::string_view m : kMethods) {
    if (m == ctx.Method()) continue;
    // Matching a separate context leaves ctx's own method and target as they were.
    probe.InitRequest(std::string(m), ctx.Target(), {}, "", false);
    if (!app->Match(probe).Found()) continue;
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

void WriteCompactJSON(Context& ctx, int status, const nlohmann::json& value) {
  // Invalid UTF-8 in a string becomes U+FFFD; the default handler would throw.
  std::string body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  body.push_back('\n');
  ctx.Data(status, "application/json; charset=utf-8", std::move(body));
}

}  // namespace tvl::web
