// Disk, partition, SMART, fan, idle, storage-pool, vdev, dataset and quota records of
// the storage services. Sizes are bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/jsonrec/jsonrec.h"
#include "common/tvlerrors/error.h"

namespace tvl::osconst {
using FileSystem = std::string;  // the pool file-system kind, "zfs"
using ZPoolState = std::string;  // "ONLINE", "DEGRADED", ...
using VDevState = std::string;
using VDevType = std::string;
using VDevClass = std::string;
using FanType = std::string;
using FanStrategy = int64_t;
}  // namespace tvl::osconst

namespace tvl::osentity {

using tvl::jsonrec::from_json;
using tvl::jsonrec::to_json;

// A block device as `lsblk` prints it in its JSON mode (sizes in bytes). Both
// distributions print the same fields; FsNumber is how the file-system sizes ("fssize",
// "fsused", "fsavail") come: numbers in the current one, text in the older one.
// Parent: the holding device, without its children; set by the caller or the converter.
template <class FsNumber>
struct BlockDeviceOf {
  // CopyFields in disk.cc copies these members one by one, because the two instantiations are
  // unrelated types. A field added here needs a line there too; without it, the field is lost for
  // the older distribution while the current one still reads it.
  std::string Name;
  std::string Hctl;
  std::string Type;
  std::string Vendor;
  std::string Model;
  std::string Rev;
  bool RO = false;
  std::string Tran;
  std::string Serial;
  // A number in both forms; just the three file-system sizes change type with FsNumber.
  int64_t Size = 0;
  std::string Mountpoint;
  std::string Label;
  std::string UUID;
  // lsblk reports a disk that belongs to a ZFS pool as "zfs_member", which is not the same text as
  // the pool kind "zfs" in osconst::FileSystem.
  std::string FsType;
  std::string FsVer;
  // The braces give 0 for int64_t and empty text for std::string. The converter reads the older
  // text as a whole decimal number: "1048576" becomes 1048576, while "", "12K" and
  // "9223372036854775808" (one past the int64_t maximum) become 0. A 0 can therefore mean
  // "unknown" as well as "nothing".
  FsNumber FsSize{};
  FsNumber FsUsed{};
  // Text in both forms, with the percent sign as in "42%", so the converter copies it as it stands
  // and does not run it through its number parser.
  std::string FsUsePercent;
  FsNumber FsAvail{};
  std::string PartLabel;
  std::string PartUUID;
  std::string PTType;
  // An offset, not a size: lsblk counts it in sectors of 512 bytes, so 2048 means 1048576 bytes
  // into the disk.
  int64_t Start = 0;
  // Has no entry in JsonFields, so parsing leaves it null. A child shares a childless copy of its
  // holder, which avoids the ownership loop that a parent owning its children would form. For sda
  // with sda1 and sda2, the converter gives both partitions the same copy of sda. That copy is a
  // snapshot: later changes to the real device do not reach it.
  std::shared_ptr<const BlockDeviceOf> Parent;
  // Not a column of lsblk, so plain lsblk output leaves it empty.
  std::vector<std::string> Pools;
  // Held by value, so copying a device copies its whole subtree. A vector member may name the
  // still incomplete enclosing type since C++17. lsblk leaves the key out for a device that holds
  // nothing, hence O in the table.
  std::vector<BlockDeviceOf> Children;
  // One table serves both instantiations, and the member types decide whether "fssize" is read as
  // a number or as text. DecodeLsblk therefore has to be told which distribution printed the text:
  // sizes printed as text do not parse as an LsblkInfo.
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = BlockDeviceOf;
    return std::make_tuple(F("name", &T::Name),
                           F("hctl", &T::Hctl),
                           F("type", &T::Type),
                           F("vendor", &T::Vendor),
                           F("model", &T::Model),
                           F("rev", &T::Rev),
                           F("ro", &T::RO),
                           F("tran", &T::Tran),
                           F("serial", &T::Serial),
                           F("size", &T::Size),
                           F("mountpoint", &T::Mountpoint),
                           F("label", &T::Label),
                           F("uuid", &T::UUID),
                           F("fstype", &T::FsType),
                           F("fsver", &T::FsVer),
                           F("fssize", &T::FsSize),
                           F("fsused", &T::FsUsed),
                           F("fsuse%", &T::FsUsePercent),
                           F("fsavail", &T::FsAvail),
                           F("partlabel", &T::PartLabel),
                           F("partuuid", &T::PartUUID),
                           F("pttype", &T::PTType),
                           F("start", &T::Start),
                           F("pools", &T::Pools),
                           O("children", &T::Children));
  }
};

using BlockDevice = BlockDeviceOf<int64_t>;
// The same record as the older distribution's `lsblk` prints it: file-system sizes as text.
using BlockDeviceDebian11 = BlockDeviceOf<std::string>;

// The top level of lsblk's JSON: one list of root devices with what they hold nested beneath them.
// It is a template so that older output can first be parsed in its own form and then converted
// root by root.
template <class Device>
struct LsblkInfoOf {
  std::vector<Device> BlockDevices;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = LsblkInfoOf;
    return std::make_tuple(F("blockdevices", &T::BlockDevices));
  }
};

using LsblkInfo = LsblkInfoOf<BlockDevice>;
using LsblkInfoDebian11 = LsblkInfoOf<BlockDeviceDebian11>;

struct HdparmInfo {
  // Free text, repeated in DiskInfoRes beside the device record. hdparm itself words the state as
  // "active/idle" or "standby".
  std::string RunningMode;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = HdparmInfo;
    return std::make_tuple(F("runningMode", &T::RunningMode));
  }
};

struct DiskInfoRes {
  // Unset when there is no device record, so test it before use. When it is set, the JSON shows
  // the device and its children but not its Parent.
  std::optional<BlockDevice> DiskInfo;
  std::string RunningMode;
  // A record that nobody filled also holds 0, so 0 alone does not prove that a slot was found.
  int64_t SlotNum = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = DiskInfoRes;
    return std::make_tuple(F("diskInfo", &T::DiskInfo),
                           F("runningMode", &T::RunningMode),
                           F("slotNum", &T::SlotNum));
  }
};

