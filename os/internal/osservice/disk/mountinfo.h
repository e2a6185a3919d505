// The kernel's mount table ("/proc/self/mountinfo" under the sandbox root): one reader
// for the appliance and the stand-ins, which keep their copy in the same format.
// Mounts are compared by exact fields, never by substring.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tvl::osservice::disk {

struct MountEntry {
  std::string source;  // "/dev/sdb1", "tank/data"
  std::string target;  // the mount point, unescaped
  std::string fstype;
};

inline constexpr std::string_view kMountInfoPath = "/proc/self/mountinfo";

// Every well-formed line of a mountinfo text, in order; the octal escapes of the
// kernel ("\040" for a blank) are decoded. Malformed lines are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// The mount table under the root; empty when it cannot be read.
std::vector<MountEntry> ReadMountTable();

// True when some entry's mount point is exactly `dir`.
bool HasMountPoint(const std::vector<MountEntry>& table, std::string_view dir);

}  // namespace tvl::osservice::disk
