#include "sdk/testing/services.h"

#include <mutex>

namespace tvl::sdk::testing {

natsasync::testing::NatsServer* SharedNats() {
  static std::once_flag once;
  static natsasync::testing::NatsServer* server = nullptr;
  std::call_once(once, [] {
    auto* s = new natsasync::testing::NatsServer();  // stopped by its watcher at the process's end
    if (s->Start()) server = s;
  });
  return server;
}

}  // namespace tvl::sdk::testing
