// A session of the pool file system: the files and the metadata of one space (owner
// triple) on one storage pool, handed out by TvlFSService::GetSession.
//
//   auto s = tvlfs->GetSession(ugn, "tank");    // owner triple and pool validated there
//   if (!s) ...;                                 // nothing was built from bad names
//   (*s)->RenameToTrash("/docs/a.txt");
//   auto [total, page] = (*s)->GetFileInfos(opts);
//
// Every path is a space path ("/" is the space's directory), cleaned as a rooted path
// (CleanRooted), so ".." never climbs above the space; a symbolic link is followed
// only while its target stays inside the space. Metadata operations read and write
// the space's edge, node and trash tables with bound values only. A session holds no
// open resources and is dropped after use; its operations are safe on any thread.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/file_meta.h"
#include "common/osentity/owner_triple.h"
#include "common/sutils/path.h"
#include "common/tvlerrors/error.h"

namespace tvl::vfs {

// The trash folder of every space.
inline constexpr std::string_view kTrashDir = "/.Trash";

// A space path cleaned as a rooted path: "../x", "/a/../../x", "/x/" -> "/x"; "" -> "/".
inline std::string CleanRooted(std::string_view p) { return sutils::CleanPath("/" + std::string(p)); }

// An owned file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// One entry of a folder.
struct DirEntry {
  std::string name;
  struct stat st {};
};

// Where the streamed listing writes: one compact JSON record with its line feed per
// call. An error stops the listing quietly (the client went away).
struct StreamSink {
  std::function<Status(std::string_view line)> write;
  // True once the request has ended.
  std::function<bool()> gone;
};

class Session {
 public:
  virtual ~Session() = default;

  // Whose space and which pool ("" the system pool).
  virtual const osentity::UserGroupNamespace& GetUserGroupNamespace() const = 0;
  virtual const std::string& GetPoolName() const = 0;
  // The inode of the space's folder (34 when it could not be examined).
  virtual uint64_t RootIno() const = 0;

  // The space's host folder followed by the parts, cleaned; never outside the folder.
  virtual std::string GetRealPath(const std::vector<std::string>& parts) const = 0;
  std::string GetRealPath() const { return GetRealPath(std::vector<std::string>{}); }
  // A regular file (or anything but a folder) / any entry at the path.
  virtual bool FileExists(std::string_view path) const = 0;
  virtual bool PathExist(std::string_view path) const = 0;
  // MkdirAll (0755) of every path that does not exist; errors are not reported.
  virtual void EnsureDirExist(const std::vector<std::string>& paths) const = 0;
  // The cache folder of an entry (named by its inode), "" when the entry is missing.
  virtual std::string GetCachePath(std::string_view path) const = 0;
  virtual std::string GetCachePathByInode(uint64_t inode) const = 0;

