#include "os/internal/osservice/ws_conns.h"

#include <condition_variable>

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
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A send only queues the message, so doing the sends in turn here costs little. On
  // a worker of the pool they must run here: waiting for tasks queued behind this one
  // would hold the worker, and with every worker so held nothing would run again. A
  // single connection gains nothing from a task of its own.
  if (size() == 1 || concurrent::WorkerPool::OnWorkerThread()) {
    for (const MuConn& c : *this) {
      if (!c.conn) continue;
      concurrent::RunGuarded([&] {
        std::unique_lock<std::mutex> lock;
        if (c.mutex) lock = std::unique_lock(*c.mutex);
        (void)c.conn->SendText(text);
      });
    }
    return;
  }
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    size_t left;
  };
  auto w = std::make_shared<Wait>();
  w->left = size();
  for (const MuConn& c : *this) {
    OnPool([c, text, w] {
      if (c.conn) {
        std::unique_lock<std::mutex> lock;
        if (c.mutex) lock = std::unique_lock(*c.mutex);
        (void)c.conn->SendText(text);
      }
      std::lock_guard l(w->mu);
      if (--w->left == 0) w->cv.notify_all();
    });
  }
  std::unique_lock l(w->mu);
  w->cv.wait(l, [&] { return w->left == 0; });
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
