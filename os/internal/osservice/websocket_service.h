// The websocket hub of the push channel.
#pragma once

#include "os/internal/osservice/os_service.h"

#include <string>
#include <vector>

namespace tvl::osservice {

class WebsocketService : public OSService {
 public:
  // Starts accepting push connections; blocks while it serves (the container runs
  // it on a background task).
  virtual void StartListener() = 0;
  // The device ids of the user's open connections (each once).
  virtual Result<std::vector<std::string>> GetOnlineUserDevices(const std::string& username) = 0;
  // Closes the open connections of the user's listed devices.
  virtual Status CloseDeviceConns(const std::string& username, const std::vector<std::string>& device_ids) = 0;
};

}  // namespace tvl::osservice
