// The disk handler: disks, partitions, mounting, SMART, idle and fan strategies.
#pragma once

#include "os/internal/osservice/os_service.h"

#include "common/osentity/disk.h"
#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/codes.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tvl::osservice {

namespace disk {

// The reply code and the i18n keys of the disk service's errors.
inline constexpr std::string_view kCodeDisk = codes::kFail;
inline constexpr std::string_view kKeyQueryInfoFail = "error.disk.query_info_fail";
inline constexpr std::string_view kKeyParseInfoFail = "error.disk.parse_info_fail";
inline constexpr std::string_view kKeyNotExist = "error.disk.not_exist";
inline constexpr std::string_view kKeyMountFail = "error.disk.mount_fail";
inline constexpr std::string_view kKeyUnsupportedFs = "error.disk.unsupported_fs";
inline constexpr std::string_view kKeyBeingUsed = "error.disk.being_used";
inline constexpr std::string_view kKeyReadOnly = "error.disk.read_only";
inline constexpr std::string_view kKeySmartTesting = "error.disk.smart_testing";
inline constexpr std::string_view kKeyFanNotExist = "error.disk.fan_not_exist";
inline constexpr std::string_view kKeyFanStrategyNotExist = "error.disk.fan_strategy_not_exist";
inline constexpr std::string_view kKeyFanStrategySetFail = "error.disk.fan_strategy_set_fail";
inline constexpr std::string_view kKeyFanPwmOutOfRange = "error.disk.fan_pwm_out_of_range";

// An error of the disk service: code "A00500" with the key.
inline Error DiskError(std::string_view key) { return I18nError(std::string(kCodeDisk), std::string(key)); }

// True for a kernel device name as requests may carry it: not empty, no "/", not
// "." or "..", not beginning with "-", no blank or control character. Names that come
// from requests must pass it before they reach the service, whose methods refuse
// other names as not existing.
inline bool IsKernelName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.front() == '-') return false;
  for (unsigned char c : name) {
    if (c == '/' || c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

// The strategies of FanStrategyStruct and the largest manual PWM value.
inline constexpr int64_t kStrategyBench = 1;
inline constexpr int64_t kStrategyThreshold = 2;
inline constexpr int64_t kStrategyFullSpeed = 3;
inline constexpr int64_t kStrategyCustom = 4;
inline constexpr int64_t kStrategyLevel = 5;
inline constexpr int64_t kPwmMax = 255;

}  // namespace disk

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