// parted prints start, end and size as text with a unit, such as "1048576B". The Raw members are
// integer twins with camelCase keys that parted does not print, so they stay 0 until other code
// derives them.
struct DiskPartitionInfo {
  int64_t Number = 0;
  std::string Start;
  int64_t RawStart = 0;
  std::string End;
  int64_t RawEnd = 0;
  std::string Size;
  // parted's end is inclusive, so in bytes a size is end - start + 1: from 1048576 to 2097151 is
  // 1048576 bytes.
  int64_t RawSize = 0;
  std::string Type;
  std::string Name;
  std::string Filesystem;
  std::vector<std::string> Flags;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = DiskPartitionInfo;
    return std::make_tuple(F("number", &T::Number),
                           F("start", &T::Start),
                           F("rawStart", &T::RawStart),
                           F("end", &T::End),
                           F("rawEnd", &T::RawEnd),
                           F("size", &T::Size),
                           F("rawSize", &T::RawSize),
                           F("type", &T::Type),
                           F("name", &T::Name),
                           F("filesystem", &T::Filesystem),
                           F("flags", &T::Flags));
  }
};

// The "disk" object of `parted`'s JSON.
struct DiskPartitionDisk {
  std::string Path;
  std::string Size;
  // The key "rawSize" is not one of parted's, whose names use hyphens, as in
  // "logical-sector-size". Keep the two spellings apart when adding fields.
  int64_t RawSize = 0;
  std::string Model;
  std::string Transport;
  // The logical size is the unit of addressing, the physical size the unit the disk writes. With
  // 512 and 4096, a partition at byte 1048576 is aligned (256 physical sectors), one at 63 * 512 =
  // 32256 is not (7.875 sectors).
  int64_t LogicalSectorSize = 0;
  int64_t PhysicalSectorSize = 0;
  // parted's word for the type of the partition table, such as "gpt" or "msdos". It corresponds to
  // PTType of a block device, not to that record's Label, which names a file system.
  std::string Label;
  int64_t MaxPartitions = 0;
  std::vector<DiskPartitionInfo> Partitions;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = DiskPartitionDisk;
    return std::make_tuple(F("path", &T::Path),
                           F("size", &T::Size),
                           F("rawSize", &T::RawSize),
                           F("model", &T::Model),
                           F("transport", &T::Transport),
                           F("logical-sector-size", &T::LogicalSectorSize),
                           F("physical-sector-size", &T::PhysicalSectorSize),
                           F("label", &T::Label),
                           F("max-partitions", &T::MaxPartitions),
                           F("partitions", &T::Partitions));
  }
};

// parted puts its whole answer under the single key "disk", and this wrapper matches that level.
struct DiskPartitions {
  DiskPartitionDisk Disk;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = DiskPartitions;
    return std::make_tuple(F("disk", &T::Disk));
  }
};

struct CreatePartitionParam {
  std::string DeviceName;
  // False by default, so a request has to ask for a new table outright. Writing one discards the
  // partition entries already on the disk.
  bool NewPartitionTable = false;
  int64_t DeviceSize = 0;
  // Two plain integers: the record does not check that the start comes before the end or that the
  // end lies within DeviceSize. The code that acts on the request has to.
  int64_t RawStart = 0;
  int64_t RawEnd = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = CreatePartitionParam;
    return std::make_tuple(F("deviceName", &T::DeviceName),
                           F("newPartitionTable", &T::NewPartitionTable),
                           F("deviceSize", &T::DeviceSize),
                           F("rawStart", &T::RawStart),
                           F("rawEnd", &T::RawEnd));
  }
};

struct DeletePartitionParam {
  std::string DeviceName;
  int64_t PartNumber = 0;
  // Entered with O, since DeviceName and PartNumber already identify the partition. The device
  // name of a partition is not a plain join of the two: sda and 1 give sda1, but nvme0n1 and 1
  // give nvme0n1p1.
  std::string PartDeviceName;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = DeletePartitionParam;
    return std::make_tuple(F("deviceName", &T::DeviceName),
                           F("partNumber", &T::PartNumber),
                           O("partDeviceName", &T::PartDeviceName));
  }
};

struct FormatPartitionParam {
  std::string DeviceName;
  int64_t PartNumber = 0;
  osconst::FileSystem FS;
  std::string UUID;
  std::string Label;
  // Has no entry in JsonFields, so a request cannot supply it; the service's own code sets it.
  // Test it before use.
  std::optional<BlockDevice> Device;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = FormatPartitionParam;
    return std::make_tuple(F("deviceName", &T::DeviceName),
                           F("partNumber", &T::PartNumber),
                           F("fs", &T::FS),
                           F("uuid", &T::UUID),
                           F("label", &T::Label));
  }
};

// smartctl wraps some texts in an object with the one key "string", so such a text needs a record
// of its own.
struct SmartString {
  std::string String;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartString;
    return std::make_tuple(F("string", &T::String));
  }
};

// A numeric code with smartctl's wording for it. Compare the number and show the text.
struct SmartValueString {
  int64_t Value = 0;
  std::string String;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartValueString;
    return std::make_tuple(F("value", &T::Value),
                           F("string", &T::String));
  }
};

struct SmartctlVersion {
  // The parts of the version in order, major first. Compare them part by part as numbers: as text,
  // minor 10 would sort before minor 9.
  std::vector<int64_t> Version;
  std::string SvnRevision;
  std::string PlatformInfo;
  std::string BuildInfo;
  std::vector<std::string> Argv;
  SmartString DriveDatabaseVersion;
  // smartctl's exit status is a bit mask. Bits 0 to 2 report that a command failed, the higher
  // bits describe the disk: 64 (bit 6) says that the error log has entries, while the output is
  // still good. A test for non-zero would throw such output away.
  int64_t ExitStatus = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartctlVersion;
    return std::make_tuple(F("version", &T::Version),
                           F("svn_revision", &T::SvnRevision),
                           F("platform_info", &T::PlatformInfo),
                           F("build_info", &T::BuildInfo),
                           F("argv", &T::Argv),
                           F("drive_database_version", &T::DriveDatabaseVersion),
                           F("exit_status", &T::ExitStatus));
  }
};

