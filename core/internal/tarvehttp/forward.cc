#include "core/internal/tarvehttp/forward.h"

#include <algorithm>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/web/proxy.h"
#include "core/internal/log/log.h"
#include "core/internal/tarvehttp/request.h"

namespace tvl::core::tarvehttp {

namespace {

// clean_path: os_path as CleanPath gives it (a route's handler cleans it once).
void ForwardTo(web::Context& ctx, std::string_view os_path, std::string_view clean_path,
               const std::optional<nlohmann::json>& body, std::string_view method = "") {
  Query q;
  for (const auto& [k, v] : ctx.QueryPairs()) q[k].push_back(v);
  std::string target(clean_path);
  if (std::string enc = EncodeQuery(q); !enc.empty()) target += "?" + enc;

  web::ProxyOptions opts;
  opts.target = std::move(target);
  opts.first_reply_value_only = true;
  opts.drop_body_for_safe_methods = true;
  opts.connect_timeout = std::chrono::milliseconds(5000);
  opts.header_timeout = GetOSSettings().deadline;
  opts.idle_timeout = GetOSSettings().deadline;
  if (body) {
    opts.drop_body_for_safe_methods = false;
    opts.rewrite = [text = body->dump()](web::ClientRequest& r) {
      r.body = text;
      r.headers.Set("Content-Type", "application/json");
    };
  } else if (!method.empty() && method != ctx.Method()) {
    // The request's own body stays behind when the method sent carries none.
    opts.rewrite = [m = std::string(method)](web::ClientRequest& r) {
      r.method = m;
      if (m == "GET" || m == "HEAD") {
        r.headers.Del("Content-Type");
        r.headers.Del("Content-Length");
        r.headers.Del("Transfer-Encoding");
      }
    };
  }
  std::string path(os_path);
  opts.error_reply = [path](web::Context& c, int status) {
    log::Errorf("OSForwardWithContext {} err: upstream status {}", path, status);
    c.JSON(200, nlohmann::json{{"code", std::string(kCodeRequestErr)}, {"data", nullptr}, {"msg", std::string(kMsgRequestErr)}});
  };
  if (auto st = web::ReverseProxy(ctx, SharedClient(), GetOSSettings().base_url, opts); !st) {
    log::Errorf("OSForwardWithContext {} err: {}", path, st.error().Text());
    ctx.JSON(ctx.Status(), nlohmann::json{{"code", std::string(kCodeRequestErr)}, {"data", nullptr}, {"msg", std::string(kMsgRequestErr)}});
  }
}

}  // namespace

void OSForwardWithContext(web::Context& ctx, std::string_view os_path) {
  ForwardTo(ctx, os_path, CleanPath(os_path), std::nullopt);
}

void OSForwardWithContextAndBody(web::Context& ctx, std::string_view os_path, const nlohmann::json& body) {
  ForwardTo(ctx, os_path, CleanPath(os_path), body);
}

void OSForwardWithMethod(web::Context& ctx, std::string_view os_path, std::string_view method) {
  ForwardTo(ctx, os_path, CleanPath(os_path), std::nullopt, method);
}

web::Handler Forward(std::string_view os_path, std::string_view method) {
  // The route's path is cleaned once, not on each request.
  return [p = std::string(os_path), clean = CleanPath(os_path), m = std::string(method)](web::Context& c) {
    ForwardTo(c, p, clean, std::nullopt, m);
  };
}

}  // namespace tvl::core::tarvehttp
