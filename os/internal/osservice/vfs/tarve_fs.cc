/*
 * Does file operations for one space, taking paths as seen from inside it and resolving them below
 * the folder that RealPrefix() names. A path is cleaned, then opened by OpenBeneath relative to a
 * fresh descriptor of that folder, or split by Parent into an open folder and a last name for
 * calls that act on the entry itself. The calls that follow use those descriptors, so a folder
 * renamed meanwhile does not redirect them. Copy differs: it checks resolved host paths and hands
 * the work to cp.
 */
#include "os/internal/osservice/vfs/tarve_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "common/sutils/cmd.h"
#include "common/sutils/path.h"
#include "common/sutils/root.h"

namespace tvl::vfs {

namespace {

Error PathErr(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// The space path without its leading "/" ("" for the root).
std::string Rel(std::string_view path) {
  // OpenBeneath needs a relative path: openat2 with RESOLVE_BENEATH refuses one that starts with
  // "/".
  std::string c = CleanRooted(path);
  return c == "/" ? std::string() : c.substr(1);
}

// Repeats a system call that a signal interrupted. f must return a negative value and set errno on
// failure, as the raw calls do; any other error is returned at once with errno intact.
template <class F>
auto Retry(F f) {
  decltype(f()) r;
  do r = f();
  while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

// Splits at the last dot, which stays with the extension: "a.tar.gz" gives "a.tar" and ".gz",
// ".profile" gives "" and ".profile". Joining both parts always gives the name back.
std::pair<std::string, std::string> SplitExt(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string TarveFS::RealPrefix() const { return sutils::RootPath(UGN.GetRealPrefix(PoolName)); }

// Builds the host path as text only, without resolving links. It serves error messages and Copy;
// the other operations reach the disk through descriptors.
std::string TarveFS::RealPath(std::string_view path) const {
  std::string c = CleanRooted(path);
  return c == "/" ? RealPrefix() : RealPrefix() + c;
}

Result<Fd> TarveFS::Root() const {
  std::string prefix = RealPrefix();
  int fd = Retry([&] { return ::open(prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(PathErr("open", prefix, errno));
  return Fd(fd);
}

// Opens a path relative to the space's folder and lets the kernel enforce the boundary during the
// walk: a ".." or a link that leads out, and any absolute link, makes the open fail instead of
// being followed. With follow false, a link as the last component is not followed either; links in
// the middle of the path still are, as long as they stay beneath.
Result<Fd> TarveFS::OpenBeneath(std::string_view rel, uint64_t flags, mode_t mode, bool follow) const {
  auto root = Root();
  if (!root) return std::unexpected(root.error());
  open_how how{};
  how.flags = flags | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // openat2 fails with ENOENT on an empty path, so the space's own folder is opened as ".".
  std::string p = rel.empty() ? std::string(".") : std::string(rel);
  int fd = Retry([&] { return static_cast<int>(::syscall(SYS_openat2, root->get(), p.c_str(), &how, sizeof how)); });
  if (fd < 0) return std::unexpected(PathErr("open", RealPrefix() + "/" + std::string(rel), errno));
  return Fd(fd);
}

// Opens the folder that holds the entry and returns it with the bare name. The name is not
// resolved, so callers act on a link itself and also on entries that do not exist yet. The space's
// own folder is refused, which keeps Remove, RemoveAll and Rename from touching it.
Result<std::pair<Fd, std::string>> TarveFS::Parent(std::string_view path) const {
  std::string c = CleanRooted(path);
  if (c == "/") return std::unexpected(Error(fmt::format("{}: the space's own folder", RealPrefix())));
  auto slash = c.rfind('/');
  // "/a/b/c.txt" has its last slash at 4, giving "a/b" and "c.txt"; "/c.txt" has it at 0, giving
  // "", which OpenBeneath takes as the space's folder.
  std::string dir = c.substr(1, slash == 0 ? 0 : slash - 1);
  std::string name = c.substr(slash + 1);
  auto fd = OpenBeneath(dir, O_PATH | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return std::make_pair(std::move(*fd), name);
}

Status TarveFS::Mkdir(std::string_view path, mode_t mode) const {
  auto parent = Parent(path);
  if (!parent) return std::unexpected(parent.error());
  auto& [pfd, name] = *parent;
  // Starts as 0700, so nobody but the owner gets in before the final mode is set. If setting it
  // fails, the folder stays and the error is returned.
  if (Retry([&] { return ::mkdirat(pfd.get(), name.c_str(), 0700); }) < 0) return std::unexpected(PathErr("mkdir", RealPath(path), errno));
  // The mode is set explicitly, so the process umask plays no part.
  Fd d(Retry([&] { return ::openat(pfd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!d.ok() || ::fchmod(d.get(), mode) < 0) return std::unexpected(PathErr("chmod", RealPath(path), errno));
  return {};
}

// Makes the missing folders of a path from the top down. Folders that exist keep their mode;
// something other than a folder on the way ends in ENOTDIR. Succeeds at once when the whole path
// is a folder already.
Status TarveFS::MkdirAll(std::string_view path, mode_t mode) const {
  std::string c = CleanRooted(path);
  if (c == "/") return {};
  if (auto st = Stat(c); st) {
    if (S_ISDIR(st->st_mode)) return {};
    return std::unexpected(PathErr("mkdir", RealPath(c), ENOTDIR));
  }
  std::string cur;
  size_t pos = 1;
  // For "/a/b" the first round gives cur "/a" and pos 3, the second cur "/a/b" and pos 5, which is
  // past the length of 4 and ends the loop.
  while (pos <= c.size()) {
    size_t next = c.find('/', pos);
    if (next == std::string::npos) next = c.size();
    cur = c.substr(0, next);
    pos = next + 1;
    auto st = Stat(cur);
    if (st) {
      if (!S_ISDIR(st->st_mode)) return std::unexpected(PathErr("mkdir", RealPath(cur), ENOTDIR));
      continue;
    }
    if (auto m = Mkdir(cur, mode); !m) {
      auto again = Stat(cur);  // made meanwhile by someone else
      if (!again || !S_ISDIR(again->st_mode)) return m;
    }
  }
  return {};
}

// With O_CREAT this takes two steps, so that a file that exists already keeps its permissions. The
// first try must create the file; O_TRUNC is dropped there because a new file is empty. If that
// fails and the caller did not ask for O_EXCL, the path is opened as an existing file, now with
// O_TRUNC if given. An error such as a missing folder then comes from this second open.
Result<Fd> TarveFS::OpenFile(std::string_view path, int flags, mode_t mode) const {
  std::string rel = Rel(path);
  if (flags & O_CREAT) {
    // Create exclusively first so that only a file made here gets the mode.
    auto made = OpenBeneath(rel, static_cast<uint64_t>((flags | O_EXCL) & ~O_TRUNC), 0600);
    if (made) {
      // fchmod ignores the umask, so a new file gets exactly the requested mode.
      if (::fchmod(made->get(), mode) < 0) return std::unexpected(PathErr("chmod", RealPath(path), errno));
      return made;
    }
    if (flags & O_EXCL) return made;
    return OpenBeneath(rel, static_cast<uint64_t>(flags & ~O_CREAT));
  }
  return OpenBeneath(rel, static_cast<uint64_t>(flags));
}

Result<Fd> TarveFS::Create(std::string_view path) const { return OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666); }
Result<Fd> TarveFS::Open(std::string_view path) const { return OpenFile(path, O_RDONLY, 0); }

// Removes a file, a link or an empty folder; a folder with entries fails with ENOTEMPTY.
Status TarveFS::Remove(std::string_view path) const {
  auto parent = Parent(path);
  if (!parent) return std::unexpected(parent.error());
  auto& [pfd, name] = *parent;
  if (::unlinkat(pfd.get(), name.c_str(), 0) == 0) return {};
  int e = errno;
  // unlinkat without AT_REMOVEDIR answers EISDIR for a folder on Linux and EPERM by POSIX. EPERM
  // can have other causes too; the second call then fails as well, and its error is the one
  // reported.
  if (e == EISDIR || e == EPERM) {
    if (::unlinkat(pfd.get(), name.c_str(), AT_REMOVEDIR) == 0) return {};
    e = errno;
  }
  return std::unexpected(PathErr("remove", RealPath(path), e));
}

namespace {

// Removes everything inside the open folder `dfd`; links are removed, never followed.
Status RemoveContents(int dfd, const std::string& shown) {
  // closedir closes the descriptor given to fdopendir, while dfd is still needed for the removals
  // below, so a duplicate is read. The two share one read position: dfd must not have been read
  // before.
  int dup = ::fcntl(dfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::unexpected(PathErr("open", shown, errno));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return std::unexpected(PathErr("open", shown, errno));
  }
  // The names are collected before anything is removed, because changing a folder while readdir
  // walks it can make entries be missed. It also closes the stream before going deeper, so each
  // level keeps only its own descriptor open.
  std::vector<std::pair<std::string, bool>> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n, e->d_type == DT_DIR);
  }
  ::closedir(d);
  // Only the first error is kept, and the loop goes on so that as much as possible is removed.
  Status first;
  for (auto& [n, is_dir] : names) {
    std::string sub = shown + "/" + n;
    if (::unlinkat(dfd, n.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      if (first) first = std::unexpected(PathErr("unlinkat", sub, errno));
      continue;
    }
    // O_NOFOLLOW makes this fail if the folder was swapped for a link since the unlink attempt, so
    // the removal does not continue in the link's target.
    Fd child(::openat(dfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.ok()) {
      if (first) first = std::unexpected(PathErr("open", sub, errno));
      continue;
    }
    if (auto st = RemoveContents(child.get(), sub); !st && first) first = st;
    // If something inside could not be removed, this fails with ENOTEMPTY; the error already in
    // first names the real cause and is not overwritten.
    if (::unlinkat(dfd, n.c_str(), AT_REMOVEDIR) < 0 && errno != ENOENT && first) first = std::unexpected(PathErr("unlinkat", sub, errno));
  }
  return first;
}

}  // namespace

// Removes an entry with everything below it. An entry that is gone already counts as success, but
// a missing parent folder is an error, since Parent cannot open it.
Status TarveFS::RemoveAll(std::string_view path) const {
  auto parent = Parent(path);
  if (!parent) return std::unexpected(parent.error());
  auto& [pfd, name] = *parent;
  std::string shown = RealPath(path);
  if (::unlinkat(pfd.get(), name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return std::unexpected(PathErr("unlinkat", shown, errno));
  Fd d(::openat(pfd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d.ok()) return std::unexpected(PathErr("open", shown, errno));
  if (auto st = RemoveContents(d.get(), shown); !st) return st;
  if (::unlinkat(pfd.get(), name.c_str(), AT_REMOVEDIR) < 0 && errno != ENOENT) return std::unexpected(PathErr("unlinkat", shown, errno));
  return {};
}

Result<struct stat> TarveFS::Stat(std::string_view path) const {
  // O_PATH needs no read permission on the entry and does not block on a FIFO or trigger a device,
  // so any kind of entry can be examined.
  auto fd = OpenBeneath(Rel(path), O_PATH);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) < 0) return std::unexpected(PathErr("stat", RealPath(path), errno));
  return st;
}

Result<struct stat> TarveFS::Lstat(std::string_view path) const {
  // The space's folder has no parent to look it up in, and Parent would refuse it.
  if (CleanRooted(path) == "/") return Stat(path);
  auto parent = Parent(path);
  if (!parent) return std::unexpected(parent.error());
  struct stat st {};
  if (::fstatat(parent->first.get(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) return std::unexpected(PathErr("lstat", RealPath(path), errno));
  return st;
}

Status TarveFS::Chmod(std::string_view path, mode_t mode) const {
  auto fd = OpenBeneath(Rel(path), O_PATH);
  if (!fd) return std::unexpected(fd.error());
  // fchmodat on the descriptor's own path in /proc keeps the call beneath the space.
  std::string proc = fmt::format("/proc/self/fd/{}", fd->get());
  // fchmod rejects an O_PATH descriptor with EBADF, hence the way through /proc, which must be
  // mounted.
  if (::chmod(proc.c_str(), mode) < 0) return std::unexpected(PathErr("chmod", RealPath(path), errno));
  return {};
}

Status TarveFS::Chown(std::string_view path, uid_t uid, gid_t gid) const {
  auto fd = OpenBeneath(Rel(path), O_PATH);
  if (!fd) return std::unexpected(fd.error());
  // The empty name with AT_EMPTY_PATH applies the change to the descriptor itself; plain fchown
  // does not accept one opened with O_PATH. An id of -1 leaves that owner or group as it is.
  if (Retry([&] { return ::fchownat(fd->get(), "", uid, gid, AT_EMPTY_PATH); }) < 0) return std::unexpected(PathErr("chown", RealPath(path), errno));
  return {};
}

// Moves an entry, making the destination's folders first. An existing destination is not replaced:
// RENAME_NOREPLACE has the kernel check and move in one step and fail with EEXIST.
Status TarveFS::Rename(std::string_view old_path, std::string_view new_path) const {
  std::string dst = CleanRooted(new_path);
  // "/a/b.txt" gives "/a"; for "/b.txt" the slash is at 0, and the minimum length of 1 keeps "/"
  // instead of an empty string.
  std::string dir = dst.substr(0, std::max<size_t>(dst.rfind('/'), 1));
  if (auto st = MkdirAll(dir, 0755); !st) return st;
  auto from = Parent(old_path);
  if (!from) return std::unexpected(from.error());
  auto to = Parent(dst);
  if (!to) return std::unexpected(to.error());
  if (::renameat2(from->first.get(), from->second.c_str(), to->first.get(), to->second.c_str(), RENAME_NOREPLACE) < 0) {
    return std::unexpected(Error(fmt::format("rename {} {}: {}", RealPath(old_path), RealPath(dst), std::strerror(errno))));
  }
  return {};
}

Result<std::vector<DirEntry>> TarveFS::ReadDir(std::string_view path) const {
  auto fd = OpenBeneath(Rel(path), O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  // The stream takes over the descriptor; its number is noted for fstatat and is valid until
  // closedir.
  int dfd = fd->get();
  DIR* d = ::fdopendir(fd->release());
  if (!d) return std::unexpected(PathErr("open", RealPath(path), errno));
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // st starts zeroed and a failed fstatat is ignored, so an entry removed during the listing
    // still appears, with mode and inode 0.
    DirEntry de{n, {}};
    (void)::fstatat(dfd, n.c_str(), &de.st, AT_SYMLINK_NOFOLLOW);
    out.push_back(std::move(de));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<std::string>> TarveFS::ReadDirNames(std::string_view path) const {
  auto entries = ReadDir(path);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> out;
  for (auto& e : *entries) out.push_back(e.name);
  return out;
}

Result<std::string> TarveFS::ReadFile(std::string_view path) const {
  auto fd = Open(path);
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = Retry([&] { return ::read(fd->get(), buf, sizeof buf); });
    if (n < 0) return std::unexpected(PathErr("read", RealPath(path), errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Writes in place: an existing file is emptied first and keeps its mode, and an error on the way
// leaves what was written so far. mode counts only for a new file.
Status TarveFS::WriteFile(std::string_view path, std::string_view data, mode_t mode) const {
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return std::unexpected(fd.error());
  while (!data.empty()) {
    ssize_t n = Retry([&] { return ::write(fd->get(), data.data(), data.size()); });
    if (n < 0) return std::unexpected(PathErr("write", RealPath(path), errno));
    // write may take fewer bytes than asked, so the rest is offered again until nothing is left.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status TarveFS::Chtimes(std::string_view path, int64_t atime_ms, int64_t mtime_ms) const {
  auto fd = OpenBeneath(Rel(path), O_PATH);
  if (!fd) return std::unexpected(fd.error());
  auto ts = [](int64_t ms) {
    timespec t{};
    t.tv_sec = ms / 1000;
    t.tv_nsec = (ms % 1000) * 1000000;
    // The kernel wants nanoseconds from 0 to 999999999, but division rounds towards zero for times
    // before 1970. -1500 ms gives -1 s and -500000000 ns, which becomes -2 s and 500000000 ns.
    if (t.tv_nsec < 0) {
      t.tv_sec -= 1;
      t.tv_nsec += 1000000000;
    }
    return t;
  };
  timespec times[2] = {ts(atime_ms), ts(mtime_ms)};
  if (::utimensat(fd->get(), "", times, AT_EMPTY_PATH) < 0) return std::unexpected(PathErr("chtimes", RealPath(path), errno));
  return {};
}

// Gives the name to try at each attempt. At 14:05:09 local time "report.pdf" is tried as itself,
// then as "report 14.05.09.pdf", then as "report 14.05.09-1.pdf". The clock is read on each call,
// so the stamp can move on between attempts.
Result<std::string> TarveFS::TrashTarget(int, const std::string& name, int attempt) const {
  if (attempt == 0) return name;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  auto [stem, ext] = SplitExt(name);
  std::string stamp = fmt::format("{} {:02}.{:02}.{:02}", stem, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (attempt == 1) return stamp + ext;
  return fmt::format("{}-{}{}", stamp, attempt - 1, ext);
}

// Moves an entry into the trash folder and returns its inode number there. The space's folder and
// the trash itself are refused.
Result<uint64_t> TarveFS::RenameToTrash(std::string_view path) const {
  std::string src = CleanRooted(path);
  if (src == "/" || src == kTrashDir) return std::unexpected(Error(fmt::format("rename {}: cannot move into the trash", RealPath(src))));
  if (auto st = MkdirAll(kTrashDir, 0755); !st) return std::unexpected(st.error());
  auto from = Parent(src);
  if (!from) return std::unexpected(from.error());
  // follow is false, so a trash folder that is a link is refused rather than used.
  auto trash = OpenBeneath(Rel(kTrashDir), O_PATH | O_DIRECTORY, 0, false);
  if (!trash) return std::unexpected(trash.error());
  const std::string name = from->second;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto target = TrashTarget(trash->get(), name, attempt);
    if (!target) return std::unexpected(target.error());
    // The rename itself tests whether the name is free, so two moves at the same time cannot
    // overwrite each other. Only EEXIST leads to another name; other errors end the loop.
    if (::renameat2(from->first.get(), name.c_str(), trash->get(), target->c_str(), RENAME_NOREPLACE) == 0) {
      struct stat st {};
      if (::fstatat(trash->get(), target->c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) return std::unexpected(PathErr("stat", RealPath(std::string(kTrashDir) + "/" + *target), errno));
      return static_cast<uint64_t>(st.st_ino);
    }
    if (errno != EEXIST) {
      return std::unexpected(Error(fmt::format("rename {} {}: {}", RealPath(src), RealPath(std::string(kTrashDir) + "/" + *target), std::strerror(errno))));
    }
  }
  return std::unexpected(Error(fmt::format("rename {}: no free name in the trash", RealPath(src))));
}

// Takes the trash folder away too; RenameToTrash makes it again when needed.
Status TarveFS::EmptyTrash() const { return RemoveAll(kTrashDir); }

// Copies a file or a folder tree with cp, to dst or, when dst is empty, next to the source under a
// free name.
Status TarveFS::Copy(std::string_view src, std::string_view dst) const {
  auto st = Stat(src);
  if (!st) return std::unexpected(st.error());
  std::string source = CleanRooted(src);
  if (source == "/") return std::unexpected(Error(fmt::format("copy {}: the space's own folder", RealPrefix())));
  std::string target;
  if (!dst.empty()) {
    std::string d = CleanRooted(dst);
    std::string dir = d.substr(0, std::max<size_t>(d.rfind('/'), 1));
    // The destination's folder must resolve inside the space.
    auto dst_dir = Stat(dir);
    if (!dst_dir) return std::unexpected(dst_dir.error());
    target = RealPath(d);
  } else {
    std::string dir = source.substr(0, std::max<size_t>(source.rfind('/'), 1));
    auto names = ReadDirNames(dir);
    if (!names) return std::unexpected(names.error());
    std::set<std::string> taken(names->begin(), names->end());
    auto [stem, ext] = SplitExt(source.substr(source.rfind('/') + 1));
    std::string pick = fmt::format("{}_副本{}", stem, ext);
    // For "a.txt" this tries "a_副本.txt", then "a_副本1.txt", "a_副本2.txt" and so on, against the
    // names listed just before.
    for (int i = 1; taken.contains(pick); ++i) pick = fmt::format("{}_副本{}{}", stem, i, ext);
    target = RealPath(dir + "/" + pick);
  }
  // cp gets host paths: make sure the source resolves inside the space (no link out of
  // it on the way) and copy links as links ("-P"), never what they point to.
  char* resolved = ::realpath(RealPath(source).c_str(), nullptr);
  char* root = ::realpath(RealPrefix().c_str(), nullptr);
  // Both sides are resolved, since the prefix may contain links itself. realpath gives null when a
  // path cannot be resolved, for example a source that is gone, and that counts as outside.
  bool inside = resolved && root && sutils::IsSubDir(root, resolved);
  std::free(resolved);
  std::free(root);
  if (!inside) return std::unexpected(Error(fmt::format("copy {}: outside the space", RealPath(source))));
  std::vector<std::string> args;
  // --reflink=auto shares the data blocks where the file system can and copies them otherwise.
  if (S_ISDIR(st->st_mode)) args = {"-r", "-P", "--reflink=auto", RealPath(source), target};
  else args = {"-P", "--reflink=auto", RealPath(source), target};
  return sutils::RunCmd(sutils::Cmd("cp", std::move(args)));
}

}  // namespace tvl::vfs
