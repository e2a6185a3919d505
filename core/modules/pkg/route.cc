/*
 * Turns the route model into JSON and back, and generates the configuration around it.
 * GenDefaultRouteList gives the built-in list, whose miniapp route starts with an empty sub-route;
 * BuildAppRoutes makes the routes that the host puts there. DecorateCommonRule then wraps the
 * finished list with listeners, logs, certificate and metrics. RouteFromJson reads a route given
 * as JSON, and TouchesCoreGroups tells the host which lists to refuse. The functions keep no state
 * between calls.
 */
#include "core/modules/pkg/route.h"

#include <set>

#include "common/sutils/root.h"

namespace tvl::core::pkg {
namespace {

using nlohmann::json;

// Route and Matcher hold std::string, which a string_view does not convert to implicitly, so the
// constants are copied explicitly in the initialisers below.
std::string Str(std::string_view s) { return std::string(s); }

json FileServer() {
  return {{"handler", kModFileServer},
          {"root", sutils::RootPath(kShareRoot)},
          {"index", {kShareIndex}},
          {"pass_through", true}};
}

json StripPrefix(std::string_view prefix) { return {{"handler", kModRewrite}, {"strip_path_prefix", prefix}}; }

}  // namespace

// Empty matcher parts and a false "terminal" are left out, while "match" and "handle" are written
// even when empty. RouteFromJson gives absent keys the same defaults, so a route whose handlers
// are named reads back equal.
json ToJson(const Route& r) {
  json match = json::array();
  for (const auto& m : r.match) {
    json o = json::object();
    if (!m.path.empty()) o["path"] = m.path;
    if (!m.header.empty()) o["header"] = m.header;
    match.push_back(std::move(o));
  }
  json j = {{"group", r.group}, {"match", match}, {"handle", r.handle}};
  if (r.terminal) j["terminal"] = true;
  return j;
}

json ToJson(const std::vector<Route>& rs) {
  json a = json::array();
  for (const auto& r : rs) a.push_back(ToJson(r));
  return a;
}

// Absent keys keep the defaults of Route and unknown ones are ignored. The first bad entry ends
// the parse with an error, so no half-read route is returned.
Result<Route> RouteFromJson(const json& j) {
  if (!j.is_object()) return Err("route: not an object");
  Route r;
  try {
    if (j.contains("group")) r.group = j.at("group").get<std::string>();
    if (j.contains("match")) {
      if (!j.at("match").is_array()) return Err("route: \"match\" is not a list");
      for (const auto& m : j.at("match")) {
        Matcher mm;
        if (!m.is_object()) return Err("route: \"match\" entry is not an object");
        if (m.contains("path")) mm.path = m.at("path").get<std::vector<std::string>>();
        // A header value must be a list even for one value: {"x-a": ["v1"]} is read, while {"x-a":
        // "v1"} makes get throw, which the catch below turns into an error.
        if (m.contains("header")) mm.header = m.at("header").get<std::map<std::string, std::vector<std::string>>>();
        r.match.push_back(std::move(mm));
      }
    }
    if (j.contains("handle")) {
      if (!j.at("handle").is_array()) return Err("route: \"handle\" is not a list");
      for (const auto& h : j.at("handle")) {
        if (!h.is_object() || !h.contains("handler") || !h.at("handler").is_string())
          return Err("route: \"handle\" entry without a \"handler\" name");
        // The whole object is kept, since the keys besides "handler" are the module's settings;
        // whether such a module exists is not checked here.
        r.handle.push_back(h);
      }
    }
    if (j.contains("terminal")) r.terminal = j.at("terminal").get<bool>();
  } catch (const json::exception& e) {
    return Err(std::string("route: ") + e.what());
  }
  return r;
}

std::vector<Route> GenDefaultRouteList(const HostSettings& s) {
  std::vector<Route> rs;
  rs.push_back({Str(kGroupDecoder),
                {Matcher{{}, {{Str(kHeaderEncryptReq), {"v1"}}}}},
                {json{{"handler", kModDecoder}, {"EncodingAESKey", s.aes_key_base64}}}});
  rs.push_back({Str(kGroupEncoder),
                {Matcher{{}, {{Str(kHeaderEncryptResp), {"v1"}}}}},
                {json{{"handler", kModEncoder}, {"EncodingAESKey", s.aes_key_base64}}}});
  rs.push_back({Str(kGroupStaticIndex), {Matcher{{"/tvl/share"}, {}}}, {StripPrefix("/tvl/share"), FileServer()}});
  // Only "/tvl" is stripped, so the folder stays in the path: "/tvl/js/a.js" becomes "/js/a.js"
  // under the share root.
  rs.push_back({Str(kGroupStaticResource),
                {Matcher{{"/tvl/js/*"}, {}}, Matcher{{"/tvl/css/*"}, {}}, Matcher{{"/tvl/tvl_font/*"}, {}},
                 Matcher{{"/tvl/img/*"}, {}}},
                {StripPrefix("/tvl"), FileServer()}});
  // The gate stands before the sub-route because handlers run in order.
  // TvlServerHost::ReloadAppSubRoute finds this route by its group and replaces both handlers.
  rs.push_back({Str(kGroupMiniapp),
                {Matcher{{"/tvl/faas/*"}, {}}},
                {json{{"handler", kModAppGate}}, json{{"handler", kModSubroute}, {"routes", json::array()}}}});
  // The core route ends the list: nothing after it may answer a "/tvl/" request.
  rs.push_back({Str(kGroupCore), {Matcher{{"/tvl/*"}, {}}}, {json{{"handler", kModCore}}}, true});
  return rs;
}

std::vector<Route> BuildAppRoutes(const std::vector<AppEntry>& apps) {
  std::vector<Route> rs;
  std::set<std::string> seen;
  for (const auto& a : apps) {
    // The address is tested first, so an entry without one does not claim its code: {"a", ""}
    // followed by {"a", "h:80"} still yields a route for "a", and a third entry "a" is skipped.
    if (a.address.empty() || !seen.insert(a.code).second) continue;
    std::string prefix = "/tvl/faas/" + a.code;
    // For code "a" the prefix is "/tvl/faas/a"; having no final slash, it leaves "/x" of
    // "/tvl/faas/a/x".
    rs.push_back({Str(kSubPrefix) + a.code,
                  {Matcher{{prefix + "/*"}, {}}},
                  {json{{"handler", kModReverseProxy},
                        {"upstreams", json::array({json{{"dial", a.address}}})},
                        {"flush_interval", -1},
                        {"strip_path_prefix", prefix}}}});
  }
  return rs;
}

json DecorateCommonRule(const std::vector<Route>& routes, const HostSettings& s) {
  json top_route = {{"group", kGroupTop},
                    {"match", json::array({json{{"path", {"*"}}}})},
                    {"terminal", true},
                    {"handle", json::array({json{{"handler", kModSubroute}, {"routes", ToJson(routes)}}})}};
  // Names tie the sections together: "access_log" refers to its log by kLogName and the TLS
  // listener to its certificate by kCertTag, so each pair must change together.
  return {
      {"admin", {{"listen", s.admin_listen}}},
      {"storage", {{"root", sutils::RootPath(kStorageDir)}}},
      {"logs",
       {{kLogName,
         {{"file", sutils::RootPath(kServerLogFile)},
          {"level", "INFO"},
          {"roll_size_mb", 10},
          {"roll_gzip", true},
          {"roll_local_time", true},
          {"roll_keep", 10},
          {"roll_keep_days", 7}}}}},
      {"tls",
       {{"certificates",
         json::array({json{{"tag", kCertTag},
                           {"cert_file", sutils::RootPath(kCertFile)},
                           {"key_file", sutils::RootPath(kKeyFile)},
                           {"format", "pem"}}})},
        {"ocsp_stapling", false}}},
      {"servers",
       {{kServerName,
         {{"listen", json::array({json{{"address", s.http_listen}, {"tls", false}},
                                  json{{"address", s.https_listen}, {"tls", true}, {"certificate", kCertTag}},
                                  json{{"address", s.relay_listen}, {"tls", false}, {"relayed", true}}})},
          {"protocols", {"h1", "h2"}},
          {"access_log", {{"log", kLogName}, {"redact_headers", kRedactedHeaders}, {"redact_query", kRedactedQuery}}},
          {"metrics", {{"in_flight", kMetricRequestsInFlight}, {"duration", kMetricRequestDuration}}},
          {"routes", json::array({top_route})}}}}},
  };
}

// Tests the prefix rather than a list of names, so app routes are covered too: "tvl-sub-core" and
// "tvl-sub-a" give true, "my-route" false. One such route makes the host refuse the entire list.
bool TouchesCoreGroups(const std::vector<Route>& rs) {
  for (const auto& r : rs)
    if (r.group.starts_with(kSubPrefix)) return true;
  return false;
}

}  // namespace tvl::core::pkg
