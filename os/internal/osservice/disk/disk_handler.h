// DiskHandler: the disk service of the OS service. It asks the operating system which
// block devices exist (`lsblk`), how they are named (`udevadm`), where they are
// mounted (the kernel's mount table), in which power state they are (`hdparm`), reads
// SMART (`smartctl`), partitions and formats (`parted`, `wipefs`, `mkfs.*`), and offers
// the fan controller's operations once the start-up task has attached it.
//
// Every program is run by name with an argument vector; a device name never enters a
// shell. Names that come from requests must pass IsKernelName before they reach a
// handler method; the methods refuse other names as not existing.
//
// The handler keeps no state besides the attached fan controller; every answer is
// read fresh. All methods are thread-safe.
//
//   auto h = std::make_shared<tvl::osservice::disk::DiskHandler>(
//       tvl::osservice::disk::DefaultDeps(setting, storage_getter));
//   h->Init();                       // start-up task in the background
//   auto disks = h->GetAllDiskInfos(false, false);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <utility>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/osentity/disk.h"
#include "common/tvlerrors/codes.h"
#include "os/internal/osservice/disk/clock.h"
#include "os/internal/osservice/disk/mountinfo.h"
#include "os/internal/osservice/disk_service.h"
#include "os/internal/osservice/setting_service.h"
#include "os/internal/osservice/storage_service.h"

namespace tvl::taskcenter {
struct TaskDO;
}

namespace tvl::osservice::disk {

class OSFanController;

// Texts of this package that several files use (the error keys, DiskError and
// IsKernelName are the service's, disk_service.h).
inline constexpr std::string_view kSettingGroup = "disk";
inline constexpr std::string_view kSettingIdleStrategy = "idle-strategy";
inline constexpr std::string_view kErrNoIdleStrategy = "no disk idle strategy";
inline constexpr std::string_view kEventMount = "block_device_mount_event";
inline constexpr std::string_view kEventUmount = "block_device_umount_event";
inline constexpr std::string_view kSelfTestTaskType = "tarvelle_disk_self_test";

// The column list of every `lsblk` call; `older` selects the Debian 11 form (no START).
std::string LsblkColumns(bool older);

// The eight lowercase hex digits of a device's automatic mount directory: XXH3-64
// (seed 0) of `link`, its four least significant bytes, least significant first.
std::string AutoMountDigits(std::string_view link);

// The kernel name of partition `number` of `disk`: "sdb" 1 -> "sdb1", "nvme0n1" 1 ->
// "nvme0n1p1" (a "p" when the disk name ends in a digit).
std::string PartitionName(std::string_view disk, int64_t number);
// True when `dev` is `disk` itself or one of its partitions by the kernel's naming
// ("sdb1" of "sdb", not "sdb10" of "sdb1", "nvme0n1p2" of "nvme0n1").
bool IsDeviceOrPartitionOf(std::string_view dev, std::string_view disk);

// The PCI path of an NVMe device from its sysfs path (udevadm --query=path): the parts
// that begin with "pci" or contain ":", up to the first "nvme" part.
Result<std::string> NVMePciPath(std::string_view devpath);

// The decoded `lsblk` JSON; NVMe disks get their PCI path as hctl through `pci_path`.
Result<osentity::LsblkInfo> DecodeLsblkOutput(std::string_view text, bool older,
                                              const std::function<std::string(const std::string&)>& pci_path);

// The listing rules of GetAllDiskInfos on decoded devices.
std::vector<osentity::BlockDevice> FilterListing(std::vector<osentity::BlockDevice> devices, bool all);

// True when the device, or one of its direct children, is mounted at "/".
bool IsSystemDisk(const osentity::BlockDevice& disk);

// Which program mounts a file-system type: nullopt when the type is refused.
struct MountProgram {
  std::string program;
  std::vector<std::string> extra;  // after the device and the directory
};
std::optional<MountProgram> MountProgramFor(const osentity::BlockDevice& bd, bool older);

// SMART: the device types of `smartctl --scan-open` ("sda" -> "sat", "nvme0" -> "nvme").
std::map<std::string, std::string> ParseSmartScan(std::string_view out);
// The `smartctl -d` type of a scanned type: "sntjmicron" -> "sat,12"; sat, scsi and
// nvme as they are; others "unsupported SMART type: <type>".
Result<std::string> SmartDeviceType(std::string_view scanned);
// The health verdict: MetricCheckPass and MetricIssues filled from the attribute table
// and the NVMe critical warning.
void CheckSMARTMetric(osentity::SMART& s);

// Partitions: whole MiB of a "953870MiB" text (fraction cut; not a number gives 0).
int64_t RawMiB(std::string_view text);
// The Debian 11 machine-readable `parted -m` listing.
Result<osentity::DiskPartitions> ParsePartedMachine(std::string_view out);
// Raw numbers filled in and the one "free" entry of an empty disk added.
void FinishPartitions(osentity::DiskPartitions& p);
// The label a format uses: blanks removed, at most 11 characters (code points).
std::string FormatLabel(std::string_view label);
// The program and arguments that format `target` ("/dev/sdb1") as `fs`; nothing for
// an unsupported file system. `uuid` is used by the ext family only.
std::optional<std::pair<std::string, std::vector<std::string>>> FormatCommand(std::string_view fs,
                                                                             const std::string& target,
                                                                             const std::string& label,
                                                                             const std::string& uuid);

// What the handler needs from the process. DefaultDeps gives working defaults.
struct Deps {
  std::shared_ptr<SettingService> setting;
  // The storage service at the moment of the call (null before it is built): the pool
  // guard of partitioning, formatting and mounting.
  std::function<std::shared_ptr<StorageService>()> storage;
  // Starts a background task (crashes caught and logged).
  std::function<void(std::function<void()>)> go;
  // Publishes an async event with a device payload to the core server.
  std::function<void(std::string_view event, const osentity::BlockDevice& bd)> publish;
  // Sets a bay LED: kind "hctl" or "nvme", id, blue, state (0 steady, 3 slow blink).
  std::function<void(const std::string& kind, const std::string& id, int state)> bay_led;
  // Switches every bay LED off (hibernation).
  std::function<void()> bay_leds_off;
  // The system mode (nullopt when it cannot be read).
  std::function<std::optional<int>()> system_mode;
  // True on Debian 11.
  std::function<bool()> older_distro;
  // Files a task with the task center.
  std::function<Status(std::shared_ptr<taskcenter::TaskDO>)> request_task;
  // The text of a catalogue key in the default language.
  std::function<std::string(std::string_view key, const std::vector<std::string>& args)> tr_default;
  // Time of the fan controller and the self-test polls.
  std::shared_ptr<Clock> clock;
  // 1 s tick and 10 s start deadline of the self-test poll.
  std::chrono::milliseconds selftest_tick{1000};
  std::chrono::milliseconds selftest_start_deadline{10000};
};
Deps DefaultDeps(std::shared_ptr<SettingService> setting,
                 std::function<std::shared_ptr<StorageService>()> storage = {});

class DiskHandler : public DiskService, public std::enable_shared_from_this<DiskHandler> {
 public:
  explicit DiskHandler(Deps deps);
  ~DiskHandler() override;
  DiskHandler(const DiskHandler&) = delete;
  DiskHandler& operator=(const DiskHandler&) = delete;

