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

  // Sends value as one JSON text message to every connection, each on a task of the
  // shared worker pool under its write mutex; write errors are ignored. Returns when
  // every connection's task has finished. A single connection, and every list when
  // the caller is itself a worker of the pool, is sent to on the calling thread.
  void WsSendMsg(const nlohmann::json& value) const;
  // Closes every connection, each on a task of the shared worker pool under its
  // write mutex. Does not wait for the tasks.
  void Close() const;
};

}  // namespace tvl::osservice
