// MountedFS: the backend over one host directory, its root, which is the backend's "/".
//
// Confinement: every backend path is made absolute and cleaned, then resolved from a
// descriptor of the root with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): a
// symbolic link that stays inside the root is followed, one that leads out of it (or
// an absolute one) fails, and ".." never climbs above the root. Listing entries are
// described with fstatat without following links. Paths holding a NUL byte fail with
// "invalid argument".
//
// Modes: files and folders made here, and a Chmod, get only the permission bits of
// the mode asked for (kPermBits), never setuid, setgid or sticky (the core runs as
// root, and what root writes keeps those bits).
//
// Immutable after Assemble; every operation may run on any thread at once. The pool
// backends and the device backends hold one inside and pass operations to it.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/modules/tvlcore/pkg/stratafs/fs/fs.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/folder_lists.h"

namespace tvl::stratafs::mountedfs {

// The keys of a listing that failed.
inline constexpr std::string_view kKeyPathNotExist = "error.fs.path_not_exist";
inline constexpr std::string_view kKeyPathOpenFail = "error.fs.path_open_fail";

using fs::FilePtr;
using fs::TarveFileBasicInfoV2;
using fs::TarveFileDetailInfoV2;

// The bits of a mode that MountedFS applies.
inline constexpr mode_t kPermBits = 0777;

// The type code of a host mode: 1 regular, 2 directory, 3 char device, 4 block device,
// 5 FIFO, 6 socket, 7 link, 0 other.
uint8_t TypeCode(mode_t mode);

// Orders names by the Chinese-locale collator (a per-thread clone of the process-wide
// one made on first use; no process-wide lock while sorting).
bool CollateLess(std::string_view a, std::string_view b);

class MountedFS : public fs::FS,
                  public fs::ReadFileFS,
                  public fs::ReadDirFS,
                  public fs::ReadDirInfoFS,
                  public fs::StatFS,
                  public fs::SpaceFS {
 public:
  MountedFS() = default;
  // Decodes "storageType", "uuid" and "root" (an appliance path, resolved through the
  // sandbox root); "uuid" missing takes `uuid`. All three must end up non-empty, else
  // "invalid argument".
  Status Assemble(std::string_view uuid, const nlohmann::json& config) override;
  Status Chmod(std::string_view path, uint32_t mode) override;
  Status Chtimes(std::string_view path, int64_t atime_ms, int64_t mtime_ms) override;
  Result<FilePtr> Create(std::string_view path) override;
  std::shared_ptr<fs::FSDescription> Description() override;
  Status Destroy() override { return Ok(); }
  Status Mkdir(std::string_view path, uint32_t mode) override;
  Status MkdirAll(std::string_view path, uint32_t mode) override;
  std::string Name() override { return uuid_; }
  Result<FilePtr> Open(std::string_view path) override;
  Result<FilePtr> OpenFile(std::string_view path, int flag, uint32_t mode) override;
  Status Remove(std::string_view path) override;
  Status RemoveAll(std::string_view path) override;
  Status Rename(std::string_view from, std::string_view to) override;

  Result<std::string> ReadFile(std::string_view path) override;
  // Entries in byte order of their names.
  Result<std::vector<std::unique_ptr<fs::TvlDirEntry>>> ReadDir(std::string_view path) override;
  // The host listing of "pufi": filters, directories before files, each group sorted
  // by "orderBy"/"orderASC". Paging: with page >= 0 (0 as 1) and 1 <= pageSize <= 1000
  // one page is returned and the marker names the first entry of the next page;
  // otherwise (negative page, pageSize below 1 or above 1000) the whole folder. Total
  // is the number of entries that passed the filters. The ordered names of a folder
  // are kept (ProcessFolderLists) for its next pages, which then stat only their own
  // entries; a change made through this backend or seen in the folder's times lists
  // the folder afresh.
  // Errors: "pufi" does not parse; the folder cannot be opened (missing, not a
  // folder, outside the root): "error.fs.path_not_exist"; it cannot be read:
  // "error.fs.path_open_fail" (both code "A00500").
  Result<fs::DirPage> ReadDirInfo(const osentity::FileListOptionsV2& opts) override;
  // "/" is a synthesised root record; anything else is opened (links inside the root
  // followed) and described.
  Result<TarveFileDetailInfoV2> Stat(std::string_view path) override;
  // The file system of the root (statvfs): its size, and the blocks open to a writer
  // that is not root.
  Result<fs::SpaceUsage> Space() override;

  const std::string& StorageType() const { return storage_type_; }
  const std::string& UUID() const { return uuid_; }
  // The appliance path of the root, as configured.
  const std::string& Root() const { return root_; }

  // ---- Used by MountedFile and the enclosing backends ----
  // The path below the root ("" for the root itself) of a backend path.
  static std::string Rel(std::string_view path);
  // The record of a host entry at `rel` (below the root) with status `st`.
  TarveFileBasicInfoV2 ParseInfo(const std::string& rel, const struct stat& st) const;
  // Opens `rel` beneath the root with open(2) flags; the descriptor or the error.
  Result<int> OpenBeneath(const std::string& rel, int flags, mode_t mode) const;
  std::string RootUFI() const;
  // The notice that the entry at `rel` was made, changed or removed: the kept lists
  // of its folder are dropped.
  void NoteChanged(const std::string& rel) const;

 private:
  // The host path of the folder at `rel`, the key of its kept lists.
  std::string HostDir(const std::string& rel) const;
  // The options' page of a kept list, each entry described with fstatat on `dirfd`;
  // nullopt when one of them is gone or changed kind.
  std::optional<fs::DirPage> PageOfList(const NameList& names, int dirfd, const std::string& rel,
                                        const osentity::FileListOptionsV2& opts) const;
  Result<int> OpenRootFd() const;
  // The parent folder of `rel` opened beneath the root (O_PATH) and the last element.
  Result<std::pair<int, std::string>> OpenParent(const std::string& rel, std::string_view op) const;

  std::string storage_type_, uuid_, root_, host_root_;
};

// A host file opened by a MountedFS. Owns its descriptor.
class MountedFile : public fs::File {
 public:
  MountedFile(const MountedFS* owner, int fd, std::string rel) : fs_(owner), fd_(fd), rel_(std::move(rel)) {}
  ~MountedFile() override;
  Status Close() override;
  std::string Name() const override;
  Result<size_t> Read(std::span<char> buf) override;
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override;
  Result<std::vector<TarveFileBasicInfoV2>> Readdir(int n) override;
  Result<std::vector<std::string>> Readdirnames(int n) override;
  Result<int64_t> Seek(int64_t off, int whence) override;
  Result<TarveFileDetailInfoV2> Stat() override;
  Status Sync() override;
  Status Truncate(int64_t size) override;
  Result<size_t> Write(std::string_view buf) override;
  Result<size_t> WriteAt(std::string_view buf, int64_t off) override;
  int Fd() const { return fd_; }
  int HostFd() const override { return fd_; }

