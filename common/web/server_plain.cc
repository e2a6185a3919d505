/*
 * Starts an HTTP session on an accepted plain socket; once this returns, only the handlers Start
 * queued keep it alive.
 */
#include "common/web/session.h"

namespace tvl::web {

void StartPlainSession(std::shared_ptr<ServerCore> core, ConnStream::socket_type sock, std::string remote,
                       bool tunnelled) {
  std::make_shared<Session<PlainStream>>(std::move(core), PlainStream(std::move(sock)), std::move(remote), false,
                                         tunnelled)
      ->Start();
}

}  // namespace tvl::web
