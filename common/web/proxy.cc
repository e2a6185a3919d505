#include "common/web/proxy.h"

#include "common/log/log.h"

#include "common/web/internal.h"

namespace tvl::web {

namespace {

constexpr std::string_view kHopByHop[] = {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate",
                                          "Proxy-Authorization", "TE", "Trailer", "Transfer-Encoding", "Upgrade"};

bool IsHopByHop(std::string_view name) {
  for (auto h : kHopByHop)
    if (EqualFold(h, name)) return true;
  return false;
}

bool SafeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

std::string TrimRightSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Status ReverseProxy(Context& ctx, Client& client, const std::string& upstream, const ProxyOptions& opts) {
  ClientRequest req;
  req.method = ctx.Method();
  std::string target = opts.target.empty() ? ctx.Target() : opts.target;
  if (target.empty() || (target.front() != '/' && target.front() != '?')) target = "/" + target;
  req.url = TrimRightSlash(upstream) + target;

  // Headers: one line per name, repeated values joined with ", ".
  std::vector<std::string> seen;
  for (const auto& [name, value] : ctx.RequestHeaders().Fields()) {
    if (IsHopByHop(name) || EqualFold(name, "Host") || EqualFold(name, "Content-Length")) continue;
    bool dup = false;
    for (const auto& s : seen)
      if (EqualFold(s, name)) dup = true;
    if (dup) continue;
    seen.push_back(name);
    auto values = ctx.RequestHeaders().Values(name);
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) joined += ", ";
      joined += values[i];
    }
    req.headers.Set(name, joined);
  }

  bool send_body = !(opts.drop_body_for_safe_methods && SafeMethod(ctx.Method()));
  auto cl = ctx.ContentLength();
  bool chunked_in = EqualFold(ctx.Header("Transfer-Encoding"), "chunked");
  if (send_body && ((cl && *cl > 0) || chunked_in)) {
    req.body_source = [&ctx](char* buf, size_t n) { return ctx.ReadBody(buf, n); };
  }
  if (opts.rewrite) opts.rewrite(req);

  auto res = client.Do(std::move(req));
  if (!res) return std::unexpected(res.error());
  std::shared_ptr<ClientResponse> reply = std::move(*res);

  // Reply headers replace those already set under the same names.
  std::vector<std::string> names;
  for (const auto& [name, value] : reply->ResponseHeaders().Fields()) {
    if (IsHopByHop(name)) continue;
    bool dup = false;
    for (const auto& s : names)
      if (EqualFold(s, name)) dup = true;
    if (dup) continue;
    names.push_back(name);
    ctx.ResponseHeaders().Del(name);
    if (opts.first_reply_value_only) {
      ctx.ResponseHeaders().Add(name, value);
    } else {
      for (const auto& v : reply->ResponseHeaders().Values(name)) ctx.ResponseHeaders().Add(name, v);
    }
  }
  int status = reply->Status();
  if (status == 204 || status == 304 || status < 200) {
    ctx.ResponseHeaders().Del("Content-Length");
    ctx.Empty(status);
    return Ok();
  }
  ctx.Stream(status, "", [reply](StreamWriter& w) -> Status {
    std::vector<char> buf(32u << 10);
    for (;;) {
      auto n = reply->Read(buf.data(), buf.size());
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return Ok();
      auto st = w.Write(std::string_view(buf.data(), *n));
      if (!st) return st;
    }
  });
  return Ok();
}

bool IsWebSocketUpgrade(const Context& ctx) {
  const std::string* conn = ctx.RequestHeaders().Find("Connection");
  const std::string* up = ctx.RequestHeaders().Find("Upgrade");
  return conn && up && EqualFold(*conn, "upgrade") && EqualFold(*up, "websocket");
}

bool ProxyWebSocket(Context& ctx, const WebSocketUpstream& upstream) {
  if (!IsWebSocketUpgrade(ctx)) return false;
  auto& in = ctx.internal();
  in.kind = Context::BodyKind::kTakeover;
  in.upstream = upstream;
  ctx.MarkReplyChosen();
  return true;
}

}  // namespace tvl::web
