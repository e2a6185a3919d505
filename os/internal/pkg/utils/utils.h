// Small helpers of the OS service that many handlers share: host name and hosts file,
// reachability, bay numbers, file times and inodes, directories with exact modes,
// ownership, hidden-path classification, process killing, home-folder wiping, the
// mount test, the device serial, a pool of copy buffers and the stop banner.
//
// Every appliance path goes through the sandbox root. The helpers keep no state
// besides the buffer pool and the hosts-file lock, and may be called from any thread.
// The process's file-creation mask is never changed here: modes are given explicitly.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/product/board_config.h"
#include "common/tvlerrors/error.h"

namespace tvl::osutils {

inline constexpr std::string_view kHostsFile = "/etc/hosts";
inline constexpr std::string_view kHomeDir = "/home";
inline constexpr std::string_view kMountInfoFile = "/proc/self/mountinfo";
inline constexpr std::string_view kSNFile = "/oem/tarvelle-sn";
// The base system image's own host name, written for 127.0.1.1 in the default hosts
// content (a setting; this is its default).
inline constexpr std::string_view kBaseHostnameSetting = "TVL_BASE_HOSTNAME";
inline constexpr std::string_view kBaseHostnameDefault = "tarvelle";

inline constexpr std::string_view kErrGetHostname = "获取主机名失败";
inline constexpr std::string_view kErrHostsFile = "获取host文件失败";
inline constexpr std::string_view kErrNoCreateTime = "no create time";
inline constexpr std::string_view kErrNoModifyTime = "no modify time";
inline constexpr std::string_view kErrInode = "get inode err";

// ---- host name and hosts file ----

// The trimmed output of `nmcli general hostname`. Error "获取主机名失败" when the command
// fails or writes anything to standard error.
Result<std::string> GetHostname();

// Changes the host name through `nmcli general hostname NAME`, then moves the hosts-file
// entries from the old name to the new one (127.0.0.1 and 127.0.1.1). The same name as
// now: nothing runs. Returns the first failing step's error (logged).
Status SetHostname(const std::string& name);

// Adds "ip name" after removing the earlier entries of `name` of the same kind: a
// loopback address replaces only an equal entry (the host name is both 127.0.0.1 and
// 127.0.1.1), any other address every other non-loopback entry. The file is edited under
// a process-wide lock and replaced through a temporary file and a rename, so two edits
// never lose each other and readers never see half a file. A file that does not parse
// is first rewritten with the default content, and the call fails with "获取host文件失败"
// (or with the error of that rewrite).
Status AddHosts(const std::string& name, const std::string& ip);
// Removes every entry of `name` (a line naming several hosts keeps the others).
Status DelHost(const std::string& name);

// The default hosts content (the base host name from its setting).
std::string DefaultHostsContent();

// ---- reachability ----

// ICMP echoes to `host`; true when the lost share is at most `max_loss` percent. A
// pinger that cannot be set up is logged and gives false.
bool Ping(std::string_view host, double max_loss = 40);

// ---- bays ----

// SATA address "h:c:t:l" -> bay number.
using SataSlotMap = std::map<std::string, int>;
// From a board record's `sata` list; an empty list gives "0:0:0:0".."7:0:0:0" -> 1..8.
SataSlotMap SataSlotNumMapOf(const product::MainBoard& board);
// The same for the loaded board configuration; none when it cannot be loaded.
std::optional<SataSlotMap> GetSataSlotNumMap();
// The bay number of a disk's SATA address in that map; 0 for an address without a bay,
// an empty address or a board configuration that cannot be loaded.
int64_t SataSlotNumOf(std::string_view hctl);

// ---- files ----

// Birth time, modification time (ms since the epoch) and inode of the path itself (a
// link is not followed). Errors "no create time", "no modify time", "get inode err"
// when the file system does not report the field; the status call's error otherwise.
Result<int64_t> GetFileCreationTime(const std::string& path);
Result<int64_t> GetFileModifyTime(const std::string& path);
Result<uint64_t> GetFileInode(const std::string& path);

// True when the path exists (links followed) and is not a directory.
bool FileExists(const std::string& path);

// When `path` cannot be examined: creates it with its missing parents, each created
// folder with exactly `mode` (set with chmod, so the mask does not matter). An
// existing path is left unchanged. Failures are ignored.
void EnsureDirExist(const std::string& path, mode_t mode);
// Creates the folder (and parents) with mode 0777, or sets an existing one to 0777.
// Failures are ignored.
void EnsureDockerVolumeExist(const std::string& path);

// Gives `path` (links followed) the uid and gid of the system user `username`,
// retrying while interrupted. Errors: the lookup's, or "chown <path>: <cause>".
Status ChownByUsername(const std::string& path, const std::string& username);

// 0 visible, 1 hidden (a dot name), 2 in the trash.
enum IgnoreStatus : int { kVisible = 0, kHidden = 1, kTrash = 2 };
// Of a space-relative path: "" -> 0; longer than 6 characters and starting "/.Trash"
// -> 2; starting "/." -> 1; base name starting "." -> 1; else 0.
int GetFileIgnoreStatus(std::string_view path);

// ---- processes and mounts ----

// Kills (signal 9) every process `pgrep NAME` lists that belongs to this sandbox root
// (sutils::OwnProcesses: every process on the appliance), except this process and its
// ancestors, and prints "Killed process with PID <pid> (name: <name>)" for each.
// Errors: "failed to execute pgrep command: <err>" (also when nothing matches) and
// "failed to kill process with PID <pid>: <err>" (the first failed kill stops).
Status KillProcessesByName(const std::string& name);

// Removes every folder directly under "/home" with its contents, never crossing into
// a mounted file system: a mount point below "/home" stays whole (and so do the
// folders that lead to it). Plain files directly under "/home" stay. Failures are
// ignored.
void RemoveHomeDirs();

// True when some mount point of the mount table is exactly `path` (trailing slashes
// ignored): "/mnt/a" is not mounted because "/mnt/ab" is. Unreadable table: false.
bool CheckMountPointExist(const std::string& path);

// The mount points of a mountinfo text, octal escapes decoded.
std::vector<std::string> MountPointsOf(std::string_view mountinfo);

// The trimmed content of "/oem/tarvelle-sn"; "" when unreadable.
std::string GetSN();

// Logs the stop banner at debug level.
void StopOSAscii();

// ---- copy buffers ----

inline constexpr size_t kBufferSize = 4096;

// A 4 KiB buffer taken from the process-wide pool for one copy loop; it goes back to
// the pool when the holder is destroyed. Thread-safe.
class PooledBuffer {
 public:
  PooledBuffer();
  ~PooledBuffer();
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  char* data() { return buf_->data(); }
  static constexpr size_t size() { return kBufferSize; }

 private:
  std::unique_ptr<std::vector<char>> buf_;
};

// Buffers waiting in the pool (tests).
size_t PooledBuffersIdle();

}  // namespace tvl::osutils
