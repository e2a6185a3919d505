// FileSyncHandler: the sync spaces of the OS service.
//
// A sync space is a folder of a pool space (its rows live in "tarve_sync_space" of the
// system schema). Adding one registers the folder with the file-event handler's
// directory watchers and scans it once; from then on the folder-change messages of
// "task.dir-watcher-pipe" (consumer "syncDirWatchConsumer") keep one trace row per
// entry (table "tarve_sync_trace" of the owner's schema, unique per space and inode)
// and a history row per change, and each change is pushed to the space's clients as
// "server_sync_space_change" once its transaction has committed.
//
//   auto h = std::make_shared<filesync::FileSyncHandler>(deps);
//   h->Init();                                          // cache, then the consumer
//   h->AddSyncSpace(ugn, {.UFI = "/ufi/pool-raw/syspool/docs", .IgnoreRule = "*.tmp"});
//
// Files are read beneath the space only: nothing is opened through a symbolic link,
// and only regular files are hashed (a pipe or socket below the folder gets a row
// without content id and never blocks the scan). Thread-safe; background work (scans,
// removals, message handling) ends before Destroy returns.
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
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/natsasync/bus.h"
#include "os/internal/osservice/filesync_service.h"
#include "os/internal/osservice/fsevent_service.h"
#include "os/internal/osservice/message_service.h"
#include "os/internal/osservice/notification_service.h"
#include "os/internal/osservice/rdb_service.h"
#include "os/internal/osservice/records.h"

namespace tvl::vfs {
class TarveFS;
}

namespace tvl::filesync {

inline constexpr std::string_view kConsumerName = "syncDirWatchConsumer";
inline constexpr std::string_view kNoticeEvent = "server_sync_space_change";
inline constexpr std::string_view kKeySpaceExist = "error.sync.space_exist";
inline constexpr std::string_view kKeySpaceNotExist = "error.sync.space_not_exist";
inline constexpr std::string_view kErrNoSpace = "同步空间不存在: ";
// Records of the trace listing handed over at a time.
inline constexpr size_t kTraceBatch = 50;

// Sync change types.
enum : uint8_t { kSyncAdded = 1, kSyncModified = 2, kSyncDeleted = 3, kSyncMoved = 4 };
// Folder-change (watch) types of the messages.
enum : uint8_t {
  kWatchCreated = 1,
  kWatchWritten = 2,
  kWatchDeleted = 3,
  kWatchMovedOut = 4,
  kWatchMovedIn = 5,
  kWatchMovedInside = 6
};

// The quick id: XXH3-128 of "<inode>_<mtime ms>_<size>" as 32 hex digits.
std::string QuickID(uint64_t inode, const struct stat& st);
// The content id: XXH3-128 of everything read from fd (streamed) as 32 hex digits.
Result<std::string> ContentID(int fd);
// The rules of a stored ignore rule: cut at every comma, nothing trimmed; "" gives none.
std::vector<std::string> SplitRules(std::string_view rule);
// Whether the last element of `full_path` matches one of the shell patterns (a
// malformed pattern matches nothing).
bool Ignored(const std::vector<std::string>& rules, std::string_view full_path);
// The cache key: owner "-" namespace "_" pool "_" path (pool "" is "syspool").
std::string SpaceKey(const osentity::UserGroupNamespace& ugn, std::string_view pool, std::string_view path);

// Visits every entry below the folder `dir` of the space, depth first, each folder's
// entries in lexical order, without following links (the folder itself is not
// visited). visit gets the entry's space path, its own status and, with open_files,
// for a regular file a descriptor open for reading (-1 for everything else). An error
// of the walk or of visit ends it and is returned.
Status WalkBelow(const vfs::TarveFS& fs, const std::string& dir, bool open_files,
                 const std::function<Status(const std::string& path, const struct stat& st, int fd)>& visit);

struct FileSyncOptions {
  // The longest pull request of the fetch loop, and its pause after a failed pull
  // (NATS down), doubled up to the maximum while it keeps failing.
  std::chrono::milliseconds pull_wait{30000};
  std::chrono::milliseconds backoff_min{100};
  std::chrono::milliseconds backoff_max{5000};
  // Deadline of the consumer's set-up.
  std::chrono::milliseconds js_deadline{10000};
};

struct FileSyncDeps {
  std::shared_ptr<osservice::FSEventService> events;
  std::shared_ptr<osservice::MessageService> message;
  std::shared_ptr<osservice::RDBTransactions> rdb;
  std::shared_ptr<osservice::NotificationService> notify;
  // The system mode; in mode 99 Init does nothing. Null: the mode file.
  std::function<int()> system_mode;
  FileSyncOptions opts;
};

class FileSyncHandler : public osservice::FileSyncService, public std::enable_shared_from_this<FileSyncHandler> {
 public:
  explicit FileSyncHandler(FileSyncDeps deps);
  ~FileSyncHandler() override;

