// The file system the WebDAV protocol handler works on: one folder of a space's
// storage, reached through the virtual file system.
//
// Every name is made absolute and cleaned as a rooted path ("/" + name, "." and ".."
// resolved, never above "/") and joined to the shared folder's path. The storage is
// mounted on first use, not when the share is set up: a storage that has gone (a USB
// disk pulled, a cloud login lost) fails its own requests only, and is tried again by
// the next one.
//
// On pool storage, whose folders are host folders, every name is also resolved
// beneath the shared folder on the host before the storage sees it: a symbolic link
// inside the share that leads above it or out of it is refused (kErrOutside).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/osentity/owner_triple.h"
#include "common/ufi/ufi.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/vfs.h"

namespace tvl::tvlwebdav {

using FileInfo = osentity::TarveFileDetailInfoV2;

inline constexpr std::string_view kErrOutside = "path leads outside the shared folder";

// "/" + name with "." and ".." resolved; never climbs above "/".
std::string CleanRooted(std::string_view name);

// An open file or folder of the share.
class WebdavFile {
 public:
  explicit WebdavFile(stratafs::fs::FilePtr f) : file_(std::move(f)) {}
  Status Close() { return file_->Close(); }
  Result<size_t> Read(std::span<char> buf) { return file_->Read(buf); }
  Result<int64_t> Seek(int64_t off, int whence) { return file_->Seek(off, whence); }
  Result<size_t> Write(std::string_view buf) { return file_->Write(buf); }
  // The entries, in the order the storage gives them.
  Result<std::vector<FileInfo>> Readdir(int count);
  Result<FileInfo> Stat();
  // The open backend file itself (to serve it as a reply).
  stratafs::fs::FilePtr Take() { return std::move(file_); }

 private:
  stratafs::fs::FilePtr file_;
};

class WebdavFS {
 public:
  // `space_root` is the space's host folder on the share's pool ("" for storage that
  // is not a host folder).
  WebdavFS(osentity::UserGroupNamespace ugn, ufi::UFI pufi, std::string space_root)
      : ugn_(std::move(ugn)), pufi_(std::move(pufi)), space_root_(std::move(space_root)) {}

  // The mounted storage (mounted now when it is not yet); its error otherwise.
  Result<stratafs::vfs::VFSPtr> Mount();

  // The storage path of a name below the share.
  std::string StoragePath(std::string_view name) const;

  Status Mkdir(std::string_view name, uint32_t mode);
  Result<std::unique_ptr<WebdavFile>> OpenFile(std::string_view name, int flags, uint32_t mode);
  Status RemoveAll(std::string_view name);
  Status Rename(std::string_view from, std::string_view to);
  // "未实现" when the storage cannot describe a path.
  Result<FileInfo> Stat(std::string_view name);

  // The folder of a name opened (O_PATH) beneath the shared folder on the host; -1
  // when there is none (not a host folder, missing, not a folder, or outside).
  int OpenHostDir(std::string_view name) const;

  const ufi::UFI& Folder() const { return pufi_; }
  const osentity::UserGroupNamespace& Owner() const { return ugn_; }

 private:
  // Ok when the name, or the part of it that exists, resolves beneath the shared folder.
  Status Confine(std::string_view name) const;
  // The shared folder opened beneath the space's folder; -1 when it cannot be.
  int OpenShareRoot() const;

  osentity::UserGroupNamespace ugn_;
  ufi::UFI pufi_;
  std::string space_root_;
  std::mutex mu_;
  stratafs::vfs::VFSPtr vfs_;  // set by the first successful mount
};

}  // namespace tvl::tvlwebdav
