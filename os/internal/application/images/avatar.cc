/*
 * Makes a preview picture of a photo and keeps it in the cache folder of the photo's inode.
 * GenerateAvatarFile lets one caller per space and inode through, opens and checks the source,
 * asks CheckCacheStamp whether the folder still belongs to that content, and calls Make when no
 * preview is there. Make chooses dcraw or libvips by extension and stores through WriteCacheFile.
 * The folder must exist before the stamp is checked, and the stamp must be checked before a cached
 * file is used. The thumbnail code uses the same folders and the same stamp.
 */
#include "os/internal/application/images/avatar.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/mime/ext.h"
#include "common/sutils/cmd.h"
#include "os/internal/pkg/libvips/libvips.h"

namespace tvl::images {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string LastElement(std::string_view p) {
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

constexpr std::string_view kRawFail = "原始图片转换失败";

}  // namespace

// Matching is case-sensitive, so callers lower the extension first. ".tif" is in this set and goes
// to dcraw, while ".tiff" is not and goes to libvips.
bool IsRawPhotoExt(std::string_view e) {
  static const std::set<std::string, std::less<>> s{".cr2", ".cr3", ".dng", ".nrw", ".raf", ".raw", ".rw2", ".arw",
                                                    ".srf", ".sr2", ".kdc", ".dcr", ".crw", ".pef", ".tif", ".nef"};
  return s.contains(e);
}

bool IsSpecialPhotoExt(std::string_view e) {
  return e == ".tiff" || e == ".heic" || e == ".heif" || e == ".avif";
}

// The name test comes first because a finished preview has no extension and would fail the set
// lookup; the thumbnail step passes such a path here.
bool IfCanHandle(std::string_view path, int64_t size) {
  if (LastElement(path) == kAvatarFile) return true;
  static const std::set<std::string, std::less<>> s{".gif",  ".jpeg", ".jpg",  ".magick", ".pdf",
                                                    ".png",  ".svg",  ".tiff", ".webp",   ".heif",
                                                    ".heic", ".avif", ".bmp",  ".jp2k",   ".jxl"};
  if (!s.contains(Lower(mime::ExtOf(path)))) return false;
  return size >= 0 && size <= kMaxHandleSize;
}

// Nanoseconds are padded to nine digits: 1234 bytes modified at 5 s and 7 ns gives "1234
// 5.000000007".
std::string SourceStamp(const struct stat& st) {
  return fmt::format("{} {}.{:09d}", static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                     static_cast<int64_t>(st.st_mtim.tv_nsec));
}

bool CheckCacheStamp(const std::string& dir, const std::string& stamp) {
  // Folders share a few locks by the hash of their path.
  static std::array<std::mutex, 64> locks;
  // The same path hashes to the same mutex; two folders that collide merely wait for each other.
  std::lock_guard l(locks[std::hash<std::string>{}(dir) % locks.size()]);
  std::string have;
  int fd = ::open((dir + "/" + std::string(kStampFile)).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // A stamp is at most 51 characters (two 64-bit numbers, nine digits, two separators), so one
    // read takes it whole.
    char buf[128];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) have.assign(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  // A missing or unreadable stamp leaves have empty, which counts as a different source.
  if (have == stamp) return true;
  // Made from another content (or by an older version without a stamp): every
  // file of the folder goes, and what is made from now on belongs to this one.
  std::error_code ec;
  // Links are removed themselves, not their targets, and subfolders stay. The old stamp goes too
  // and is written anew below.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec) || e.is_symlink(ec)) std::filesystem::remove(e.path(), ec);
  }
  (void)WriteCacheFile(dir, kStampFile, stamp);
  return false;
}

// The temporary file lies in the same folder, so the rename replaces the target in one step and a
// reader sees either the old content or the whole new one.
Status WriteCacheFile(const std::string& dir, std::string_view name, std::string_view data) {
  static std::atomic<uint64_t> seq{0};
  // Process id and counter keep parallel writers of one name apart; O_EXCL refuses a name that is
  // already there.
  std::string tmp = fmt::format("{}/.tmp-{}-{}-{}", dir, name, ::getpid(), seq.fetch_add(1));
  std::string dst = dir + "/" + std::string(name);
  // The umask may narrow the mode given here, so fchmod sets it again.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
  if (fd < 0) return Err(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  ::fchmod(fd, 0664);
  size_t off = 0;
  // write may take only part of the data, so the loop goes on from off; an interrupted call is
  // repeated.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is kept because close and unlink may change it.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Err(fmt::format("write {}: {}", tmp, std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), dst.c_str()) < 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Err(fmt::format("rename {}: {}", dst, std::strerror(e)));
  }
  return Ok();
}

Result<std::string> AvatarControl::GenerateAvatarFile(const vfs::Session& s, uint64_t inode, std::string_view path) {
  if (inode == 0) return Err("文件不存在");
  const std::string dir = s.GetCachePathByInode(inode);
  const std::string avatar = dir + "/" + std::string(kAvatarFile);
  const std::string key = fmt::format("{}_{}", s.GetUserGroupNamespace().Owner() + "-" + s.GetUserGroupNamespace().Namespace, inode);

  std::unique_lock l(mu_);
  // One generation of a file at a time: a caller that finds one running waits for it
  // and answers what it made.
  if (auto it = running_.find(key); it != running_.end()) {
    // The condition variable serves all keys, so a wake-up may concern another file and the key is
    // checked again.
    cv_.wait(l, [&] { return !running_.contains(key); });
    return avatar;
  }
  // The entry is set before the lock is released, so that a second caller cannot start the same
  // work.
  running_[key] = 0;
  l.unlock();
  // Clears the entry and wakes the waiters on every way out, errors included; without it later
  // callers for this key would wait forever.
  struct Done {
    AvatarControl* c;
    const std::string& key;
    ~Done() {
      {
        std::lock_guard g(c->mu_);
        c->running_.erase(key);
      }
      c->cv_.notify_all();
    }
  } done{this, key};

  // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test then refuses.
  auto fd = s.OpenFile(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (!fd) return Err("文件不存在");
  struct stat st {};
  // The cache folder is chosen by inode, so a path that now leads to another file must not fill
  // it.
  if (::fstat(fd->get(), &st) < 0 || !S_ISREG(st.st_mode) || st.st_ino != inode) return Err("文件不存在");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Err(fmt::format("mkdir {}: {}", dir, ec.message()));
  ::chmod(dir.c_str(), 0755);
  const std::string stamp = SourceStamp(st);
  struct stat ast {};
  // The stamp check runs first because it clears out old files. A matching stamp alone is not
  // enough: a thumbnail request may have set it without making a preview.
  if (CheckCacheStamp(dir, stamp) && ::lstat(avatar.c_str(), &ast) == 0 && S_ISREG(ast.st_mode)) return avatar;
  if (auto m = Make(s, dir, fd->get(), st, path); !m) return std::unexpected(m.error());
  return avatar;
}

Status AvatarControl::Make(const vfs::Session&, const std::string& dir, int fd, const struct stat& st,
                           std::string_view path) {
  // Counted before the work, so failed runs count too.
  generations_.fetch_add(1);
  const auto began = std::chrono::system_clock::now();
  Status result = Ok();
  if (IsRawPhotoExt(Lower(mime::ExtOf(path)))) {
    // dcraw reads the file on its standard input, opened beneath the space.
    if (::lseek(fd, 0, SEEK_SET) < 0) return Err(std::string(kRawFail));
    auto c = sutils::WithTimeout(sutils::Cmd(o_.dcraw, {"-c", "-w", "-e", "/dev/stdin"}), o_.limit);
    c.stdin_fd = fd;
    auto out = sutils::RumCmdWithRawRes(c);
    if (!out.ok() || out.out.empty()) return Err(std::string(kRawFail));
    bool done = false;
    // Output of exactly 2 MiB or less is stored as dcraw gave it; larger output is encoded again
    // as JPEG. If libvips cannot load it, done stays false and the bytes are stored unchanged.
    if (static_cast<int64_t>(out.out.size()) > kAvatarPhotoSizeThreshold) {
      if (auto img = libvips::LoadBuffer(out.out)) {
        auto jpg = libvips::EncodeJpeg(*img, true);
        if (!jpg) return std::unexpected(jpg.error());
        result = WriteCacheFile(dir, kAvatarFile, *jpg);
        done = true;
      }
    }
    if (!done) {
      result = WriteCacheFile(dir, kAvatarFile, out.out);
      if (!result) return Err(std::string(kRawFail));
    }
  } else {
    if (!IfCanHandle(path, st.st_size)) return Err("not implemented");
    auto img = libvips::LoadFd(fd);
    if (!img) return std::unexpected(img.error());
    auto jpg = libvips::EncodeJpeg(*img, true);
    if (!jpg) return std::unexpected(jpg.error());
    result = WriteCacheFile(dir, kAvatarFile, *jpg);
  }
  if (!result) return result;
  // The preview carries the source's modification time.
  struct timespec ts[2];
  auto since = began.time_since_epoch();
  // The access time becomes the start of this run, split into whole seconds and the rest:
  // 1,500,000,000 ns gives 1 s and 500,000,000 ns.
  ts[0].tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  ts[0].tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000;
  ts[1] = st.st_mtim;
  (void)::utimensat(AT_FDCWD, (dir + "/" + std::string(kAvatarFile)).c_str(), ts, AT_SYMLINK_NOFOLLOW);
  return Ok();
}

}  // namespace tvl::images
