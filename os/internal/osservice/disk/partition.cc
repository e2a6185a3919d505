// Partitions and formatting of DiskHandler.
#include <spdlog/spdlog.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <sstream>

#include "common/random/random.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "os/internal/osservice/disk/disk_handler.h"

namespace tvl::osservice::disk {
using osentity::BlockDevice;
using osentity::DiskPartitionInfo;
using osentity::DiskPartitions;

namespace {

// Keeps empty pieces, so "a::b" cut at ":" gives three and an empty text gives one empty piece.
// Callers index by position and rely on this. The separator must not be empty, or the loop would
// never advance.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t i = s.find(sep, pos);
    out.emplace_back(s.substr(pos, i == std::string_view::npos ? std::string_view::npos : i - pos));
    if (i == std::string_view::npos) break;
    pos = i + sep.size();
  }
  return out;
}

// The whole text must be a number: "512" gives 512, while "512B", an empty text or an overflow
// gives 0.
int64_t ToInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

// Drops the fraction: "1.94MiB" gives 1. A text with another unit, such as "10GB", leaves
// characters that strtod does not consume and gives 0.
int64_t RawMiB(std::string_view text) {
  std::string t(text);
  if (t.ends_with("MiB")) t.resize(t.size() - 3);
  if (t.empty()) return 0;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return 0;
  return static_cast<int64_t>(v);
}

Result<DiskPartitions> ParsePartedMachine(std::string_view out) {
  auto lines = Split(std::string(sutils::TrimSpace(out)), "\n");
  if (lines.size() < 2) return Err(DiskError(kKeyParseInfoFail));
  DiskPartitions p;
  auto head = Split(std::string(sutils::TrimSpace(lines[1])), ":");
  if (head.size() >= 7) {
    p.Disk.Path = head[0];
    p.Disk.Size = head[1];
    p.Disk.Transport = head[2];
    p.Disk.LogicalSectorSize = ToInt(head[3]);
    p.Disk.PhysicalSectorSize = ToInt(head[4]);
    p.Disk.Label = head[5];
    p.Disk.Model = head[6];
    p.Disk.MaxPartitions = 128;
  }
  for (size_t i = 2; i < lines.size(); ++i) {
    std::string line = std::string(sutils::TrimSpace(lines[i]));
    // The closing ";" must go before the split, or a gap's last field would read "free;" and the
    // gap would be taken for a partition.
    if (line.ends_with(";")) line.pop_back();
    auto f = Split(line, ":");
    // A line too short to carry start, end, size and kind is not an entry.
    if (f.size() < 5) continue;
    DiskPartitionInfo e;
    e.Start = f[1];
    e.End = f[2];
    e.Size = f[3];
    if (f[4] == "free") {
      e.Type = "free";
    } else {
      e.Number = ToInt(f[0]);
      e.Type = "primary";
      e.Filesystem = f[4];
    }
    // Only a row of exactly seven fields supplies a name and flags. Flags are split only when
    // present, because Split would turn an empty text into one empty flag.
    if (f.size() == 7) {
      e.Name = f[5];
      if (!f[6].empty()) e.Flags = Split(f[6], ", ");
    }
    p.Disk.Partitions.push_back(std::move(e));
  }
  return p;
}

// Shared last step of both parted formats: fills the numeric MiB values from the texts. A disk
// without entries gets one free entry over its whole size, so callers still see the space as
// available.
void FinishPartitions(DiskPartitions& p) {
  p.Disk.RawSize = RawMiB(p.Disk.Size);
  for (auto& e : p.Disk.Partitions) {
    e.RawStart = RawMiB(e.Start);
    e.RawEnd = RawMiB(e.End);
    e.RawSize = RawMiB(e.Size);
  }
  if (p.Disk.Partitions.empty()) {
    DiskPartitionInfo e;
    e.Start = "0MiB";
    e.End = p.Disk.Size;
    e.Size = p.Disk.Size;
    e.RawEnd = e.RawSize = p.Disk.RawSize;
    e.Type = "free";
    p.Disk.Partitions.push_back(std::move(e));
  }
}

