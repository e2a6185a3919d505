// Raw relays of taken-over connections (websocket bridges).
#include "common/web/server_core.h"

namespace tvl::web {

namespace {
// ---------------------------------------------------------------------------
// Raw relay of a taken-over connection to an upstream (websocket bridges).

template <class Client, class Upstream>
class Relay : public SessionBase, public std::enable_shared_from_this<Relay<Client, Upstream>> {
 public:
  Relay(std::shared_ptr<ServerCore> srv, Client&& c, Upstream&& u)
      : srv_(std::move(srv)), c_(std::move(c)), u_(std::move(u)) {}
  // Runs once the last pending handler has let go of its reference, so the server drops the raw
  // pointer given to Register before the memory goes.
  ~Relay() override { srv_->Unregister(this); }

  // Starts with `head` (the rewritten upgrade request plus any bytes the client
  // already sent) written to the upstream.
  void Run(std::shared_ptr<std::string> head) {
    srv_->Register(this);
    beast::get_lowest_layer(c_).expires_never();
    // The upstream still carries the ten-second deadline of its connect or handshake; left in
    // place, it would cut a working relay.
    beast::get_lowest_layer(u_).expires_never();
    // Nothing else owns the relay after Run returns: the handlers' copies of this pointer keep it,
    // its streams and its buffers alive.
    auto self = this->shared_from_this();
    net::async_write(u_, net::buffer(*head), [self, head](error_code ec, size_t) {
      if (ec) {
        TVL_LOGW("remote write err: {}", ec.message());
        self->CloseBoth();
        return;
      }
      // Pumping waits for the head to be written, since client bytes sent earlier could mix with
      // it. From here both directions run at once.
      self->Pump(self->c_, self->u_, self->up_buf_);
      self->Pump(self->u_, self->c_, self->down_buf_);
    });
  }
  void CloseIfIdle() override { CloseBoth(); }
  void ForceClose() override { CloseBoth(); }
  net::any_io_executor Executor() override { return c_.get_executor(); }

 private:
  // One direction: read what is there, write all of it, then read again. The buffer is not reused
  // before its write ends, so a slow receiver holds back the sender.
  template <class From, class To>
  void Pump(From& from, To& to, std::array<char, kCopyBuffer>& buf) {
    auto self = this->shared_from_this();
    from.async_read_some(net::buffer(buf), [self, &from, &to, &buf](error_code ec, size_t n) {
      // A read can finish successfully just before the other direction closes the sockets, hence
      // the look at closed_ as well as ec.
      if (ec || self->closed_) {
        if (ec && ec != net::error::eof && ec != net::error::operation_aborted && ec != ssl::error::stream_truncated)
          TVL_LOGD("websocket relay ended: {}", ec.message());
        self->CloseBoth();
        return;
      }
      net::async_write(to, net::buffer(buf.data(), n), [self, &from, &to, &buf](error_code ec2, size_t) {
        if (ec2) {
          self->CloseBoth();
          return;
        }
        self->Pump(from, to, buf);
      });
    });
  }
  // Closing cancels the operations still pending on both sockets; their handlers then come back
  // here, where closed_ makes the repeat harmless.
  void CloseBoth() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    beast::get_lowest_layer(c_).socket().close(ec);
    beast::get_lowest_layer(u_).socket().close(ec);
  }

