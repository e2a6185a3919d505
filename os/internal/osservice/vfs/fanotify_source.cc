#include "os/internal/osservice/vfs/fanotify_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <linux/magic.h>

#include "common/log/log.h"

namespace tvl::vfs {

namespace {

constexpr uint64_t kMask = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_MODIFY | FAN_ONDIR;
constexpr size_t kMaxDirCache = 65536;
// The longest time events handed on wait before their sending is confirmed.
constexpr std::chrono::milliseconds kFlushEvery{20};

// The file system id as a map key (statfs's fsid_t and the kernel's fsid in event
// records have the same 8 bytes).
template <typename Fsid>
std::string FsidKey(const Fsid& f) {
  static_assert(sizeof(Fsid) == 8);
  return std::string(reinterpret_cast<const char*>(&f), sizeof(f));
}

std::string ErrnoText(int e) { return std::strerror(e); }

// The inode number inside a file handle, for the file systems whose handles hold it;
// 0 elsewhere.
uint64_t HandleIno(long magic, const struct file_handle* fh) {
  const unsigned char* b = fh->f_handle;
  auto u32 = [&](size_t off) -> uint64_t {
    if (fh->handle_bytes < off + 4) return 0;
    uint32_t v;
    std::memcpy(&v, b + off, 4);
    return v;
  };
  auto u64 = [&](size_t off) -> uint64_t {
    if (fh->handle_bytes < off + 8) return 0;
    uint64_t v;
    std::memcpy(&v, b + off, 8);
    return v;
  };
  switch (magic) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
      if (fh->handle_type == 1 || fh->handle_type == 2) return u32(0);  // ino32, generation
      if (fh->handle_type == 0x81 || fh->handle_type == 0x82) return u64(0);
      return 0;
    case BTRFS_SUPER_MAGIC: return u64(0);  // object id first
    case TMPFS_MAGIC: return u32(4) | (u32(8) << 32);  // generation, then the inode in two halves
    default: return 0;
  }
}

std::string Canonical(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return "";
  std::string s(r);
  ::free(r);
  return s;
}

}  // namespace

Result<std::unique_ptr<FanotifySource>> FanotifySource::Open(Sinks sinks) {
  int fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_REPORT_DFID_NAME_TARGET,
                           O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error("fanotify_init: " + ErrnoText(errno)));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(Error("eventfd: " + ErrnoText(e)));
  }
  return std::unique_ptr<FanotifySource>(new FanotifySource(fd, wake, std::move(sinks)));
}

FanotifySource::FanotifySource(int fd, int wake_fd, Sinks sinks) : fd_(fd), wake_fd_(wake_fd), sinks_(std::move(sinks)) {}

FanotifySource::~FanotifySource() {
  Stop();
  for (auto& [k, f] : fs_) ::close(f.mount_fd);
  ::close(wake_fd_);
  ::close(fd_);
}

Result<uint32_t> FanotifySource::Watch(const std::string& root) {
  std::string path = Canonical(root);
  if (path.empty()) return std::unexpected(Error("watch " + root + ": " + ErrnoText(errno)));
  struct statfs sfs {};
  if (::statfs(path.c_str(), &sfs) < 0) return std::unexpected(Error("statfs " + path + ": " + ErrnoText(errno)));
  std::lock_guard l(mu_);
  std::string key = FsidKey(sfs.f_fsid);
  if (!fs_.contains(key)) {
    if (::fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMask, AT_FDCWD, path.c_str()) < 0)
      return std::unexpected(Error("fanotify_mark " + path + ": " + ErrnoText(errno)));
    int mfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // not O_PATH: open_by_handle_at refuses it
    if (mfd < 0) return std::unexpected(Error("open " + path + ": " + ErrnoText(errno)));
    fs_[key] = FileSys{.mount_fd = mfd, .magic = static_cast<long>(sfs.f_type)};
  }
  auto [it, fresh] = numbers_.try_emplace(path, next_number_);
  if (fresh) ++next_number_;
  roots_[path] = Root{.path = path, .number = it->second};
  roots_version_.fetch_add(1);
  return it->second;
}

void FanotifySource::Unwatch(const std::string& root) {
  std::string path = Canonical(root);
  std::lock_guard l(mu_);
  if (path.empty()) {
    // The folder is gone: forget the root by its recorded path.
    path = root;
  }
  roots_.erase(path);
  roots_version_.fetch_add(1);
}

uint32_t FanotifySource::NumberOf(const std::string& root) const {
  std::string path = Canonical(root);
  std::lock_guard l(mu_);
  auto it = roots_.find(path.empty() ? root : path);
  return it == roots_.end() ? 0 : it->second.number;
}

