// The websocket connections that the push hub hands out.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/web/websocket.h"

namespace tvl::osservice {

// One connection of the hub with its write mutex (shared by reference with the
// hub's own writes to the same connection).
struct MuConn {
  std::shared_ptr<std::mutex> mutex;
  std::shared_ptr<web::WebSocket> conn;
};

class WsConns : public std::vector<MuConn> {
 public:
  using std::vector<MuConn>::vector;

  // Sends value as one JSON text message to every connection, each under its write
  // mutex, in turn on the calling thread: the value is encoded once and every
  // connection queues the same bytes (a send never waits for the client); write
  // errors are ignored. Returns when every connection has the message queued.
  void WsSendMsg(const nlohmann::json& value) const;
  // Closes every connection, each on a task of the shared worker pool under its
  // write mutex. Does not wait for the tasks.
  void Close() const;
};

}  // namespace tvl::osservice
