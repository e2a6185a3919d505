// Hot-plug of disks: when a disk or a USB storage device appears, what it holds is
// mounted for the core server; when it goes, its mounts go. Disks of a storage pool
// are never mounted here, they only get their bay LED. A USB file system carrying
// ".tarvelle/recovery.flag" with this appliance's serial number resets the appliance.
//
// The handlers are registered with the system service's udev listener
// (UdevRegister) for "usb", "sata" and "nvme" with "add" and "remove"; each receives a
// kernel device path and uses its last element, the device name.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/osentity/disk.h"
#include "os/internal/osservice/disk_service.h"
#include "os/internal/osservice/storage_service.h"
#include "os/internal/osservice/system_service.h"

namespace tvl::udev {

inline constexpr std::string_view kRecoveryFlag = ".tarvelle/recovery.flag";
inline constexpr std::string_view kSerialFile = "/oem/tarvelle-sn";
inline constexpr std::string_view kRootBackup = "/root/tarvelle.backup";
inline constexpr std::string_view kSystemData = "/userdata/tarvelle";

struct Deps {
  std::shared_ptr<osservice::DiskService> disk;
  // The pool guard at the time of the call (null: no pool exists yet).
  std::function<std::shared_ptr<osservice::StorageService>()> storage;
  std::function<void(const std::string& kind, const std::string& id, int state)> bay_led;
  // The appliance's serial number, trimmed ("" when missing).
  std::function<std::string()> serial;
  // The reset of a matching recovery flag (mode 2, stop NATS, remove the system data,
  // reboot).
  std::function<void()> reset;
  std::function<void(std::function<void()>)> go;
};
// The process's services and the real reset.
Deps DefaultDeps();

class AutoMount {
 public:
  explicit AutoMount(Deps deps) : d_(std::move(deps)) {}

  void AutoMountUsbDev(const std::string& devpath);
  void AutoMountDiskDev(const std::string& devpath);
  void AutoUmountUsbDev(const std::string& devpath);
  void AutoUmountDiskDev(const std::string& devpath);
  // Registers the six handlers and starts the scan of the disks already present.
  void Register(osservice::SystemService& system);
  // True when the mount point holds a recovery flag that allows the reset: the flag's
  // trimmed content equals the serial number, and a missing or empty serial never
  // matches.
  bool RecoveryFlagMatches(const std::string& mount_point);

 private:
  void DoMount(const osentity::BlockDevice& bd);
  void CheckRecovery(const std::string& mount_point);
  void Led(const osentity::BlockDevice& bd, int state);

  Deps d_;
};

// Registers the handlers with the process's system service (the start-up step for
// udev handlers). Does nothing when the system or disk service is missing.
void RegisterHandler();

}  // namespace tvl::udev
