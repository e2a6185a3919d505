// Real daemons for the SDK's tests, one of each per test process.
//
//   auto* nats = sdk::testing::SharedNats();   // nats-server with JetStream, or nullptr
//   env.Set("NATS_PORT", std::to_string(nats->port()));
#pragma once

#include "common/natsasync/testing/nats_server.h"

namespace tvl::sdk::testing {

// Started on first use (free port, own root), stopped when the process ends; nullptr
// when it does not come up.
natsasync::testing::NatsServer* SharedNats();

}  // namespace tvl::sdk::testing
