// Calls that leave the appliance: the makers' cloud registry (RegistryForward) and
// the cloud proxy endpoint (ProxyRequest). Both go over HTTPS on the process-wide
// libcurl client, verified against the system trust store (plus the registry's
// authority named by "TVL_REGISTRY_CA_FILE"), within its connect and overall limits;
// the reply envelope is decoded as the OS calls decode theirs. A transport failure
// or an undecodable 2xx JSON reply is one error line and "A00600" "请求错误，请重试".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/internal/tarvehttp/request.h"

namespace tvl::core::tarvehttp {

// The cloud proxy's base URL (https, no trailing slash) is this setting.
inline constexpr std::string_view kEnvCloudProxyURL = "TVL_CLOUD_PROXY_URL";
inline constexpr std::string_view kDefaultCloudProxyURL = "https://proxy.tarvelle.com";
inline constexpr std::string_view kMsgFilesNeedPost = "上传文件协议错误";

struct RegistryArgs {
  // "CN", "EU", "SEA", "US-EAST", "US-WEST", "MANAGER" (exact); any other non-empty
  // code the default registry; empty the registry this appliance selected.
  std::string region;
  std::string language;  // "Accept-Language", always
  std::string path;      // below "/tvl", beginning with "/"
  std::string method;
  Query query;
  std::optional<nlohmann::json> body;
  std::map<std::string, std::string> files;  // form field -> local file (POST only)
};

struct ProxyArgs {
  std::string path;  // appended to the proxy's base URL
  std::string method;
  Query query;
  std::optional<nlohmann::json> body;
};

// The base URL of a region code.
std::string RegistryBase(std::string_view region);

Response RegistryForward(const RegistryArgs& args);
Response ProxyRequest(const ProxyArgs& args);

}  // namespace tvl::core::tarvehttp
