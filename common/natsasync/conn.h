// Connecting to the message server, with bounded waits.
#pragma once

#include <nats/nats.h>

#include <chrono>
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

// Connects to `url`, retrying every 100 ms until `deadline` has passed; the
// connection reconnects by itself for ever after a server restart. The error text
// carries the client's last error.
tvl::Result<ConnPtr> Connect(const std::string& url, std::chrono::milliseconds deadline);

// Text of a client status, with the JetStream error code when there is one.
std::string StatusText(natsStatus s, jsErrCode code = static_cast<jsErrCode>(0));

}  // namespace tvl::natsasync
