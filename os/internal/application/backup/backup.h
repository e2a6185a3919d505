// Backup and restore of the OS service's own data folder, "/userdata/tarvelle".
//
// Two copies are kept as gzip tar archives whose entries carry the folder's appliance
// path without its leading "/" ("userdata/tarvelle/..."), so they are interchangeable
// with `tar czf` archives of the folder: one on the root file system
// ("/root/tarvelle.backup") and, when the system pool's dataset is mounted at
// "/tarvelle/mnt/system", one in its "backup" folder.
//
// An archive is written to a temporary file (0600) beside its final place and renamed
// over it only once complete, so a backup that is cut short leaves the previous copy.
// A restore extracts into a new folder beside "/userdata/tarvelle" and swaps it in
// only when the whole archive extracted; an entry outside the folder (an absolute
// path, "..", a link leading out of it, a device node) refuses the whole archive and
// leaves the folder as it was.
//
// One lock per instance guards both copies and the folder: a backup waits for it, a
// restore only tries it ("processing data, please try again later").
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "common/tvlerrors/error.h"

namespace tvl::application::backup {

inline constexpr std::string_view kBackupFolder = "/userdata/tarvelle";
inline constexpr std::string_view kRootBackup = "/root/tarvelle.backup";
inline constexpr std::string_view kPoolBackupDir = "/tarvelle/mnt/system/backup";
inline constexpr std::string_view kPoolBackup = "/tarvelle/mnt/system/backup/tarvelle.backup";

inline constexpr std::string_view kErrBackupBusy = "processing data, please try again later";
inline constexpr std::string_view kErrBackupMissing = "backup file not exist";

// Writes a gzip tar archive of `folder` (a host path) to `archive`, each entry named
// `entry_root` followed by its path below the folder. Temporary file and rename; the
// archive is 0600.
Status CompressFolder(const std::string& folder, const std::string& entry_root, const std::string& archive);

// Replaces `folder` (a host path) by the content of the archive's entries below
// `entry_root` (entries elsewhere, or leading out, refuse the archive). The previous
// folder stays until the extraction has succeeded.
Status ExtractFolder(const std::string& archive, const std::string& entry_root, const std::string& folder);

// Host paths of one appliance (RootPath of the constants above by default).
struct BackupPaths {
  std::string folder;
  std::string root_copy;
  std::string pool_mount;  // "/tarvelle/mnt/system"
  std::string pool_dir;
  std::string pool_copy;
  static BackupPaths Default();
};

class BackupRestore {
 public:
  // `syspool_imported` tells whether the system pool is imported (default: zpool).
  explicit BackupRestore(BackupPaths paths, std::function<bool()> syspool_imported = {});

  // Called by BackupToDest while it holds the lock, before the archives (tests use it
  // to hold a backup in progress).
  void SetWhileLocked(std::function<void()> fn) { while_locked_ = std::move(fn); }

  // Both copies, one after the other; when a run fails the backup fails with the
  // first failure, after both were tried.
  Status BackupToDest();
  Status RestoreByRootFS();
  Status RestoreByDisk();

 private:
  Status Restore(const std::string& archive);

  BackupPaths paths_;
  std::function<bool()> syspool_imported_;
  std::function<void()> while_locked_;
  std::mutex mu_;
};

// The process's instance on the default paths.
BackupRestore& ProcessBackup();

Status BackupToDest();
// The nightly job: BackupToDest, a failure logged as "定时备份失败:<text>".
void BackupCronHandler();
Status RestoreByRootFS();
Status RestoreByDisk();

}  // namespace tvl::application::backup
