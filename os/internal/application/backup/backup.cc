/*
 * One folder is saved as a gzip-compressed tar archive in up to two places and restored from
 * either. CompressFolder and ExtractFolder share one pattern: build the result under a temporary
 * name beside the target, then rename it into place, so a failure while building leaves the
 * previous archive or folder as it was. Entry names carry a relative root, which extraction
 * demands and strips again. BackupRestore adds the paths and one mutex: a backup waits for it,
 * while a restore that finds it taken returns busy. The free functions at the end all use the
 * single ProcessBackup object.
 */
#include "os/internal/application/backup/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "os/internal/pkg/log/log.h"
#include "os/internal/pkg/zfsutils/zfsutils.h"

namespace tvl::application::backup {
namespace {

namespace fs = std::filesystem;

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;
using EntryPtr = std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)>;

// libarchive returns null when it has recorded no error, and a std::string must not be built from
// null.
std::string ArchiveErr(struct archive* a, std::string_view what) {
  const char* e = archive_error_string(a);
  return std::string(what) + ": " + (e ? e : "unknown archive error");
}

// Reads errno, so it has to be called before any other call that may change it, clean-up included.
std::string SysErr(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Components of a relative path; false when it is absolute or has "..".
bool SafeRelative(std::string_view p, std::vector<std::string>& parts) {
  // Empty and "." components are dropped, so "a//./b/" gives {a, b} and "" gives an empty list
  // that still counts as valid. After a false result parts may hold the components read so far.
  parts.clear();
  if (p.starts_with('/')) return false;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (c == "..") return false;
    if (!c.empty() && c != ".") parts.emplace_back(c);
    i = j + 1;
  }
  return true;
}

// The entry's path below the root ("" for the root itself), or nothing when the entry
// lies outside it.
std::optional<std::string> BelowRoot(std::string_view name, const std::vector<std::string>& root) {
  // Compares whole components, not text: with root {a, b}, "a/b/c/d" gives "c/d" and "a/b/" gives
  // "", while "a/bc" and "a" give nothing.
  std::vector<std::string> parts;
  if (!SafeRelative(name, parts)) return std::nullopt;
  if (parts.size() < root.size()) return std::nullopt;
  for (size_t i = 0; i < root.size(); ++i) {
    if (parts[i] != root[i]) return std::nullopt;
  }
  std::string rel;
  for (size_t i = root.size(); i < parts.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += parts[i];
  }
  return rel;
}

// Whether a relative link target, read from the folder of `rel`, stays inside.
bool LinkStaysInside(const std::string& rel, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::vector<std::string> stack;
  std::vector<std::string> parts;
  SafeRelative(rel, parts);
  // The link's own name is removed, since a target is read from the folder that holds the link.
  // For rel "a/b/link" the stack starts as {a, b}: "../c" ends at {a, c} and passes, while
  // "../../../c" finds the stack empty at the third ".." and fails. Only the text is followed; the
  // disk is not consulted.
  if (!parts.empty()) parts.pop_back();
  stack = parts;
  size_t i = 0;
  while (i <= target.size()) {
    size_t j = target.find('/', i);
    if (j == std::string_view::npos) j = target.size();
    std::string_view c = target.substr(i, j - i);
    if (c == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
    } else if (!c.empty() && c != ".") {
      stack.emplace_back(c);
    }
    i = j + 1;
  }
  return true;
}

// Syncing the folder asks for a rename inside it to reach the disk. The result of fsync is not
// reported, only a failed open, and the callers here ignore that too.
Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(SysErr("open", dir));
  ::fsync(fd);
  ::close(fd);
  return Ok();
}