Status FanotifySource::Start() {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return Ok();
  thread_ = std::thread([this] { Run(); });
  return Ok();
}

void FanotifySource::Stop() {
  if (!running_.exchange(false)) return;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
  if (thread_.joinable()) thread_.join();
}

std::optional<FanotifySource::Root> FanotifySource::RootOf(const std::string& path, std::string& rel) const {
  std::lock_guard l(mu_);
  // The longest watched root that is the path or one of its parents.
  auto it = roots_.upper_bound(path);
  while (it != roots_.begin()) {
    --it;
    const std::string& r = it->first;
    if (path.compare(0, r.size(), r) == 0 && (path.size() == r.size() || path[r.size()] == '/')) {
      rel = path.substr(r.size());
      return it->second;
    }
  }
  return std::nullopt;
}

namespace {
std::string HandleKey(const std::string& fsid_key, const struct file_handle* fh) {
  std::string key = fsid_key;
  key.append(reinterpret_cast<const char*>(fh), sizeof(struct file_handle) + fh->handle_bytes);
  return key;
}
}  // namespace

bool FanotifySource::ResolveDir(const std::string& fsid_key, const void* handle, DirInfo& out) {
  const auto* fh = static_cast<const struct file_handle*>(handle);
  std::string key = HandleKey(fsid_key, fh);
  uint64_t v = roots_version_.load();
  if (v != cache_version_ || dir_cache_.size() > kMaxDirCache) {
    dir_cache_.clear();
    cache_version_ = v;
  }
  if (auto it = dir_cache_.find(key); it != dir_cache_.end()) {
    out = it->second;
    return true;
  }
  int mfd;
  {
    std::lock_guard l(mu_);
    auto f = fs_.find(fsid_key);
    if (f == fs_.end()) return false;
    mfd = f->second.mount_fd;
  }
  std::vector<unsigned char> buf(sizeof(struct file_handle) + fh->handle_bytes);
  std::memcpy(buf.data(), fh, buf.size());
  int dfd = ::open_by_handle_at(mfd, reinterpret_cast<struct file_handle*>(buf.data()), O_PATH | O_CLOEXEC);
  if (dfd < 0) return false;
  struct stat st {};
  char link[4200];
  std::string proc = "/proc/self/fd/" + std::to_string(dfd);
  ssize_t n = ::readlink(proc.c_str(), link, sizeof(link) - 1);
  bool ok = n > 0 && ::fstat(dfd, &st) == 0;
  ::close(dfd);
  if (!ok) return false;
  std::string path(link, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted) && st.st_nlink == 0) return false;
  out = DirInfo{.path = std::move(path), .ino = static_cast<uint64_t>(st.st_ino)};
  dir_cache_[key] = out;
  return true;
}

