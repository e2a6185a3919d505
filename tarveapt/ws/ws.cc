/*
 * Keeps a table from device id to open websocket and sends each published notice to all of its
 * connections. Connect's handlers add and remove entries as sockets open and close, and PublishMsg
 * removes those it cannot write to. One mutex guards the table and is released before any send or
 * close.
 */
#include "tarveapt/ws/ws.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/concurrent/plain_log.h"
#include "common/web/context.h"
#include "common/web/websocket.h"

namespace tvl::kup::ws {

namespace {

std::mutex g_mu;
std::map<std::string, std::shared_ptr<web::WebSocket>, std::less<>> g_clients;

// Removes the entry of `id` when it still holds `conn`.
void Drop(const std::string& id, const std::shared_ptr<web::WebSocket>& conn) {
  std::lock_guard l(g_mu);
  auto it = g_clients.find(id);
  // Comparing the connection matters after a replacement: the old socket closes late, when the id
  // already belongs to the new one, which must stay.
  if (it != g_clients.end() && it->second == conn) g_clients.erase(it);
}

void Connect(web::Context& c) {
  try {
    std::string id = c.Header(web::kHeaderDeviceID);
    // The header takes precedence; the query parameter serves clients that cannot set headers,
    // such as browser websockets.
    if (id.empty()) id = c.Query(kQueryDeviceID);
    web::WebSocketHandlers h;
    h.max_message = 1024;
    h.on_open = [id](const std::shared_ptr<web::WebSocket>& conn) {
      if (id.empty()) {
        concurrent::PlainPrint("Missing deviceId-400");
        conn->Close(1008, "missing deviceId");
        return;
      }
      std::shared_ptr<web::WebSocket> old;
      {
        std::lock_guard l(g_mu);
        auto& slot = g_clients[id];
        old = std::exchange(slot, conn);
      }
      // Closed after the lock is released, because the close handler goes through Drop, which
      // takes the same mutex.
      if (old && old != conn) old->Close(1000, "replaced");
    };
    // The service never reads from the connection; whatever a client sends is ignored.
    h.on_message = [](const std::shared_ptr<web::WebSocket>&, std::string_view, bool) {};
    h.on_close = [id](const std::shared_ptr<web::WebSocket>& conn, int) {
      if (!id.empty()) Drop(id, conn);
    };
    if (!c.UpgradeWebSocket(std::move(h))) {
      concurrent::PlainPrintf("websocket error:[{}]-[{}]", 400, "not a websocket handshake");
      concurrent::PlainPrint("链接Websocket失败: not a websocket handshake");
    }
  } catch (...) {
    // A crash ends the handler quietly.
  }
}

}  // namespace

void StartWS(web::App& app) { app.GET(kPath, Connect); }

void PublishMsg(const osentity::CommonNotify& notice) {
  try {
    std::string text = nlohmann::json(notice).dump();
    std::vector<std::pair<std::string, std::shared_ptr<web::WebSocket>>> conns;
    {
      std::lock_guard l(g_mu);
      // The copied shared pointers keep each connection alive during the sends, and Drop can lock
      // the table while the loop runs over the copy.
      conns.assign(g_clients.begin(), g_clients.end());
    }
    for (auto& [id, conn] : conns) {
      if (!conn->SendText(text)) Drop(id, conn);
    }
  } catch (...) {
    // A crash ends this pass quietly.
  }
}

size_t Clients() {
  std::lock_guard l(g_mu);
  return g_clients.size();
}

}  // namespace tvl::kup::ws
