// FanotifySource: the kernel file monitor's event source on fanotify, for kernels
// without the monitor's own hooks. It gives the same file records as the kernel
// programs (creation, removal and rename of entries) and the write records of files.
//
//   auto src = vfs::FanotifySource::Open({.on_file = ..., .on_write = ...});
//   auto dev = (*src)->Watch("/root/home/alice/main/tank");   // the number of this root
//   (*src)->Start();
//
// Each file system that holds a watched root is marked once, for its whole tree
// (FAN_MARK_FILESYSTEM, unlimited queue). Events below no watched root are dropped
// before any other work. Every watched root gets a number of its own (Watch), used as
// the record's device number: spaces that share one file system (folders of one disk
// on the virtual appliance) stay apart. A rename from one watched root to another is
// given as a removal in the first and a creation in the second, as a move between two
// datasets would be. What fanotify does not tell:
//   - the type of a removed entry: a folder (FAN_ONDIR) or else a regular file;
//   - the inode of a removed entry is read from its file handle on the file systems
//     whose handles hold it (ext4, xfs, btrfs, tmpfs); elsewhere it is 0;
//   - a folder moved into a watched root from elsewhere has no events of its own
//     entries: they are reported as created, read from the disk below the folder;
//   - an entry removed below a folder that is gone by the time the event is read
//     is placed only when the folder was seen before (folders are remembered by
//     handle until they move or go); otherwise it is dropped, and the removal of the
//     folder itself still comes.
// A queue overflow is logged and counted. Thread-safe; the callbacks run on the
// reader thread, one event at a time, in the kernel's order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/tvlerrors/error.h"
#include "os/internal/osservice/vfs/monitor_record.h"

struct fanotify_event_metadata;

namespace tvl::vfs {

// The first number handed to a watched root: kernel major 4095, a range no device
// driver uses.
inline constexpr uint32_t kFanotifyDevBase = 0xFFF00000u;

class FanotifySource {
 public:
  struct Sinks {
    std::function<void(const FileRecord&)> on_file;
    std::function<void(uint32_t dev, uint64_t ino)> on_write;
    // Events were handed on since the last call: confirm them. Called at most every
    // 20 ms while events keep coming, after 20 ms without events, and when the reader
    // ends (null: nothing).
    std::function<void()> on_flush;
  };

  // Opens the fanotify group; fails where the kernel lacks the reporting modes.
  static Result<std::unique_ptr<FanotifySource>> Open(Sinks sinks);
  ~FanotifySource();
  FanotifySource(const FanotifySource&) = delete;
  FanotifySource& operator=(const FanotifySource&) = delete;

  // Watches the tree of a folder: marks its file system when this is the first root
  // on it, and returns the root's number (the same number again for a root watched
  // already).
  Result<uint32_t> Watch(const std::string& root);
  // Stops reporting the root (the file system stays marked).
  void Unwatch(const std::string& root);
  // The number of a watched root, 0 when it is not watched.
  uint32_t NumberOf(const std::string& root) const;

  Status Start();
  void Stop();

  uint64_t Overflows() const { return overflows_.load(); }
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  struct FileSys {
    int mount_fd = -1;  // a folder of the file system, for open_by_handle_at
    long magic = 0;
  };
  struct Root {
    std::string path;  // canonical
    uint32_t number = 0;
  };
  struct DirInfo {
    std::string path;
    uint64_t ino = 0;
  };

  FanotifySource(int fd, int wake_fd, Sinks sinks);
  void Run();
  void Handle(const ::fanotify_event_metadata* md);
  // The folder of a directory handle: its path and inode (cached until a folder moves).
  bool ResolveDir(const std::string& fsid_key, const void* handle, DirInfo& out);
  // Reports every entry below a folder that entered a watched root as created (folders
  // first, in name order, links not followed).
  void EntriesBelow(const std::string& dir, const std::string& rel, uint64_t dir_ino, uint32_t number);
  // The watched root holding a canonical path and the path below it ("" for the root).
  std::optional<Root> RootOf(const std::string& path, std::string& rel) const;

  const int fd_;
  const int wake_fd_;
  Sinks sinks_;
  mutable std::mutex mu_;
  std::map<std::string, FileSys> fs_;        // by fsid
  std::map<std::string, Root> roots_;        // by canonical path
  std::unordered_map<std::string, DirInfo> dir_cache_;  // reader thread only
  uint32_t next_number_ = kFanotifyDevBase + 1;
  std::map<std::string, uint32_t> numbers_;  // every root ever watched keeps its number
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> overflows_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> roots_version_{0};
  uint64_t cache_version_ = 0;  // reader thread only
};

}  // namespace tvl::vfs