  void Check() override {}
  // Starts the start-up task (fan controller, hibernation close, drives to standby)
  // and, in mode 99, switches the bay LEDs off. Always Ok; does not wait.
  Status Init() override;
  // Stops the fan controller's tasks.
  Status Destroy() override;
  // The SMART self-test type "tarvelle_disk_self_test".
  void RegisterTaskTypes(taskcenter::TaskCenter& center) override;

  Result<osentity::LsblkInfo> GetAllDiskInfos(bool all, bool flat) override;
  Result<std::vector<osentity::BlockDevice>> GetDiskInfos(const std::vector<std::string>& names) override;
  Result<osentity::BlockDevice> GetDiskInfoByName(const std::string& name, bool inverse = false) override;
  Result<osentity::BlockDevice> GetDiskInfoByUUID(const std::string& uuid, bool inverse = false) override;
  Result<osentity::BlockDevice> GetDiskInfoByIdSymlink(const std::string& link, bool inverse = false) override;
  Result<osentity::BlockDevice> GetDiskInfoByPartNumber(const std::string& disk, int64_t number) override;
  Result<std::string> GetDiskIdSymlink(const std::string& name) override;
  osentity::BlockDevice FindRootBDWithReverseBD(const osentity::BlockDevice& bd) override;
  Result<osentity::HdparmInfo> GetDiskHdparmInfo(const osentity::BlockDevice& bd) override;
  Result<std::string> Mount(const osentity::BlockDevice& bd) override;
  Status Umount(const osentity::BlockDevice& bd) override;
  void AutoUmount(const std::string& name, const std::string& kind) override;
  bool IsDeviceMounted(const std::string& name) override;
  Status SetDiskIdleStrategy(const osentity::DiskIdleStrategyStruct& s) override;
  Result<osentity::DiskIdleStrategyStruct> GetDiskIdleStrategy() override;

  Status EnableSMARTSupport(const osentity::BlockDevice& bd) override;
  Status DisableSMARTSupport(const osentity::BlockDevice& bd) override;
  Result<osentity::SMART> GetDiskSMARTInfo(const osentity::BlockDevice& bd) override;
  Status StartSMARTSelfTest(const osentity::UserGroupNamespace& ugn, int64_t test_type,
                            const osentity::BlockDevice& bd) override;
  // The body of a self-test task: starts the drive's test and follows its remaining
  // percentage until it ends, the task is cancelled, or no test shows within the
  // start deadline ("i/o timeout").
  Status RunSelfTest(taskcenter::TaskDO& task, const std::string& name, int64_t test_type);

  Result<osentity::DiskPartitions> GetDiskPartitions(const std::string& name) override;
  Status CreatePartition(const osentity::CreatePartitionParam& p) override;
  Status DeletePartition(osentity::DeletePartitionParam p) override;
  Status Format(osentity::FormatPartitionParam p) override;

  Result<std::vector<osentity::FanStruct>> GetFanList() override;
  Result<osentity::FanStrategyStruct> GetFanStrategy(const std::string& sensor) override;
  Status SetFanStrategy(const std::string& sensor, const osentity::FanStrategyStruct& s) override;
  void TempCloseFan() override;

  // Attaches a fan controller (the start-up task does; tests may too).
  void AttachFanController(std::shared_ptr<OSFanController> fans);
  std::shared_ptr<OSFanController> FanController();

  // The mount table in force (the root's copy of the kernel's).
  std::vector<MountEntry> MountTable();
  const Deps& deps() const { return deps_; }

 private:
  Result<osentity::LsblkInfo> RunLsblk(std::vector<std::string> args);
  Result<std::string> GenAutoMountPoint(const std::string& name);
  void DoUmountByMountPoint(const std::string& dir);
  void LightMountedDisk(const osentity::BlockDevice& disk);
  // The refusals of partitioning and formatting: the system disk, a read-only device,
  // a device of a pool, a mounted device.
  Status CheckChangeable(const osentity::BlockDevice& target);
  Result<std::string> SmartType(const std::string& name);

  Deps deps_;
  std::mutex fan_mu_;
  std::shared_ptr<OSFanController> fans_;
  std::stop_source stop_;
};

}  // namespace tvl::osservice::disk