Status WriteArchive(struct archive* w, const std::string& folder, const std::string& entry_root) {
  ArchivePtr disk(archive_read_disk_new(), archive_read_free);
  // Links are stored as links, not followed into what they point at.
  archive_read_disk_set_symlink_physical(disk.get());
  archive_read_disk_set_standard_lookup(disk.get());
  if (archive_read_disk_open(disk.get(), folder.c_str()) != ARCHIVE_OK) {
    return Err(ArchiveErr(disk.get(), "read " + folder));
  }
  std::vector<char> buf(1 << 20);
  EntryPtr entry(archive_entry_new(), archive_entry_free);
  while (true) {
    archive_entry_clear(entry.get());
    int r = archive_read_next_header2(disk.get(), entry.get());
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Err(ArchiveErr(disk.get(), "walk " + folder));
    // Without this call the walk would not enter the folder just returned. It comes before the
    // type filter so that it applies to each entry read.
    archive_read_disk_descend(disk.get());
    std::string path = archive_entry_pathname(entry.get());
    // Swaps the folder prefix for the archive root: with folder "/x/y" and root "r", "/x/y/z"
    // becomes "r/z" and the folder itself becomes "r".
    std::string name = entry_root + path.substr(std::min(path.size(), folder.size()));
    archive_entry_set_pathname(entry.get(), name.c_str());
    auto type = archive_entry_filetype(entry.get());
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      TVL_LOGW("backup: {} is neither a file, a folder nor a link; not saved", path);
      continue;
    }
    r = archive_write_header(w, entry.get());
    if (r == ARCHIVE_FATAL) return Err(ArchiveErr(w, "write " + name));
    if (r < ARCHIVE_OK) TVL_LOGW("backup: {}", ArchiveErr(w, name));
    // A header result below ARCHIVE_WARN means the entry was not accepted, so its data is skipped;
    // that was logged above and the walk goes on. Only ARCHIVE_FATAL ends the backup at the
    // header.
    if (type == AE_IFREG && archive_entry_size(entry.get()) > 0 && r >= ARCHIVE_WARN) {
      while (true) {
        la_ssize_t n = archive_read_data(disk.get(), buf.data(), buf.size());
        if (n < 0) return Err(ArchiveErr(disk.get(), "read " + path));
        if (n == 0) break;
        if (archive_write_data(w, buf.data(), static_cast<size_t>(n)) < 0) return Err(ArchiveErr(w, "write " + name));
      }
    }
  }
  return Ok();
}

}  // namespace

// The archive must not lie inside the folder, or the walk would meet its own temporary file. On
// failure the temporary file is unlinked and an archive already at the target name stays.
Status CompressFolder(const std::string& folder, const std::string& entry_root, const std::string& archive) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return Err("backup source " + folder + " is not a folder");
  std::string dir = fs::path(archive).parent_path().string();
  if (dir.empty()) dir = ".";
  // Created beside the archive because rename works only within one file system. mkstemp replaces
  // the X characters in place, so tmp holds the real name afterwards.
  std::string tmp = archive + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Err(SysErr("create", tmp));
  ::fchmod(fd, 0600);
  auto fail = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return Err(std::move(e));
  };
  Status st;
  {
    ArchivePtr w(archive_write_new(), archive_write_free);
    archive_write_add_filter_gzip(w.get());
    archive_write_set_format_pax_restricted(w.get());
    // A value of 1 leaves the last block unpadded.
    archive_write_set_bytes_in_last_block(w.get(), 1);
    if (archive_write_open_fd(w.get(), fd) != ARCHIVE_OK) {
      ::close(fd);
      return fail(Error(ArchiveErr(w.get(), "open " + tmp)));
    }
    st = WriteArchive(w.get(), folder, entry_root);
    // Closing writes out what is still buffered, so its result counts as well; an earlier error
    // from the walk is kept over it.
    if (archive_write_close(w.get()) != ARCHIVE_OK && st) st = Err(ArchiveErr(w.get(), "close " + tmp));
  }
  // The data is synced before the rename, so that the final name does not come to stand for
  // unwritten content after a crash. The descriptor is still open here because
  // archive_write_open_fd leaves closing it to the caller.
  if (st && ::fsync(fd) != 0) st = Err(SysErr("sync", tmp));
  ::close(fd);
  if (!st) return fail(st.error());
  if (::rename(tmp.c_str(), archive.c_str()) != 0) return fail(Error(SysErr("rename to", archive)));
  (void)SyncDir(dir);
  return Ok();
}