struct SmartLocalTime {
  // Seconds since the epoch, as the C type time_t has it; multiply by 1000 before comparing it
  // with a time in ms.
  int64_t TimeT = 0;
  std::string Asctime;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartLocalTime;
    return std::make_tuple(F("time_t", &T::TimeT),
                           F("asctime", &T::Asctime));
  }
};

struct SmartDevice {
  std::string Name;
  // smartctl's display form, which may add the access type to the name, as in "/dev/sda [SAT]".
  // Use Name to open or match a device.
  std::string InfoName;
  std::string Type;
  // Tells which sections of SMART mean something: "ATA" goes with the ata_ ones, "NVMe" with the
  // NVMe health log.
  std::string Protocol;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartDevice;
    return std::make_tuple(F("name", &T::Name),
                           F("info_name", &T::InfoName),
                           F("type", &T::Type),
                           F("protocol", &T::Protocol));
  }
};

// A world-wide name split into its parts. For the common type 5 the full 64-bit number is naa <<
// 60 | oui << 36 | id: 5, 0x001122 and 3 give 0x5001122000000003.
struct SmartWWN {
  int64_t Naa = 0;
  int64_t Oui = 0;
  int64_t ID = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartWWN;
    return std::make_tuple(F("naa", &T::Naa),
                           F("oui", &T::Oui),
                           F("id", &T::ID));
  }
};

struct SmartUserCapacity {
  // Counted in logical blocks, so blocks times the logical block size is Bytes: 1953525168 * 512 =
  // 1000204886016.
  int64_t Blocks = 0;
  int64_t Bytes = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartUserCapacity;
    return std::make_tuple(F("blocks", &T::Blocks),
                           F("bytes", &T::Bytes));
  }
};

struct SmartFormFactor {
  // The drive's numeric code; Name has the readable form, such as "2.5 inches".
  int64_t AtaValue = 0;
  std::string Name;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartFormFactor;
    return std::make_tuple(F("ata_value", &T::AtaValue),
                           F("name", &T::Name));
  }
};

struct SmartTrim {
  bool Supported = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartTrim;
    return std::make_tuple(F("supported", &T::Supported));
  }
};

struct SmartAtaVersion {
  std::string String;
  // In ATA this is a bit mask of the standards the drive claims, not one version number: 1008 is
  // 0x3F0, bits 4 to 9. Show String to a user.
  int64_t MajorValue = 0;
  int64_t MinorValue = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartAtaVersion;
    return std::make_tuple(F("string", &T::String),
                           F("major_value", &T::MajorValue),
                           F("minor_value", &T::MinorValue));
  }
};

struct SmartSataVersion {
  std::string String;
  int64_t Value = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartSataVersion;
    return std::make_tuple(F("string", &T::String),
                           F("value", &T::Value));
  }
};

// The speed in bits per second is UnitsPerSecond * BitsPerUnit: 60 * 100000000 = 6000000000, which
// smartctl words as "6.0 Gb/s".
struct SmartInterfaceSpeedValue {
  int64_t SataValue = 0;
  std::string String;
  int64_t UnitsPerSecond = 0;
  int64_t BitsPerUnit = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartInterfaceSpeedValue;
    return std::make_tuple(F("sata_value", &T::SataValue),
                           F("string", &T::String),
                           F("units_per_second", &T::UnitsPerSecond),
                           F("bits_per_unit", &T::BitsPerUnit));
  }
};

struct SmartInterfaceSpeed {
  SmartInterfaceSpeedValue Max;
  // The speed the link runs at now. Below Max, the drive is connected more slowly than it could
  // be, for example through an older port.
  SmartInterfaceSpeedValue Current;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartInterfaceSpeed;
    return std::make_tuple(F("max", &T::Max),
                           F("current", &T::Current));
  }
};

// Two separate facts: a drive can have SMART available and still have it switched off.
struct SmartSupportInfo {
  bool Available = false;
  bool Enabled = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartSupportInfo;
    return std::make_tuple(F("available", &T::Available),
                           F("enabled", &T::Enabled));
  }
};

struct SmartStatusInfo {
  // The drive's own overall verdict. False is also the value before anything is read, so a missing
  // status looks like a failed one unless the reader checks that smartctl gave a status.
  bool Passed = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartStatusInfo;
    return std::make_tuple(F("passed", &T::Passed));
  }
};

struct SmartOfflineDataCollection {
  SmartValueString Status;
  // The time a full offline collection takes, not the time left of one that is running.
  int64_t CompletionSeconds = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartOfflineDataCollection;
    return std::make_tuple(F("status", &T::Status),
                           F("completion_seconds", &T::CompletionSeconds));
  }
};

struct SmartSelfTestStatus {
  // In ATA the high four bits hold the result and the low four the tens of percent left. 249 is
  // 0xF9: a test in progress with 90 percent to go, which RemainingPercent gives as 90.
  int64_t Value = 0;
  std::string String;
  int64_t RemainingPercent = 0;
  // Says something about a finished test. While one runs there is no result yet, and false must
  // not be read as a failure.
  bool Passed = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartSelfTestStatus;
    return std::make_tuple(F("value", &T::Value),
                           F("string", &T::String),
                           F("remaining_percent", &T::RemainingPercent),
                           F("passed", &T::Passed));
  }
};

// The drive's recommended waits, in minutes, before asking for the result of a self-test of that
// kind. They are estimates and do not show that a test is running.
struct SmartPollingMinutes {
  int64_t Short = 0;
  int64_t Extended = 0;
  int64_t Conveyance = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartPollingMinutes;
    return std::make_tuple(F("short", &T::Short),
                           F("extended", &T::Extended),
                           F("conveyance", &T::Conveyance));
  }
};

struct SmartSelfTest {
  SmartSelfTestStatus Status;
  SmartPollingMinutes PollingMinutes;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartSelfTest;
    return std::make_tuple(F("status", &T::Status),
                           F("polling_minutes", &T::PollingMinutes));
  }
};

