// The asynchronous HTTP client: calls issued from an I/O thread that never block
// it. A call runs on the executor it is given (a server connection's, or any
// io_context's); its callbacks run there too. Connections come from the same
// keep-alive pool per I/O context as the asynchronous reverse proxy's, plain or
// TLS ("https://", checked as UpstreamTls says).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "common/tvlerrors/error.h"
#include "common/web/client.h"
#include "common/web/headers.h"

namespace tvl::web {

// Gives one piece of a streamed request body: some bytes, "" at the end, or an
// error (the call then fails). May be called later and from any thread; it must
// be called exactly once per ask.
using AsyncBodyGive = std::function<void(Result<std::string>)>;
// Asked for the next piece of a streamed request body, on the call's executor.
// The next ask comes only once the previous piece has been written to the
// upstream, so a slow upstream slows the source instead of filling memory.
using AsyncBodySource = std::function<void(AsyncBodyGive give)>;

struct AsyncRequest {
  std::string method = "GET";
  // "http://host:port/path?query" or "https://...".
  std::string url;
  Headers headers;
  // A body held in memory (sent with Content-Length) ...
  std::string body;
  // ... or a streamed one; takes precedence when set. Sent with Content-Length
  // when body_length is given (the source must give exactly that much), else
  // chunked.
  AsyncBodySource body_source;
  std::optional<uint64_t> body_length;
  // How an "https://" upstream is checked.
  UpstreamTls tls;
  // Establishing the connection (TLS handshake included); sending the request and
  // waiting for the reply head; no byte moving while the body is sent or while a
  // Read of the reply waits.
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds header_timeout{60000};
  std::chrono::milliseconds idle_timeout{60000};
};

// One call. Every method may be called from any thread; callbacks run on the
// call's executor, never inside the method that was called. The call must not
// outlive its executor's I/O context.
class AsyncCall {
 public:
  virtual ~AsyncCall() = default;
  // The reply head, once the head callback got Ok.
  virtual int Status() const = 0;
  virtual const Headers& ResponseHeaders() const = 0;
  // The next piece of the reply body (valid until the next Read), "" at the end.
  // Nothing more is read from the upstream until the next Read: a slow reader
  // slows the upstream instead of filling memory. One Read at a time.
  virtual void Read(std::function<void(Result<std::string_view>)> cb) = 0;
  // The whole (rest of the) body, at most limit bytes (longer: error).
  virtual void ReadAll(size_t limit, std::function<void(Result<std::string>)> cb) = 0;
  // Ends the call: a callback still waiting gets the error "cancelled", and the
  // connection is closed (a call whose reply was read whole has already given
  // its connection back to the pool). Nothing happens once the call has ended.
  virtual void Cancel() = 0;
};

// Starts a call on ex. on_head runs once on ex: Ok with the reply head ready, or
// the error (bad URL or TLS setting, connect failure, certificate refused,
// time-out, cancelled, upstream closed). A pooled connection that the upstream
// had closed is tried once more on a new one when the method is idempotent and no
// byte of a streamed body was taken from its source. Dropping the last handle
// before the reply was read whole closes the connection.
std::shared_ptr<AsyncCall> StartCall(const boost::asio::any_io_executor& ex, AsyncRequest req,
                                     std::function<void(Status)> on_head);

// Counters of the asynchronous client, for the whole process.
struct AsyncClientStats {
  uint64_t calls = 0;
  uint64_t connections_opened = 0;
  uint64_t connections_reused = 0;
};
AsyncClientStats GetAsyncClientStats();
// Idle upstream connections in the pool of ex's I/O context (proxy and client).
size_t IdleUpstreamConnections(const boost::asio::any_io_executor& ex);

}  // namespace tvl::web
