// The update tool's two HTTP clients, on libcurl.
//
// The API client serves the registry calls and the calls to the OS service (30 s for
// one whole exchange); the download client fetches packages (30 min for the whole
// exchange, the body included). Both:
//  - send "x-kup-version: 1.0" with every request;
//  - verify TLS against the system trust store, or against the CA bundle of the
//    KUP_CA_FILE setting; verification is never switched off;
//  - send a request again up to twice when the answer has HTTP status 500, waiting
//    1 s before each new try (the 500 answer's body is dropped); a refused
//    connection, a time-out or any other status is returned at once;
//  - follow redirects (at most 10).
//
// A Client is thread-safe: each exchange uses its own connection handle.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::kup::tarvehttp {

inline constexpr std::string_view kHeaderKupVersion = "x-kup-version";
inline constexpr std::string_view kKupVersion = "1.0";
// The error text of an exchange ended by its stop token.
inline constexpr std::string_view kErrCanceled = "context canceled";

struct ClientConfig {
  // Limit of one whole exchange (connect, request, the whole answer).
  std::chrono::milliseconds timeout{30000};
  // Further tries after an answer with status 500, and the pause before each.
  int retries_on_500 = 2;
  std::chrono::milliseconds retry_wait{1000};
  // A PEM bundle trusted instead of the system store; "" = the system store.
  std::string ca_file;
  // Receive buffer of one transfer (0 = libcurl's default).
  long buffer_size = 0;
};

// Answer headers, names in lower case; a repeated header keeps its last value.
using HeaderMap = std::map<std::string, std::string>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct Response {
  int status = 0;
  HeaderMap headers;
  std::string body;
};

// Receives one streamed answer. on_head runs once, with the final answer's status and
// headers, before any body byte; on_body runs for each chunk. An error from either
// ends the exchange with that error.
struct StreamSink {
  std::function<Status(int status, const HeaderMap& headers)> on_head;
  std::function<Status(std::string_view chunk)> on_body;
};

class Client {
 public:
  explicit Client(ClientConfig cfg);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer (at most `body_limit` bytes, else an
  // error). Errors: transport failures (libcurl's text), time-out, body too large,
  // `stop` requested ("context canceled").
  Result<Response> Do(const Request& req, std::stop_token stop = {}, size_t body_limit = 64u << 20);
  // Sends the request and streams the answer into `sink`. Returns the final status.
  Result<int> DoStream(const Request& req, StreamSink& sink, std::stop_token stop = {});

  const ClientConfig& Config() const { return cfg_; }

 private:
  ClientConfig cfg_;
};

// Makes the process's two clients from the settings (CA bundle) with their time-outs.
// Call once at program start, before any call; later calls replace nothing.
void InitHttpClient();
// The process's clients (InitHttpClient first; made on first use otherwise).
Client& ApiClient();
Client& DownloadClient();

// Makes clients with other settings for the process (tests: short retry pauses).
void SetClientsForTesting(ClientConfig api, ClientConfig download);

// The configurations InitHttpClient uses.
ClientConfig DefaultApiConfig();
ClientConfig DefaultDownloadConfig();

// Percent-encodes a query value (RFC 3986 unreserved characters stay).
std::string QueryEscape(std::string_view s);

}  // namespace tvl::kup::tarvehttp