struct SmartCapabilities {
  // The raw bytes behind the flags below. A first byte of 91 is 64 + 16 + 8 + 2 + 1, which sets
  // selective self-test, self-tests, surface scan and immediate offline, but not conveyance (32)
  // or abort on a new command (4).
  std::vector<int64_t> Values;
  bool ExecOfflineImmediateSupported = false;
  bool OfflineIsAbortedUponNewCmd = false;
  bool OfflineSurfaceScanSupported = false;
  bool SelfTestsSupported = false;
  bool ConveyanceSelfTestSupported = false;
  bool SelectiveSelfTestSupported = false;
  bool AttributeAutosaveEnabled = false;
  bool ErrorLoggingSupported = false;
  bool GpLoggingSupported = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartCapabilities;
    return std::make_tuple(F("values", &T::Values),
                           F("exec_offline_immediate_supported", &T::ExecOfflineImmediateSupported),
                           F("offline_is_aborted_upon_new_cmd", &T::OfflineIsAbortedUponNewCmd),
                           F("offline_surface_scan_supported", &T::OfflineSurfaceScanSupported),
                           F("self_tests_supported", &T::SelfTestsSupported),
                           F("conveyance_self_test_supported", &T::ConveyanceSelfTestSupported),
                           F("selective_self_test_supported", &T::SelectiveSelfTestSupported),
                           F("attribute_autosave_enabled", &T::AttributeAutosaveEnabled),
                           F("error_logging_supported", &T::ErrorLoggingSupported),
                           F("gp_logging_supported", &T::GpLoggingSupported));
  }
};

// The ATA drive's general SMART data: offline collection, self-test state and what the drive is
// able to do. An NVMe drive has no such section, and here that looks like zeros and false.
struct AtaSmartDataInfo {
  SmartOfflineDataCollection OfflineDataCollection;
  SmartSelfTest SelfTest;
  SmartCapabilities Capabilities;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = AtaSmartDataInfo;
    return std::make_tuple(F("offline_data_collection", &T::OfflineDataCollection),
                           F("self_test", &T::SelfTest),
                           F("capabilities", &T::Capabilities));
  }
};

struct AtaSctCapabilitiesInfo {
  // The raw capability word; the three flags below are single bits of it, picked out by smartctl.
  int64_t Value = 0;
  bool ErrorRecoveryControlSupported = false;
  bool FeatureControlSupported = false;
  bool DataTableSupported = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = AtaSctCapabilitiesInfo;
    return std::make_tuple(F("value", &T::Value),
                           F("error_recovery_control_supported", &T::ErrorRecoveryControlSupported),
                           F("feature_control_supported", &T::FeatureControlSupported),
                           F("data_table_supported", &T::DataTableSupported));
  }
};

struct SMARTAttributeFlags {
  // The bits behind the six flags, from prefailure (1) up to auto-keep (32). 51 is 32 + 16 + 2 +
  // 1: prefailure, updated online, event count and auto-keep, which smartctl prints as "PO--CK ".
  int64_t Value = 0;
  std::string String;
  bool Prefailure = false;
  bool UpdatedOnline = false;
  bool Performance = false;
  bool ErrorRate = false;
  bool EventCount = false;
  bool AutoKeep = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SMARTAttributeFlags;
    return std::make_tuple(F("value", &T::Value),
                           F("string", &T::String),
                           F("prefailure", &T::Prefailure),
                           F("updated_online", &T::UpdatedOnline),
                           F("performance", &T::Performance),
                           F("error_rate", &T::ErrorRate),
                           F("event_count", &T::EventCount),
                           F("auto_keep", &T::AutoKeep));
  }
};

struct SMARTAttributeRaw {
  // A vendor-defined number that may pack several readings, so it can look absurdly large.
  // 193274839070 holds 30 in its low 16 bits and 20 and 45 in the two words above; String has
  // smartctl's readable form.
  int64_t Value = 0;
  std::string String;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SMARTAttributeRaw;
    return std::make_tuple(F("value", &T::Value),
                           F("string", &T::String));
  }
};

struct SMARTAttributeEntry {
  int64_t ID = 0;
  std::string Name;
  // A normalised figure where higher is better, unlike the raw one. The attribute fails when Value
  // drops to Thresh or below. With Value 100, Worst 5 and Thresh 10 it is fine now but failed at
  // some time.
  int64_t Value = 0;
  int64_t Worst = 0;
  int64_t Thresh = 0;
  // smartctl writes "now", "past" or an empty text; the empty text means that the attribute has
  // not failed.
  std::string WhenFailed;
  SMARTAttributeFlags Flags;
  SMARTAttributeRaw Raw;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SMARTAttributeEntry;
    return std::make_tuple(F("id", &T::ID),
                           F("name", &T::Name),
                           F("value", &T::Value),
                           F("worst", &T::Worst),
                           F("thresh", &T::Thresh),
                           F("when_failed", &T::WhenFailed),
                           F("flags", &T::Flags),
                           F("raw", &T::Raw));
  }
};

struct SMARTAttribute {
  int64_t Revision = 0;
  // Drives report different sets of attributes and the ids have gaps, so look an entry up by its
  // ID, not by its index.
  std::vector<SMARTAttributeEntry> Table;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SMARTAttribute;
    return std::make_tuple(F("revision", &T::Revision),
                           F("table", &T::Table));
  }
};