  // File operations. Folders and files get exactly the modes asked for.
  virtual Status Mkdir(std::string_view path, mode_t mode) const = 0;
  virtual Status MkdirAll(std::string_view path, mode_t mode) const = 0;
  // Opens for reading and writing; creates with mode 0666 or truncates.
  virtual Result<Fd> Create(std::string_view path) const = 0;
  virtual Result<Fd> Open(std::string_view path) const = 0;
  // flags as for open(2); a created file gets exactly `mode`.
  virtual Result<Fd> OpenFile(std::string_view path, int flags, mode_t mode) const = 0;
  virtual Status Remove(std::string_view path) const = 0;
  // A missing path is no error.
  virtual Status RemoveAll(std::string_view path) const = 0;
  virtual Result<struct stat> Stat(std::string_view path) const = 0;
  // The entry itself: a final symbolic link is not followed.
  virtual Result<struct stat> Lstat(std::string_view path) const = 0;
  virtual Status Chmod(std::string_view path, mode_t mode) const = 0;
  virtual Status Chown(std::string_view path, uid_t uid, gid_t gid) const = 0;
  // Makes the new path's folder when missing (0755), then renames; an existing target
  // is never replaced (EEXIST).
  virtual Status Rename(std::string_view old_path, std::string_view new_path) const = 0;
  virtual Result<std::vector<DirEntry>> ReadDir(std::string_view path) const = 0;
  virtual Result<std::vector<std::string>> ReadDirNames(std::string_view path) const = 0;
  virtual Result<std::string> ReadFile(std::string_view path) const = 0;
  virtual Status WriteFile(std::string_view path, std::string_view data, mode_t mode) const = 0;
  // Times in Unix milliseconds; the millisecond part is kept.
  virtual Status Chtimes(std::string_view path, int64_t atime_ms, int64_t mtime_ms) const = 0;
  // Moves the entry into "/.Trash" under its name, "<stem> HH.MM.SS<ext>" when that is
  // taken, then "<stem> HH.MM.SS-N<ext>"; returns the inode at its new place.
  virtual Result<uint64_t> RenameToTrash(std::string_view path) const = 0;
  // Removes the trash folder whole; a missing folder is no error.
  virtual Status EmptyTrash() const = 0;
  // Copies a file or a tree to `dst`, or beside itself under "<stem>_副本<ext>",
  // "<stem>_副本1<ext>", ... when `dst` is empty.
  virtual Status Copy(std::string_view src, std::string_view dst) const = 0;

  // Metadata queries of the space's tables.
  // Total and page; total 0 and no entries on any failure. A negative page size
  // gives an empty page beside the total.
  virtual std::pair<int64_t, std::vector<osentity::TarveFileBasicInfoV2>> GetFileInfos(
      const osentity::FileListOptions& o) const = 0;
  // The listing through a cursor, one record a sink write.
  virtual Status StreamGetFileInfos(const osentity::FileListOptions& o, const StreamSink& sink) const = 0;
  virtual int64_t CountFileInfos(const osentity::FileListOptions& o) const = 0;
  virtual Result<osentity::TarveFileDetailInfoV2> GetFileInfoByInode(uint64_t inode) const = 0;
  virtual Result<osentity::TarveFileDetailInfoV2> GetFileInfoByPath(std::string_view path) const = 0;
  virtual Result<std::vector<osentity::TarveFileBasicInfoV2>> GetFileInfosByInodes(
      const std::vector<uint64_t>& inodes) const = 0;
  virtual Result<std::map<uint64_t, osentity::TarveFileBasicInfoV2>> GetFileInfosMapByInodes(
      const std::vector<uint64_t>& inodes) const = 0;
  virtual Result<std::vector<std::string>> GetSubDirFilePathsByDirInode(uint64_t inode) const = 0;
  virtual bool InodeExist(uint64_t inode) const = 0;
  virtual Result<uint64_t> PathToInode(std::string_view path) const = 0;
  // "/" with the error on failure.
  virtual std::pair<std::string, Status> InodeToPath(uint64_t inode) const = 0;
  // Column names must be edge / node columns; others are refused.
  virtual Status UpdateFileBasicInfo(uint64_t inode, const std::map<std::string, nlohmann::json>& cols) const = 0;
  virtual Status UpdateFileDetailInfo(uint64_t inode, const std::map<std::string, nlohmann::json>& cols) const = 0;
  virtual Status DeleteFileInfoByPath(std::string_view path) const = 0;
  virtual Status DeleteFileInfosByPath(std::string_view pattern) const = 0;
  virtual Status SaveTrashFileInfo(uint64_t inode, std::string_view last_full_path) const = 0;
  virtual std::optional<osentity::TarveTrash> GetTrashFileInfo(uint64_t inode) const = 0;
  virtual Status DeleteTrashFileInfo(uint64_t inode) const = 0;
  // Empties the trash table, keeping rows written after `before_ms` (0: keep none).
  virtual Status TruncateTrashFileInfo(int64_t before_ms) const = 0;
};

}  // namespace tvl::vfs
