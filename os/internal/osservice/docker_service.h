// The container runtime handler.
#pragma once

#include "os/internal/osservice/os_service.h"

namespace tvl::osservice {

class DockerService : public OSService {
 public:
  // Closes the runtime client and runs Init again.
  virtual void Reload() = 0;
};

}  // namespace tvl::osservice
