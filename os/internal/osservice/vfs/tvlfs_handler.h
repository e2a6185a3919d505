// TvlFSHandler: the OS service's pool file system. It hands out a Session per space
// (owner triple) and pool; a Session joins the file operations (TarveFS) and the
// metadata queries (TarveMeta) of that space.
//
//   auto h = std::make_shared<vfs::TvlFSHandler>(rdb);
//   auto s = h->GetSession(ugn, "tank");        // owner triple and pool validated here
//   if (!s) ...;                                 // nothing was built from bad names
//   (*s)->FS.RenameToTrash("/docs/a.txt");
//   (*s)->Meta.GetFileInfos(opts);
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

class Session {
 public:
  Session(std::shared_ptr<const TvlFSHandler> fsh, osentity::UserGroupNamespace ugn, std::string pool, uint64_t root_ino,
          std::shared_ptr<osservice::RDBService> rdb);

  std::shared_ptr<const TvlFSHandler> GetFSService() const { return fsh_; }
  const osentity::UserGroupNamespace& GetUserGroupNamespace() const { return UGN; }
  // The space's host folder followed by the parts, cleaned; never outside the folder.
  std::string GetRealPath(const std::vector<std::string>& parts = {}) const;
  bool FileExists(std::string_view path) const;
  bool PathExist(std::string_view path) const;
  // MkdirAll (0755) of every path that does not exist; errors are not reported.
  void EnsureDirExist(const std::vector<std::string>& paths) const;
  // The cache folder of an entry (named by its inode), "" when the entry is missing.
  std::string GetCachePath(std::string_view path) const;
  std::string GetCachePathByInode(uint64_t inode) const;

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
