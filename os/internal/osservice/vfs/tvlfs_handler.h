// TvlFSHandler: the OS service's pool file system. It hands out a session per space
// (owner triple) and pool; its SpaceSession joins the file operations (TarveFS) and
// the metadata queries (TarveMeta) of that space.
//
//   auto h = std::make_shared<vfs::TvlFSHandler>(rdb);
//   auto s = h->GetSession(ugn, "tank");        // owner triple and pool validated here
//   if (!s) ...;                                 // nothing was built from bad names
//   (*s)->RenameToTrash("/docs/a.txt");
//   (*s)->GetFileInfos(opts);
//
// Sessions hold no open resources and are dropped after use. Thread-safe.
//
// The handler also runs the kernel file monitor: an event source reports changes on
// the monitored spaces, the device map (one entry a space) names the space of each
// record, and each change goes out as a RawFileEvent on the task stream; writes are
// coalesced per file into one write-finished event.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"
#include "os/internal/osservice/message_service.h"
#include "os/internal/osservice/rdb_service.h"
#include "os/internal/osservice/records.h"
#include "os/internal/osservice/tvlfs_service.h"
#include "os/internal/osservice/vfs/tarve_fs.h"
#include "os/internal/osservice/user_service.h"
#include "os/internal/osservice/vfs/bpf_objects.h"
#include "os/internal/osservice/vfs/fanotify_source.h"
#include "os/internal/osservice/vfs/monitor_record.h"
#include "os/internal/osservice/vfs/tarve_meta.h"
#include "os/internal/osservice/vfs/write_tracker.h"

namespace tvl::vfs {

// The inode reported for a space whose folder cannot be examined.
inline constexpr uint64_t kMissingRootIno = 34;

class TvlFSHandler;

// The session of the running service: the file operations (TarveFS) and the
// metadata queries (TarveMeta) of one space on one pool.
class SpaceSession : public Session {
 public:
  SpaceSession(std::shared_ptr<const TvlFSHandler> fsh, osentity::UserGroupNamespace ugn, std::string pool,
               uint64_t root_ino, std::shared_ptr<osservice::RDBService> rdb);

  std::shared_ptr<const TvlFSHandler> GetFSService() const { return fsh_; }
  const osentity::UserGroupNamespace& GetUserGroupNamespace() const override { return UGN; }
  const std::string& GetPoolName() const override { return PoolName; }
  uint64_t RootIno() const override { return Meta.RootIno; }

  using Session::GetRealPath;
  std::string GetRealPath(const std::vector<std::string>& parts) const override;
  bool FileExists(std::string_view path) const override;
  bool PathExist(std::string_view path) const override;
  void EnsureDirExist(const std::vector<std::string>& paths) const override;
  std::string GetCachePath(std::string_view path) const override;
  std::string GetCachePathByInode(uint64_t inode) const override;

  Status Mkdir(std::string_view path, mode_t mode) const override { return FS.Mkdir(path, mode); }
  Status MkdirAll(std::string_view path, mode_t mode) const override { return FS.MkdirAll(path, mode); }
  Result<Fd> Create(std::string_view path) const override { return FS.Create(path); }
  Result<Fd> Open(std::string_view path) const override { return FS.Open(path); }
  Result<Fd> OpenFile(std::string_view path, int flags, mode_t mode) const override {
    return FS.OpenFile(path, flags, mode);
  }
  Status Remove(std::string_view path) const override { return FS.Remove(path); }
  Status RemoveAll(std::string_view path) const override { return FS.RemoveAll(path); }
  Result<struct stat> Stat(std::string_view path) const override { return FS.Stat(path); }
  Result<struct stat> Lstat(std::string_view path) const override { return FS.Lstat(path); }
  Status Chmod(std::string_view path, mode_t mode) const override { return FS.Chmod(path, mode); }
  Status Chown(std::string_view path, uid_t uid, gid_t gid) const override { return FS.Chown(path, uid, gid); }
  Status Rename(std::string_view old_path, std::string_view new_path) const override {
    return FS.Rename(old_path, new_path);
  }
  Result<std::vector<DirEntry>> ReadDir(std::string_view path) const override { return FS.ReadDir(path); }
  Result<std::vector<std::string>> ReadDirNames(std::string_view path) const override { return FS.ReadDirNames(path); }
  Result<std::string> ReadFile(std::string_view path) const override { return FS.ReadFile(path); }
  Status WriteFile(std::string_view path, std::string_view data, mode_t mode) const override {
    return FS.WriteFile(path, data, mode);
  }
  Status Chtimes(std::string_view path, int64_t atime_ms, int64_t mtime_ms) const override {
    return FS.Chtimes(path, atime_ms, mtime_ms);
  }
  Result<uint64_t> RenameToTrash(std::string_view path) const override { return FS.RenameToTrash(path); }
  Status EmptyTrash() const override { return FS.EmptyTrash(); }
  Status Copy(std::string_view src, std::string_view dst) const override { return FS.Copy(src, dst); }

