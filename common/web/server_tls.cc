#include "common/web/session.h"

namespace tvl::web {

void StartTlsSession(std::shared_ptr<ServerCore> core, tcp::socket sock, ssl::context& tls, std::string remote,
                     bool tunnelled) {
  std::make_shared<Session<TlsStream>>(std::move(core), TlsStream(PlainStream(std::move(sock)), tls),
                                       std::move(remote), true, tunnelled)
      ->Start();
}

}  // namespace tvl::web
