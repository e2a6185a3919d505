// RestoreHolder: rebuilds edge rows of a space from what the disk holds: one file or
// folder on request (the restore route), every space of the system pool at start when
// the marker file asks for it, and the repair of a raw event that could not be applied
// after its retries.
//
//   auto h = std::make_shared<fsevent::RestoreHolder>(deps);   // the file-event handler holds one
//   h->RestoreByUgnAndPath(ugn, root_ino, {.PoolName = "tank", .RestoreDir = "/photos"});
//
// Walks never follow symbolic links; `find` gets an argument vector; folder paths in
// LIKE patterns are escaped. Each row is written in a transaction of its own.
// Thread-safe: two sets keep rebuilds of one folder (or a folder and one below it)
// and second-level repairs of one parent from overlapping.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/osentity/file_meta.h"
#include "common/osentity/owner_triple.h"
#include "os/internal/osservice/notification_service.h"
#include "os/internal/osservice/rdb_service.h"
#include "os/internal/osservice/records.h"
#include "os/internal/osservice/user_service.h"

namespace tvl::fsevent {

inline constexpr std::string_view kRefreshMetaMarker = "/tarvelle-refresh-meta";
inline constexpr std::string_view kErrRestoreBusy = "其他线程在处理此目录父级,本次修复跳过: ";
inline constexpr std::string_view kErrChainMissing = "父级链路不存在,不执行修复";
inline constexpr std::string_view kErrChainNotDir = "父级链路不是目录类型,不执行修复";
inline constexpr std::string_view kErrRootNode = "修复无法处理根节点";

class RestoreHolder {
 public:
  struct Deps {
    std::shared_ptr<osservice::RDBService> rdb;
    std::shared_ptr<osservice::NotificationService> notify;
    std::shared_ptr<osservice::UserService> users;
    // Where app file events go; null: dropped.
    std::function<void(osentity::FileEvent)> app_events;
    // Drops the kernel caches after a rebuild; null: sutils DropCache(3).
    std::function<void()> drop_cache;
    // The wait before the start-up refresh.
    std::chrono::milliseconds refresh_wait{10000};
  };
  explicit RestoreHolder(Deps d);

  // Rebuilds a file or folder of a space (param.RestoreDir, space-relative) between a
  // start and a finish notice to the space, then drops the kernel caches. Errors are
  // logged.
  void RestoreByUgnAndPath(const osentity::UserGroupNamespace& ugn, uint64_t root_ino,
                           const osentity::RestoreMetaParam& param);
  // The repair of a raw event that kept failing.
  void RestoreByRawFileEvent(const osservice::RawFileEvent& ev);
  // Rebuilds a folder: its chain from the root, then clears and re-creates every row
  // below it from a walk of the disk.
  Status DoRestoreParent(const osentity::UserGroupNamespace& ugn, uint64_t root_ino,
                         const osentity::RestoreMetaParam& param);
  // Writes the row of one entry from its status; the add event of a visible regular
  // file.
  Result<std::optional<osentity::FileEvent>> DoRestoreMetaByStat(const osentity::UserGroupNamespace& ugn,
                                                                 const std::string& pool, uint64_t root_ino,
                                                                 const struct stat& st, const std::string& path);
  // Rebuilds the row of the event's entry below its parent's known path; true when the
  // entry was found there (false: nothing on disk at that place with that inode).
  Result<bool> DoRestoreAddOne(const std::string& parent_path, const osservice::RawFileEvent& ev);
  void DoRestoreDelOne(const osservice::RawFileEvent& ev);
  void CleanMetaByParentPath(const osentity::UserGroupNamespace& ugn, const std::string& pool, const std::string& dir);
  void RecursionClean(const osentity::UserGroupNamespace& ugn, const std::string& pool, uint64_t parent_ino);
  // At start: when the marker file exists, rebuilds every space of the system pool
  // (rows only, no app events) and removes the marker.
  void CheckAndRefreshAllMeta();

 private:
  void Notice(const osentity::UserGroupNamespace& ugn, const std::string& title_key, const std::string& content_key);
  bool TryAdd(std::set<std::string>& set, const std::string& key, bool ancestors);
  void Remove(std::set<std::string>& set, const std::string& key);

  Deps d_;
  std::mutex mu_;
  std::set<std::string> find_parent_;   // pool "_" parent inode
  std::set<std::string> restore_path_;  // owner "-" namespace joined with the folder
};

// The root inode of a space on a pool (the inode of its real prefix), 0 when unreadable.
uint64_t SpaceRootIno(const osentity::UserGroupNamespace& ugn, const std::string& pool);

}  // namespace tvl::fsevent
