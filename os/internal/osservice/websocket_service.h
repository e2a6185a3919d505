// The websocket hub of the push channel.
#pragma once

#include "os/internal/osservice/os_service.h"

namespace tvl::osservice {

class WebsocketService : public OSService {
 public:
  // Starts accepting push connections; blocks while it serves (the container runs
  // it on a background task).
  virtual void StartListener() = 0;
};

}  // namespace tvl::osservice
