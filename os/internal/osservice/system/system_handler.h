// SystemHandler: the system service of the OS service. So far it carries the udev
// listener: one `udevadm monitor` follower for the whole process, whose block-device
// events ("add"/"remove" of whole disks) are handed to the callbacks registered for
// their kind ("usb", "sata", "nvme"), each callback on a task of its own with the
// kernel device path. The kind comes from the device path: a USB bus, an NVMe
// controller, or an ATA port.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/internal/osservice/system_service.h"

namespace tvl::osservice {

struct UdevEvent {
  std::string action;   // "add", "remove"
  std::string devpath;  // "/devices/.../block/sdb"
  std::string kind;     // "usb", "sata", "nvme"
};

// One "KERNEL[...] add /devices/... (block)" line of `udevadm monitor --kernel`;
// nothing for other lines and for devices of no known kind.
std::optional<UdevEvent> ParseUdevLine(std::string_view line);

class SystemHandler : public SystemService {
 public:
  // `go` starts a callback's task (default: SafeGo).
  explicit SystemHandler(std::function<void(std::function<void()>)> go = {});
  ~SystemHandler() override;

  void Check() override {}
  // Starts the udev follower.
  Status Init() override;
  // Stops the follower and waits for its thread.
  Status Destroy() override;

  void UdevRegister(const std::string& kind, const std::string& action,
                    std::function<void(const std::string&)> callback) override;
  // The HDMI desktop is not part of this handler yet: both do nothing.
  void InitWestonDaemon(const std::vector<std::string>&) override {}
  Status RestartWeston(bool) override { return Ok(); }

  // Hands one event to its callbacks (the follower does; tests may too).
  void Dispatch(const UdevEvent& ev);

 private:
  void Follow(std::stop_token stop);

  std::function<void(std::function<void()>)> go_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::function<void(const std::string&)>>> callbacks_;
  int child_ = -1;
  std::jthread follower_;
};

}  // namespace tvl::osservice