 private:
  const MountedFS* fs_;
  int fd_;
  std::string rel_;
  bool wrote_ = false;  // written through: its folder hears of it when closed
};

// An open avatar image whose Stat describes its source file.
class AvatarFile : public fs::File {
 public:
  AvatarFile(FilePtr image, std::string avatar_path, TarveFileDetailInfoV2 source)
      : image_(std::move(image)), avatar_path_(std::move(avatar_path)), source_(std::move(source)) {}
  Status Close() override { return image_->Close(); }
  std::string Name() const override { return avatar_path_; }
  Result<size_t> Read(std::span<char> b) override { return image_->Read(b); }
  Result<size_t> ReadAt(std::span<char> b, int64_t o) override { return image_->ReadAt(b, o); }
  Result<std::vector<TarveFileBasicInfoV2>> Readdir(int n) override { return image_->Readdir(n); }
  Result<std::vector<std::string>> Readdirnames(int n) override { return image_->Readdirnames(n); }
  Result<int64_t> Seek(int64_t o, int w) override { return image_->Seek(o, w); }
  Result<TarveFileDetailInfoV2> Stat() override;
  Status Sync() override { return Ok(); }
  Status Truncate(int64_t) override { return Err("read-only file"); }
  Result<size_t> Write(std::string_view) override { return Err("read-only file"); }
  Result<size_t> WriteAt(std::string_view, int64_t) override { return Err("read-only file"); }
  int HostFd() const override { return image_->HostFd(); }

 private:
  FilePtr image_;
  std::string avatar_path_;
  TarveFileDetailInfoV2 source_;
};

// Opens a host path given by the OS service (a thumbnail or avatar file) read-only;
// an appliance path is resolved through the sandbox root.
Result<FilePtr> OpenHostFileReadOnly(const std::string& host_path);

// The host path of a UFI for the LAN file services: "/mnt/<uuid>/<path>" for devices
// and SMB shares, the owner's pool folder for the pool types. An empty, "." or ".."
// uuid, or one holding "/": "invalid argument"; other types: "不支持此类型存储".
Result<std::string> RealPath(const osentity::UserGroupNamespace& ugn, std::string_view storage_type,
                             std::string_view uuid, std::string_view path);

}  // namespace tvl::stratafs::mountedfs
