// The route model of the embedded module server and the pieces of the core server's
// generated configuration.
//
// A route applies to a request when any of its matcher sets matches; it runs its
// handlers in order (each answers or passes on). A terminal route ends the list
// after its handlers; within one group only the first applying route runs.
//
// Handlers are JSON objects whose "handler" names a registered module; the other
// keys are that module's settings.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sutils/redact.h"
#include "common/tvlerrors/error.h"

namespace tvl::core::pkg {

// One matcher set: every non-empty part must match. Paths are patterns where a
// trailing "*" matches any rest and a lone "*" matches everything; headers map a
// name to accepted values.
struct Matcher {
  std::vector<std::string> path;
  std::map<std::string, std::vector<std::string>> header;
  bool operator==(const Matcher&) const = default;
};

struct Route {
  std::string group;
  std::vector<Matcher> match;
  std::vector<nlohmann::json> handle;
  bool terminal = false;
  bool operator==(const Route&) const = default;
};

nlohmann::json ToJson(const Route& r);
nlohmann::json ToJson(const std::vector<Route>& rs);
// Bad input is an error naming the key.
Result<Route> RouteFromJson(const nlohmann::json& j);

// Built-in group names and texts of the generated configuration.
inline constexpr std::string_view kSubPrefix = "tvl-sub-";
inline constexpr std::string_view kGroupDecoder = "tvl-sub-v1-request-decoder";
inline constexpr std::string_view kGroupEncoder = "tvl-sub-v1-response-encoder";
inline constexpr std::string_view kGroupStaticIndex = "tvl-sub-static-index";
inline constexpr std::string_view kGroupStaticResource = "tvl-sub-static-resource";
inline constexpr std::string_view kGroupMiniapp = "tvl-sub-miniapp";
inline constexpr std::string_view kGroupCore = "tvl-sub-core";
inline constexpr std::string_view kGroupTop = "tvl";
inline constexpr std::string_view kServerName = "srv0";
inline constexpr std::string_view kLogName = "default";
inline constexpr std::string_view kCertTag = "default";

inline constexpr std::string_view kHeaderEncryptReq = "x-tvl-encrypt-req-version";
inline constexpr std::string_view kHeaderEncryptResp = "x-tvl-encrypt-resp-version";

// Module names the configuration uses.
inline constexpr std::string_view kModDecoder = "tvl_encrypt_request_decoder_v1";
inline constexpr std::string_view kModEncoder = "tvl_encrypt_response_encoder_v1";
inline constexpr std::string_view kModAppGate = "app_verifier";
inline constexpr std::string_view kModCore = "tvl_core";
inline constexpr std::string_view kModSubroute = "subroute";
inline constexpr std::string_view kModRewrite = "rewrite";
inline constexpr std::string_view kModFileServer = "file_server";
inline constexpr std::string_view kModReverseProxy = "reverse_proxy";

inline constexpr std::string_view kShareRoot = "/tarvelle/app/tarvelle/tarvelle_share/";
inline constexpr std::string_view kShareIndex = "index.html";
inline constexpr std::string_view kCertFile = "/userdata/tarvelle/.secret/tvl.cert";
inline constexpr std::string_view kKeyFile = "/userdata/tarvelle/.secret/key.pem";

// The server's own folder, its configuration file and its rolling log.
inline constexpr std::string_view kConfigDir = "/tarvelle/app/tvlserver";
inline constexpr std::string_view kConfigFile = "/tarvelle/app/tvlserver/tvlserver.json";
inline constexpr std::string_view kStorageDir = "/tarvelle/app/tvlserver/data";
inline constexpr std::string_view kServerLogFile = "/tarvelle/log/tvlserver.log";

// Request metrics exported on the admin endpoint (the OS service's alert rules query
// these names).
inline constexpr std::string_view kMetricRequestsInFlight = "tvl_http_requests_in_flight";
inline constexpr std::string_view kMetricRequestDuration = "tvl_http_request_duration_seconds";

// Headers and query parameters never written to the access log (the query's list is
// the one every log line applies).
inline const std::vector<std::string> kRedactedHeaders = {"authorization", "cookie", "x-token"};
inline const std::vector<std::string>& kRedactedQuery = sutils::kRedactedQuery;

// Error text when a caller touches the core's own groups.
inline constexpr std::string_view kRuleErrPrefix = "规则错误,不执行操作:";
inline constexpr std::string_view kRuleErrCoreRoutes = "无法修改主程序路由";

// Settings of the generated configuration (one default each; see settings.cc).
struct HostSettings {
  std::string http_listen = ":40100";
  std::string https_listen = ":40443";
  std::string admin_listen = "127.0.0.1:2019";
  std::string relay_listen = "127.0.0.1:40101";  // marked relayed: never local
  std::string aes_key_base64;  // the request-encryption key, a per-device secret
};

// An installed app as the app lists give it.
struct AppEntry {
  std::string code;
  std::string address;  // "host:port"; empty when the app serves nothing
};

// Routes 1 to 6, in order, with an empty app sub-route under the app gate.
std::vector<Route> GenDefaultRouteList(const HostSettings& s);

// One route per app with an address, in list order; an app code seen before is
// skipped (the preset list comes first, so a preset app keeps its route).
std::vector<Route> BuildAppRoutes(const std::vector<AppEntry>& apps);

// The whole configuration around `routes`.
nlohmann::json DecorateCommonRule(const std::vector<Route>& routes, const HostSettings& s);

// True when a caller's route would touch the core's own groups.
bool TouchesCoreGroups(const std::vector<Route>& rs);

}  // namespace tvl::core::pkg