// Removes whitespace and keeps at most 11 characters, counted as UTF-8 sequences rather than bytes
// so that the cut never falls inside one. "My Data Disk 2024" becomes "MyDataDisk2".
std::string FormatLabel(std::string_view label) {
  std::string out;
  int chars = 0;
  for (size_t i = 0; i < label.size();) {
    unsigned char c = static_cast<unsigned char>(label[i]);
    // The lead byte gives the sequence length: 0xC3 has the top bits 110 and counts as two bytes.
    // A stray continuation byte counts as one, and the next line shortens a sequence that the end
    // of the text cuts off.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    len = std::min(len, label.size() - i);
    if (len == 1 && std::isspace(c)) {
      ++i;
      continue;
    }
    if (chars == 11) break;
    out.append(label.substr(i, len));
    ++chars;
    i += len;
  }
  return out;
}

// Gives the program and its arguments, or nothing for a file system that is not supported. Only
// the ext tools receive the uuid; for the others it is ignored. "-F" makes them go on where they
// would otherwise stop to ask, for example on a whole disk.
std::optional<std::pair<std::string, std::vector<std::string>>> FormatCommand(std::string_view fs,
                                                                             const std::string& target,
                                                                             const std::string& label,
                                                                             const std::string& uuid) {
  using Out = std::pair<std::string, std::vector<std::string>>;
  if (fs == "fat" || fs == "vfat") return Out{"mkfs." + std::string(fs), {target, "-n", label}};
  if (fs == "ext2" || fs == "ext3" || fs == "ext4") {
    return Out{"mkfs." + std::string(fs), {target, "-F", "-L", label, "-U", uuid}};
  }
  if (fs == "ntfs" || fs == "exfat") return Out{"mkfs." + std::string(fs), {target, "-L", label}};
  return std::nullopt;
}

// Reads the table through parted's JSON output, or through the line format when older_distro()
// says so. Sizes are requested in MiB in both cases because RawMiB understands no other unit.
Result<DiskPartitions> DiskHandler::GetDiskPartitions(const std::string& name) {
  if (!IsKernelName(name)) return Err(DiskError(kKeyNotExist));
  const std::string dev = "/dev/" + name;
  DiskPartitions p;
  if (deps_.older_distro()) {
    auto out = sutils::RunCmdWithRes(sutils::Cmd("parted", {"-s", dev, "unit", "MiB", "print", "free", "-m"}));
    // A failing exit status is tolerated as long as there is output to parse. The JSON branch goes
    // by the parse result alone.
    if (!out.ok() && out.out.empty()) return Err(DiskError(kKeyParseInfoFail));
    auto parsed = ParsePartedMachine(out.out);
    if (!parsed) return parsed;
    p = std::move(*parsed);
  } else {
    auto out = sutils::RunCmdWithRes(sutils::Cmd("parted", {"-s", dev, "unit", "MiB", "print", "free", "-f", "-j"}));
    auto parsed = jsonrec::Parse<DiskPartitions>(out.out);
    if (!parsed) return Err(DiskError(kKeyParseInfoFail));
    p = std::move(*parsed);
  }
  FinishPartitions(p);
  return p;
}

// Gate that CreatePartition, DeletePartition and Format pass before they write. It tests the
// device itself and also the disk at the root of its parent chain, so a partition is refused when
// its disk is read-only or is the system disk. The storage pool test is skipped when no storage
// service is available.
Status DiskHandler::CheckChangeable(const BlockDevice& target) {
  if (target.RO) return Err(DiskError(kKeyReadOnly));
  auto parents = GetDiskInfoByName(target.Name, true);
  if (!parents) return Err(parents.error());
  auto disk = GetDiskInfoByName(FindRootBDWithReverseBD(*parents).Name);
  if (!disk) return Err(disk.error());
  if (disk->RO) return Err(DiskError(kKeyReadOnly));
  if (IsSystemDisk(*disk)) return Err(DiskError(kKeyBeingUsed));
  if (auto storage = deps_.storage ? deps_.storage() : nullptr; storage && storage->IsDiskInStoragePool(target, true)) {
    return Err(DiskError(kKeyBeingUsed));
  }
  if (IsDeviceMounted(target.Name)) return Err(DiskError(kKeyBeingUsed));
  return Ok();
}

