// The disk handler: disks, partitions, mounting, SMART, idle and fan strategies.
#pragma once

#include "os/internal/osservice/os_service.h"

#include "common/osentity/disk.h"
#include "common/osentity/owner_triple.h"

#include <string>
#include <vector>

namespace tvl::osservice {

class DiskService : public OSService {
 public:
  // Every listed block device (tree form unless `flat`). Without `all` the read-only,
  // eMMC devices and the system disk are dropped (the system disk comes back last
  // with its spare partitions only); ZFS volumes are never listed.
  virtual Result<osentity::LsblkInfo> GetAllDiskInfos(bool all, bool flat) = 0;
  // The named devices in the given order; any missing one is an error.
  virtual Result<std::vector<osentity::BlockDevice>> GetDiskInfos(const std::vector<std::string>& names) = 0;
  // One device with its children; with `inverse` its parents as children instead.
  virtual Result<osentity::BlockDevice> GetDiskInfoByName(const std::string& name, bool inverse = false) = 0;
  virtual Result<osentity::BlockDevice> GetDiskInfoByUUID(const std::string& uuid, bool inverse = false) = 0;
  virtual Result<osentity::BlockDevice> GetDiskInfoByIdSymlink(const std::string& link, bool inverse = false) = 0;
  // Partition `number` of a disk (sda 2 -> sda2, nvme0n1 2 -> nvme0n1p2).
  virtual Result<osentity::BlockDevice> GetDiskInfoByPartNumber(const std::string& disk, int64_t number) = 0;
  // The /dev/disk/by-id link name of a kernel disk name.
  virtual Result<std::string> GetDiskIdSymlink(const std::string& name) = 0;
  // The device reached by following first children (the disk of an inverse record).
  virtual osentity::BlockDevice FindRootBDWithReverseBD(const osentity::BlockDevice& bd) = 0;
  // The drive's power state ("hdparm -C").
  virtual Result<osentity::HdparmInfo> GetDiskHdparmInfo(const osentity::BlockDevice& bd) = 0;
  // Mounts the device; returns its mount point.
  virtual Result<std::string> Mount(const osentity::BlockDevice& bd) = 0;
  virtual Status Umount(const osentity::BlockDevice& bd) = 0;
  // Unmounts what the device (kernel name, transport kind) and its partitions left mounted.
  virtual void AutoUmount(const std::string& name, const std::string& kind) = 0;
  // True when the device or one of its partitions is mounted.
  virtual bool IsDeviceMounted(const std::string& name) = 0;
  virtual Status SetDiskIdleStrategy(const osentity::DiskIdleStrategyStruct& s) = 0;
  virtual Result<osentity::DiskIdleStrategyStruct> GetDiskIdleStrategy() = 0;

  virtual Status EnableSMARTSupport(const osentity::BlockDevice& bd) = 0;
  virtual Status DisableSMARTSupport(const osentity::BlockDevice& bd) = 0;
  virtual Result<osentity::SMART> GetDiskSMARTInfo(const osentity::BlockDevice& bd) = 0;
  // Files a self-test task (1 short, 2 long) for the requesting space.
  virtual Status StartSMARTSelfTest(const osentity::UserGroupNamespace& ugn, int64_t test_type,
                                    const osentity::BlockDevice& bd) = 0;

  virtual Result<osentity::DiskPartitions> GetDiskPartitions(const std::string& name) = 0;
  virtual Status CreatePartition(const osentity::CreatePartitionParam& p) = 0;
  virtual Status DeletePartition(osentity::DeletePartitionParam p) = 0;
  virtual Status Format(osentity::FormatPartitionParam p) = 0;

  // The fan controller's operations; before it is attached they answer
  // "error.disk.fan_not_exist".
  virtual Result<std::vector<osentity::FanStruct>> GetFanList() = 0;
  virtual Result<osentity::FanStrategyStruct> GetFanStrategy(const std::string& sensor) = 0;
  virtual Status SetFanStrategy(const std::string& sensor, const osentity::FanStrategyStruct& s) = 0;
  // Stops the fans for a moment (before a power-off).
  virtual void TempCloseFan() = 0;
};

}  // namespace tvl::osservice
