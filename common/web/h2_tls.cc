/*
 * Wraps a TLS stream in a shared HTTP/2 session and starts it on that session's executor.
 */
#include "common/web/h2_session.h"

namespace tvl::web {

void StartH2Session(std::shared_ptr<ServerCore> core, TlsStream&& stream, std::string remote, bool tunnelled,
                    std::string preread, std::shared_ptr<void> keep) {
  auto s = std::make_shared<H2Session<TlsStream>>(std::move(core), std::move(stream), std::move(remote),
                                                 true, tunnelled);
  s->Keep(std::move(keep));
  auto ex = s->Executor();
  // The captured s keeps the session alive until Start runs; mutable lets preread be moved out.
  net::dispatch(ex, [s, preread = std::move(preread)]() mutable { s->Start(std::move(preread)); });
}

}  // namespace tvl::web
