// The system handler: power schedule, compositor, time zone and the udev listener.
#pragma once

#include "os/internal/osservice/os_service.h"

#include <functional>
#include <string>
#include <vector>

namespace tvl::osservice {

class SystemService : public OSService {
 public:
  // Adds a callback for kind ("sata", "usb", "nvme") and action ("add",
  // "remove"); every callback of a key runs, each on a task of its own, with the
  // kernel device path.
  virtual void UdevRegister(const std::string& kind, const std::string& action,
                            std::function<void(const std::string&)> callback) = 0;
  // Starts the HDMI desktop compositor whose background is the first picture,
  // annotated with the device's addresses and version.
  virtual void InitWestonDaemon(const std::vector<std::string>& paths) = 0;
  // Redraws the desktop background when the own IPv4 addresses changed and restarts
  // the compositor; without force nothing while the HDMI player holds the display.
  virtual Status RestartWeston(bool force) = 0;
};

}  // namespace tvl::osservice
