// The disk handler: disks, partitions, mounting, SMART, idle and fan strategies.
#pragma once

#include "os/internal/osservice/os_service.h"

#include "common/osentity/disk.h"

#include <string>

namespace tvl::osservice {

class DiskService : public OSService {
 public:
  // Unmounts what the device (kernel path, kind) left mounted.
  virtual void AutoUmount(const std::string& dev_path, const std::string& kind) = 0;
  // The /dev/disk/by-id link name of a kernel disk name.
  virtual Result<std::string> GetDiskIdSymlink(const std::string& name) = 0;
  virtual bool IsDeviceMounted(const std::string& dev) = 0;
  // Stops the fans for a moment (before a power-off).
  virtual void TempCloseFan() = 0;
  virtual osentity::BlockDevice FindRootBDWithReverseBD(const osentity::BlockDevice& bd) = 0;
  virtual Result<osentity::LsblkInfo> GetAllDiskInfos(bool with_smart, bool with_usage) = 0;
  virtual Result<osentity::BlockDevice> GetDiskInfoByIdSymlink(const std::string& link) = 0;
  virtual Result<osentity::BlockDevice> GetDiskInfoByName(const std::string& name) = 0;
  virtual Result<osentity::BlockDevice> GetDiskInfoByUUID(const std::string& uuid) = 0;
  virtual Result<osentity::SMART> GetDiskSMARTInfo(const osentity::BlockDevice& bd) = 0;
  // Mounts the device; returns its mount point.
  virtual Result<std::string> Mount(const osentity::BlockDevice& bd) = 0;
};

}  // namespace tvl::osservice
