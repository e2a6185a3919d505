// The core server's shared REST client (one per process, made at start): the calls
// of the cloud-drive backends and their logins to the providers' HTTPS APIs.
//
//   tarvehttp::RestRequest r{.method = "POST", .url = host + "/oauth/users/info", .bearer = token};
//   UserInfo info;
//   auto a = tarvehttp::Rest().Do(r, info);   // error only when no answer came
//   if (a && a->Success() && a->decoded) ...  // info filled from a 2xx JSON answer
//
//   auto b = tarvehttp::Rest().Open({.url = link, .bearer = token, .range = {{off, {}}}});
//   (*b)->Read(buf) ... (*b)->Close();          // the raw answer, pulled
//
// - A request may carry a bearer token ("Authorization: Bearer"), extra headers and a
//   body: a JSON value (sent as "application/json"), a body as given with its content
//   type, a source of known length (sent with Content-Length, never chunked) or
//   multipart parts (file parts streamed from their files).
// - Do reads the answer into memory (at most `body_limit`, 8 MiB by default: more is
//   an error) and, when a record is given, fills it from a JSON answer only when the
//   status is 2xx; an answer that does not decode leaves `decoded` false. The status
//   is always visible; an error status is no error.
// - Open returns once the answer's head has come and leaves its body unread: the
//   caller reads and closes it (a close ends the transfer at once).
// - Limits: a connect limit ("TVL_HTTP_CONNECT_TIMEOUT_MS", 10 s); calls read whole
//   within "TVL_HTTP_TIMEOUT_MS" (60 s); streams (Open, and Do with a source or parts)
//   have no overall limit but end when no byte moves for "TVL_HTTP_STALL_TIMEOUT_MS"
//   (30 s). A try without any answer is repeated twice for methods that may be
//   repeated (never a POST).
// - Trust: the system store plus "TVL_REGISTRY_CA_FILE" when set; never switched off.
// - Tokens and queries stay out of logs and error texts (common/curlhttp).
//
// Thread-safe; the client lives until the process ends.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/curlhttp/client.h"
#include "common/curlhttp/shared.h"
#include "common/tvlerrors/error.h"

namespace tvl::core::tarvehttp {

inline constexpr std::string_view kEnvStallTimeoutMs = curlhttp::kStallTimeoutSetting;
inline constexpr std::chrono::milliseconds kDefaultStall = curlhttp::kDefaultStall;
inline constexpr size_t kDefaultRestBodyLimit = 8u << 20;

struct RestRequest {
  std::string method = "GET";
  std::string url{};
  std::string bearer{};
  std::vector<std::pair<std::string, std::string>> headers{};
  // At most one of these four bodies.
  std::optional<nlohmann::json> json{};
  std::optional<std::string> body{};
  std::optional<curlhttp::BodySource> source{};
  std::vector<curlhttp::Part> parts{};
  std::string content_type{};  // of `body` or `source`
  std::optional<curlhttp::Range> range{};
};

struct RestReply {
  int status = 0;
  curlhttp::HeaderMap headers{};
  std::string body{};
  // The record was filled from the answer (2xx, JSON that decodes into it).
  bool decoded = false;
  bool Success() const { return status >= 200 && status <= 299; }
};

// The two client configurations made from the settings: calls read whole, streams.
struct RestConfig {
  curlhttp::ClientConfig whole{};
  curlhttp::ClientConfig stream{};
};
RestConfig RestConfigFromSettings();

class RestClient {
 public:
  explicit RestClient(RestConfig cfg);
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // The answer read whole, no record filled.
  Result<RestReply> Do(const RestRequest& r, std::stop_token stop = {}) const;
  // The same, filling `out` from a 2xx JSON answer.
  template <class T>
  Result<RestReply> Do(const RestRequest& r, T& out, std::stop_token stop = {}) const {
    auto rep = Do(r, stop);
    if (!rep || !rep->Success()) return rep;
    auto j = nlohmann::json::parse(rep->body, nullptr, false);
    if (j.is_discarded()) return rep;
    try {
      T v = j.template get<T>();
      out = std::move(v);
      rep->decoded = true;
    } catch (const std::exception&) {
      // Not the record's shape: `decoded` stays false.
    }
    return rep;
  }
  // The answer with its body unread.
  Result<std::unique_ptr<curlhttp::Body>> Open(const RestRequest& r, std::stop_token stop = {}) const;

  const RestConfig& Config() const { return cfg_; }

 private:
  curlhttp::Request Build(const RestRequest& r) const;
  RestConfig cfg_;
  curlhttp::Client whole_;
  curlhttp::Client stream_;
};

// The process's client (made from the settings on first use).
const RestClient& Rest();
// Makes it from the settings; call once at start, before serving. Later calls change
// nothing.
void InitRest();
// Replaces it (tests).
void SetRestForTesting(RestConfig cfg);

}  // namespace tvl::core::tarvehttp
