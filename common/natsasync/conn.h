// Connecting to the message server, with bounded waits.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/tvlerrors/error.h"

namespace tvl::natsasync {

// The server's URL on the appliance.
inline constexpr char kDefaultNatsURL[] = "nats://127.0.0.1:4222";

// Owns a connection; closes and destroys it on reset.
struct ConnDeleter {
  void operator()(natsConnection* nc) const;
};
using ConnPtr = std::unique_ptr<natsConnection, ConnDeleter>;

// A connection held by several owners (the message handler, the task center, ...):
// closed and destroyed when the last owner lets it go, so no holder ever uses a
// destroyed connection.
using SharedConn = std::shared_ptr<natsConnection>;
inline SharedConn Share(ConnPtr c) { return SharedConn(c.release(), ConnDeleter{}); }

// The acknowledgement of a JetStream publish.
struct PubAck {
  std::string stream;
  uint64_t sequence = 0;
  bool duplicate = false;
};

// Connects to `url`, retrying every 100 ms until `deadline` has passed; the
// connection reconnects by itself for ever after a server restart. The error text
// carries the client's last error.
tvl::Result<ConnPtr> Connect(const std::string& url, std::chrono::milliseconds deadline);

// Text of a client status, with the JetStream error code when there is one.
std::string StatusText(natsStatus s, jsErrCode code = static_cast<jsErrCode>(0));

}  // namespace tvl::natsasync