void FanotifySource::Run() {
  std::vector<char> buf(256 * 1024);
  std::vector<uint64_t> event;
  // Events handed on since the last flush, and when that was. The sinks send each
  // event at once; the flush only waits for what was sent to be confirmed. While
  // events keep coming it runs once per kFlushEvery (not once per read, which for a
  // steady trickle means once per event and a round trip to the server each time),
  // and at once when the queue has been quiet that long.
  using Clock = std::chrono::steady_clock;
  bool unflushed = false;
  auto last_flush = Clock::now();
  auto flush = [&] {
    if (unflushed && sinks_.on_flush) sinks_.on_flush();
    unflushed = false;
    last_flush = Clock::now();
  };
  // What was handed on is also confirmed when the reader ends.
  struct FlushAtEnd {
    decltype(flush)& f;
    ~FlushAtEnd() { f(); }
  } at_end{flush};
  while (running_.load()) {
    struct pollfd p[2] = {{.fd = fd_, .events = POLLIN, .revents = 0}, {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
    int wait_ms = -1;
    if (unflushed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_flush + kFlushEvery - Clock::now()).count();
      wait_ms = static_cast<int>(std::max<int64_t>(0, left));
    }
    int r = ::poll(p, 2, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      TVL_LOGE("fanotify poll: {}", ErrnoText(errno));
      return;
    }
    if (r > 0 && p[1].revents) return;
    if (r == 0) {
      flush();
      continue;
    }
    for (;;) {
      ssize_t len = ::read(fd_, buf.data(), buf.size());
      if (len < 0) {
        if (errno != EAGAIN && errno != EINTR) TVL_LOGE("reading fanotify events: {}", ErrnoText(errno));
        break;
      }
      unflushed = true;
      struct FlushDue {
        decltype(flush)& f;
        decltype(last_flush)& last;
        ~FlushDue() {
          if (Clock::now() - last >= kFlushEvery) f();
        }
      } due{flush, last_flush};
      // The kernel pads each event only to 4 bytes (its names have their own lengths),
      // while the metadata's 64-bit mask wants 8: every event is copied to storage of
      // that alignment before its fields are read.
      const auto total = static_cast<size_t>(len);
      size_t off = 0;
      while (total - off >= sizeof(struct fanotify_event_metadata)) {
        struct fanotify_event_metadata head;
        std::memcpy(&head, buf.data() + off, sizeof head);
        if (head.event_len < sizeof head || head.event_len > total - off) break;
        if (head.vers != FANOTIFY_METADATA_VERSION) {
          TVL_LOGE("fanotify: unexpected metadata version {}", head.vers);
          return;
        }
        event.assign((head.event_len + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
        std::memcpy(event.data(), buf.data() + off, head.event_len);
        try {
          Handle(reinterpret_cast<const struct fanotify_event_metadata*>(event.data()));
        } catch (const std::exception& e) {
          TVL_LOGE("fanotify event: {}", e.what());
        }
        if (head.fd >= 0) ::close(head.fd);
        off += head.event_len;
      }
    }
  }
}

void FanotifySource::Handle(const struct fanotify_event_metadata* md) {
  if (md->mask & FAN_Q_OVERFLOW) {
    uint64_t n = overflows_.fetch_add(1) + 1;
    TVL_LOGE("fanotify queue overflow ({} so far): changes were lost until the next metadata restore", n);
    return;
  }
  struct Info {
    std::string fsid;
    const struct file_handle* fh = nullptr;
    std::string name;
    bool present = false;
  };
  Info dir, old_dir, new_dir, target;
  const char* p = reinterpret_cast<const char*>(md) + md->metadata_len;
  const char* end = reinterpret_cast<const char*>(md) + md->event_len;
  while (p + sizeof(struct fanotify_event_info_header) <= end) {
    const auto* hdr = reinterpret_cast<const struct fanotify_event_info_header*>(p);
    if (hdr->len == 0 || p + hdr->len > end) break;
    Info* slot = nullptr;
    bool named = false;
    switch (hdr->info_type) {
      case FAN_EVENT_INFO_TYPE_DFID_NAME: slot = &dir; named = true; break;
      case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME: slot = &old_dir; named = true; break;
      case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME: slot = &new_dir; named = true; break;
      case FAN_EVENT_INFO_TYPE_FID: slot = &target; break;
      default: break;
    }
    if (slot) {
      const auto* fid = reinterpret_cast<const struct fanotify_event_info_fid*>(p);
      slot->present = true;
      slot->fsid = FsidKey(fid->fsid);
      slot->fh = reinterpret_cast<const struct file_handle*>(fid->handle);
      if (named) {
        const char* nm = reinterpret_cast<const char*>(slot->fh->f_handle) + slot->fh->handle_bytes;
        slot->name.assign(nm, ::strnlen(nm, static_cast<size_t>(p + hdr->len - nm)));
      }
    }
    p += hdr->len;
  }

  const bool is_dir = md->mask & FAN_ONDIR;
  long magic = 0;
  auto target_ino = [&]() -> uint64_t {
    if (!target.present) return 0;
    {
      std::lock_guard l(mu_);
      auto f = fs_.find(target.fsid);
      if (f != fs_.end()) magic = f->second.magic;
    }
    return HandleIno(magic, target.fh);
  };
  // Mode and inode of a live entry; the folder flag and the handle when it is gone.
  auto entry_of = [&](const DirInfo& d, const std::string& name, FileRecord& rec) {
    struct stat st {};
    uint64_t hino = target_ino();
    std::string full = d.path + "/" + name;
    if (::fstatat(AT_FDCWD, full.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (hino == 0 || hino == static_cast<uint64_t>(st.st_ino))) {
      rec.file_mode = static_cast<uint16_t>(st.st_mode);
      rec.ino = static_cast<uint64_t>(st.st_ino);
      return;
    }
    rec.file_mode = is_dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    rec.ino = hino;
  };

  // The kernel merges events of one entry that follow each other, so one event may
  // carry a creation and the writes after it: each bit is handled.
  if ((md->mask & FAN_MODIFY) && dir.present && sinks_.on_write) {
    DirInfo d;
    std::string rel;
    if (ResolveDir(dir.fsid, dir.fh, d)) {
      if (auto root = RootOf(d.path, rel)) {
        FileRecord rec;
        entry_of(d, dir.name, rec);
        if (rec.ino != 0) sinks_.on_write(root->number, rec.ino);
      } else {
        dropped_.fetch_add(1);
      }
    }
  }
  if (!sinks_.on_file) return;
  if (md->mask & (FAN_CREATE | FAN_DELETE)) {
    if (!dir.present) return;
    DirInfo d;
    std::string rel;
    if (!ResolveDir(dir.fsid, dir.fh, d)) {
      dropped_.fetch_add(1);
      return;
    }
    auto root = RootOf(d.path, rel);
    if (!root) {
      dropped_.fetch_add(1);
      return;
    }
    FileRecord base;
    base.s_dev = root->number;
    base.parent_ino = d.ino;
    base.name = dir.name;
    if (md->mask & FAN_CREATE) {
      FileRecord rec = base;
      rec.event_type = kFsCreate;
      entry_of(d, dir.name, rec);
      rec.full_path = rel + "/" + dir.name;
      sinks_.on_file(rec);
    }
    if (md->mask & FAN_DELETE) {
      FileRecord rec = base;
      rec.event_type = kFsDelete;
      rec.file_mode = is_dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
      rec.ino = target_ino();
      // A removed folder leaves the cache; the paths of the others stay right.
      if (is_dir && target.present) dir_cache_.erase(HandleKey(target.fsid, target.fh));
      sinks_.on_file(rec);
    }
    return;
  }

  if (md->mask & FAN_RENAME) {
    if (!old_dir.present || !new_dir.present) return;
    // A moved folder changes the paths of every folder below it.
    if (is_dir) dir_cache_.clear();
    DirInfo od, nd;
    std::string orel, nrel;
    bool have_old = ResolveDir(old_dir.fsid, old_dir.fh, od);
    bool have_new = ResolveDir(new_dir.fsid, new_dir.fh, nd);
    auto oroot = have_old ? RootOf(od.path, orel) : std::nullopt;
    auto nroot = have_new ? RootOf(nd.path, nrel) : std::nullopt;
    if (!oroot && !nroot) {
      dropped_.fetch_add(1);
      return;
    }
    FileRecord rec;
    if (have_new) entry_of(nd, new_dir.name, rec);
    else {
      rec.file_mode = is_dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
      rec.ino = target_ino();
    }
    if (oroot && nroot && oroot->number == nroot->number) {
      rec.s_dev = nroot->number;
      rec.event_type = kFsRename;
      rec.old_parent_ino = od.ino;
      rec.old_name = old_dir.name;
      rec.parent_ino = nd.ino;
      rec.name = new_dir.name;
      sinks_.on_file(rec);
      return;
    }
    // Between two roots (or in or out of every root): a removal and a creation.
    if (oroot) {
      FileRecord del = rec;
      del.s_dev = oroot->number;
      del.event_type = kFsDelete;
      del.parent_ino = od.ino;
      del.name = old_dir.name;
      sinks_.on_file(del);
    }
    if (nroot) {
      FileRecord cre = rec;
      cre.s_dev = nroot->number;
      cre.event_type = kFsCreate;
      cre.parent_ino = nd.ino;
      cre.name = new_dir.name;
      cre.full_path = nrel + "/" + new_dir.name;
      sinks_.on_file(cre);
      // A folder that enters a space whole: on the appliance a move between datasets
      // copies every entry, and each copy is reported as created. Here the entries
      // below it are reported the same way, parents first.
      if (is_dir && S_ISDIR(cre.file_mode)) EntriesBelow(nd.path + "/" + new_dir.name, cre.full_path, cre.ino, nroot->number);
    }
  }
}

void FanotifySource::EntriesBelow(const std::string& dir, const std::string& rel, uint64_t dir_ino, uint32_t number) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    struct stat st {};
    std::string full = dir + "/" + n;
    if (::lstat(full.c_str(), &st) < 0) continue;
    FileRecord rec;
    rec.s_dev = number;
    rec.event_type = kFsCreate;
    rec.file_mode = static_cast<uint16_t>(st.st_mode);
    rec.parent_ino = dir_ino;
    rec.name = n;
    rec.ino = static_cast<uint64_t>(st.st_ino);
    rec.full_path = rel + "/" + n;
    sinks_.on_file(rec);
    // Links are not followed; a folder's entries follow it.
    if (S_ISDIR(st.st_mode)) EntriesBelow(full, rec.full_path, rec.ino, number);
  }
}

}  // namespace tvl::vfs
