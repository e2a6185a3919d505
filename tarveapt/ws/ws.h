// The update tool's own push channel: websocket clients on GET "/ws" of its service
// receive every progress record and notice that the tool publishes.
//
// The client table maps a device id to one open connection; a newer connection with
// the same id replaces (and closes) the older one. A connection is dropped from the
// table when it closes or when a write to it fails, so a client that has gone costs
// nothing afterwards. Messages to one connection go out whole and in order (the web
// layer queues them), also when several publications run at once. Thread-safe.
#pragma once

#include <string_view>

#include "common/osentity/notify.h"
#include "common/web/app.h"

namespace tvl::kup::ws {

inline constexpr std::string_view kPath = "/ws";
inline constexpr std::string_view kQueryDeviceID = "deviceId";

// Binds GET "/ws" on the application (register before serving).
void StartWS(web::App& app);

// Sends the notice as one JSON text message to every connection in the table. Never
// fails; a connection whose write fails is dropped.
void PublishMsg(const osentity::CommonNotify& notice);

// Connections in the table now.
size_t Clients();

}  // namespace tvl::kup::ws
