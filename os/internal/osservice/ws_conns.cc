#include "os/internal/osservice/ws_conns.h"

#include "common/concurrent/crash_trace.h"
#include "common/concurrent/worker_pool.h"

namespace tvl::osservice {
namespace {

// Runs task on the shared pool, or right here when the pool no longer takes tasks.
void OnPool(std::function<void()> task) {
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  if (!concurrent::GoPool([shared] { concurrent::RunGuarded(*shared); })) concurrent::RunGuarded(*shared);
}

}  // namespace

void WsConns::WsSendMsg(const nlohmann::json& value) const {
  if (empty()) return;
  // Encoded once; every connection's queue refers to the same bytes. A send only
  // queues the message (it never waits for the client), so the sends go in turn on
  // the calling thread: a task per connection would cost more than the send itself.
  auto text = std::make_shared<const std::string>(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  for (const MuConn& c : *this) {
    if (!c.conn) continue;
    concurrent::RunGuarded([&] {
      std::unique_lock<std::mutex> lock;
      if (c.mutex) lock = std::unique_lock(*c.mutex);
      (void)c.conn->SendShared(text, false);
    });
  }
}

void WsConns::Close() const {
  for (const MuConn& c : *this) {
    OnPool([c] {
      if (!c.conn) return;
      std::unique_lock<std::mutex> lock;
      if (c.mutex) lock = std::unique_lock(*c.mutex);
      c.conn->Close();
    });
  }
}

}  // namespace tvl::osservice
