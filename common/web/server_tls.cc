/*
 * Wraps an accepted socket in TLS and starts its HTTP session.
 */
#include "common/web/session.h"

namespace tvl::web {

void StartTlsSession(std::shared_ptr<ServerCore> core, ConnStream::socket_type sock, std::shared_ptr<TlsConfig> tls,
                     std::string remote, bool tunnelled) {
  auto s = std::make_shared<Session<TlsStream>>(std::move(core), TlsStream(PlainStream(std::move(sock)), tls->ctx),
                                                std::move(remote), true, tunnelled);
  // Moved only now, since the stream above is built from tls->ctx; set before Start, whose HTTP/2
  // hand-over passes keep_ on.
  s->Keep(std::move(tls));
  s->Start();
}

}  // namespace tvl::web
