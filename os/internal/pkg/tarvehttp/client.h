// The OS service's process-wide HTTP clients (libcurl) for calls that leave the
// appliance: the cloud registry, the geo-IP look-ups and the like.
//
//  - TLS is verified against the system trust store, plus the registry's certificate
//    authority when the setting "TVL_REGISTRY_CA_FILE" names a PEM bundle; verification
//    is never switched off.
//  - Every exchange is bounded: a connect limit ("TVL_HTTP_CONNECT_TIMEOUT_MS", default
//    10 s) and an overall limit ("TVL_HTTP_TIMEOUT_MS", default 60 s, for the default
//    client; 5 s for the short client).
//  - Request headers are never logged (they carry the device token).
//
// A Client is thread-safe: each exchange uses its own connection handle.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::tarvehttp {

inline constexpr std::string_view kCAFileSetting = "TVL_REGISTRY_CA_FILE";
inline constexpr std::string_view kConnectTimeoutSetting = "TVL_HTTP_CONNECT_TIMEOUT_MS";
inline constexpr std::string_view kTimeoutSetting = "TVL_HTTP_TIMEOUT_MS";
inline constexpr std::string_view kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{10000};
inline constexpr std::chrono::milliseconds kDefaultTimeout{60000};
inline constexpr std::chrono::milliseconds kShortTimeout{5000};

struct ClientConfig {
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  // Limit of one whole exchange.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  // A PEM bundle trusted besides the system store; "" = the system store alone.
  std::string ca_file;
  // Largest answer body read into memory.
  size_t body_limit = 16u << 20;
};

// Answer headers, names in lower case.
using HeaderMap = std::map<std::string, std::string>;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in order; an empty value is sent as an empty header.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::string content_type;  // with `body`
  // Multipart form: field name -> local file path (POST only).
  std::map<std::string, std::string> files;
};

struct Response {
  int status = 0;
  HeaderMap headers;
  std::string body;
};

class Client {
 public:
  explicit Client(ClientConfig cfg);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer. Errors: transport failures
  // (libcurl's text), time-outs, an answer larger than the body limit, an unreadable
  // upload file. Blocks for at most the configured limits.
  Result<Response> Do(const Request& req) const;

  const ClientConfig& Config() const { return cfg_; }

 private:
  ClientConfig cfg_;
  std::string ca_blob_;  // system store + the configured authority, when one is set
};

// The configurations made from the settings.
ClientConfig DefaultClientConfig();
ClientConfig ShortClientConfig();

// Builds the two process-wide clients from the settings. Call once at start, before
// any other use; later calls change nothing.
void InitHttpClient();
// The default and the short client (made on first use when InitHttpClient was not
// called).
const Client& DefaultClient();
const Client& ShortClient();
// Replaces the clients (tests).
void SetClientsForTesting(ClientConfig def, ClientConfig short_cfg);

}  // namespace tvl::tarvehttp