Status DiskHandler::CreatePartition(const osentity::CreatePartitionParam& p) {
  auto disk = GetDiskInfoByName(p.DeviceName);
  if (!disk) return Err(disk.error());
  if (auto st = CheckChangeable(*disk); !st) return st;
  const std::string dev = "/dev/" + p.DeviceName;
  // mklabel replaces the table and with it every existing partition entry, so it has to come after
  // CheckChangeable.
  if (p.NewPartitionTable) {
    if (auto st = sutils::RunCmd(sutils::Cmd("parted", {"-s", dev, "mklabel", "gpt"})); !st) return st;
  }
  // The start of the disk holds the partition table, so a start of 0 is passed as "0%", which lets
  // parted choose the first usable position. An end at or past DeviceSize becomes "100%": with a
  // size of 1000, an end of 1000 gives "100%" and 600 gives "600MiB". A DeviceSize of 0 keeps the
  // MiB value.
  const std::string start = p.RawStart > 0 ? std::to_string(p.RawStart) + "MiB" : "0%";
  const std::string end =
      p.DeviceSize > 0 && p.RawEnd >= p.DeviceSize ? std::string("100%") : std::to_string(p.RawEnd) + "MiB";
  return sutils::RunCmd(sutils::Cmd("parted", {"-s", dev, "mkpart", "primary", start, end}));
}

// Finds the partition by its device name when one is given, otherwise by its number. Signatures
// are wiped before "rm", while the partition's device node still exists; a failed wipe does not
// stop the removal.
Status DiskHandler::DeletePartition(osentity::DeletePartitionParam p) {
  if (!IsKernelName(p.DeviceName)) return Err(DiskError(kKeyNotExist));
  auto part = p.PartDeviceName.empty() ? GetDiskInfoByPartNumber(p.DeviceName, p.PartNumber)
                                       : GetDiskInfoByName(p.PartDeviceName);
  if (!part) return Err(part.error());
  // The partition must belong to the named disk: "rm" acts on the disk's table.
  if (!IsDeviceOrPartitionOf(part->Name, p.DeviceName) || part->Name == p.DeviceName) {
    return Err(DiskError(kKeyNotExist));
  }
  p.PartDeviceName = part->Name;
  if (auto st = CheckChangeable(*part); !st) return st;
  (void)sutils::RunCmd(sutils::Cmd("wipefs", {"-a", "-f", "/dev/" + part->Name}));
  return sutils::RunCmd(sutils::Cmd("parted", {"-s", "/dev/" + p.DeviceName, "rm", std::to_string(p.PartNumber)}));
}

Status DiskHandler::Format(osentity::FormatPartitionParam p) {
  // A Device supplied by the caller is used without a lookup. Otherwise a PartNumber of 0 or less
  // selects the whole disk.
  if (!p.Device) {
    auto bd = p.PartNumber <= 0 ? GetDiskInfoByName(p.DeviceName) : GetDiskInfoByPartNumber(p.DeviceName, p.PartNumber);
    if (!bd) return Err(bd.error());
    p.Device = std::move(*bd);
  }
  if (!IsKernelName(p.Device->Name)) return Err(DiskError(kKeyNotExist));
  // A trial call with empty arguments that only asks whether the file system is supported. It
  // rejects others before any work and guarantees that the later result, which is dereferenced
  // without a test, holds a command.
  if (!FormatCommand(p.FS, "", "", "")) return Err(DiskError(kKeyUnsupportedFs));
  if (auto st = CheckChangeable(*p.Device); !st) return st;
  const std::string target = "/dev/" + p.Device->Name;
  std::string uuid = p.UUID;
  if (uuid.empty()) {
    // The first eight digits name the device's mount directory; the rest makes it a
    // whole uuid, which the ext tools require.
    auto link = GetDiskIdSymlink(p.Device->Name);
    // Without an id symlink the digits are derived from the kernel name instead.
    const std::string digits = AutoMountDigits(link ? *link : p.Device->Name);
    uuid = digits + "-" + random::RandStringRange(4, 0, 15) + "-" + random::RandStringRange(4, 0, 15) + "-" +
           random::RandStringRange(4, 0, 15) + "-" + random::RandStringRange(12, 0, 15);
  }
  // A generated label has nine characters, within the 11 that FormatLabel allows.
  const std::string label = p.Label.empty() ? "fs-" + random::RandStringRange(6, 0, 61) : FormatLabel(p.Label);
  auto cmd = FormatCommand(p.FS, target, label, uuid);
  // Runs to its end: a client that goes away does not cut a file system in half.
  return sutils::RunCmd(sutils::Cmd(cmd->first, cmd->second));
}

}  // namespace tvl::osservice::disk