  std::shared_ptr<ServerCore> srv_;
  Client c_;
  Upstream u_;
  std::array<char, kCopyBuffer> up_buf_, down_buf_;
  bool closed_ = false;
};


// The upstream side of a relay over TLS (a client connection of its own).
using UpstreamTls = beast::ssl_stream<beast::tcp_stream>;

template <class Client>
void ConnectAndRelay(std::shared_ptr<ServerCore> core, Client&& client_in, const WebSocketUpstream& up,
                     std::shared_ptr<std::string> head) {
  // The stream sits behind a shared_ptr because several callbacks need it and the lambdas holding
  // it are copied; it is moved out only when the relay starts.
  auto client = std::make_shared<Client>(std::move(client_in));
  auto ex = client->get_executor();
  auto fail = [client] {
    error_code ec;
    beast::get_lowest_layer(*client).socket().close(ec);
  };
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto upstream = std::make_shared<beast::tcp_stream>(ex);
  // The clock starts before the lookup: if that takes 4 seconds, 6 remain for the connect.
  upstream->expires_after(std::chrono::seconds(10));
  // Capturing by value copies the object behind the reference `up`, so the caller's may be gone
  // when the lookup ends.
  resolver->async_resolve(up.host, std::to_string(up.port), [=](error_code ec, tcp::resolver::results_type r) {
    (void)resolver;  // kept alive until the lookup ends
    if (ec) return fail();
    upstream->async_connect(r, [=](error_code ec2, const tcp::endpoint&) {
      if (ec2) return fail();
      if (!up.tls) {
        std::make_shared<Relay<Client, beast::tcp_stream>>(core, std::move(*client), std::move(*upstream))->Run(head);
        return;
      }
      auto tlsctx = std::make_shared<ssl::context>(ssl::context::tls_client);
      std::string pinned;
      if (!up.pinned_cert_file.empty()) {
        FILE* f = fopen(up.pinned_cert_file.c_str(), "rb");
        X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
        if (f) fclose(f);
        if (!cert) {
          TVL_LOGW("websocket relay: cannot read pinned certificate {}", up.pinned_cert_file);
          return fail();
        }
        unsigned char* der = nullptr;
        // With der null, OpenSSL allocates the output itself, hence the OPENSSL_free; a negative
        // length means the encoding failed.
        int len = i2d_X509(cert, &der);
        if (len > 0) pinned.assign(reinterpret_cast<char*>(der), size_t(len));
        OPENSSL_free(der);
        X509_free(cert);
      }
      // Accept exactly the pinned certificate; the host name is not compared.
      tlsctx->set_verify_mode(ssl::verify_peer);
      tlsctx->set_verify_callback([pinned](bool, ssl::verify_context& vc) {
        if (pinned.empty()) return true;
        X509_STORE_CTX* sc = vc.native_handle();
        // OpenSSL calls this for certificates along the chain; depth 0 is the server's own, the
        // one compared with the pin.
        if (X509_STORE_CTX_get_error_depth(sc) != 0) return true;
        X509* cert = X509_STORE_CTX_get_current_cert(sc);
        unsigned char* der = nullptr;
        int len = i2d_X509(cert, &der);
        // Lengths are compared first, so memcmp stays within both buffers.
        bool same = len > 0 && size_t(len) == pinned.size() && memcmp(der, pinned.data(), pinned.size()) == 0;
        OPENSSL_free(der);
        return same;
      });
      auto tls = std::make_shared<UpstreamTls>(std::move(*upstream), *tlsctx);
      tls->next_layer().expires_after(std::chrono::seconds(10));
      // The handler holds tlsctx because the context owns the verify callback, which must outlast
      // the handshake.
      tls->async_handshake(ssl::stream_base::client, [=](error_code ec3) {
        if (ec3) return fail();
        (void)tlsctx;
        std::make_shared<Relay<Client, UpstreamTls>>(core, std::move(*client), std::move(*tls))->Run(head);
      });
    });
  });
}

}  // namespace

void StartRelay(std::shared_ptr<ServerCore> core, PlainStream&& client, const WebSocketUpstream& up,
                std::shared_ptr<std::string> head) {
  ConnectAndRelay(std::move(core), std::move(client), up, std::move(head));
}
void StartRelay(std::shared_ptr<ServerCore> core, TlsStream&& client, const WebSocketUpstream& up,
                std::shared_ptr<std::string> head) {
  ConnectAndRelay(std::move(core), std::move(client), up, std::move(head));
}

}  // namespace tvl::web