// Entries are unpacked into a staging folder and the existing folder is moved only after the whole
// archive was read without an error. The result replaces the folder rather than merging into it:
// files absent from the archive are gone afterwards.
Status ExtractFolder(const std::string& archive, const std::string& entry_root, const std::string& folder) {
  std::vector<std::string> root_parts;
  // An empty root is refused as well, because BelowRoot would then accept any relative name.
  if (!SafeRelative(entry_root, root_parts) || root_parts.empty()) return Err("bad archive root " + entry_root);
  fs::path target(folder);
  std::string parent = target.parent_path().string();
  std::string base = target.filename().string();
  if (auto st = sutils::MkdirAll(parent, 0755); !st) return st;

  // Staging sits in the same parent as the target so that the final rename stays on one file
  // system.
  std::string staging = parent + "/." + base + ".restore-XXXXXX";
  if (::mkdtemp(staging.data()) == nullptr) return Err(SysErr("create", staging));
  auto drop_staging = [&] {
    std::error_code ec;
    fs::remove_all(staging, ec);
  };

  Status st = [&]() -> Status {
    ArchivePtr r(archive_read_new(), archive_read_free);
    archive_read_support_filter_all(r.get());
    archive_read_support_format_tar(r.get());
    archive_read_support_format_gnutar(r.get());
    if (archive_read_open_filename(r.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK) {
      return Err(ArchiveErr(r.get(), "open " + archive));
    }
    ArchivePtr w(archive_write_disk_new(), archive_write_free);
    // Entry names are checked above and rewritten to absolute paths in the staging
    // folder, so libarchive's own absolute-path refusal cannot be used; writing through
    // a link and ".." stay refused by it as well.
    int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                ARCHIVE_EXTRACT_SECURE_NODOTDOT;
    // Changing a file's owner normally needs root; other users get the files under their own id.
    if (::geteuid() == 0) flags |= ARCHIVE_EXTRACT_OWNER;
    archive_write_disk_set_options(w.get(), flags);
    archive_write_disk_set_standard_lookup(w.get());
    struct archive_entry* e = nullptr;
    while (true) {
      int rc = archive_read_next_header(r.get(), &e);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) return Err(ArchiveErr(r.get(), "read " + archive));
      std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
      auto rel = BelowRoot(name, root_parts);
      // One entry outside the root fails the whole restore instead of being skipped.
      if (!rel) return Err("archive entry \"" + name + "\" lies outside " + entry_root);
      auto type = archive_entry_filetype(e);
      const char* hard = archive_entry_hardlink(e);
      if (hard != nullptr) {
        auto hrel = BelowRoot(hard, root_parts);
        if (!hrel || hrel->empty()) return Err("archive link \"" + name + "\" leads outside " + entry_root);
        // A hard link names its target by archive path, so the target needs the same move into
        // staging as the entry's own name.
        std::string to = staging + "/" + *hrel;
        archive_entry_set_hardlink(e, to.c_str());
      } else if (type == AE_IFLNK) {
        const char* t = archive_entry_symlink(e);
        if (t == nullptr || !LinkStaysInside(*rel, t)) {
          return Err("archive link \"" + name + "\" leads outside " + entry_root);
        }
      } else if (type != AE_IFREG && type != AE_IFDIR) {
        return Err("archive entry \"" + name + "\" is not a file, folder or link");
      }
      if (rel->empty() && type != AE_IFDIR) return Err("archive root " + entry_root + " is not a folder");
      // The root entry maps to the staging folder itself, which thereby takes on the saved mode
      // and times of the original folder.
      std::string out = rel->empty() ? staging : staging + "/" + *rel;
      archive_entry_set_pathname(e, out.c_str());
      rc = archive_write_header(w.get(), e);
      if (rc < ARCHIVE_WARN) return Err(ArchiveErr(w.get(), "extract " + name));
      // hard is only tested for null here; its text may no longer be valid after
      // archive_entry_set_hardlink. A hard link takes its content from the file it names, so no
      // data is copied for it.
      if (archive_entry_size(e) > 0 && hard == nullptr) {
        const void* block;
        size_t size;
        la_int64_t offset;
        while (true) {
          int d = archive_read_data_block(r.get(), &block, &size, &offset);
          if (d == ARCHIVE_EOF) break;
          if (d < ARCHIVE_WARN) return Err(ArchiveErr(r.get(), "read " + name));
          if (archive_write_data_block(w.get(), block, size, offset) < ARCHIVE_WARN) {
            return Err(ArchiveErr(w.get(), "extract " + name));
          }
        }
      }
      if (archive_write_finish_entry(w.get()) < ARCHIVE_WARN) return Err(ArchiveErr(w.get(), "extract " + name));
    }
    // libarchive puts off some folder modes and times until close, so this has to succeed before
    // staging is moved into place.
    if (archive_write_close(w.get()) < ARCHIVE_WARN) return Err(ArchiveErr(w.get(), "finish " + folder));
    return Ok();
  }();
  if (!st) {
    drop_staging();
    return st;
  }

  // Swap: the old folder aside, the new one in place, then the old one removed.
  std::error_code ec;
  std::string aside;
  // symlink_status does not follow links, so a link at this path, even a dangling one, is moved
  // aside too.
  if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found) {
    aside = parent + "/." + base + ".old-XXXXXX";
    // mkdtemp is used to find an unused name; rmdir frees it again so that the rename can take it,
    // also when the old item is a file or a link.
    if (::mkdtemp(aside.data()) == nullptr || ::rmdir(aside.c_str()) != 0 ||
        ::rename(folder.c_str(), aside.c_str()) != 0) {
      // The message is built before drop_staging, whose file calls could overwrite errno.
      auto err = SysErr("move aside", folder);
      drop_staging();
      return Err(err);
    }
  }
  if (::rename(staging.c_str(), folder.c_str()) != 0) {
    auto err = SysErr("move in", folder);
    // Puts the old folder back under its name, so a failed swap does not leave the path missing.
    if (!aside.empty()) ::rename(aside.c_str(), folder.c_str());
    drop_staging();
    return Err(err);
  }
  (void)SyncDir(parent);
  // The new folder is already in place, so a failure to delete the old one does not fail the
  // restore.
  if (!aside.empty()) fs::remove_all(aside, ec);
  return Ok();
}

