// Typed calls to the OS service over the one shared client of the process.
//
//   tarvehttp::RequestArgs a{.language = "en-US", .url = tarvehttp::OSURL("/os/user/token/validate"),
//                            .method = "POST", .body = nlohmann::json(dt)};
//   tarvehttp::Response r = tarvehttp::Request(&a);   // r.code "A00200" on success
//
// Every call ends by the deadline of the OS settings (each read of the reply waits at
// most that long), so a stalled OS service cannot hold a request thread. The client
// keeps no cookies: nothing one caller's reply sets reaches another caller's call.
// Thread-safe: the settings are written once before serving and read afterwards.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/codes.h"
#include "common/web/client.h"

namespace tvl::core::tarvehttp {

inline constexpr std::string_view kCodeOK = codes::kSuccess;
inline constexpr std::string_view kCodeRequestErr = codes::kUnreachable;
inline constexpr std::string_view kMsgRequestErr = "请求错误，请重试";
inline constexpr std::string_view kCodeEmptyRequest = codes::kFail;
inline constexpr std::string_view kMsgEmptyRequest = "request is empty";
inline constexpr std::string_view kDefaultOSBase = "http://127.0.0.1:40000";

// Where the OS service listens and how long one of its calls may take.
struct OSSettings {
  std::string base_url = std::string(kDefaultOSBase);
  std::chrono::milliseconds deadline{30000};
};
// Set once on the main thread before serving (tests point it at their server).
void SetOSSettings(OSSettings s);
const OSSettings& GetOSSettings();

// The process-wide client (made on first use).
web::Client& SharedClient();

// The reply envelope; data is null when the reply had none. A reply that was not
// decoded (non-2xx status, 204, a content type other than JSON) is the empty
// envelope: empty code, null data.
struct Response {
  std::string code;
  nlohmann::json data;
  std::string msg;
  bool Ok() const { return code == kCodeOK; }
};

using Query = std::map<std::string, std::vector<std::string>>;

struct RequestArgs {
  const osentity::UserGroupNamespace* ugn = nullptr;  // sent as the three identity headers
  std::string pool_name;                              // "x-pool-name" when not empty
  std::string language;                               // "Accept-Language", always
  std::string url;
  std::string method;
  Query query;
  std::optional<nlohmann::json> body;
};

// One typed call. Absent args or an empty method: "A00500" "request is empty", nothing
// sent. A failed send, a timeout or an undecodable 2xx JSON reply: one error line and
// "A00600" "请求错误，请重试".
Response Request(const RequestArgs* args);

// One call to the OS service by path, with headers sent as given.
struct OSInvokeArgs {
  std::string path;
  std::string method;
  Query query;
  std::optional<nlohmann::json> body;
  web::Headers headers;
};
Response OSInvoke(const OSInvokeArgs& args);

// "/" joined to the path and cleaned: repeated slashes collapsed, "." and ".."
// resolved, no trailing slash; "" gives "/".
std::string CleanPath(std::string_view path);
// The OS service's base URL followed by the cleaned path.
std::string OSURL(std::string_view path);
// The query sorted by name, form-encoded (a blank as "+"), names with several values
// repeated; "" when empty.
std::string EncodeQuery(const Query& q);
// Whether a content type is a JSON type ("application/…json…" or "text/…json…").
bool IsJSONType(std::string_view content_type);

}  // namespace tvl::core::tarvehttp
