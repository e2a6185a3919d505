/*
 * Starts an HTTP/2 session over an unencrypted connection.
 */
#include "common/web/h2_session.h"

namespace tvl::web {

void StartH2Session(std::shared_ptr<ServerCore> core, PlainStream&& stream, std::string remote, bool tunnelled,
                    std::string preread) {
  auto s = std::make_shared<H2Session<PlainStream>>(std::move(core), std::move(stream), std::move(remote),
                                                 false, tunnelled);
  auto ex = s->Executor();
  // The captured s keeps the session alive until Start runs on the connection's executor.
  net::dispatch(ex, [s, preread = std::move(preread)]() mutable { s->Start(std::move(preread)); });
}

}  // namespace tvl::web