BackupPaths BackupPaths::Default() {
  return BackupPaths{sutils::RootPath(kBackupFolder), sutils::RootPath(kRootBackup),
                     sutils::RootPath("/tarvelle/mnt/system"), sutils::RootPath(kPoolBackupDir),
                     sutils::RootPath(kPoolBackup)};
}

// An empty syspool_imported falls back to asking whether the pool "syspool" is imported.
BackupRestore::BackupRestore(BackupPaths paths, std::function<bool()> syspool_imported)
    : paths_(std::move(paths)), syspool_imported_(std::move(syspool_imported)) {
  if (!syspool_imported_) syspool_imported_ = [] { return zfsutils::IsPoolImported("syspool"); };
}

namespace {
// Drops the leading slash, since ExtractFolder refuses an absolute root: "/a/b" becomes "a/b".
// Backup and restore must use the same value, or the restore rejects the entries.
const std::string kEntryRoot = std::string(kBackupFolder.substr(1));
}

Status BackupRestore::BackupToDest() {
  std::lock_guard lk(mu_);
  // Runs with mu_ held, so it must not call a backup or restore on this object.
  if (while_locked_) while_locked_();
  std::optional<Error> first;
  std::error_code ec;
  // Without the pool mount the pool copy is skipped and that is no error; the root copy is still
  // made.
  if (fs::exists(paths_.pool_mount, ec)) {
    Status st = sutils::MkdirAll(paths_.pool_dir, 0755);
    if (st) st = CompressFolder(paths_.folder, kEntryRoot, paths_.pool_copy);
    if (!st) first = st.error();
  }
  Status st = sutils::MkdirAll(fs::path(paths_.root_copy).parent_path().string(), 0700);
  if (st) st = CompressFolder(paths_.folder, kEntryRoot, paths_.root_copy);
  // The two copies are independent: a failed pool copy does not prevent the root copy, and when
  // both fail the pool's error is returned.
  if (!st && !first) first = st.error();
  if (first) return Err(*first);
  return Ok();
}

Status BackupRestore::RestoreByRootFS() {
  // Does not wait for a running backup or restore, unlike BackupToDest, which blocks on the same
  // mutex.
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) return Err(std::string(kErrBackupBusy));
  TVL_LOGI("[恢复] 使用Rootfs备份恢复系统...");
  std::error_code ec;
  if (!fs::exists(paths_.root_copy, ec)) {
    TVL_LOGE("[恢复] 使用Rootfs备份恢复系统失败: 备份文件不存在");
    return Err(std::string(kErrBackupMissing));
  }
  if (auto st = ExtractFolder(paths_.root_copy, kEntryRoot, paths_.folder); !st) {
    TVL_LOGE("使用Rootfs备份恢复系统失败:{}", st.error().Text());
    return st;
  }
  TVL_LOGI("使用Rootfs备份恢复系统成功");
  return Ok();
}

Status BackupRestore::RestoreByDisk() {
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) return Err(std::string(kErrBackupBusy));
  TVL_LOGI("[恢复] 使用存储池备份恢复系统...");
  std::error_code ec;
  // Both tests are needed: the path could exist while the pool is not imported, and an imported
  // pool may hold no copy yet.
  if (!syspool_imported_() || !fs::exists(paths_.pool_copy, ec)) {
    TVL_LOGW("[恢复] 使用磁盘备份恢复系统失败: 备份文件不存在");
    return Err(std::string(kErrBackupMissing));
  }
  if (auto st = ExtractFolder(paths_.pool_copy, kEntryRoot, paths_.folder); !st) {
    TVL_LOGE("使用磁盘备份恢复系统失败:{}", st.error().Text());
    return st;
  }
  TVL_LOGI("[恢复] 使用磁盘备份恢复系统成功");
  return Ok();
}

// The free functions share this object and so its mutex, which makes a scheduled backup and a
// requested restore exclude each other. A second BackupRestore on the same paths would not be
// covered.
BackupRestore& ProcessBackup() {
  static BackupRestore b(BackupPaths::Default());
  return b;
}

Status BackupToDest() { return ProcessBackup().BackupToDest(); }

void BackupCronHandler() {
  // A scheduled run has no caller to report to, so a failure ends in the log.
  if (auto st = BackupToDest(); !st) TVL_LOGE("定时备份失败:{}", st.error().Text());
}

Status RestoreByRootFS() { return ProcessBackup().RestoreByRootFS(); }
Status RestoreByDisk() { return ProcessBackup().RestoreByDisk(); }

}  // namespace tvl::application::backup