// The health log of an NVMe drive, the counterpart of the ATA attribute table. Its counters are
// defined by the NVMe standard, so they need no vendor-specific decoding.
struct NvmeSmartHealthInformationLogInfo {
  // A bit mask of warnings, for example for low spare space or for temperature. Anything but 0
  // needs attention.
  int64_t CriticalWarning = 0;
  int64_t Temperature = 0;
  // A percentage that falls as spare blocks are used up; the drive warns once it is below
  // AvailableSpareThreshold.
  int64_t AvailableSpare = 0;
  int64_t AvailableSpareThreshold = 0;
  // An estimate of the wear against the rated life. It may pass 100 on a drive that still works,
  // so do not clamp it or take 100 minus it without a check.
  int64_t PercentageUsed = 0;
  // One data unit is 1000 blocks of 512 bytes, that is 512000 bytes: 2000000 units are
  // 1024000000000 bytes. HostReads and HostWrites count commands instead.
  int64_t DataUnitsRead = 0;
  int64_t DataUnitsWritten = 0;
  int64_t HostReads = 0;
  int64_t HostWrites = 0;
  int64_t ControllerBusyTime = 0;
  int64_t PowerCycles = 0;
  int64_t PowerOnHours = 0;
  int64_t UnsafeShutdowns = 0;
  int64_t MediaErrors = 0;
  int64_t NumErrLogEntries = 0;
  // Minutes spent above the warning temperature; CriticalCompTime counts those above the critical
  // one. PowerOnHours is in hours.
  int64_t WarningTempTime = 0;
  int64_t CriticalCompTime = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = NvmeSmartHealthInformationLogInfo;
    return std::make_tuple(F("critical_warning", &T::CriticalWarning),
                           F("temperature", &T::Temperature),
                           F("available_spare", &T::AvailableSpare),
                           F("available_spare_threshold", &T::AvailableSpareThreshold),
                           F("percentage_used", &T::PercentageUsed),
                           F("data_units_read", &T::DataUnitsRead),
                           F("data_units_written", &T::DataUnitsWritten),
                           F("host_reads", &T::HostReads),
                           F("host_writes", &T::HostWrites),
                           F("controller_busy_time", &T::ControllerBusyTime),
                           F("power_cycles", &T::PowerCycles),
                           F("power_on_hours", &T::PowerOnHours),
                           F("unsafe_shutdowns", &T::UnsafeShutdowns),
                           F("media_errors", &T::MediaErrors),
                           F("num_err_log_entries", &T::NumErrLogEntries),
                           F("warning_temp_time", &T::WarningTempTime),
                           F("critical_comp_time", &T::CriticalCompTime));
  }
};

struct SmartPowerOnTime {
  int64_t Hours = 0;
  // The part of an hour on top of Hours, not the total in minutes: 10 and 30 mean ten and a half
  // hours.
  int64_t Minutes = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartPowerOnTime;
    return std::make_tuple(F("hours", &T::Hours),
                           F("minutes", &T::Minutes));
  }
};

struct SmartTemperature {
  // Degrees Celsius. smartctl gives it at the top level for ATA and NVMe alike, so a reader need
  // not search the attribute table for it.
  int64_t Current = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartTemperature;
    return std::make_tuple(F("current", &T::Current));
  }
};

// The head of a log without its entries: Count says how many there are, not what they were. The
// error log and the self-test log share it, under the keys "summary" and "standard".
struct SmartLogSummary {
  int64_t Revision = 0;
  int64_t Count = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartLogSummary;
    return std::make_tuple(F("revision", &T::Revision),
                           F("count", &T::Count));
  }
};

struct AtaSmartErrorLogInfo {
  SmartLogSummary Summary;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = AtaSmartErrorLogInfo;
    return std::make_tuple(F("summary", &T::Summary));
  }
};

struct AtaSmartSelfTestLogInfo {
  SmartLogSummary Standard;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = AtaSmartSelfTestLogInfo;
    return std::make_tuple(F("standard", &T::Standard));
  }
};

struct SmartSelectiveFlags {
  int64_t Value = 0;
  bool RemainderScanEnabled = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartSelectiveFlags;
    return std::make_tuple(F("value", &T::Value),
                           F("remainder_scan_enabled", &T::RemainderScanEnabled));
  }
};

// One span of the disk that a selective self-test covers, from LbaMin to LbaMax in logical blocks.
// A span of 0 to 0 is one that is not in use.
struct SmartSelectiveEntry {
  int64_t LbaMin = 0;
  int64_t LbaMax = 0;
  SmartValueString Status;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SmartSelectiveEntry;
    return std::make_tuple(F("lba_min", &T::LbaMin),
                           F("lba_max", &T::LbaMax),
                           F("status", &T::Status));
  }
};

struct AtaSmartSelectiveSelfTestLogInfo {
  int64_t Revision = 0;
  std::vector<SmartSelectiveEntry> Table;
  SmartSelectiveFlags Flags;
  int64_t PowerUpScanResumeMinutes = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = AtaSmartSelectiveSelfTestLogInfo;
    return std::make_tuple(F("revision", &T::Revision),
                           F("table", &T::Table),
                           F("flags", &T::Flags),
                           F("power_up_scan_resume_minutes", &T::PowerUpScanResumeMinutes));
  }
};