  std::pair<int64_t, std::vector<osentity::TarveFileBasicInfoV2>> GetFileInfos(
      const osentity::FileListOptions& o) const override {
    return Meta.GetFileInfos(o);
  }
  Status StreamGetFileInfos(const osentity::FileListOptions& o, const StreamSink& sink) const override {
    return Meta.StreamGetFileInfos(o, sink);
  }
  int64_t CountFileInfos(const osentity::FileListOptions& o) const override { return Meta.CountFileInfos(o); }
  Result<osentity::TarveFileDetailInfoV2> GetFileInfoByInode(uint64_t inode) const override {
    return Meta.GetFileInfoByInode(inode);
  }
  Result<osentity::TarveFileDetailInfoV2> GetFileInfoByPath(std::string_view path) const override {
    return Meta.GetFileInfoByPath(path);
  }
  Result<std::vector<osentity::TarveFileBasicInfoV2>> GetFileInfosByInodes(
      const std::vector<uint64_t>& inodes) const override {
    return Meta.GetFileInfosByInodes(inodes);
  }
  Result<std::map<uint64_t, osentity::TarveFileBasicInfoV2>> GetFileInfosMapByInodes(
      const std::vector<uint64_t>& inodes) const override {
    return Meta.GetFileInfosMapByInodes(inodes);
  }
  Result<std::vector<std::string>> GetSubDirFilePathsByDirInode(uint64_t inode) const override {
    return Meta.GetSubDirFilePathsByDirInode(inode);
  }
  bool InodeExist(uint64_t inode) const override { return Meta.InodeExist(inode); }
  Result<uint64_t> PathToInode(std::string_view path) const override { return Meta.PathToInode(path); }
  std::pair<std::string, Status> InodeToPath(uint64_t inode) const override { return Meta.InodeToPath(inode); }
  Status UpdateFileBasicInfo(uint64_t inode, const std::map<std::string, nlohmann::json>& cols) const override {
    return Meta.UpdateFileBasicInfo(inode, cols);
  }
  Status UpdateFileDetailInfo(uint64_t inode, const std::map<std::string, nlohmann::json>& cols) const override {
    return Meta.UpdateFileDetailInfo(inode, cols);
  }
  Status DeleteFileInfoByPath(std::string_view path) const override { return Meta.DeleteFileInfoByPath(path); }
  Status DeleteFileInfosByPath(std::string_view pattern) const override { return Meta.DeleteFileInfosByPath(pattern); }
  Status SaveTrashFileInfo(uint64_t inode, std::string_view last_full_path) const override {
    return Meta.SaveTrashFileInfo(inode, last_full_path);
  }
  std::optional<osentity::TarveTrash> GetTrashFileInfo(uint64_t inode) const override {
    return Meta.GetTrashFileInfo(inode);
  }
  Status DeleteTrashFileInfo(uint64_t inode) const override { return Meta.DeleteTrashFileInfo(inode); }
  Status TruncateTrashFileInfo(int64_t before_ms) const override { return Meta.TruncateTrashFileInfo(before_ms); }

  osentity::UserGroupNamespace UGN;
  std::string PoolName;
  TarveFS FS;
  TarveMeta Meta;

