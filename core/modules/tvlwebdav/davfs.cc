/*
 * Turns names below the share into storage calls. Mkdir, OpenFile, RemoveAll, Rename and Stat go
 * through the same steps: Mount gets or makes the storage, Confine checks on the host that the
 * name stays beneath the shared folder, and StoragePath builds the path the storage is given.
 * Confine and OpenHostDir both start from the folder descriptor of OpenShareRoot. The mounted
 * storage is the one member that changes after construction, and mu_ guards it.
 */
#include "core/modules/tvlwebdav/davfs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "common/concurrent/blocking.h"
#include "common/sutils/path.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::tvlwebdav {
namespace {

// Closes its descriptor at the end of the scope; -1 stands for none. Keep it as a local and do not
// copy it, since a copy would close the same descriptor a second time.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// `rel` (relative, "" for the folder itself) opened with O_PATH beneath `dirfd`.
int OpenBeneath(int dirfd, const std::string& rel, bool dir) {
  // Zeroed in full because openat2 rejects a structure with unknown bits set.
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC | (dir ? O_DIRECTORY : 0);
  // A link or ".." that leaves `dirfd` fails with EXDEV, a magic link with ELOOP; Confine tells a
  // refusal by these two codes. An absolute path counts as leaving, so `rel` must not start with
  // "/".
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, rel.empty() ? "." : rel.c_str(), &how, sizeof how));
}

}  // namespace

std::string CleanRooted(std::string_view name) {
  // The leading "/" stops ".." at the root: "../a" gives "/a" and "" gives "/". Callers cut that
  // first character with substr(1).
  std::string p = "/";
  p.append(name);
  return sutils::CleanPath(p);
}

Result<std::vector<FileInfo>> WebdavFile::Readdir(int count) {
  auto entries = file_->Readdir(count);
  if (!entries) return std::unexpected(entries.error());
  std::vector<FileInfo> out;
  out.reserve(entries->size());
  for (auto& e : *entries) {
    FileInfo fi;
    // Moves the basic part alone; the fields that FileInfo adds keep their defaults.
    static_cast<osentity::TarveFileBasicInfoV2&>(fi) = std::move(e);
    out.push_back(std::move(fi));
  }
  return out;
}

Result<FileInfo> WebdavFile::Stat() { return file_->Stat(); }

int WebdavFS::OpenShareRoot() const {
  if (space_root_.empty()) return -1;
  Fd space{::open(space_root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (space.fd < 0) return -1;
  // FullPath has to start with "/", which is cut to make it relative. Opening it beneath the
  // space's folder also refuses a shared folder that is itself a link out of the space.
  return OpenBeneath(space.fd, pufi_.FullPath == "/" ? "" : pufi_.FullPath.substr(1), true);
}

int WebdavFS::OpenHostDir(std::string_view name) const {
  Fd share{OpenShareRoot()};
  if (share.fd < 0) return -1;
  // The descriptor returned belongs to the caller, who closes it; the one of the share is closed
  // here.
  return OpenBeneath(share.fd, CleanRooted(name).substr(1), true);
}

Status WebdavFS::Confine(std::string_view name) const {
  if (space_root_.empty()) return Ok();
  concurrent::ScopedBlocking blocking;
  Fd share{OpenShareRoot()};
  // Without the folder itself the storage answers on its own (it is missing there too).
  if (share.fd < 0) return Ok();
  std::string rel = CleanRooted(name).substr(1);
  // Shortens a missing name until a part of it opens: "a/b/c" is tried, then "a/b", "a" and at
  // last the share itself. A link out of the share is thus found even when the name behind it does
  // not exist yet.
  for (;;) {
    Fd f{OpenBeneath(share.fd, rel, false)};
    if (f.fd >= 0) return Ok();
    if (errno == EXDEV || errno == ELOOP) return Err(std::string(kErrOutside));
    // What does not exist yet is checked by the part of it that does.
    if (errno != ENOENT || rel.empty()) return Ok();
    size_t slash = rel.rfind('/');
    rel = slash == std::string::npos ? "" : rel.substr(0, slash);
  }
}

Result<stratafs::vfs::VFSPtr> WebdavFS::Mount() {
  // Held during the load, so requests that arrive together wait for one mount. A failed load
  // leaves vfs_ empty, and the next call tries again.
  std::lock_guard lk(mu_);
  if (vfs_) return vfs_;
  stratafs::configs::VFSConfigs rec;
  rec.UGN = ugn_;
  rec.StorageType = pufi_.StorageType;
  rec.UUID = pufi_.UUID;
  concurrent::ScopedBlocking blocking;
  auto v = stratafs::vfs::LoadFromConfig(std::move(rec));
  if (!v) return std::unexpected(v.error());
  vfs_ = *v;
  return vfs_;
}

std::string WebdavFS::StoragePath(std::string_view name) const {
  return sutils::JoinPath({pufi_.FullPath, CleanRooted(name)});
}

Status WebdavFS::Mkdir(std::string_view name, uint32_t mode) {
  auto v = Mount();
  if (!v) return std::unexpected(v.error());
  if (auto st = Confine(name); !st) return std::unexpected(st.error());
  concurrent::ScopedBlocking blocking;
  return (*v)->Backend()->Mkdir(StoragePath(name), mode);
}

Result<std::unique_ptr<WebdavFile>> WebdavFS::OpenFile(std::string_view name, int flags, uint32_t mode) {
  auto v = Mount();
  if (!v) return std::unexpected(v.error());
  if (auto st = Confine(name); !st) return std::unexpected(st.error());
  concurrent::ScopedBlocking blocking;
  auto f = (*v)->Backend()->OpenFile(StoragePath(name), flags, mode);
  if (!f) return std::unexpected(f.error());
  return std::make_unique<WebdavFile>(std::move(*f));
}

Status WebdavFS::RemoveAll(std::string_view name) {
  auto v = Mount();
  if (!v) return std::unexpected(v.error());
  if (auto st = Confine(name); !st) return std::unexpected(st.error());
  concurrent::ScopedBlocking blocking;
  return (*v)->Backend()->RemoveAll(StoragePath(name));
}

Status WebdavFS::Rename(std::string_view from, std::string_view to) {
  auto v = Mount();
  if (!v) return std::unexpected(v.error());
  // Both ends are checked, as either one may pass through a link.
  if (auto st = Confine(from); !st) return st;
  if (auto st = Confine(to); !st) return st;
  concurrent::ScopedBlocking blocking;
  return (*v)->Backend()->Rename(StoragePath(from), StoragePath(to));
}

Result<FileInfo> WebdavFS::Stat(std::string_view name) {
  auto v = Mount();
  if (!v) return std::unexpected(v.error());
  if (auto st = Confine(name); !st) return std::unexpected(st.error());
  concurrent::ScopedBlocking blocking;
  return (*v)->Stat(StoragePath(name));
}

}  // namespace tvl::tvlwebdav
