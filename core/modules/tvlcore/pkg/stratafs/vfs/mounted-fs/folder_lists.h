// FolderLists: the filtered, ordered name lists of recently listed host folders, so
// that the next pages of a folder stat only their own entries instead of the whole
// folder.
//
// A list is kept under the folder's host path and the view it was built for (order
// and filters), stamped with the folder's device, inode, change time and modification
// time as they were before the folder was read. Find hands a list back only while the
// folder's fresh status still carries the same stamp: any entry added, removed or
// renamed on disk changes the folder's times, also when it happened outside this
// process. Forget is the notice of a change made through the backend itself (it
// drops every view of the folder at once, before the times are even looked at).
//
// Time stamps have a granularity: a change in the same clock tick as the listing
// (or within the settle margin, for file systems that round their times to seconds)
// would keep the stamp, so a folder whose times are not older than the listing's
// start by the margin is never kept.
//
// Bounded in lists and in bytes; the least recently used lists go first. One mutex;
// every method may be called from any thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tvl::stratafs::mountedfs {

// One entry of a kept list: its name and whether it was a folder when listed.
struct ListedName {
  std::string name;
  bool is_dir = false;
};
using NameList = std::vector<ListedName>;

class FolderLists {
 public:
  struct Limits {
    size_t max_lists = 32;
    size_t max_bytes = 32u << 20;
    // How much older than the listing's start the folder's times must be.
    int64_t settle_ns = 2'000'000'000;
  };
  struct Counts {
    uint64_t builds = 0;  // lists kept
    uint64_t hits = 0;    // lists handed back by Find
    size_t lists = 0;
    size_t bytes = 0;
  };

  explicit FolderLists(Limits limits) : limits_(limits) {}
  FolderLists(const FolderLists&) = delete;
  FolderLists& operator=(const FolderLists&) = delete;

  // The list kept for `view` of the folder at `host_dir` whose status is `dir`, or
  // nullptr when none is kept or the folder's stamp changed (the stale list is
  // dropped). The list is shared and never changes.
  std::shared_ptr<const NameList> Find(const std::string& host_dir, std::string_view view, const struct stat& dir);
  // Keeps `names` for `view` of the folder whose status `dir` was taken before it
  // was read, which began at `listed_at_ns` (CoarseNowNs). Does nothing when the
  // folder changed too recently to trust its stamp or the list alone passes the
  // byte bound.
  void Keep(const std::string& host_dir, std::string_view view, const struct stat& dir, int64_t listed_at_ns,
            std::shared_ptr<const NameList> names);
  // Drops every view of the folder at `host_dir` (its content changed).
  void Forget(std::string_view host_dir);
  // Drops everything and puts new limits in place (tests).
  void Reset(Limits limits);
  Counts Stats() const;

 private:
  struct Kept {
    std::string host_dir, view;
    dev_t dev;
    ino_t ino;
    struct timespec ctime, mtime;
    size_t bytes;
    std::shared_ptr<const NameList> names;
  };
  void DropOldest();

  mutable std::mutex mu_;
  Limits limits_;
  std::list<Kept> lru_;  // most recently used first; at most a few dozen
  size_t bytes_ = 0;
  uint64_t builds_ = 0, hits_ = 0;
};

// The one instance shared by every host backend of the process.
FolderLists& ProcessFolderLists();

// The coarse wall clock the kernel stamps file times with, in nanoseconds.
int64_t CoarseNowNs();

}  // namespace tvl::stratafs::mountedfs