  void Check() override {}
  // Outside mode 99: fills the cache from the stored spaces (registering their
  // folders), then sets up the consumer and starts its fetch loop. Never fails.
  Status Init() override;
  // Stops the fetch loop and waits for the handler's background tasks.
  Status Destroy() override;

  Status AddSyncSpace(const osentity::UserGroupNamespace& ugn, const osentity::SyncSpaceParam& p) override;
  Status RemoveSyncSpace(const osentity::UserGroupNamespace& ugn, uint64_t space_id) override;
  Status ModifySyncSpace(const osentity::UserGroupNamespace& ugn, const osentity::SyncSpaceParam& p) override;
  std::vector<osentity::SyncSpaceInfo> ListSyncSpace(const osentity::UserGroupNamespace& ugn) override;
  std::optional<osentity::SyncSpaceInfo> GetSyncSpaceInfo(const osentity::UserGroupNamespace& ugn,
                                                          uint64_t space_id) override;
  std::optional<osentity::SyncTraceInfo> GetSyncSpaceTrace(const osentity::UserGroupNamespace& ugn, uint64_t space_id,
                                                           const std::string& ufi) override;
  void ListSyncSpaceTrace(const osentity::UserGroupNamespace& ugn, uint64_t space_id,
                          const osservice::SyncTraceBatchFn& take) override;
  osservice::SyncHistoryPage ListSyncSpaceHistory(const osentity::UserGroupNamespace& ugn, uint64_t space_id,
                                                  const restjson::Pagination& page) override;

  // Fills the cache from "tarve_sync_space" and registers every folder.
  void LoadSyncSpace();
  // Applies one folder-change message (JSON DirWatchEvent). An error means the
  // message is to be delivered again.
  Status HandleSyncDirChange(std::string_view body);
  // Blocks until the background tasks started so far (scans, removals, messages)
  // have ended.
  void WaitIdle();
  // True once the consumer is set up and its loop runs.
  bool ConsumerReady() const { return consumer_ready_.load(); }

 private:
  struct CacheEntry {
    uint64_t spaceId = 0;
    std::vector<std::string> ignoreRules;
  };

  void Go(std::function<void()> fn);
  void InitialScan(const osentity::UserGroupNamespace& ugn, uint64_t space_id, const std::string& pool,
                   const std::string& dir);
  void Notify(const osentity::UserGroupNamespace& ugn, uint64_t space_id, uint8_t change, const std::string& src_ufi,
              const std::string& ufi);
  void SubscribeSyncDirChange();
  void FetchLoop(std::stop_token st);
  void HandleMsg(natsasync::Msg& msg);

  FileSyncDeps deps_;
  std::mutex mu_;
  std::map<std::string, CacheEntry> syncSpaceMap_;

  natsasync::JetStream js_;
  natsasync::PullSubscription sub_;
  std::jthread loop_;
  std::atomic<bool> consumer_ready_{false};
  // Set by Destroy: a running scan ends at its next entry.
  std::atomic<bool> stopping_{false};

  std::atomic<int> tasks_{0};
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
};

}  // namespace tvl::filesync