// SMART data: the system's verdict, then the parts of `smartctl --json` that the system reads.
struct SMART {
  // Separate from the drive's own verdict in SmartStatus, and its camelCase key is not one of
  // smartctl's. After parsing smartctl's output it is false until the check has run, with
  // MetricIssues still empty.
  bool MetricCheckPass = false;
  std::vector<std::string> MetricIssues;
  std::vector<int64_t> JSONFormatVersion;
  SmartctlVersion Smartctl;
  SmartLocalTime LocalTime;
  SmartDevice Device;
  std::string ModelFamily;
  std::string ModelName;
  std::string SerialNumber;
  SmartWWN WWN;
  std::string AtaAdditionalProductID;
  std::string FirmwareVersion;
  SmartUserCapacity UserCapacity;
  int64_t LogicalBlockSize = 0;
  int64_t PhysicalBlockSize = 0;
  // Revolutions per minute; smartctl gives 0 for a solid-state drive, so 0 is an answer as well as
  // the default.
  int64_t RotationRate = 0;
  SmartFormFactor FormFactor;
  SmartTrim Trim;
  bool InSmartctlDatabase = false;
  SmartAtaVersion AtaVersion;
  SmartSataVersion SataVersion;
  SmartInterfaceSpeed InterfaceSpeed;
  SmartSupportInfo SmartSupport;
  SmartStatusInfo SmartStatus;
  AtaSmartDataInfo AtaSmartData;
  AtaSctCapabilitiesInfo AtaSctCapabilities;
  // Sections are plain members, not optionals: one that smartctl did not print looks like one of
  // zeros. Look at Device.Protocol before judging this table or the NVMe log below.
  SMARTAttribute AtaSmartAttributes;
  NvmeSmartHealthInformationLogInfo NvmeSmartHealthInformationLog;
  SmartPowerOnTime PowerOnTime;
  int64_t PowerCycleCount = 0;
  SmartTemperature Temperature;
  AtaSmartErrorLogInfo AtaSmartErrorLog;
  AtaSmartSelfTestLogInfo AtaSmartSelfTestLog;
  AtaSmartSelectiveSelfTestLogInfo AtaSmartSelectiveSelfTestLog;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = SMART;
    return std::make_tuple(F("metricCheckPass", &T::MetricCheckPass),
                           F("metricIssues", &T::MetricIssues),
                           F("json_format_version", &T::JSONFormatVersion),
                           F("smartctl", &T::Smartctl),
                           F("local_time", &T::LocalTime),
                           F("device", &T::Device),
                           F("model_family", &T::ModelFamily),
                           F("model_name", &T::ModelName),
                           F("serial_number", &T::SerialNumber),
                           F("wwn", &T::WWN),
                           F("ata_additional_product_id", &T::AtaAdditionalProductID),
                           F("firmware_version", &T::FirmwareVersion),
                           F("user_capacity", &T::UserCapacity),
                           F("logical_block_size", &T::LogicalBlockSize),
                           F("physical_block_size", &T::PhysicalBlockSize),
                           F("rotation_rate", &T::RotationRate),
                           F("form_factor", &T::FormFactor),
                           F("trim", &T::Trim),
                           F("in_smartctl_database", &T::InSmartctlDatabase),
                           F("ata_version", &T::AtaVersion),
                           F("sata_version", &T::SataVersion),
                           F("interface_speed", &T::InterfaceSpeed),
                           F("smart_support", &T::SmartSupport),
                           F("smart_status", &T::SmartStatus),
                           F("ata_smart_data", &T::AtaSmartData),
                           F("ata_sct_capabilities", &T::AtaSctCapabilities),
                           F("ata_smart_attributes", &T::AtaSmartAttributes),
                           F("nvme_smart_health_information_log", &T::NvmeSmartHealthInformationLog),
                           F("power_on_time", &T::PowerOnTime),
                           F("power_cycle_count", &T::PowerCycleCount),
                           F("temperature", &T::Temperature),
                           F("ata_smart_error_log", &T::AtaSmartErrorLog),
                           F("ata_smart_self_test_log", &T::AtaSmartSelfTestLog),
                           F("ata_smart_selective_self_test_log", &T::AtaSmartSelectiveSelfTestLog));
  }
};

// The part of a SMARTAttributeEntry that explains a failure, without flags and raw value. Its last
// key is "whenFailed", not smartctl's "when_failed", so the two do not parse from the same JSON.
struct ErrDiskInfo {
  int64_t ID = 0;
  std::string Name;
  int64_t Value = 0;
  int64_t Worst = 0;
  int64_t Thresh = 0;
  std::string WhenFailed;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ErrDiskInfo;
    return std::make_tuple(F("id", &T::ID),
                           F("name", &T::Name),
                           F("value", &T::Value),
                           F("worst", &T::Worst),
                           F("thresh", &T::Thresh),
                           F("whenFailed", &T::WhenFailed));
  }
};

struct ErrDisk {
  std::string Name;
  // Keeps "could not be read" apart from "read, no errors". Errs may be empty in both cases, so
  // test this flag first.
  bool CantReadSmart = false;
  std::vector<ErrDiskInfo> Errs;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ErrDisk;
    return std::make_tuple(F("name", &T::Name),
                           F("cantReadSmart", &T::CantReadSmart),
                           F("errs", &T::Errs));
  }
};

struct FanStruct {
  osconst::FanType Type;
  std::string Sensor;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = FanStruct;
    return std::make_tuple(F("type", &T::Type),
                           F("sensor", &T::Sensor));
  }
};

struct PwmFanStrategyStruct {
  // The one key entered with F; the tuning values after it use O, and 0 is what they hold when a
  // request leaves them out.
  int64_t Mode = 0;
  int64_t ManualPwmValue = 0;
  int64_t AutoPoint1Temp = 0;
  int64_t AutoPoint1TempHyst = 0;
  int64_t AutoPoint2Temp = 0;
  int64_t AutoPoint3Temp = 0;
  int64_t AutoSlope = 0;
  int64_t AutoStartPwmValue = 0;
  // This, PwmChannel and PwmFreq have no entry in JsonFields, so a request cannot set them and a
  // reply does not show them.
  int64_t TempChannelSel = 0;
  int64_t PwmChannel = 0;
  int64_t PwmFreq = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = PwmFanStrategyStruct;
    return std::make_tuple(F("mode", &T::Mode),
                           O("manualPwmValue", &T::ManualPwmValue),
                           O("autoPoint1Temp", &T::AutoPoint1Temp),
                           O("autoPoint1TempHyst", &T::AutoPoint1TempHyst),
                           O("autoPoint2Temp", &T::AutoPoint2Temp),
                           O("autoPoint3Temp", &T::AutoPoint3Temp),
                           O("autoSlope", &T::AutoSlope),
                           O("autoStartPwmValue", &T::AutoStartPwmValue));
  }
};

struct FanStrategyStruct {
  osconst::FanStrategy Strategy = 0;
  int64_t Threshold = 0;
  int64_t Level = 0;
  // Unset when the strategy carries no PWM settings, so test it before reading a mode from it.
  std::optional<PwmFanStrategyStruct> PwmStrategy;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = FanStrategyStruct;
    return std::make_tuple(F("strategy", &T::Strategy),
                           F("threshold", &T::Threshold),
                           F("level", &T::Level),
                           F("pwmStrategy", &T::PwmStrategy));
  }
};

// Two independent switches, each with its own threshold. A threshold may hold a value while its
// switch is off, so test the switch first.
struct DiskIdleStrategyStruct {
  bool Enable = false;
  int64_t Threshold = 0;
  bool ForceIdleEnable = false;
  int64_t ForceIdleThreshold = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = DiskIdleStrategyStruct;
    return std::make_tuple(F("enable", &T::Enable),
                           F("threshold", &T::Threshold),
                           F("forceIdleEnable", &T::ForceIdleEnable),
                           F("forceIdleThreshold", &T::ForceIdleThreshold));
  }
};

