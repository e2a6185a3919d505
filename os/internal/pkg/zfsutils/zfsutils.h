// ZFS queries and small pool commands shared by the storage parts of the OS service.
//
// Each helper builds one `zpool` or `zfs` command (program and arguments as separate
// items), runs it with a 10-second limit (the program is killed when it passes) and
// turns its output into a value. The parsers are exposed beside the helpers so that
// they can be checked on fixed texts.
//
// The vdev layout of a new pool and the `zpool create` argument list live here too:
// they are pure functions of the request.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/osentity/disk.h"
#include "common/tvlerrors/error.h"

namespace tvl::zfsutils {

inline constexpr std::chrono::seconds kCmdTimeout{10};

inline constexpr std::string_view kStateExported = "EXPORTED";
inline constexpr std::string_view kStateOffline = "OFFLINE";

inline constexpr std::string_view kClassNormal = "normal";
inline constexpr std::string_view kClassLogs = "logs";
inline constexpr std::string_view kClassCache = "cache";
inline constexpr std::string_view kClassSpares = "spares";

inline constexpr std::string_view kTypeDisk = "disk";
inline constexpr std::string_view kTypeFile = "file";
inline constexpr std::string_view kTypeMirror = "mirror";
inline constexpr std::string_view kTypeRaidz = "raidz";
inline constexpr std::string_view kTypeRaidz2 = "raidz2";
inline constexpr std::string_view kTypeRaidz3 = "raidz3";

// ---------------------------------------------------------------- pool status

// Reads `zpool status <pool>` into the record: the pool state, whether a scrub runs,
// and the state of every vdev, matched by name within its section (normal devices,
// logs, cache, spares). Groups take the name the status gives them. A record that is
// null or has no vdevs is left alone. When the command fails the pool reads "EXPORTED"
// with every top-level entry "OFFLINE", and the command's error is returned. A status
// text that does not parse is an error; the record is then left as it was.
Status FillZPoolStatus(osentity::StoragePoolDO* pool);

// The parser behind FillZPoolStatus, on a given status text.
Status ParseZPoolStatus(std::string_view text, osentity::StoragePoolDO& pool);

// Marks the record as not imported: "EXPORTED", every top-level entry "OFFLINE".
void MarkExported(osentity::StoragePoolDO& pool);

// `zpool status [pool]`: its standard output, or its standard-error text on failure.
Result<std::string> GetRawZPoolStatus(std::string_view pool_name);

// Whether `zpool status <pool>` succeeds.
bool IsPoolImported(std::string_view pool_name);

// ---------------------------------------------------------------- datasets

// `zfs list -Hp -o used,available,quota <dataset>`.
Result<osentity::FSUsage> ZfsUsage(std::string_view dataset);
// Its parser: exactly three fields, each an unsigned decimal (anything else counts 0);
// another field count is the error "query zfs usage error".
Result<osentity::FSUsage> ParseZfsUsage(std::string_view out);

// `zfs get -Hp -o value <property> <dataset>`, trimmed; empty on failure.
std::string GetDatasetProperty(std::string_view dataset, std::string_view property);
// `zfs set <property>=<value> <dataset>`.
Status SetDatasetProperty(std::string_view dataset, std::string_view property, std::string_view value);
// Whether `zfs list <dataset>` succeeds.
bool CheckDatasetExist(std::string_view dataset);

// `zfs list -H -o mountpoint`: every line but "none", trimmed.
std::vector<std::string> GetAllMountPoints();
std::vector<std::string> ParseMountPoints(std::string_view out);

// ---------------------------------------------------------------- pool devices

// `zpool clear <pool>`, `zpool clear <pool> <dev>`, `zpool online <pool> <dev>`,
// `zpool online -e <pool> <dev>`: failures are ignored.
void ClearPool(std::string_view pool_name);
void ClearPoolVdev(std::string_view pool_name, std::string_view dev);
void OnlineVdev(std::string_view pool_name, std::string_view dev);
void ExpandVdev(std::string_view pool_name, std::string_view dev);
// `zpool set <property>=<value> <pool>`.
Status SetPoolProperty(std::string_view pool_name, std::string_view property, std::string_view value);

// ---------------------------------------------------------------- layouts

// One leaf per block device (kernel name, model, serial, the encryption flag, class
// "normal", type "disk"). Parity 1: one group of all leaves, "mirror" for exactly two
// disks, else "raidz"; parity 2 and 3: one "raidz2" / "raidz3" group; any other parity:
// every leaf a top-level entry of its own.
std::vector<osentity::VDevV1> GenerateVDev(const std::vector<osentity::BlockDevice>& bds, bool encrypted,
                                           int64_t parity);

// The `zpool` words of a vdev list: a leading "log"/"cache"/"spare" from the first
// entry's class, then per entry its group type (never "disk"/"file") and the members'
// paths, or the entry's own path. An empty list gives no words.
std::vector<std::string> GenerateVdevCmdArgs(const std::vector<osentity::VDevV1>& vdevs);

// The whole argument list of `zpool create` for the record (after "zpool").
std::vector<std::string> ZpoolCreateArgs(const osentity::StoragePoolDO& pool);

// How many members a top-level entry can lose: raidz 1, raidz2 2, raidz3 3, an n-way
// mirror n-1, anything else 0.
int Tolerance(const osentity::VDevV1& top);

// Whether `type` is a group type ("mirror", "raidz", "raidz2", "raidz3").
bool IsGroupType(std::string_view type);

}  // namespace tvl::zfsutils
