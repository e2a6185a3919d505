// TarveFS: the file operations of one space on one storage pool.
//
//   vfs::TarveFS fs(ugn, "tank");              // /home/<owner>/<ns>/tank under the root
//   fs.MkdirAll("/a/b", 0755);
//   auto ino = fs.RenameToTrash("/a/b");       // /.Trash/b (or a free name)
//
// Every path is a space path ("/" is the space's directory). It is cleaned as a rooted
// path, so ".." never climbs above the space, and every file is reached from the
// space's directory with openat2(RESOLVE_BENEATH): a symbolic link is followed only
// while its target stays inside the space. Folders and files get exactly the modes
// asked for through fchmod; the process umask is never touched. Renames never replace
// an existing target. Holds no open resources; safe on any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"
#include "os/internal/osservice/tvlfs_session.h"

namespace tvl::vfs {

class TarveFS {
 public:
  TarveFS(osentity::UserGroupNamespace ugn, std::string pool) : UGN(std::move(ugn)), PoolName(std::move(pool)) {}

  // The space's directory on the host (under the sandbox root).
  std::string RealPrefix() const;
  // The host path of a space path (cleaned, always inside RealPrefix()).
  std::string RealPath(std::string_view path) const;

  Status Mkdir(std::string_view path, mode_t mode) const;
  Status MkdirAll(std::string_view path, mode_t mode) const;
  // Opens for reading and writing; creates with mode 0666 or truncates.
  Result<Fd> Create(std::string_view path) const;
  Result<Fd> Open(std::string_view path) const;
  // flags as for open(2); a created file gets exactly `mode`.
  Result<Fd> OpenFile(std::string_view path, int flags, mode_t mode) const;
  Status Remove(std::string_view path) const;
  // A missing path is no error.
  Status RemoveAll(std::string_view path) const;
  Result<struct stat> Stat(std::string_view path) const;
  // The entry itself: a final symbolic link is not followed.
  Result<struct stat> Lstat(std::string_view path) const;
  Status Chmod(std::string_view path, mode_t mode) const;
  Status Chown(std::string_view path, uid_t uid, gid_t gid) const;
  // Makes the new path's folder when missing (0755), then renames; an existing target
  // is never replaced (EEXIST).
  Status Rename(std::string_view old_path, std::string_view new_path) const;
  Result<std::vector<DirEntry>> ReadDir(std::string_view path) const;
  Result<std::vector<std::string>> ReadDirNames(std::string_view path) const;
  Result<std::string> ReadFile(std::string_view path) const;
  Status WriteFile(std::string_view path, std::string_view data, mode_t mode) const;
  // Times in Unix milliseconds; the millisecond part is kept.
  Status Chtimes(std::string_view path, int64_t atime_ms, int64_t mtime_ms) const;
  // Moves the entry into "/.Trash" under its name, "<stem> HH.MM.SS<ext>" when that is
  // taken, then "<stem> HH.MM.SS-N<ext>"; returns the inode at its new place.
  Result<uint64_t> RenameToTrash(std::string_view path) const;
  // Removes the trash folder whole; a missing folder is no error.
  Status EmptyTrash() const;
  // Copies a file or a tree with "cp --reflink=auto" to `dst`, or beside itself under
  // "<stem>_副本<ext>", "<stem>_副本1<ext>", ... when `dst` is empty.
  Status Copy(std::string_view src, std::string_view dst) const;

  osentity::UserGroupNamespace UGN;
  std::string PoolName;

 private:
  Result<Fd> Root() const;
  // Resolves a path inside the space (links followed only beneath the root).
  Result<Fd> OpenBeneath(std::string_view clean_rel, uint64_t flags, mode_t mode = 0, bool follow = true) const;
  // The parent folder of a space path and the last element ("" for the root).
  Result<std::pair<Fd, std::string>> Parent(std::string_view path) const;
  Result<std::string> TrashTarget(int trash_fd, const std::string& name, int attempt) const;
};

// Splits a name into stem and extension (from the last ".", dot included).
std::pair<std::string, std::string> SplitExt(std::string_view name);

}  // namespace tvl::vfs
