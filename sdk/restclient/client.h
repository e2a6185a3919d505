// The app SDK's one REST client and its two request functions, which decode the reply
// envelope of the system's local APIs.
//
//   tvl::sdk::restclient::InitHttpClient();                                 // at start
//   auto r = tvl::sdk::restclient::GetRequest<AppRegisterInfo>(std::nullopt,
//       GetOSServiceURL() + "/app/info", {{"appCode", code}});
//   if (r.Code != "A00200") return tvl::Err(r.Msg);                         // only A00200 succeeds
//   auto p = tvl::sdk::restclient::PostRequest<bool>(ugn, GetCoreServiceURL() + "/v2/app/fs/remove",
//       {{"ufi", ufi}}, std::nullopt);
//
// Headers: "Accept: application/json" always; calls under GetCoreServiceURL carry the
// app's code and credential and name the space in the core's app headers, every other
// call names the space in the plain identity headers (internal/gateway).
//
// Retries: a reply with HTTP status 500 is tried again, at most twice; the first wait is
// 1 s, the second between 1 and 2 s (jittered). Nothing else is retried: a transport
// failure, another status.
//
// Every call has a deadline (the setting "TVL_SDK_REST_TIMEOUT" in seconds, default
// 60), retries and waits included; past it the call ends as a transport failure. A
// reply body is read into memory only up to "TVL_SDK_REST_MAX_BODY" bytes (default
// 24 MiB, so that the largest read the core's file routes answer, 16 MiB as Base64
// inside JSON, fits); a longer one is a failure too.
//
// Results: the envelope is decoded only from a 2xx reply with a JSON content type; any
// other reply gives an empty envelope (code, data and msg empty). A transport failure,
// and a 2xx JSON reply that does not decode into the envelope and its data type, give
// code "A00600", no data and msg "远程调用错误:" followed by the failure's text.
//
// The client is shared by every task of the process and safe for concurrent use;
// InitHttpClient and SetAppIdentity run during start-up only, before any request.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/sutils/json_depth.h"
#include "common/tvlerrors/codes.h"
#include "common/tvlerrors/error.h"
#include "sdk/dto/dto.h"
#include "sdk/restjson/restjson.h"

namespace tvl::sdk::restclient {

inline constexpr std::string_view kEnvTimeout = "TVL_SDK_REST_TIMEOUT";
inline constexpr std::string_view kEnvMaxBody = "TVL_SDK_REST_MAX_BODY";
inline constexpr std::string_view kRemoteCallPrefix = "远程调用错误:";

struct ClientSettings {
  int max_retries = 2;
  std::chrono::milliseconds retry_wait{1000};      // the first wait
  std::chrono::milliseconds retry_max_wait{2000};  // the longest
  std::chrono::milliseconds deadline{60000};       // of a whole call
  size_t max_body = size_t{24} << 20;
  // Waits between attempts (empty: sleeps, cut short by the deadline).
  std::function<void(std::chrono::milliseconds)> sleep;
  // A number in [0, 1] for the jitter of a wait (empty: random).
  std::function<double()> jitter;
};

// The defaults with the two settings above read from the environment (restclient's
// Getenv); an unusable value keeps the default.
ClientSettings SettingsFromEnvironment();

// (Re)creates the process's client with SettingsFromEnvironment() or the given ones.
void InitHttpClient();
void InitHttpClient(ClientSettings settings);

// The app's code and credential for calls to the core server.
void SetAppIdentity(std::string app_code, std::string credential);

using Query = std::map<std::string, std::string>;

namespace detail {
// What one call brought: a transport failure (the error), or the reply's status and,
// for a 2xx JSON reply, its body.
struct Raw {
  int status = 0;
  bool json = false;
  std::string body;
};
Result<Raw> Call(std::string_view method, const dto::UserGroupNamespace* space, const std::string& url,
                 const Query& query, const std::optional<nlohmann::json>& body,
                 const std::string_view* raw_body = nullptr);

template <class T>
restjson::Response<T> Failure(std::string_view why) {
  return restjson::Response<T>{std::string(codes::kUnreachable), std::nullopt,
                               std::string(kRemoteCallPrefix) + std::string(why)};
}

template <class T>
restjson::Response<T> Decode(const Result<Raw>& raw) {
  if (!raw) return Failure<T>(raw.error().msg);
  if (!raw->json || raw->status < 200 || raw->status > 299) return {};
  if (!sutils::JSONDepthWithin(raw->body)) return Failure<T>("reply nested too deep");
  try {
    return nlohmann::json::parse(raw->body).get<restjson::Response<T>>();
  } catch (const std::exception& e) {
    return Failure<T>(e.what());
  }
}
}  // namespace detail

template <class T = nlohmann::json>
restjson::Response<T> GetRequest(const std::optional<dto::UserGroupNamespace>& space, const std::string& url,
                                 const Query& query = {}) {
  return detail::Decode<T>(detail::Call("GET", space ? &*space : nullptr, url, query, std::nullopt));
}

template <class T = nlohmann::json>
restjson::Response<T> PostRequest(const std::optional<dto::UserGroupNamespace>& space, const std::string& url,
                                  const Query& query = {}, const std::optional<nlohmann::json>& body = std::nullopt) {
  return detail::Decode<T>(detail::Call("POST", space ? &*space : nullptr, url, query, body));
}

// PostRequest with `bytes` as the body, sent as they are ("application/octet-stream").
template <class T = nlohmann::json>
restjson::Response<T> PostBytes(const std::optional<dto::UserGroupNamespace>& space, const std::string& url,
                                const Query& query, std::string_view bytes) {
  return detail::Decode<T>(detail::Call("POST", space ? &*space : nullptr, url, query, std::nullopt, &bytes));
}

}  // namespace tvl::sdk::restclient