// Three figures stored side by side; nothing here makes Allocated and Free add up to Size.
// StoragePoolBasicData holds them as an optional, StoragePoolResp as its base.
struct StoragePoolUsage {
  uint64_t Size = 0;
  uint64_t Allocated = 0;
  uint64_t Free = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = StoragePoolUsage;
    return std::make_tuple(F("size", &T::Size),
                           F("allocated", &T::Allocated),
                           F("free", &T::Free));
  }
};

struct StoragePoolBasicData {
  std::string PoolName;
  std::string PoolLabel;
  // Entered with EO and without a key, so there is no "usage" name in the table. It is an
  // optional, so a pool whose figures are unknown differs from one of size 0.
  std::optional<StoragePoolUsage> Usage;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = StoragePoolBasicData;
    return std::make_tuple(F("poolName", &T::PoolName),
                           F("poolLabel", &T::PoolLabel),
                           EO(&T::Usage));
  }
};

struct VDevV1 {
  osconst::VDevState State;
  std::string Model;
  std::string Serial;
  bool Encrypted = false;
  std::string UUID;
  std::string VdevName;
  osconst::VDevClass VdevClass;
  osconst::VDevType VdevType;
  // Makes the record a tree held by value: a mirror of two disks is one record with two entries
  // here. Code that looks for a disk has to walk down the levels.
  std::vector<VDevV1> Vdevs;
  // DeviceName and DevicePath have no entry in JsonFields. Device names can change between boots,
  // so a tree read back from storage needs them worked out anew.
  std::string DeviceName;
  std::string DevicePath;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = VDevV1;
    return std::make_tuple(F("state", &T::State),
                           F("model", &T::Model),
                           F("serial", &T::Serial),
                           F("encrypted", &T::Encrypted),
                           F("uuid", &T::UUID),
                           F("vdevName", &T::VdevName),
                           F("vdevClass", &T::VdevClass),
                           F("vdevType", &T::VdevType),
                           O("vdevs", &T::Vdevs));
  }
};

// The stored description of a pool (settings group "pool-data").
struct StoragePoolDO {
  std::string PoolName;
  std::string PoolLabel;
  osconst::FileSystem FS;
  bool Encryption = false;
  bool Compression = false;
  bool AutoTrim = false;
  std::string ScrubCron;
  // Part of the stored JSON, while StoragePoolResp has no such field. Build a reply by copying
  // fields into that record, not by writing this one out.
  std::string LuksKey;
  std::vector<VDevV1> Vdevs;
  // State, Scrubbing and ScrubJobID are left out of JsonFields: they describe the running pool,
  // not the stored one, and hold their defaults after the record is loaded.
  osconst::ZPoolState State;
  bool Scrubbing = false;
  int64_t ScrubJobID = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = StoragePoolDO;
    return std::make_tuple(F("poolName", &T::PoolName),
                           F("poolLabel", &T::PoolLabel),
                           F("fs", &T::FS),
                           F("encryption", &T::Encryption),
                           F("compression", &T::Compression),
                           F("autoTrim", &T::AutoTrim),
                           F("scrubCron", &T::ScrubCron),
                           F("luksKey", &T::LuksKey),
                           F("vdevs", &T::Vdevs));
  }
};

struct TvlFileSystem {
  osconst::FileSystem FS;
  int64_t Version = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = TvlFileSystem;
    return std::make_tuple(F("fs", &T::FS),
                           F("version", &T::Version));
  }
};

// The reply form of VDevV1: it adds the disk record and the slot number and has no device name or
// path. "vdevs" is entered with F here and with O there.
struct VdevV1Resp {
  osconst::VDevState State;
  std::string Model;
  std::string Serial;
  bool Encrypted = false;
  std::string UUID;
  std::string VdevName;
  osconst::VDevClass VdevClass;
  osconst::VDevType VdevType;
  std::vector<VdevV1Resp> Vdevs;
  // Unset for an entry without a disk of its own, such as a mirror that just groups others.
  std::optional<BlockDevice> DiskInfo;
  int64_t SlotNum = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = VdevV1Resp;
    return std::make_tuple(F("state", &T::State),
                           F("model", &T::Model),
                           F("serial", &T::Serial),
                           F("encrypted", &T::Encrypted),
                           F("uuid", &T::UUID),
                           F("vdevName", &T::VdevName),
                           F("vdevClass", &T::VdevClass),
                           F("vdevType", &T::VdevType),
                           F("vdevs", &T::Vdevs),
                           F("diskInfo", &T::DiskInfo),
                           F("slotNum", &T::SlotNum));
  }
};

// The reply for one pool. The size figures come from the base class, which E<StoragePoolUsage>()
// enters in the table, so a field added to StoragePoolUsage reaches this reply without a change
// here.
struct StoragePoolResp : StoragePoolUsage {
  std::string PoolName;
  std::string PoolLabel;
  osconst::ZPoolState State;
  osconst::FileSystem FS;
  bool Encryption = false;
  bool Compression = false;
  bool AutoTrim = false;
  bool Scrubbing = false;
  std::string ScrubCron;
  std::vector<VdevV1Resp> Vdevs;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = StoragePoolResp;
    return std::make_tuple(E<StoragePoolUsage>(),
                           F("poolName", &T::PoolName),
                           F("poolLabel", &T::PoolLabel),
                           F("state", &T::State),
                           F("fs", &T::FS),
                           F("encryption", &T::Encryption),
                           F("compression", &T::Compression),
                           F("autoTrim", &T::AutoTrim),
                           F("scrubbing", &T::Scrubbing),
                           F("scrubCron", &T::ScrubCron),
                           F("vdevs", &T::Vdevs));
  }
};

// The keys of this record start with a capital letter, unlike those of the other pool records; a
// reader that asks for "missing" finds nothing.
struct PoolDiskMissingInfo {
  osconst::ZPoolState State;
  bool Missing = false;
  bool Replaced = false;
  bool Unsafe = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = PoolDiskMissingInfo;
    return std::make_tuple(F("State", &T::State),
                           F("Missing", &T::Missing),
                           F("Replaced", &T::Replaced),
                           F("Unsafe", &T::Unsafe));
  }
};