 private:
  std::shared_ptr<const TvlFSHandler> fsh_;
};

// The kernel file monitor's settings. The event source is the setting
// "TARVELLE_FS_MONITOR" of the environment: "fanotify" (the default: this kernel has
// no hooks for the kernel programs), "ebpf" (the embedded eBPF object, loaded and
// attached to the kernel's hooks; where loading or attaching fails the monitor says
// why and runs on fanotify instead) or "off" (no monitor; the space operations still
// succeed).
inline constexpr std::string_view kMonitorSetting = "TARVELLE_FS_MONITOR";
inline constexpr std::string_view kRawFileEventSubject = "task.raw-file-event-pipe";

struct MonitorOptions {
  std::string source;  // "" reads the setting
  // Publishes a raw event on the task stream (null: events are logged and dropped).
  std::function<Status(const osservice::RawFileEvent&)> publish;
  // Called after each batch of events read from the source: waits until what was
  // published is stored (null: publish stores each event before it returns).
  std::function<Status()> flush;
  // Every user name, for LoadFSEventMonitor.
  std::function<std::vector<std::string>()> list_users;
  // Whether a dataset folder (an appliance path) is mounted; null: the mount table.
  std::function<bool(const std::string&)> is_mounted;
  std::chrono::milliseconds write_quiet{3000};
  std::chrono::milliseconds write_wait{10000};
  std::shared_ptr<TrackerClock> clock;
  // The system mode; in mode 99 (power save) no monitor runs. Null: the mode file.
  std::function<int()> system_mode;
};

// The options of the running service: publishing through the message service's
// JetStream (without waiting for each event: a batch read from the source is waited
// for at once) and users from the user service.
MonitorOptions ServiceMonitorOptions(std::shared_ptr<osservice::MessageService> msg,
                                     std::shared_ptr<osservice::UserService> users);

// One monitored space in the device map.
struct FSMonitored {
  osentity::UserGroupNamespace UGN;
  std::string PoolName;
  uint64_t RootIno = 0;
};

class TvlFSHandler : public osservice::TvlFSService, public std::enable_shared_from_this<TvlFSHandler> {
 public:
  explicit TvlFSHandler(std::shared_ptr<osservice::RDBService> rdb, MonitorOptions mon = {});
  ~TvlFSHandler() override;

  void Check() override {}
  // Makes the write tracking and chooses the monitor's event source; an unknown
  // source in the setting is an error. The source opens with the first monitored
  // space. In system mode 99 no monitor runs: adding or removing a space reports
  // "bpfObjects is empty" and a load returns at once with the device map empty.
  Status Init() override;
  Status Destroy() override;

  Status AddFSEventMonitor(const osentity::UserGroupNamespace& ugn, const std::string& pool) override;
  Status DeleteFSEventMonitor(const osentity::UserGroupNamespace& ugn, const std::string& pool) override;
  void LoadFSEventMonitor(const std::vector<osentity::GroupStorageSpaceInfo>& spaces) override;
  void TriggerFileWrite(uint32_t dev, uint64_t ino, bool from_create) override;
  bool CheckFileWriting(uint32_t dev, uint64_t ino) override;
  bool WaitFileWriteFinish(uint32_t dev, uint64_t ino) override;
  int64_t WritingCounter() const override;
  bool WaitWriteIdle(std::chrono::milliseconds limit) const override;

  // Files being written (for the raw-event consumer's hold-back); null before Init.
  WriteTracker* GetWriteTracker() { return tracker_.get(); }
  // The running event source: "ebpf", "fanotify" or "off" ("" before Init and in
  // system mode 99).
  std::string Source() const;
  // A copy of the device map.
  std::map<uint32_t, FSMonitored> DeviceMap() const;
  // Turns a file record into its raw event and publishes it; records of unknown
  // devices or types are dropped (false).
  bool Dispatch(const FileRecord& rec);

  // The inode of the space's folder (links followed), 34 when it cannot be examined.
  static uint64_t GetFSRootIno(const osentity::UserGroupNamespace& ugn, std::string_view pool);
  // Validates the owner triple and the pool name (empty: the system pool) before any
  // path or table name is built from them.
  Result<std::shared_ptr<Session>> GetSession(const osentity::UserGroupNamespace& ugn,
                                              const std::string& pool) const override;
  // The session of a request's identity headers (each trimmed but the pool).
  Result<std::shared_ptr<Session>> GetSessionFromHeaders(std::string_view username, std::string_view group,
                                                         std::string_view ns, std::string_view pool) const override;

 private:
  // The device number of a space's folder for the running source.
  Result<uint32_t> NumberOfSpace(const std::string& real_prefix, const struct stat& st, bool watch);
  void UnwatchSpace(const std::string& real_prefix);
  void PublishWriteFinished(uint32_t dev, uint64_t ino);
  // Waits for what the source published (the source calls it after each read).
  void FlushPublished();

  std::shared_ptr<osservice::RDBService> rdb_;
  MonitorOptions mon_;
  std::unique_ptr<WriteTracker> tracker_;
  std::mutex fan_mu_;  // fan_
  std::unique_ptr<FanotifySource> fan_;
  std::atomic<bool> use_fanotify_{false};
  std::unique_ptr<BpfObjects> bpf_;  // set once by Init when the eBPF object runs
  std::string source_;
  mutable std::mutex fs_mu_;  // the device map
  std::map<uint32_t, FSMonitored> fs_map_;
  std::mutex ready_mu_;
  std::condition_variable ready_cv_;
  bool ready_ = false;  // the source is running (or there is none)
  std::atomic<bool> suspended_{false};  // system mode 99: no monitor
};

}  // namespace tvl::vfs
