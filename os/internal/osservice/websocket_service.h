// The websocket hub of the push channel: the live connections of the clients, each
// registered under its user, space (group name and namespace) and device.
#pragma once

#include "os/internal/osservice/os_service.h"
#include "os/internal/osservice/ws_conns.h"

#include <string>
#include <vector>

#include "common/osentity/owner_triple.h"

namespace tvl::osservice {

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
};

}  // namespace tvl::osservice