struct CreateStoragePoolParam {
  std::string PoolName;
  std::string PoolLabel;
  osconst::FileSystem FS;
  std::vector<std::string> Devices;
  // Devices given over to redundancy: 5 devices with 2 parity shards leave 3 for data. The number
  // must stay below the count of Devices, which the record does not check.
  int64_t ParityShards = 0;
  bool System = false;
  bool Encryption = false;
  bool Compression = false;
  bool AutoTrim = false;
  std::string Password;
  // Has no entry in JsonFields: a request names its disks in Devices, and the service's own code
  // puts the matching device records here.
  std::vector<BlockDevice> BlockDevices;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = CreateStoragePoolParam;
    return std::make_tuple(F("poolName", &T::PoolName),
                           F("poolLabel", &T::PoolLabel),
                           F("fs", &T::FS),
                           F("devices", &T::Devices),
                           F("parityShards", &T::ParityShards),
                           F("system", &T::System),
                           F("encryption", &T::Encryption),
                           F("compression", &T::Compression),
                           F("autoTrim", &T::AutoTrim),
                           F("password", &T::Password));
  }
};

struct DestroyStoragePoolParam {
  std::string PoolName;
  std::string Password;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = DestroyStoragePoolParam;
    return std::make_tuple(F("poolName", &T::PoolName),
                           F("password", &T::Password));
  }
};

struct AddPoolScrubJobParam {
  std::string PoolName;
  std::string Spec;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = AddPoolScrubJobParam;
    return std::make_tuple(F("poolName", &T::PoolName),
                           F("spec", &T::Spec));
  }
};

struct ScrubPoolParam {
  std::string PoolName;
  // One record both starts and stops a scrub. The default false asks for a start.
  bool Cancel = false;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ScrubPoolParam;
    return std::make_tuple(F("poolName", &T::PoolName),
                           F("cancel", &T::Cancel));
  }
};

struct AddVdevParam {
  std::string PoolName;
  osconst::VDevClass VdevClass;
  osconst::VDevType VdevType;
  std::vector<std::string> Devices;
  // As in CreateStoragePoolParam, outside the JSON and filled by the service; a request just gives
  // the names in Devices.
  std::vector<BlockDevice> BlockDevices;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = AddVdevParam;
    return std::make_tuple(F("poolName", &T::PoolName),
                           F("vdevClass", &T::VdevClass),
                           F("vdevType", &T::VdevType),
                           F("devices", &T::Devices));
  }
};

struct DeleteVdevParam {
  std::string PoolName;
  std::vector<std::string> VdevNames;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = DeleteVdevParam;
    return std::make_tuple(F("poolName", &T::PoolName),
                           F("vdevNames", &T::VdevNames));
  }
};

struct AttachDiskParam {
  std::string PoolName;
  // A disk already in the pool. In ZFS, attaching NewDevice to it forms or widens a mirror, which
  // adds redundancy and no space.
  std::string Device;
  std::string NewDevice;
  // The record of NewDevice, outside the JSON; unset until the service has looked the disk up.
  std::optional<BlockDevice> NewBlockDevice;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = AttachDiskParam;
    return std::make_tuple(F("poolName", &T::PoolName),
                           F("device", &T::Device),
                           F("newDevice", &T::NewDevice));
  }
};

struct DetachDiskParam {
  std::string PoolName;
  std::string Device;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = DetachDiskParam;
    return std::make_tuple(F("poolName", &T::PoolName),
                           F("device", &T::Device));
  }
};

// Has the same three JSON keys as AttachDiskParam, so the body does not show which of the two is
// meant. The effect differs: in ZFS a replacement takes the old disk's place once the data is
// copied, while an attached disk joins it.
struct ReplaceDiskParam {
  std::string PoolName;
  std::string Device;
  std::string NewDevice;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = ReplaceDiskParam;
    return std::make_tuple(F("poolName", &T::PoolName),
                           F("device", &T::Device),
                           F("newDevice", &T::NewDevice));
  }
};

struct FSUsage {
  std::string PoolName;
  uint64_t Used = 0;
  uint64_t Free = 0;
  // In ZFS a quota of 0 means no limit, so test for 0 before working out a share of it.
  uint64_t Quota = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = FSUsage;
    return std::make_tuple(F("poolName", &T::PoolName),
                           F("used", &T::Used),
                           F("free", &T::Free),
                           F("quota", &T::Quota));
  }
};

struct GroupStorageSpaceInfo {
  std::string Namespace;
  std::string NamespaceAlias;
  std::string PoolName;
  uint64_t Quota = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = GroupStorageSpaceInfo;
    return std::make_tuple(F("namespace", &T::Namespace),
                           F("namespaceAlias", &T::NamespaceAlias),
                           F("poolName", &T::PoolName),
                           F("quota", &T::Quota));
  }
};

struct DatasetInfo {
  std::string Name;
  // In ZFS this counts what the dataset takes up together with its children and snapshots, while
  // Refer counts the data the dataset itself points to, shared or not. Adding up Used over a
  // parent and its children counts space twice.
  uint64_t Used = 0;
  uint64_t Avail = 0;
  uint64_t Refer = 0;
  // Not always a path: ZFS also has "none" and "legacy" here, so check for a leading slash before
  // opening it.
  std::string MountPoint;
  int64_t Creation = 0;
  static auto JsonFields() {
    using namespace tvl::jsonrec;
    using T = DatasetInfo;
    return std::make_tuple(F("name", &T::Name),
                           F("used", &T::Used),
                           F("avail", &T::Avail),
                           F("refer", &T::Refer),
                           F("mountPoint", &T::MountPoint),
                           F("creation", &T::Creation));
  }
};

// The current block-device record of one of the older distribution: same fields, the
// file-system sizes read as decimal integers (0 when not a number, the empty text
// included), the parent chain converted without its children, the children converted
// in order with their parent set. A parent chain that loops back is cut where it
// meets a device it already holds.
BlockDevice ConvertBlockDeviceDebian11ToBlockDevice(const BlockDeviceDebian11& dev);

// Decodes the JSON of `lsblk` in the form of the current distribution, or, when
// `older_distribution` is set, in the older form converted to the current records.
// Malformed text or a wrong type is an error naming the key.
Result<LsblkInfo> DecodeLsblk(std::string_view text, bool older_distribution);

}  // namespace tvl::osentity
