// The one libcurl HTTP client of every program, for calls that leave the appliance
// (the cloud registry, the geo-IP look-ups, update downloads, the cloud-drive
// providers).
//
//   curlhttp::Client c(cfg);
//   auto r = c.Do({.method = "GET", .url = url, .bearer = token});   // whole answer
//   auto b = c.Open({.url = link, .range = curlhttp::Range{0, 1 << 20}});  // pulled
//   while (auto n = (*b)->Read(buf)) { if (*n == 0) break; ... }
//
// What every exchange does:
//  - TLS is verified (peer and host name) against the system trust store, plus the PEM
//    bundle of `ClientConfig::ca_file` (or that bundle alone, `ca_only`); verification
//    is never switched off. Only http and https are spoken, also after a redirect.
//  - It is bounded: a connect limit, an overall limit for answers read whole, a stall
//    limit (no byte moved for that long) for streamed bodies, a body limit for answers
//    read into memory. A stop token ends it at once ("context canceled").
//  - A status of any kind is an answer, never an error; an error means no answer was
//    obtained (or the body could not be read to its end).
//  - A try that got no answer at all is repeated (up to `retries_without_answer`) only
//    for a method that may be repeated (GET, HEAD, PUT, DELETE, OPTIONS) with a body
//    that can be sent again; a POST never. An answer with status 500 is sent again up
//    to `retries_on_500` times (its body dropped).
//  - Request headers are never logged, and URLs reach logs and error texts with their
//    query values replaced by "***" (RedactURL), so tokens and codes in a query stay
//    out of both.
//
// A Client is thread-safe: each exchange uses a connection handle of its own at a time.
// A handle goes back to the client when its exchange ends, reset of everything the
// request set, and keeps its connection open for the next exchange to the same host
// (libcurl opens a new one when the server closed it meanwhile); fresh connections of
// one client resume its TLS sessions. A Body is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/tvlerrors/error.h"

