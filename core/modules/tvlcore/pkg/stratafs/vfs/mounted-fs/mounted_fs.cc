/*
 * Serves a folder tree of the host as a file system. Paths are reduced to a form relative to the
 * root and opened with openat2 beneath a descriptor of that root; operations on a name open its
 * parent folder and act on the last component there. Raw status becomes info records in ParseInfo,
 * which also builds the UFIs. Operations that change an entry drop the kept name lists of its
 * parent folder, and paged listings are served from those lists when they still hold. Assemble
 * must succeed first, since it sets the root, and the file system must outlive its directory
 * entries and open files, which point back to it.
 */
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/mounted_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <unicode/coll.h>
#include <unicode/locid.h>

#include "common/mime/ext.h"
#include "common/mime/mime.h"
#include "common/sutils/path.h"
#include "common/sutils/root.h"
#include "common/ufi/ufi.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/folder_lists.h"

namespace tvl::stratafs::mountedfs {
namespace {

// Gives "op path: reason". RemoveAll searches this text for the ENOENT reason, so the wording
// matters beyond display.
std::unexpected<Error> SysErr(std::string_view op, std::string_view path, int err) {
  return Err(std::string(op) + " " + std::string(path) + ": " + std::strerror(err));
}

// Cuts off what is below a millisecond: 1 s and 999999999 ns give 1999.
int64_t Millis(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Owns a descriptor until the end of the scope, so the early error returns need no close of their
// own. A negative number means nothing is owned, and that is what release leaves behind.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::unique_ptr<icu::Collator> MakeCollator() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale("zh"), status));
  if (U_FAILURE(status)) return nullptr;
  return c;
}

const icu::Collator* ProcessCollator() {
  // A failed creation is remembered as well: the null stays for the life of the process and names
  // then compare by bytes.
  static const icu::Collator* c = MakeCollator().release();  // made once, kept until exit
  return c;
}

// System calls stop at the first NUL, so a path containing one would name a different, shorter
// path.
bool HasNul(std::string_view p) { return p.find('\0') != std::string_view::npos; }

std::string BaseName(std::string_view rel) {
  auto s = rel.rfind('/');
  return std::string(s == std::string_view::npos ? rel : rel.substr(s + 1));
}

}  // namespace

uint8_t TypeCode(mode_t mode) {
  // The mask leaves just the file type, without the permission bits.
  switch (mode & S_IFMT) {
    case S_IFREG: return 1;
    case S_IFDIR: return 2;
    case S_IFCHR: return 3;
    case S_IFBLK: return 4;
    case S_IFIFO: return 5;
    case S_IFSOCK: return 6;
    case S_IFLNK: return 7;
    default: return 0;
  }
}

// Orders names by the Chinese collation rules. Each thread compares through its own clone of the
// process-wide collator; where no collator exists or a comparison fails, plain byte order decides.
bool CollateLess(std::string_view a, std::string_view b) {
  thread_local std::unique_ptr<icu::Collator> mine;
  if (!mine) {
    const icu::Collator* proto = ProcessCollator();
    if (proto) mine.reset(proto->clone());
  }
  if (!mine) return a < b;
  UErrorCode status = U_ZERO_ERROR;
  auto r = mine->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                             icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  if (U_FAILURE(status)) return a < b;
  return r == UCOL_LESS;
}

// The root becomes the empty string and "/a/b" becomes "a/b". The other methods rely on this form:
// empty means the root, and there is no leading slash.
std::string MountedFS::Rel(std::string_view path) {
  std::string abs = sutils::CleanPath("/" + std::string(path));
  return abs == "/" ? std::string() : abs.substr(1);
}

Status MountedFS::Assemble(std::string_view uuid, const nlohmann::json& config) {
  try {
    if (!config.is_object()) return Err("json: cannot unmarshal into MountedFS");
    // A missing key gives the empty string, while a value of another type throws, which is why the
    // reads sit in a try.
    storage_type_ = config.value("storageType", "");
    uuid_ = config.value("uuid", "");
    root_ = config.value("root", "");
  } catch (const std::exception& e) {
    return Err(e.what());
  }
  // The uuid in the configuration wins; the argument only fills a gap.
  if (uuid_.empty()) uuid_ = std::string(uuid);
  if (storage_type_.empty() || uuid_.empty() || root_.empty()) return Err(std::string(fs::kErrInvalidArgument));
  root_ = sutils::CleanPath("/" + root_);
  // Computed from the cleaned root_, so the two lines must keep their order.
  host_root_ = sutils::RootPath(root_);
  return Ok();
}

std::shared_ptr<fs::FSDescription> MountedFS::Description() {
  auto d = std::make_shared<fs::FSDescription>();
  d->Name = uuid_;
  d->Desc = uuid_;
  return d;
}

std::string MountedFS::RootUFI() const { return ufi::NewUFI(storage_type_, uuid_, "/").Serialize(); }

Result<int> MountedFS::OpenRootFd() const {
  // O_PATH is enough for an anchor: it asks for no read permission on the folder itself. The
  // caller owns the descriptor.
  int fd = ::open(host_root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysErr("open", "/", errno);
  return fd;
}

// Each open by path inside the mount goes through here. The root descriptor lives only for the
// call; the returned one belongs to the caller.
Result<int> MountedFS::OpenBeneath(const std::string& rel, int flags, mode_t mode) const {
  if (HasNul(rel)) return Err(std::string(fs::kErrInvalidArgument));
  auto root = OpenRootFd();
  if (!root) return std::unexpected(root.error());
  FdGuard rg(*root);
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // The kernel refuses a mode when nothing is to be created. O_TMPFILE contains the O_DIRECTORY
  // bit, so folder opens take the first branch too and must pass mode 0, as the callers here do.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode & kPermBits) : 0;
  // Resolution may not leave the root: an absolute link or a ".." above it makes the open fail,
  // while links that stay inside are followed. Magic links, such as those under /proc/self/fd, are
  // refused.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // An empty path would fail with ENOENT; "." stands for the root descriptor itself.
  const char* p = rel.empty() ? "." : rel.c_str();
  long fd = ::syscall(SYS_openat2, rg.get(), p, &how, sizeof how);
  if (fd < 0) return SysErr("open", "/" + rel, errno);
  return static_cast<int>(fd);
}

// Splits "a/b/c" into a descriptor of "a/b" and the name "c". The last component is not resolved,
// so the caller acts on the entry itself even when it is a link. The caller owns the descriptor.
Result<std::pair<int, std::string>> MountedFS::OpenParent(const std::string& rel, std::string_view op) const {
  // The root has no parent inside the mount, so it cannot be made, removed or renamed.
  if (rel.empty()) return SysErr(op, "/", EINVAL);
  auto slash = rel.rfind('/');
  std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash);
  auto fd = OpenBeneath(dir, O_PATH | O_DIRECTORY, 0);
  if (!fd) return std::unexpected(fd.error());
  return std::make_pair(*fd, BaseName(rel));
}

// Works from the status it is given and does not touch the disk, so it suits entries from a
// listing as well as open files.
TarveFileBasicInfoV2 MountedFS::ParseInfo(const std::string& rel, const struct stat& st) const {
  TarveFileBasicInfoV2 i;
  i.Id = st.st_ino;
  i.Name = rel.empty() ? BaseName(host_root_) : BaseName(rel);
  i.Type = TypeCode(st.st_mode);
  i.IsDir = S_ISDIR(st.st_mode);
  // The type comes from the name's extension alone; the content is not read.
  if (!i.IsDir) i.Mime = mime::TypeByExtension(mime::ExtOf(i.Name));
  i.Atime = Millis(st.st_atim);
  i.Mtime = Millis(st.st_mtim);
  i.Ctime = Millis(st.st_ctim);
  i.Size = st.st_size;
  i.UFI = ufi::NewUFI(storage_type_, uuid_, "/" + rel).Serialize();
  // "a/b" has the parent "/a", "b" has "/", and the root is given itself as its parent.
  std::string parent = rel.find('/') == std::string::npos ? "/" : "/" + rel.substr(0, rel.rfind('/'));
  i.PUFI = ufi::NewUFI(storage_type_, uuid_, parent).Serialize();
  return i;
}

Result<fs::SpaceUsage> MountedFS::Space() {
  auto fd = OpenRootFd();
  if (!fd) return std::unexpected(fd.error());
  FdGuard g(*fd);
  struct statvfs sv {};
  if (::fstatvfs(g.get(), &sv) != 0) return SysErr("statfs", "/", errno);
  // f_blocks and f_bavail are counted in units of f_frsize, not f_bsize. f_bavail leaves out the
  // blocks reserved for the superuser.
  const uint64_t unit = sv.f_frsize;
  return fs::SpaceUsage{static_cast<uint64_t>(sv.f_blocks) * unit, static_cast<uint64_t>(sv.f_bavail) * unit};
}

Status MountedFS::Chmod(std::string_view path, uint32_t mode) {
  // A real open is needed, since fchmod does not accept an O_PATH descriptor; Chtimes opens the
  // same way for futimens.
  auto fd = OpenBeneath(Rel(path), O_RDONLY, 0);
  if (!fd) return std::unexpected(fd.error());
  FdGuard g(*fd);
  if (::fchmod(g.get(), mode & kPermBits) != 0) return SysErr("chmod", path, errno);
  NoteChanged(Rel(path));
  return Ok();
}

Status MountedFS::Chtimes(std::string_view path, int64_t atime_ms, int64_t mtime_ms) {
  auto fd = OpenBeneath(Rel(path), O_RDONLY, 0);
  if (!fd) return std::unexpected(fd.error());
  FdGuard g(*fd);
  // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns.
  struct timespec ts[2] = {{atime_ms / 1000, (atime_ms % 1000) * 1000000}, {mtime_ms / 1000, (mtime_ms % 1000) * 1000000}};
  if (::futimens(g.get(), ts) != 0) return SysErr("chtimes", path, errno);
  NoteChanged(Rel(path));
  return Ok();
}

Result<FilePtr> MountedFS::Create(std::string_view path) {
  return OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
}

Result<FilePtr> MountedFS::Open(std::string_view path) { return OpenFile(path, O_RDONLY, 0); }

Result<FilePtr> MountedFS::OpenFile(std::string_view path, int flag, uint32_t mode) {
  std::string rel = Rel(path);
  auto fd = OpenBeneath(rel, flag, mode);
  if (!fd) return std::unexpected(fd.error());
  // Creating or truncating changes the listing at once, so lists are dropped at the open already;
  // later writes are noted by the file. O_RDONLY is zero and O_PATH is not in the mask, so plain
  // reads and Stat drop nothing.
  if (flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) NoteChanged(rel);
  return FilePtr(std::make_unique<MountedFile>(this, *fd, rel));
}

Status MountedFS::Mkdir(std::string_view path, uint32_t mode) {
  auto p = OpenParent(Rel(path), "mkdir");
  if (!p) return std::unexpected(p.error());
  FdGuard g(p->first);
  if (::mkdirat(g.get(), p->second.c_str(), mode & kPermBits) != 0) return SysErr("mkdir", path, errno);
  NoteChanged(Rel(path));
  return Ok();
}

Status MountedFS::MkdirAll(std::string_view path, uint32_t mode) {
  std::string rel = Rel(path);
  std::string cur;
  size_t start = 0;
  // Walks "a/b/c" as "a", "a/b", "a/b/c" and creates what is missing. For the root rel is empty,
  // so the loop is skipped and the call succeeds.
  while (start <= rel.size() && !rel.empty()) {
    auto slash = rel.find('/', start);
    cur = rel.substr(0, slash);
    auto st = Stat("/" + cur);
    if (st) {
      // Something that is not a folder stands in the way, so nothing can be made beneath it.
      if (!st->IsDir) return SysErr("mkdir", "/" + cur, ENOTDIR);
    } else if (auto m = Mkdir("/" + cur, mode); !m) {
      if (!Stat("/" + cur)) return m;  // lost a race only if it exists now
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return Ok();
}

Status MountedFS::Remove(std::string_view path) {
  auto p = OpenParent(Rel(path), "remove");
  if (!p) return std::unexpected(p.error());
  FdGuard g(p->first);
  // Runs ahead of the unlink, so a failed removal drops the lists as well; that costs one fresh
  // listing at most.
  NoteChanged(Rel(path));
  if (::unlinkat(g.get(), p->second.c_str(), 0) == 0) return Ok();
  int e = errno;
  // Linux answers EISDIR for a folder and POSIX names EPERM, so both lead to a second try as a
  // folder. If that fails too, its own reason is reported, such as ENOTEMPTY for a folder with
  // content.
  if (e == EISDIR || e == EPERM) {
    if (::unlinkat(g.get(), p->second.c_str(), AT_REMOVEDIR) == 0) return Ok();
    e = errno;
  }
  return SysErr("remove", path, e);
}

namespace {
// Removes the entry `name` of the folder `dirfd` and, for a folder, its content first;
// links are removed, never followed.
int RemoveTreeAt(int dirfd, const char* name) {
  // An entry that is already gone counts as removed, so a concurrent removal is no error.
  if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  // O_NOFOLLOW makes the open fail if the name has meanwhile been replaced by a link, so the walk
  // cannot move to another folder.
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // fdopendir takes the descriptor over only when it succeeds. errno is saved first because
    // close may change it.
    int e = errno;
    ::close(fd);
    return e;
  }
  int err = 0;
  while (struct dirent* de = ::readdir(d)) {
    if (!std::strcmp(de->d_name, ".") || !std::strcmp(de->d_name, "..")) continue;
    // A failing child does not stop the loop: its siblings are still removed and the first error
    // is the one returned.
    if (int e = RemoveTreeAt(::dirfd(d), de->d_name); e != 0 && err == 0) err = e;
  }
  ::closedir(d);
  // After a failed child this fails too, as the folder is not empty, but the earlier and more
  // telling error is kept.
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && err == 0) err = errno;
  return err;
}
}  // namespace

Status MountedFS::RemoveAll(std::string_view path) {
  std::string rel = Rel(path);
  auto p = OpenParent(rel, "removeall");
  if (!p) {
    // A missing parent folder means there is nothing to remove, which is success. The error
    // carries only text, hence the search for the reason.
    if (p.error().msg.find(std::strerror(ENOENT)) != std::string::npos) return Ok();
    return std::unexpected(p.error());
  }
  FdGuard g(p->first);
  NoteChanged(rel);
  if (int e = RemoveTreeAt(g.get(), p->second.c_str()); e != 0) return SysErr("removeall", path, e);
  return Ok();
}

Status MountedFS::Rename(std::string_view from, std::string_view to) {
  auto a = OpenParent(Rel(from), "rename");
  if (!a) return std::unexpected(a.error());
  FdGuard ga(a->first);
  auto b = OpenParent(Rel(to), "rename");
  if (!b) return std::unexpected(b.error());
  FdGuard gb(b->first);
  // Both parents are held open, so the move is between these two folders even if their paths
  // change meanwhile. An existing target is replaced in one step where the kernel allows it.
  if (::renameat(ga.get(), a->second.c_str(), gb.get(), b->second.c_str()) != 0) return SysErr("rename", from, errno);
  NoteChanged(Rel(from));
  NoteChanged(Rel(to));
  return Ok();
}

Result<std::string> MountedFS::ReadFile(std::string_view path) {
  auto f = Open(path);
  if (!f) return std::unexpected(f.error());
  std::string out;
  auto st = (*f)->Stat();
  // Only a starting size: 1000 bytes reserve 1001 and 10 bytes reserve 512. The loop reads up to
  // the end of file, so a size that is wrong or zero does no harm.
  out.reserve(std::max<size_t>(512, st ? static_cast<size_t>(st->Size) + 1 : 512));
  char buf[32768];
  for (;;) {
    auto n = (*f)->Read(buf);
    if (!n) {
      (void)(*f)->Close();
      // End of file is the normal way out; any other error discards what was read so far.
      if (fs::IsEOF(n.error())) return out;
      return std::unexpected(n.error());
    }
    out.append(buf, *n);
  }
}

namespace {

// An entry of ReadDir that keeps the folder's relative path and the status taken while listing.
// IsDir stays as it was listed, even when Info has to take a fresh status.
class MountedDirEntry : public fs::TvlDirEntry {
 public:
  MountedDirEntry(const MountedFS* owner, std::string dir_rel, std::string name, bool is_dir,
                  std::optional<struct stat> st)
      : fs_(owner), dir_rel_(std::move(dir_rel)), name_(std::move(name)), is_dir_(is_dir), st_(st) {}
  // The status taken while listing (not following links), else a fresh lstat.
  Result<TarveFileBasicInfoV2> Info() const override {
    if (st_) return fs_->ParseInfo(dir_rel_.empty() ? name_ : dir_rel_ + "/" + name_, *st_);
    auto fd = fs_->OpenBeneath(dir_rel_, O_PATH | O_DIRECTORY, 0);
    if (!fd) return std::unexpected(fd.error());
    FdGuard g(*fd);
    struct stat st {};
    if (::fstatat(g.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return SysErr("lstat", name_, errno);
    return fs_->ParseInfo(dir_rel_.empty() ? name_ : dir_rel_ + "/" + name_, st);
  }
  bool IsDir() const override { return is_dir_; }
  std::string Name() const override { return name_; }

 private:
  const MountedFS* fs_;
  std::string dir_rel_, name_;
  bool is_dir_;
  std::optional<struct stat> st_;
};

// The status is meaningful only with have_stat set. An entry that vanished between readdir and
// fstatat is still listed here without one.
struct RawEntry {
  std::string name;
  bool have_stat = false;
  struct stat st {};
};

// The entries of the folder `fd` (taken over), described without following links.
Result<std::vector<RawEntry>> ListFd(int fd, std::string_view path) {
  // The stream owns the descriptor from here on and closedir closes it; the failing branch must
  // close it by hand.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return SysErr("readdir", path, e);
  }
  std::vector<RawEntry> out;
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    if (!std::strcmp(de->d_name, ".") || !std::strcmp(de->d_name, "..")) continue;
    RawEntry r;
    r.name = de->d_name;
    r.have_stat = ::fstatat(::dirfd(d), de->d_name, &r.st, AT_SYMLINK_NOFOLLOW) == 0;
    out.push_back(std::move(r));
  }
  ::closedir(d);
  // Byte order makes the result independent of the order on disk, and it is the order that the
  // stable sorts in ReadDirInfo fall back on for equal keys.
  std::sort(out.begin(), out.end(), [](const RawEntry& a, const RawEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

Result<std::vector<std::unique_ptr<fs::TvlDirEntry>>> MountedFS::ReadDir(std::string_view path) {
  std::string rel = Rel(path);
  auto fd = OpenBeneath(rel, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return std::unexpected(fd.error());
  auto raw = ListFd(*fd, path);
  if (!raw) return std::unexpected(raw.error());
  std::vector<std::unique_ptr<fs::TvlDirEntry>> out;
  out.reserve(raw->size());
  for (auto& r : *raw) {
    // Links were not followed, so a link to a folder is no folder here, and neither is an entry
    // without a status.
    bool is_dir = r.have_stat && S_ISDIR(r.st.st_mode);
    out.push_back(std::make_unique<MountedDirEntry>(this, rel, std::move(r.name), is_dir,
                                                    r.have_stat ? std::optional<struct stat>(r.st) : std::nullopt));
  }
  return out;
}

namespace {

// Equal values and unknown keys give false in both directions, so stable_sort leaves such entries
// in the order it received them.
bool SortBefore(std::string_view key, bool asc, const TarveFileBasicInfoV2& a, const TarveFileBasicInfoV2& b) {
  if (key == "name") return asc ? CollateLess(a.Name, b.Name) : CollateLess(b.Name, a.Name);
  if (key == "size") return asc ? a.Size > b.Size : a.Size < b.Size;
  if (key == "atime") return asc ? a.Atime > b.Atime : a.Atime < b.Atime;
  if (key == "mtime") return asc ? a.Mtime > b.Mtime : a.Mtime < b.Mtime;
  if (key == "mime") return asc ? a.Mime > b.Mime : a.Mime < b.Mime;
  return false;
}

bool MediaMatches(const std::string& name, const std::string& media) {
  std::string m = mime::TypeByExtension(mime::ExtOf(name));
  // A name whose extension has no known type belongs to no media group, so it never passes the
  // filter.
  if (m.empty()) return false;
  auto groups = mime::MimeToMediaType(m);
  return std::find(groups.begin(), groups.end(), media) != groups.end();
}

}  // namespace

namespace {

// The view of a listing a kept name list serves: its order and its filters.
std::string ViewKey(const osentity::FileListOptionsV2& o) {
  std::string k = o.OrderBy;
  k += '\0';
  k += o.OrderASC ? 'a' : 'd';
  k += o.OnlyFile ? 'f' : '-';
  k += o.OnlyDir ? 'd' : '-';
  k += o.ShowHidden ? 'h' : '-';
  k += '\0';
  k += o.NameSearch;
  k += '\0';
  k += o.MediaType;
  return k;
}

// Page -1, page size 0 and page size 1001 ask for everything; page size 1000 is still paged.
bool WholeFolder(const osentity::FileListOptionsV2& o) { return o.Page < 0 || o.PageSize < 1 || o.PageSize > 1000; }

// The first entry (0-based) of the options' page.
int64_t PageStart(const osentity::FileListOptionsV2& o) { return std::max<int64_t>(0, o.Page - 1) * o.PageSize; }

}  // namespace

std::string MountedFS::HostDir(const std::string& rel) const {
  return rel.empty() ? host_root_ : host_root_ + "/" + rel;
}

// Drops the lists of the folder that holds the entry: "a/b" drops those of "a", and "b" those of
// the root. Lists of a changed folder's own content are not touched here.
void MountedFS::NoteChanged(const std::string& rel) const {
  auto slash = rel.rfind('/');
  ProcessFolderLists().Forget(HostDir(slash == std::string::npos ? std::string() : rel.substr(0, slash)));
}

// Builds a page from a kept list by taking the status of just that page's entries, relative to the
// open folder. Without a value the caller must drop the list and read the folder.
std::optional<fs::DirPage> MountedFS::PageOfList(const NameList& names, int dirfd, const std::string& rel,
                                                 const osentity::FileListOptionsV2& opts) const {
  fs::DirPage page;
  page.Total = static_cast<int64_t>(names.size());
  int64_t from = PageStart(opts);
  // A page behind the end is no error: it is empty but still carries the total.
  if (from >= page.Total) return page;
  int64_t to = std::min(page.Total, from + opts.PageSize);
  page.Entries.reserve(static_cast<size_t>(to - from));
  for (int64_t i = from; i < to; ++i) {
    const ListedName& n = names[static_cast<size_t>(i)];
    struct stat st {};
    // Gone or replaced since the list was made: the caller lists the folder afresh.
    if (::fstatat(dirfd, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode) != n.is_dir)
      return std::nullopt;
    page.Entries.push_back(ParseInfo(rel.empty() ? n.name : rel + "/" + n.name, st));
  }
  // The marker is the 1-based number of the next entry. With 120 entries, page 2 of 50 covers
  // indexes 50 to 99 and gives "101"; the last page has no marker.
  if (to < page.Total) page.NextMarker = std::to_string(to + 1);
  return page;
}

Result<fs::DirPage> MountedFS::ReadDirInfo(const osentity::FileListOptionsV2& opts) {
  fs::DirPage page;
  page.Total = 0;
  auto u = ufi::NewUFIFromSerialize(opts.PUFI);
  if (!u) return std::unexpected(u.error());
  std::string rel = Rel(u->FullPath);
  // The caller hears what went wrong in its own words, never the host's paths.
  auto fd = OpenBeneath(rel, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return std::unexpected(I18nError(codes::kFail, std::string(kKeyPathNotExist)));
  FdGuard dir(*fd);
  struct stat dst {};
  // The folder's status is taken before any entry is read. A change during the listing then leaves
  // the kept stamp behind the folder's real one, and the next Find drops the list.
  if (::fstat(dir.get(), &dst) != 0) return std::unexpected(I18nError(codes::kFail, std::string(kKeyPathOpenFail)));
  const bool whole = WholeFolder(opts);
  const std::string host_dir = HostDir(rel);
  const std::string view = ViewKey(opts);
  FolderLists& lists = ProcessFolderLists();
  // A whole listing needs the status of each entry anyway, so a kept list would save little. It
  // still stores its names below, for later pages of the same view.
  if (!whole) {
    if (auto kept = lists.Find(host_dir, view, dst)) {
      if (auto p = PageOfList(*kept, dir.get(), rel, opts)) return std::move(*p);
      // The list no longer matches the disk, so all views of this folder go and the full listing
      // below follows.
      lists.Forget(host_dir);
    }
  }
  // Must be read before the listing starts, as Keep measures the folder's age against it.
  const int64_t listed_at = CoarseNowNs();
  // ListFd closes the descriptor it is given, while the guard still owns the original; hence the
  // copy.
  int dup = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::unexpected(I18nError(codes::kFail, std::string(kKeyPathOpenFail)));
  auto raw = ListFd(dup, u->FullPath);
  if (!raw) return std::unexpected(I18nError(codes::kFail, std::string(kKeyPathOpenFail)));
  std::vector<TarveFileBasicInfoV2> dirs, files;
  for (auto& r : *raw) {
    // Without a status neither type nor size is known, so the entry is left out and not counted.
    if (!r.have_stat) continue;
    bool is_dir = S_ISDIR(r.st.st_mode);
    if (opts.OnlyFile && is_dir) continue;
    if (opts.OnlyDir && !is_dir) continue;
    if (!opts.NameSearch.empty() && r.name.find(opts.NameSearch) == std::string::npos) continue;
    if (!opts.ShowHidden && r.name.starts_with(".")) continue;
    if (!opts.MediaType.empty() && !MediaMatches(r.name, opts.MediaType)) continue;
    auto info = ParseInfo(rel.empty() ? r.name : rel + "/" + r.name, r.st);
    (info.IsDir ? dirs : files).push_back(std::move(info));
  }
  // The raw entries are no longer needed; freeing them before the sort keeps two copies of a large
  // folder from staying in memory.
  raw->clear();
  raw->shrink_to_fit();
  if (!opts.OrderBy.empty()) {
    auto cmp = [&](const TarveFileBasicInfoV2& a, const TarveFileBasicInfoV2& b) {
      return SortBefore(opts.OrderBy, opts.OrderASC, a, b);
    };
    // Folders and files are sorted apart and joined afterwards, so folders come first whatever the
    // order asked for.
    std::stable_sort(dirs.begin(), dirs.end(), cmp);
    std::stable_sort(files.begin(), files.end(), cmp);
  }
  std::vector<TarveFileBasicInfoV2> all = std::move(dirs);
  all.insert(all.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  page.Total = static_cast<int64_t>(all.size());
  {
    auto names = std::make_shared<NameList>();
    names->reserve(all.size());
    // The names are copied before the entries are moved into the page below.
    for (const auto& e : all) names->push_back(ListedName{e.Name, e.IsDir});
    lists.Keep(host_dir, view, dst, listed_at, std::move(names));
  }
  if (whole) {
    page.Entries = std::move(all);
    return page;
  }
  int64_t from = PageStart(opts);
  // The total counts the filtered entries, so a start behind them leaves an empty page with the
  // right total.
  if (from < page.Total) {
    int64_t to = std::min(page.Total, from + opts.PageSize);
    page.Entries.assign(std::make_move_iterator(all.begin() + from), std::make_move_iterator(all.begin() + to));
    if (to < page.Total) page.NextMarker = std::to_string(to + 1);
  }
  return page;
}

Result<TarveFileDetailInfoV2> MountedFS::Stat(std::string_view path) {
  // The root is answered without touching the disk, so its size and times stay at their defaults
  // and it is its own parent. Just the exact text "/" takes this path; an empty path goes through
  // the open below.
  if (path == "/") {
    TarveFileDetailInfoV2 d;
    d.Name = "/";
    d.IsDir = true;
    d.UFI = d.PUFI = RootUFI();
    return d;
  }
  // Described without opening the content: a named pipe would wait for a writer.
  auto f = OpenFile(path, O_PATH, 0);
  if (!f) return std::unexpected(f.error());
  auto st = (*f)->Stat();
  (void)(*f)->Close();
  return st;
}

// ---- MountedFile ----

MountedFile::~MountedFile() {
  if (fd_ >= 0) ::close(fd_);
  // Writing to a file changes its size and times but not its folder's, so the stamp alone would
  // not reveal that a list ordered by them is stale. Close clears wrote_, so a closed file gives
  // no second notice.
  if (wrote_) fs_->NoteChanged(rel_);
}

Status MountedFile::Close() {
  if (fd_ < 0) return Err("close: file already closed");
  if (std::exchange(wrote_, false)) fs_->NoteChanged(rel_);
  int r = ::close(fd_);
  // Set even when close failed: Linux has released the number by then, and closing it again could
  // hit another file.
  fd_ = -1;
  if (r != 0) return SysErr("close", "/" + rel_, errno);
  return Ok();
}

std::string MountedFile::Name() const { return "/" + rel_; }

Result<size_t> MountedFile::Read(std::span<char> buf) {
  // read would return 0 for an empty buffer, which the code below takes for the end of the file.
  if (buf.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    // A signal arrived before any data did, so the call is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysErr("read", "/" + rel_, errno);
    if (n == 0) return fs::ErrEOF();
    return static_cast<size_t>(n);
  }
}

// Fills the buffer unless the file ends first: of 10 bytes, 8 asked for at offset 6 give 4, and at
// offset 10 give the end-of-file error. pread leaves the position used by Read alone.
Result<size_t> MountedFile::ReadAt(std::span<char> buf, int64_t off) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, off + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysErr("read", "/" + rel_, errno);
    if (n == 0) return done == 0 ? Result<size_t>(fs::ErrEOF()) : Result<size_t>(done);
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<std::vector<TarveFileBasicInfoV2>> MountedFile::Readdir(int n) {
  // ListFd closes what it is given, so it gets a copy and fd_ stays open.
  int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return SysErr("readdir", "/" + rel_, errno);
  auto raw = ListFd(dup, "/" + rel_);
  if (!raw) return std::unexpected(raw.error());
  std::vector<TarveFileBasicInfoV2> out;
  for (auto& r : *raw) {
    // Zero or a negative n returns everything. Otherwise the cut is made in name order, and
    // entries without a status do not count towards n.
    if (n > 0 && static_cast<int>(out.size()) >= n) break;
    if (!r.have_stat) continue;
    out.push_back(fs_->ParseInfo(rel_.empty() ? r.name : rel_ + "/" + r.name, r.st));
  }
  return out;
}

Result<std::vector<std::string>> MountedFile::Readdirnames(int n) {
  auto entries = Readdir(n);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> out;
  for (auto& e : *entries) out.push_back(e.Name);
  return out;
}

Result<int64_t> MountedFile::Seek(int64_t off, int whence) {
  // 0 is from the start, 1 from the current position, and any other value from the end.
  off_t r = ::lseek(fd_, off, whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END);
  if (r < 0) return SysErr("seek", "/" + rel_, errno);
  return static_cast<int64_t>(r);
}

Result<TarveFileDetailInfoV2> MountedFile::Stat() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return SysErr("stat", "/" + rel_, errno);
  TarveFileDetailInfoV2 d;
  // Assigns just the basic part of the record; the fields that the detail type adds keep their
  // defaults.
  static_cast<TarveFileBasicInfoV2&>(d) = fs_->ParseInfo(rel_, st);
  return d;
}

Status MountedFile::Sync() {
  if (::fsync(fd_) != 0) return SysErr("sync", "/" + rel_, errno);
  return Ok();
}

Status MountedFile::Truncate(int64_t size) {
  // Set before the call, so a change that fails is noted too, at the price of an extra listing.
  wrote_ = true;
  if (::ftruncate(fd_, size) != 0) return SysErr("truncate", "/" + rel_, errno);
  return Ok();
}

Result<size_t> MountedFile::Write(std::string_view buf) {
  wrote_ = true;
  size_t done = 0;
  // write may accept fewer bytes than asked, so the rest is sent until all are out. On an error
  // the count written so far is not reported.
  while (done < buf.size()) {
    ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysErr("write", "/" + rel_, errno);
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<size_t> MountedFile::WriteAt(std::string_view buf, int64_t off) {
  wrote_ = true;
  size_t done = 0;
  while (done < buf.size()) {
    // The offset advances with the bytes already written, and the file's own position does not
    // move.
    ssize_t n = ::pwrite(fd_, buf.data() + done, buf.size() - done, off + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysErr("write", "/" + rel_, errno);
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<TarveFileDetailInfoV2> AvatarFile::Stat() {
  // Reports the record of the source file, with the avatar's path as its name.
  TarveFileDetailInfoV2 d = source_;
  d.Name = avatar_path_;
  return d;
}

namespace {
// A read-only file opened by its host path, without a mount behind it. Truncate and the writes are
// refused, and the folder listings are empty.
class HostFile : public fs::File {
 public:
  HostFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~HostFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Status Close() override {
    // Closing twice is harmless here, unlike in MountedFile, because the number is set to -1 after
    // the first time.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return Ok();
  }
  std::string Name() const override { return path_; }
  Result<size_t> Read(std::span<char> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return SysErr("read", path_, errno);
    // Zero bytes mean the end of the file only when some were asked for.
    if (n == 0 && !buf.empty()) return fs::ErrEOF();
    return static_cast<size_t>(n);
  }
  Result<size_t> ReadAt(std::span<char> buf, int64_t off) override {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), off);
    if (n < 0) return SysErr("read", path_, errno);
    if (n == 0 && !buf.empty()) return fs::ErrEOF();
    return static_cast<size_t>(n);
  }
  Result<std::vector<TarveFileBasicInfoV2>> Readdir(int) override { return std::vector<TarveFileBasicInfoV2>{}; }
  Result<std::vector<std::string>> Readdirnames(int) override { return std::vector<std::string>{}; }
  Result<int64_t> Seek(int64_t off, int whence) override {
    off_t r = ::lseek(fd_, off, whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END);
    if (r < 0) return SysErr("seek", path_, errno);
    return static_cast<int64_t>(r);
  }
  Result<TarveFileDetailInfoV2> Stat() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return SysErr("stat", path_, errno);
    TarveFileDetailInfoV2 d;
    // Without a mount there is no UFI to build, so UFI and PUFI stay at their defaults.
    d.Id = st.st_ino;
    d.Name = BaseName(path_);
    d.Type = TypeCode(st.st_mode);
    d.IsDir = S_ISDIR(st.st_mode);
    d.Size = st.st_size;
    d.Mtime = Millis(st.st_mtim);
    return d;
  }
  Status Sync() override { return Ok(); }
  Status Truncate(int64_t) override { return Err("read-only file"); }
  Result<size_t> Write(std::string_view) override { return Err("read-only file"); }
  Result<size_t> WriteAt(std::string_view, int64_t) override { return Err("read-only file"); }

 private:
  int fd_;
  std::string path_;
};
}  // namespace

Result<FilePtr> OpenHostFileReadOnly(const std::string& host_path) {
  std::string p = host_path;
  std::string prefix = sutils::RootPrefix();
  // The prefix is added only where it is missing. With the prefix "/r", "/r/a" stays as it is,
  // while "/a" and "/rx" go through RootPath; the slash in the test keeps "/rx" from passing as
  // prefixed.
  if (!prefix.empty() && !p.starts_with(prefix + "/")) p = sutils::RootPath(p);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysErr("open", host_path, errno);
  return FilePtr(std::make_unique<HostFile>(fd, host_path));
}

// Computes the host path of a storage path from text alone, without checking that it exists.
// Devices lie under /mnt by their uuid; the two pool types lie under a prefix derived from the
// owner.
Result<std::string> RealPath(const osentity::UserGroupNamespace& ugn, std::string_view storage_type,
                             std::string_view uuid, std::string_view path) {
  static constexpr std::string_view kUnsupported = "不支持此类型存储";
  bool device = storage_type == ufi::kUSB || storage_type == ufi::kRawDisk || storage_type == ufi::kSMBClient ||
                storage_type == ufi::kFTP;
  bool pool = storage_type == ufi::kPoolRaw || storage_type == ufi::kPoolMeta;
  if (!device && !pool) return Err(std::string(kUnsupported));
  // The uuid becomes a single path component, so it must not be empty, a dot name or contain a
  // slash: ".." would turn "/mnt/../a" into "/a".
  if (uuid.empty() || uuid == "." || uuid == ".." || uuid.find('/') != std::string_view::npos || HasNul(uuid) ||
      HasNul(path)) {
    return Err(std::string(fs::kErrInvalidArgument));
  }
  // Cleaned on its own before the prefix is put in front, so ".." ends at the storage's root.
  // "/../x" becomes "/x" and then "/mnt/u/x"; cleaning only the joined text would give "/mnt/x".
  std::string inner = sutils::CleanPath("/" + std::string(path));
  if (device) return sutils::CleanPath("/mnt/" + std::string(uuid) + inner);
  // The owner is checked for pools only, because the device path above does not contain it.
  if (!osentity::ValidateUserGroupNamespace(ugn)) return Err(std::string(fs::kErrInvalidArgument));
  return sutils::CleanPath(ugn.GetRealPrefix(uuid) + inner);
}

}  // namespace tvl::stratafs::mountedfs
