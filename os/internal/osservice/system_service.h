// The system handler: power schedule, compositor, time zone and the udev listener.
#pragma once

#include "os/internal/osservice/os_service.h"

#include <functional>
#include <string>

namespace tvl::osservice {

class SystemService : public OSService {
 public:
  // Adds a callback for kind ("sata", "usb", "nvme") and action ("add",
  // "remove"); every callback of a key runs, each on a task of its own, with the
  // kernel device path.
  virtual void UdevRegister(const std::string& kind, const std::string& action,
                            std::function<void(const std::string&)> callback) = 0;
};

}  // namespace tvl::osservice