namespace tvl::curlhttp {

// The error text of an exchange ended by its stop token.
inline constexpr std::string_view kErrCanceled = "context canceled";
// The error text of a streamed body that moved no byte within the stall limit.
inline constexpr std::string_view kErrStalled = "stalled";
inline constexpr std::string_view kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Answer headers by lower-case name; a repeated header keeps its last value.
using HeaderMap = std::map<std::string, std::string>;

struct ClientConfig {
  // Limit of setting up the connection (TCP and TLS); 0 = libcurl's own.
  std::chrono::milliseconds connect_timeout{10000};
  // Limit of one whole exchange read by Do or DoStream; 0 = none (then the stall limit
  // should be set).
  std::chrono::milliseconds timeout{60000};
  // A transfer that moves no byte for this long ends with "stalled" (Open always, Do and
  // DoStream too when set); 0 = none. Waiting for the reader of an open Body is no
  // stall.
  std::chrono::milliseconds stall{0};
  // A PEM bundle trusted besides the system store ("" = the system store alone), or
  // instead of it when `ca_only` is set.
  std::string ca_file{};
  bool ca_only = false;
  // Largest answer body that Do reads into memory.
  size_t body_limit = 16u << 20;
  // Largest part of an open Body held in memory ahead of its reader.
  size_t read_ahead = 1u << 20;
  // Tries repeated after an answer with status 500, and the pause before each.
  int retries_on_500 = 0;
  // Tries repeated after no answer at all (repeatable methods only, see above).
  int retries_without_answer = 0;
  std::chrono::milliseconds retry_wait{1000};
  // Redirects are followed (at most 10) when set.
  bool follow_redirects = false;
  // Receive buffer of one transfer (0 = libcurl's default).
  long buffer_size = 0;
  // Exchanges and their failures are written to the common log at debug level (method,
  // redacted URL, status); off for programs whose output is the user's (a command line).
  bool log = true;
  // Sent with every request, before the request's own headers.
  std::vector<std::pair<std::string, std::string>> default_headers{};
};

// A request body of known length read piece by piece (sent with Content-Length, never
// chunked). `read` fills up to the span's size and answers 0 only at the end; `rewind`
// (may be empty) starts it over for a repeated try.
struct BodySource {
  int64_t length = 0;
  std::function<Result<size_t>(std::span<char>)> read{};
  std::function<Status()> rewind{};
};

// One part of a multipart/form-data body: a field of `data`, or a file streamed from
// the local `file` path (its name sent as `filename`, the path's last element when
// empty), or a source of known length.
struct Part {
  std::string name{};
  std::string data{};
  std::string file{};
  std::optional<BodySource> source{};
  std::string filename{};
  std::string content_type{};
};
// A file part.
Part FilePart(std::string name, std::string path, std::string filename = {});

// A byte range; `last` absent asks for everything from `first`.
struct Range {
  int64_t first = 0;
  std::optional<int64_t> last{};
};

struct Request {
  std::string method = "GET";
  std::string url{};
  // Sent in order; an empty value is sent as an empty header.
  std::vector<std::pair<std::string, std::string>> headers{};
  // "Authorization: Bearer <token>" when not empty (kept off redirects to other hosts).
  std::string bearer{};
  // One of: a body held in memory, a streamed source, multipart parts.
  std::optional<std::string> body{};
  std::optional<BodySource> source{};
  std::vector<Part> parts{};
  std::string content_type{};  // of `body` or `source`
  // "Range: bytes=first-[last]".
  std::optional<Range> range{};
};

struct Response {
  int status = 0;
  HeaderMap headers{};
  std::string body{};
};

// Receives one streamed answer. on_head runs once, with the final answer's status and
// headers, before any body byte; on_body runs for each chunk. An error from either
// ends the exchange with that error.
struct StreamSink {
  std::function<Status(int status, const HeaderMap& headers)> on_head{};
  std::function<Status(std::string_view chunk)> on_body{};
};

// The answer of Open: status and headers are there, the body is pulled by Read. The
// transfer is held back while the reader does not read (at most `read_ahead` bytes
// wait in memory). Close (or destruction) ends the transfer and its connection at
// once, however much is left unread.
class Body {
 public:
  virtual ~Body() = default;
  virtual int Status() const = 0;
  virtual const HeaderMap& Headers() const = 0;
  // Up to buf.size() bytes; 0 at the end of the body. Errors: the transfer broke
  // ("stalled", "context canceled", libcurl's text).
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  virtual void Close() = 0;
};

class HandlePool;

class Client {
 public:
  explicit Client(ClientConfig cfg);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer (at most `body_limit` bytes, 0 = the
  // configured limit; more is the error "answer body larger than N bytes"). Errors:
  // transport failures, the limits, an unreadable upload file, `stop`.
  Result<Response> Do(const Request& req, std::stop_token stop = {}, size_t body_limit = 0) const;
  // Sends the request and streams the answer into `sink`. Returns the final status.
  Result<int> DoStream(const Request& req, StreamSink& sink, std::stop_token stop = {}) const;
  // Sends the request and returns once the answer's head has come; the body waits to
  // be pulled. No overall limit applies: the stall limit does (the overall limit's
  // length when no stall limit is set). `stop` ends the transfer at any later Read
  // too. The Body may outlive the Client.
  Result<std::unique_ptr<Body>> Open(const Request& req, std::stop_token stop = {}) const;

  const ClientConfig& Config() const { return cfg_; }

 private:
  friend class Exchange;
  ClientConfig cfg_;
  // The trusted bundle(s), read once when a CA file is set; shared with open bodies.
  std::shared_ptr<const std::string> ca_blob_;
  // The handles kept for the next exchanges (and their open connections); shared
  // with open bodies.
  std::shared_ptr<HandlePool> pool_;
};

// The URL with every query value replaced by "***" (names kept) and any user
// information dropped; a URL without a query is unchanged.
std::string RedactURL(std::string_view url);

// "bytes=first-[last]".
std::string RangeHeader(const Range& r);

// Whether the method may be sent again after a try without an answer.
bool Repeatable(std::string_view method);

}  // namespace tvl::curlhttp
