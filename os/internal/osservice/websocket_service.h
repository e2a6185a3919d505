// The websocket hub of the push channel: the live connections of the clients, each
// registered under its user, space (group name and namespace) and device.
#pragma once

#include "os/internal/osservice/os_service.h"
#include "os/internal/osservice/ws_conns.h"

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"

namespace tvl::osservice {

// "payload" of a client message.
struct WebsocketPayload {
  std::string Method;
  std::string RequestID;
  nlohmann::json Params;  // kept raw; the handler decodes it
};

// A message a client sends on "/ws" (and the first message on "/ws/proxy").
struct WebsocketReq {
  osentity::UserGroupNamespace UGN;  // set by the hub from the connection
  std::string Token;                 // set by the hub from the connection
  std::string EventName;
  WebsocketPayload Payload;
};

// A business handler: gets the request and a list holding exactly the requesting
// connection; answers, when it answers, with a "server_business_operation" notice on
// that list.
using WSHandlerFunc = std::function<void(const WebsocketReq&, const WsConns&)>;

class WebsocketService : public OSService {
 public:
  // Closes every open connection of the user's listed devices, in every space. A
  // device without a connection is skipped. Never fails.
  virtual Status CloseDeviceConns(const std::string& username, const std::vector<std::string>& device_ids) = 0;
  // Every registered connection.
  virtual Result<WsConns> GetAllConns() = 0;
  // The connections of one device, of any user and space (possibly none).
  virtual Result<WsConns> GetDeviceConns(const std::string& device_id) = 0;
  // The device ids of the user's open connections (each once). A user who never
  // connected: "未找到在线设备".
  virtual Result<std::vector<std::string>> GetOnlineUserDevices(const std::string& username) = 0;
  // The connections of the user in all spaces; "user not connect" for a user who
  // never connected.
  virtual Result<WsConns> GetUserConns(const std::string& username) = 0;
  // The connections of one space. The user name "group" (the shared group space)
  // reaches every user's connections in that namespace.
  virtual Result<WsConns> GetUserGroupNamespaceConns(const osentity::UserGroupNamespace& ugn) = 0;
  // The one connection of the device in the user's space.
  virtual Result<WsConns> GetUserGroupNamespaceDeviceConns(const std::string& device_id,
                                                           const osentity::UserGroupNamespace& ugn) = 0;
  // Starts accepting push connections; blocks while it serves (the container runs
  // it on a background task) and returns only the server's error.
  virtual Status StartListener() = 0;
  // Stores fn as the handler of a business method of client messages (a later
  // registration replaces an earlier one); it runs on the connection's reading task.
  virtual void RegisterHandler(const std::string& method, WSHandlerFunc fn) = 0;
  virtual void UnregisterHandler(const std::string& method) = 0;
};

}  // namespace tvl::osservice
