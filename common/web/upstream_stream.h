// A connection to an upstream server, plain TCP or TLS over TCP, as one type for
// the connection pools, the asynchronous reverse proxy and the asynchronous client
// (internal to the web layer).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "common/tvlerrors/error.h"
#include "common/web/client.h"
#include "common/web/socket_read.h"

namespace tvl::web {

// The socket runs on its I/O context's own executor, whoever made it: a pooled
// connection serves the connections of its context in turn, and every operation on
// it names the executor its completion runs on (the connection's strand, say). A
// concrete executor type also keeps moves of the stream (in and out of the pool)
// and its operations free of the polymorphic executor's copies.
class UpstreamStream {
 public:
  using executor_type = boost::asio::io_context::executor_type;
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, executor_type>;
  using Tls = boost::asio::ssl::stream<Socket>;

  explicit UpstreamStream(const executor_type& ex) : sock_(ex) {}
  // On the I/O context behind ex (which must be an io_context).
  explicit UpstreamStream(const boost::asio::any_io_executor& ex) : sock_(ContextExecutor(ex)) {}
  static executor_type ContextExecutor(const boost::asio::any_io_executor& ex) {
    return static_cast<boost::asio::io_context&>(boost::asio::query(ex, boost::asio::execution::context))
        .get_executor();
  }
  UpstreamStream(UpstreamStream&&) = default;
  UpstreamStream& operator=(UpstreamStream&&) = default;

  executor_type get_executor() { return socket().get_executor(); }
  // The TCP socket under the stream.
  Socket& socket() { return tls_ ? tls_->next_layer() : sock_; }
  bool is_open() { return socket().is_open(); }
  bool tls() const { return bool(tls_); }
  Tls* tls_stream() { return tls_.get(); }

  // Wraps the connected socket in TLS with ctx (kept alive by the stream).
  void WrapTls(std::shared_ptr<boost::asio::ssl::context> ctx) {
    tls_ = std::make_unique<Tls>(std::move(sock_), *ctx);
    ctx_ = std::move(ctx);
  }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& b, Handler&& h) {
    if (tls_) tls_->async_read_some(b, std::forward<Handler>(h));
    else if constexpr (std::is_convertible_v<const Buffers&, boost::asio::mutable_buffer>)
      ReadSomeOnce(sock_, b, std::forward<Handler>(h));
    else sock_.async_read_some(b, std::forward<Handler>(h));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& b, Handler&& h) {
    if (tls_) tls_->async_write_some(b, std::forward<Handler>(h));
    else sock_.async_write_some(b, std::forward<Handler>(h));
  }

  // Shuts the socket down both ways and closes it (no TLS close_notify: the peer
  // sees the connection end, which every HTTP/1.1 server accepts between exchanges).
  void Close();
  // Closes the stream and drops its TLS layer: ready for a new connection.
  void Reset() {
    Close();
    tls_.reset();
    ctx_.reset();
  }
  // True when an idle connection is fit for another exchange: open, nothing unread
  // on the socket or inside TLS, and not closed by the peer.
  bool IdleUsable();
  // For a plain connection that holds nothing unread (just connected; a read short
  // of its buffer marks itself, see socket_read.h): its next read waits for the
  // socket to become readable instead of first trying it at once, which would only
  // find nothing before the next reply and cost a system call. Bytes or an end that
  // arrive meanwhile make the next read try at once again.
  void MarkDrained();

 private:
  Socket sock_;
  std::unique_ptr<Tls> tls_;
  std::shared_ptr<boost::asio::ssl::context> ctx_;
};

// Where an upstream connection goes and how it is secured.
struct UpstreamTarget {
  std::string host;
  int port = 80;
  bool tls = false;
  UpstreamTls tls_opts;  // with tls
  // The pool's key: one for each host, port and TLS setting.
  std::string key;
};

// The target of a parsed "http://" or "https://" URL; errors for other schemes and
// for a TLS setting whose CA file cannot be read.
Result<UpstreamTarget> MakeUpstreamTarget(const ParsedURL& u, const UpstreamTls& tls);

// The TLS client context for these settings: peer verification on (against the
// CA file, or the system's trust store when none is named) unless insecure, TLS
// 1.2 at least. Contexts are shared and kept per CA file (and its modification
// time, so a replaced file is read again).
Result<std::shared_ptr<boost::asio::ssl::context>> UpstreamTlsContext(const UpstreamTls& tls);

// Opens a connection: resolves the host (unless it is an address), connects, and
// for a TLS target shakes hands with SNI and the host name checked against the
// certificate (server_name, or the host, when set). `done` gets the first error
// and the step that failed ("resolve", "connect", "tls handshake"), or no error.
// Closing up.socket() and cancelling the resolver aborts it (operation_aborted).
// Every step completes on ex (the stream itself runs on its I/O context, see
// UpstreamStream). A plain connection is left
// watched for reading only, and drained (MarkDrained). up, resolver and t must
// live until done has run.
void ConnectUpstream(const boost::asio::any_io_executor& ex, UpstreamStream& up,
                     std::optional<boost::asio::ip::tcp::resolver>& resolver, const UpstreamTarget& t,
                     std::function<void(boost::system::error_code, const char*)> done);

// Errors that mean a pooled connection had been closed by the upstream before this
// exchange used it.
bool StaleConnectionError(const boost::system::error_code& ec);

// GET, HEAD, OPTIONS, TRACE, PUT and DELETE: a request that may be sent twice.
bool IdempotentMethod(std::string_view method);

}  // namespace tvl::web
