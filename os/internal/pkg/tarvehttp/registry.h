// RegistryForward: the OS service's one way to call the makers' cloud registry.
//
// The call goes to "<registry base>/tvl<path>?<query>" on the default client with the
// caller's identity headers and, when asked, the device token as a bearer token. The
// registry answers with the reply envelope; every local failure becomes an envelope of
// its own, so callers look at the code alone ("A00200" is success):
//   token cannot be made           "A00400" "Verify Param Failed"      nothing sent
//   files with a method not POST   "A00400" "Upload Protocol Error"    nothing sent
//   method not GET/PUT/POST/DELETE "A00400" "Http Method Error"        nothing sent
//   transport failure, bad JSON    "A00600" "Forward Registry Err:<error>"
//   non-2xx status or not JSON     empty code, no data, empty message
// The token and the "Authorization" header never reach a log. Thread-safe; blocks for
// at most the default client's limits.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"

namespace tvl::tarvehttp {

inline constexpr std::string_view kCodeParamErr = codes::kParamErr;
inline constexpr std::string_view kCodeForwardErr = codes::kUnreachable;
inline constexpr std::string_view kMsgVerifyParam = "Verify Param Failed";
inline constexpr std::string_view kMsgUploadProtocol = "Upload Protocol Error";
inline constexpr std::string_view kMsgHttpMethod = "Http Method Error";
inline constexpr std::string_view kMsgForwardErr = "Forward Registry Err:";

struct RegistryRequest {
  osentity::UserGroupNamespace Owner;
  // Language of the reply texts; "" = the device's default language (written back).
  std::string Lang;
  // Sent as "x-uuid"; replaced by the device uuid when WithToken is set.
  std::string UUID;
  std::string Path;    // "/frp/bind/port"
  std::string Method;  // "GET", "PUT", "POST", "DELETE"
  std::string Query;   // raw, appended unchanged
  std::optional<nlohmann::json> Body;
  std::map<std::string, std::string> Files;  // form field -> local path (POST only)
  bool WithToken = false;
};

// The envelope with its data as JSON.
restjson::Response<nlohmann::json> RegistryForwardJSON(RegistryRequest& r);

// The envelope with its data decoded into T; data that does not decode counts as an
// undecodable reply ("A00600").
template <class T>
restjson::Response<T> RegistryForward(RegistryRequest& r) {
  auto raw = RegistryForwardJSON(r);
  restjson::Response<T> out{raw.Code, std::nullopt, raw.Msg};
  if (raw.Data) {
    try {
      out.Data = raw.Data->template get<T>();
    } catch (const std::exception& e) {
      return {std::string(kCodeForwardErr), std::nullopt, std::string(kMsgForwardErr) + e.what()};
    }
  }
  return out;
}

// The base URL joined with "tvl" and `path` as URL path segments.
std::string RegistryURL(std::string_view base, std::string_view path);

// Where the device uuid comes from (the identity store; tests replace it).
void SetDeviceUUIDSourceForTesting(std::function<std::string()> source);

}  // namespace tvl::tarvehttp
