// MetaEvents: the metadata updates of raw file events. Each of the five handlers
// (create, unlink, rename, subtree rename, write finished) applies one event to the
// edge table of the event's space and pool in as few transactions as it needs, and
// says whether the event was applied; most give the app file event that installed
// apps get for it. An event that finds the table not yet in the state it presupposes
// is postponed ("file meta error"): nothing of that attempt stays, and the caller
// tries it again later.
//
//   fsevent::MetaEvents m({.rdb = rdb, .tvlfs = fs, .publish = ..., .refresh = ...});
//   auto a = m.Apply(ev);          // a.ok: applied; a.app: the app file event, if any
//
// This layer knows nothing of the task stream, watchers or notices: what it needs of
// them comes in as callbacks. Thread-safe; handlers of many events run at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/db/handle.h"
#include "common/osentity/file_meta.h"
#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"
#include "os/internal/osservice/rdb_service.h"
#include "os/internal/osservice/records.h"
#include "os/internal/osservice/tvlfs_service.h"

namespace tvl::fsevent {

// Raw actions.
inline constexpr int kActCreate = 1;
inline constexpr int kActUnlink = 2;
inline constexpr int kActRename = 3;
inline constexpr int kActSubtreeRename = 4;
inline constexpr int kActWriteFinished = 5;

// App file actions.
inline constexpr int kAppAdd = 1;
inline constexpr int kAppDelete = 2;
inline constexpr int kAppRename = 3;

// Descendants from which a subtree rename works in id groups.
inline constexpr int64_t kRenameGroupSize = 5000;
// Groups of a subtree rename in flight at once.
inline constexpr size_t kRenameGroupsInFlight = 8;

// The UFI of storage type "pool-meta" of a pool and path ("" for an empty path).
std::string PoolMetaUFI(const std::string& pool, const std::string& path);

// Events of a run at most in one multi-row statement.
inline constexpr size_t kRunChunk = 1000;
// Tasks at most that apply parts of one run side by side (slices of at least
// kRunSlice events, or the events of a run that need one transaction each).
inline constexpr size_t kRunWorkers = 8;
inline constexpr size_t kRunSlice = 125;

// Whether an event may be applied in a run with others: creations, removals, renames
// and finished writes of entries that are not folders. Folders (their subtree and the
// rows below them) and subtree renames are applied one by one.
bool RunBatchable(const osservice::RawFileEvent& ev);
// Splits events (in stream order) into segments: runs of batchable events of one
// action and one space in which no two events share a place (parent and name) or an
// inode, and single events. An event follows every earlier event it shares a place or
// an inode with, and every earlier single event; events that share neither commute,
// so a run gathers them across events of other kinds. Applying the segments in order,
// each run as of one moment, gives what applying the events one by one gives.
std::vector<std::vector<size_t>> PlanRuns(const std::vector<osservice::RawFileEvent>& evs);

struct MetaEventsDeps {
  std::shared_ptr<osservice::RDBService> rdb;
  std::shared_ptr<osservice::TvlFSService> tvlfs;  // null: no write tracking
  // Publishes a raw event on the task stream (the subtree event of a renamed folder).
  std::function<Status(const osservice::RawFileEvent&)> publish;
  // Tells the space's clients that folders changed.
  std::function<void(const osentity::UserGroupNamespace&, const std::string& pool, const std::vector<std::string>&)>
      refresh;
  // App file events of the files below a moved folder; null: none are read.
  std::function<void(osentity::FileEvent)> app_events;
  // Runs a task in the background (worker pool); null: runs it at once.
  std::function<void(std::function<void()>)> go;
};

class MetaEvents {
 public:
  struct Applied {
    bool ok = false;
    std::optional<osentity::FileEvent> app;
  };

  explicit MetaEvents(MetaEventsDeps deps);
  MetaEvents(const MetaEvents&) = delete;
  MetaEvents& operator=(const MetaEvents&) = delete;

  // Chooses the handler by the event's action; an unknown action is never applied.
  // The handlers fill the event's fullPath and srcFullPath.
  Applied Apply(osservice::RawFileEvent& ev);

  Applied HandleMknod(osservice::RawFileEvent& ev);
  Applied HandleUnlink(osservice::RawFileEvent& ev);
  Applied HandleRename(osservice::RawFileEvent& ev);
  // Moves the rows below a renamed folder. A newer subtree rename of the same folder
  // cancels this one (its running statement included) and takes over its sources; the
  // cancelled one reports applied.
  bool HandleRenameRecursion(osservice::RawFileEvent& ev);
  Applied HandleWriteFinish(osservice::RawFileEvent& ev);
  // Applies a run of PlanRuns with multi-row statements, in one transaction (a long
  // run in slices side by side, a transaction each): the outcome of each event, as
  // Apply would give it (an event that cannot be applied yet is not ok; a creation or
  // rename found done already by an earlier delivery of the same event is ok with
  // nothing to do). Nothing when the one transaction failed: then nothing of it
  // stays, and the caller applies the events one by one (a failed slice is applied
  // one by one here).
  std::optional<std::vector<Applied>> ApplyRun(std::vector<osservice::RawFileEvent>& evs);
  // The app events of the files below a moved folder.
  void SendRecursionRenameEvents(const osservice::RawFileEvent& ev);

  // Subtree renames running now (their folders' keys).
  size_t RunningSubtreeRenames();

 private:
  struct RenameControl {
    std::shared_ptr<std::stop_source> cancel;
    std::vector<std::string> src_paths;
    std::string full_path;
  };
  // Runs one update statement of a subtree rename in its own transaction; a stop
  // request cancels the statement on the server. Adds the changed rows to `total`.
  Status RunSubtreeStatement(const osentity::UserGroupNamespace& ugn, const std::string& sql,
                             const db::Params& params, std::stop_token token,
                             std::atomic<int64_t>& total);
  void Go(std::function<void()> fn);
  std::optional<std::vector<Applied>> ApplySlice(std::vector<osservice::RawFileEvent>& evs);
  std::optional<std::vector<Applied>> RunCreate(std::vector<osservice::RawFileEvent>& evs);
  std::optional<std::vector<Applied>> RunUnlink(std::vector<osservice::RawFileEvent>& evs);
  std::optional<std::vector<Applied>> RunRename(std::vector<osservice::RawFileEvent>& evs);
  std::optional<std::vector<Applied>> RunWriteFinish(std::vector<osservice::RawFileEvent>& evs);
  // Runs fn(0..n-1) on up to kRunWorkers tasks (the caller's thread among them) and
  // returns when all have ended.
  void ForEach(size_t n, const std::function<void(size_t)>& fn);
  // One folder notice for each distinct folder of the list.
  void RefreshOnce(const osservice::RawFileEvent& ev, const std::vector<std::string>& dirs);
  // The path of an entry from its chain of parent rows up to the space's root ("" when
  // the chain is broken).
  std::string ChainPath(const osentity::UserGroupNamespace& ugn, const std::string& table, uint64_t root_ino,
                        uint64_t parent, const std::string& name);

  MetaEventsDeps d_;
  std::mutex rename_mu_;
  std::map<std::string, RenameControl> rename_ctl_;
};

}  // namespace tvl::fsevent
