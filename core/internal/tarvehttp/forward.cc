#include "core/internal/tarvehttp/forward.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "common/web/proxy.h"
#include "core/internal/log/log.h"
#include "core/internal/tarvehttp/request.h"

namespace tvl::core::tarvehttp {

namespace {

// The reply a client gets when the OS service gave none; logs os_path, which must
// outlive every forward that uses the reply.
web::ProxyErrorReply ErrorReplyNaming(std::string_view os_path) {
  return [os_path](web::Context& c, int status) {
    log::Errorf("OSForwardWithContext {} err: upstream status {}", os_path, status);
    c.JSON(200, nlohmann::json{{"code", std::string(kCodeRequestErr)}, {"data", nullptr}, {"msg", std::string(kMsgRequestErr)}});
  };
}
// The same for a path that lives no longer than the call: the reply keeps a copy.
web::ProxyErrorReply ErrorReplyOwning(std::string_view os_path) {
  return [path = std::string(os_path)](web::Context& c, int status) { ErrorReplyNaming(path)(c, status); };
}

// A route's OS path kept for the life of the process, for its error reply, which
// may run after a reload dropped the route. Routes name a bounded set of paths.
std::string_view KeptPath(std::string_view path) {
  static std::mutex mu;
  static auto* kept = new std::set<std::string, std::less<>>();  // never freed: forwards may run at exit
  std::lock_guard lk(mu);
  auto it = kept->find(path);
  if (it == kept->end()) it = kept->emplace(path).first;
  return *it;
}

// clean_path: os_path as CleanPath gives it (a route's handler cleans it once).
void ForwardTo(web::Context& ctx, std::string_view os_path, std::string_view clean_path,
               const std::optional<nlohmann::json>& body, std::string_view method, web::ProxyErrorReply on_error) {
  std::string target(clean_path);
  if (!ctx.RawQuery().empty()) {
    Query q;
    for (const auto& [k, v] : ctx.QueryPairs()) q[k].push_back(v);
    if (std::string enc = EncodeQuery(q); !enc.empty()) target += "?" + enc;
  }

  const OSSettings& os = GetOSSettings();
  web::ProxyOptions opts;
  opts.target = std::move(target);
  opts.first_reply_value_only = true;
  opts.drop_body_for_safe_methods = true;
  opts.connect_timeout = std::chrono::milliseconds(5000);
  opts.header_timeout = os.deadline;
  opts.idle_timeout = os.deadline;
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
  opts.error_reply = std::move(on_error);
  if (auto st = web::ReverseProxy(ctx, SharedClient(), os.base_url, opts); !st) {
    log::Errorf("OSForwardWithContext {} err: {}", os_path, st.error().Text());
    ctx.JSON(ctx.Status(), nlohmann::json{{"code", std::string(kCodeRequestErr)}, {"data", nullptr}, {"msg", std::string(kMsgRequestErr)}});
  }
}

}  // namespace

void OSForwardWithContext(web::Context& ctx, std::string_view os_path) {
  ForwardTo(ctx, os_path, CleanPath(os_path), std::nullopt, "", ErrorReplyOwning(os_path));
}

void OSForwardWithContextAndBody(web::Context& ctx, std::string_view os_path, const nlohmann::json& body) {
  ForwardTo(ctx, os_path, CleanPath(os_path), body, "", ErrorReplyOwning(os_path));
}

void OSForwardWithMethod(web::Context& ctx, std::string_view os_path, std::string_view method) {
  ForwardTo(ctx, os_path, CleanPath(os_path), std::nullopt, method, ErrorReplyOwning(os_path));
}

web::Handler Forward(std::string_view os_path, std::string_view method) {
  // The route's path is cleaned once, not on each request, and its error reply names
  // a kept copy: a forward's options then cost no allocation for it.
  return [p = KeptPath(os_path), clean = CleanPath(os_path), m = std::string(method)](web::Context& c) {
    ForwardTo(c, p, clean, std::nullopt, m, ErrorReplyNaming(p));
  };
}

}  // namespace tvl::core::tarvehttp
