// Cancellation of the work a request causes once its client has gone away.
//
//   // In a handler: every call of a web::Client on this thread ends as soon as the
//   // client that sent ctx's request has gone.
//   web::ClientStopScope scope(ctx);
//   auto r = client.Do(std::move(req));   // error "cancelled" when it went
//
// The server requests the stop when it sees the client close its side of the
// connection while the request is being handled (HTTP/1.1: after the request body
// was read whole; HTTP/2: when the request's stream closes). A request that never
// sees its client go keeps a token that is never stopped.
#pragma once

#include <stop_token>

namespace tvl::web {

class Context;

// The stop token of ctx's request. Any thread may use the token; the context must be
// alive when this is called.
std::stop_token RequestStopToken(Context& ctx);

// While it lives, calls of any web::Client made on this thread (Do, and Read on the
// replies Do hands out, whenever they are read) end with an error once `stop` is
// requested; the connection of such a call is closed, never reused. Scopes nest:
// the innermost one rules, and its end restores the one before. Not copyable.
class ClientStopScope {
 public:
  explicit ClientStopScope(std::stop_token stop);
  // The same with ctx's request's token, taken only when a call asks for it: the
  // context must outlive the scope.
  explicit ClientStopScope(Context& ctx);
  ~ClientStopScope();
  ClientStopScope(const ClientStopScope&) = delete;
  ClientStopScope& operator=(const ClientStopScope&) = delete;

  // The token of the innermost scope on this thread (none: a token never stopped).
  static std::stop_token Current();

 private:
  std::stop_token prev_;
  std::stop_source* prev_source_;
};

}  // namespace tvl::web
