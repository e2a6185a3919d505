// The HTTP client for calls between the local programs and to local-network
// upstreams (plain HTTP, or HTTPS checked as UpstreamTls says). Outbound HTTPS to
// the internet uses libcurl instead. The asynchronous client is client_async.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"
#include "common/web/headers.h"

namespace tvl::web {

// How an "https://" upstream is checked. By default its certificate must chain to
// the system's trust store (or to ca_file when set) and name the host of the URL
// (or server_name when set), which is also sent as SNI.
struct UpstreamTls {
  std::string ca_file;      // PEM file of the trusted CA certificates; "" = the system's
  std::string server_name;  // name expected in the certificate; "" = the URL's host
  // No certificate check at all. Only for an upstream whose route asks for it
  // explicitly (a device with a self-made certificate on the local network).
  bool insecure = false;
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{5000};
  // Limit of each read or write on the connection (not of the whole call).
  std::chrono::milliseconds read_timeout{60000};
  // Idle keep-alive connections kept per host:port.
  size_t max_idle_per_host = 32;
  // An idle connection older than this is not reused.
  std::chrono::seconds idle_ttl{60};
  // How "https://" upstreams are checked.
  UpstreamTls tls;
};

// Supplies a streamed request body: up to n bytes into buf, 0 at the end.
using BodySource = std::function<Result<size_t>(char* buf, size_t n)>;

struct ClientRequest {
  std::string method = "GET";
  // "http://host:port/path?query".
  std::string url;
  Headers headers;
  // A body held in memory (sent with Content-Length) ...
  std::string body;
  // ... or a streamed one (sent chunked); takes precedence when set.
  BodySource body_source;
  // Overrides the client's read timeout for this call when non-zero.
  std::chrono::milliseconds read_timeout{0};
  // Overrides the client's TLS setting for this call when set.
  std::optional<UpstreamTls> tls;
};

// A reply whose body has not been read yet. Read it with Read / ReadAll / JSON;
// the connection goes back to the pool when the body has been read to its end,
// and is closed when the reply is destroyed earlier. Used by one thread.
class ClientResponse {
 public:
  virtual ~ClientResponse() = default;
  virtual int Status() const = 0;
  virtual const Headers& ResponseHeaders() const = 0;
  // Up to n body bytes; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // The whole (rest of the) body, at most limit bytes (longer: error).
  Result<std::string> ReadAll(size_t limit = 64u << 20);
  // The body as JSON.
  Result<nlohmann::json> JSON(size_t limit = 64u << 20);
};

// A client with a keep-alive pool per host. Thread-safe: one client serves many
// threads at once. It must outlive the replies it hands out (a process-wide client
// set up once, as the programs use it).
class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the reply head. Errors: bad URL, connect failure or
  // timeout, write failure, read timeout, malformed reply. A reused connection that
  // the server had closed is retried once on a new one when the method is
  // idempotent (GET, HEAD, OPTIONS, PUT, DELETE) and no byte of a streamed body was
  // taken from its source. A streamed body is read on the calling thread.
  Result<std::unique_ptr<ClientResponse>> Do(ClientRequest req);

  // JSON helpers: status and decoded body (error when the body is not JSON).
  struct JSONReply {
    int status = 0;
    nlohmann::json body;
  };
  Result<JSONReply> GetJSON(const std::string& url, const Headers& headers = {});
  Result<JSONReply> PostJSON(const std::string& url, const nlohmann::json& body, const Headers& headers = {});
  Result<JSONReply> DoJSON(std::string method, const std::string& url, const nlohmann::json* body,
                           const Headers& headers = {});

  // Idle connections in the pool now (tests).
  size_t IdleConnections() const;
  // Connections opened since the client was made (tests).
  uint64_t ConnectionsOpened() const;

  struct Impl;  // internal

 private:
  std::shared_ptr<Impl> impl_;
};

// Splits "http://host:port/path?q" into its parts; https is recognised too.
struct ParsedURL {
  std::string scheme;  // "http" or "https"
  std::string host;
  int port = 0;
  std::string target;  // path and query, at least "/"
};
Result<ParsedURL> ParseURL(std::string_view url);

}  // namespace tvl::web
