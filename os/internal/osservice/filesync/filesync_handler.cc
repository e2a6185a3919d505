/*
 * Keeps a record of the files in registered sync spaces. The spaces are rows in the system
 * database, mirrored in a map under mu_ that folder-change messages look up by owner, pool and
 * folder. Init loads the map, registers the watchers and starts a pull loop; the loop hands
 * messages to pool tasks, which update a trace row, write history, send a notice and then
 * acknowledge or reject the message. Adding a space also scans its folder in the background.
 * Background tasks are counted, so that Destroy can end the loop first and then wait for them.
 */
#include "os/internal/osservice/filesync/filesync_handler.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/concurrent/crash_trace.h"
#include "common/concurrent/safe_go.h"
#include "common/concurrent/worker_pool.h"
#include "common/db/crud.h"
#include "common/db/handle.h"
#include "common/log/log.h"
#include "common/natsasync/bus.h"
#include "common/osentity/system_mode.h"
#include "common/sutils/hashing/hashing.h"
#include "common/tvlerrors/codes.h"
#include "common/ufi/ufi.h"
#include "os/internal/osservice/vfs/tarve_fs.h"
#include "os/internal/pkg/localmodel/usermodel.h"
#include "os/internal/pkg/sysmodel/sysmodel.h"

namespace tvl::filesync {

namespace {

using osentity::UserGroupNamespace;
using sysmodel::SyncSpaceEntity;

constexpr std::string_view kSubjDirWatch = "task.dir-watcher-pipe";
constexpr std::string_view kTaskStream = "TVL_TASK_STREAM";

// An empty name means the system pool. Keys and UFIs both go through here, so the two spellings
// lead to the same space.
std::string NormPool(std::string_view pool) { return pool.empty() ? std::string(osentity::kSysPool) : std::string(pool); }

std::string PoolMetaUFI(std::string_view pool, std::string_view path) {
  return ufi::NewUFI(ufi::kPoolMeta, NormPool(pool), path).Serialize();
}

// For "/x/b.txt" the last slash is at 2 and the result is "b.txt"; for "/" it is empty. Without a
// slash, npos + 1 wraps to 0 and the whole string is returned.
std::string LastElement(std::string_view path) {
  std::string c = vfs::CleanRooted(path);
  auto slash = c.rfind('/');
  return c.substr(slash + 1);
}

// The owner of a stored row as the caller's triple names it.
std::string RowOwner(const SyncSpaceEntity& r) { return r.GroupName.empty() ? r.Username : r.GroupName; }
// Rows fetched by a bare id must pass this check before they are used, because the id comes from
// the caller and may belong to another owner or namespace.
bool SameSpace(const SyncSpaceEntity& r, const UserGroupNamespace& ugn) {
  return RowOwner(r) == ugn.Owner() && r.Namespace == ugn.Namespace;
}

// The WHERE clause of the caller's rows: "(owner) = ? AND namespace = ?".
constexpr std::string_view kOwnerWhere =
    "(CASE WHEN \"groupname\" <> '' THEN \"groupname\" ELSE \"username\" END) = ? AND \"namespace\" = ?";

Error SpaceNotExist() { return I18nError(std::string(codes::kFail), std::string(kKeySpaceNotExist)); }

// The parsed UFI of a sync space with its pool name checked (the pool becomes a
// folder name).
Result<ufi::UFI> ParseSpaceUFI(std::string_view text) {
  auto u = ufi::NewUFIFromSerialize(text);
  if (!u) return std::unexpected(u.error());
  if (auto st = osentity::ValidatePoolName(u->UUID); !st) return std::unexpected(st.error());
  return u;
}

// Leaves the totals unset: they need a walk of the folder, which GetSyncSpaceInfo does for one
// space and a listing avoids.
osentity::SyncSpaceInfo InfoOf(const SyncSpaceEntity& r, const UserGroupNamespace& ugn) {
  osentity::SyncSpaceInfo i;
  i.SpaceID = static_cast<uint64_t>(r.ID);
  i.UGN = ugn;
  i.UFI = r.UFI;
  i.IgnoreRule = r.IgnoreRule;
  return i;
}

// Visits the entries below an open folder in name order, a folder before its content, and stops at
// the first error, be it from a system call or from the visitor. The visitor gets a descriptor for
// regular files when open_files is set, else -1; it is lent for the call and must not be kept.
// Entries are opened relative to dirfd, and the path serves for messages and the visitor, so
// renaming a parent during the walk does not lead it elsewhere.
Status WalkDir(int dirfd, const std::string& path, bool open_files,
               const std::function<Status(const std::string&, const struct stat&, int)>& visit) {
  // closedir also closes the descriptor that fdopendir took over, so a duplicate is given away and
  // dirfd stays usable below. Both share one read position, so dirfd must be freshly opened for
  // the listing to be complete.
  int dup = ::dup(dirfd);
  if (dup < 0) return Err(fmt::format("read {}: {}", path, std::strerror(errno)));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return Err(fmt::format("read {}: {}", path, std::strerror(errno)));
  }
  std::vector<std::string> names;
  // readdir returns null at the end and on an error alike; errno, cleared beforehand, tells the
  // two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  // Saved before closedir, which may overwrite errno.
  int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return Err(fmt::format("read {}: {}", path, std::strerror(read_err)));
  // Sorting makes the order independent of the file system. As the names are collected and the
  // listing closed before the recursion, a level keeps one descriptor open instead of two while
  // its children are walked.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // The root needs its own case: "/" and "a" must give "/a", not "//a".
    const std::string child = path == "/" ? "/" + name : path + "/" + name;
    struct stat st {};
    // A symbolic link is reported as itself. Being neither a folder nor a regular file, it reaches
    // the visitor with -1 and is not followed.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0)
      return Err(fmt::format("lstat {}: {}", child, std::strerror(errno)));
    if (S_ISDIR(st.st_mode)) {
      if (auto v = visit(child, st, -1); !v) return v;
      // O_NOFOLLOW and O_DIRECTORY make the open fail if the folder was replaced by a link or a
      // file after its status was read.
      vfs::Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.ok()) return Err(fmt::format("open {}: {}", child, std::strerror(errno)));
      if (auto w = WalkDir(sub.get(), child, open_files, visit); !w) return w;
      continue;
    }
    if (!S_ISREG(st.st_mode) || !open_files) {
      if (auto v = visit(child, st, -1); !v) return v;
      continue;
    }
    // A non-blocking open: should the entry have been swapped for a pipe since its
    // status was read, the open does not wait for a writer.
    vfs::Fd f(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f.ok()) return Err(fmt::format("open {}: {}", child, std::strerror(errno)));
    // The status is read again from the open descriptor, so that the inode and size given to the
    // visitor belong to the file whose bytes it reads.
    struct stat fst {};
    if (::fstat(f.get(), &fst) < 0 || !S_ISREG(fst.st_mode))
      return Err(fmt::format("{}: not a regular file", child));
    if (auto v = visit(child, fst, f.get()); !v) return v;
  }
  return Ok();
}

}  // namespace

// ---- Helpers ---------------------------------------------------------------------------

std::string QuickID(uint64_t inode, const struct stat& st) {
  // Seconds and nanoseconds become milliseconds: 5 s and 7000000 ns give 5007. With the inode and
  // the size this makes an id that needs no read of the content; a rename within the file system
  // keeps it, while a new size or modification time changes it.
  int64_t mtime = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  hashing::Xxh128Hash h;
  h.Write(fmt::format("{}_{}_{}", inode, mtime, int64_t(st.st_size)));
  return h.HexDigest();
}

// Hashes the content in pieces of 256 KiB, so memory use does not grow with the file. pread with
// its own offset starts at byte 0 wherever the descriptor stands and does not move it. An empty
// file gives the hash of no bytes, not an empty string, so it stays distinct from a folder's empty
// fcid.
Result<std::string> ContentID(int fd) {
  hashing::Xxh128Hash h;
  std::vector<char> buf(256 * 1024);
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0) {
      // An interrupted read is repeated at the same offset, since off has not moved.
      if (errno == EINTR) continue;
      return Err(fmt::format("read: {}", std::strerror(errno)));
    }
    if (n == 0) break;
    h.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    off += n;
  }
  return h.HexDigest();
}

// Splits at commas and keeps the pieces exactly as written, spaces included: "*.tmp,a b" gives
// "*.tmp" and "a b". An empty rule text gives no rules, while "a,,b" gives three, the middle one
// empty; an empty pattern matches no named entry.
std::vector<std::string> SplitRules(std::string_view rule) {
  std::vector<std::string> out;
  if (rule.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = rule.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(rule.substr(start));
      break;
    }
    out.emplace_back(rule.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

namespace {

// A pattern that fnmatch would take literally where it is malformed: a class without
// its closing "]" (or with nothing in it), a range without its end, or a trailing
// backslash. Such a pattern matches nothing.
bool WellFormed(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
      continue;
    }
    if (p[i] != '[') continue;
    // j walks through the class. In "[a-c]x" it passes "a", sees "-", passes "c" as the end of the
    // range and stops at "]" with one item; the outer loop goes on at "x". In "[a-]" the range has
    // no end, so the pattern is refused.
    size_t j = i + 1;
    if (j < p.size() && (p[j] == '^' || p[j] == '!')) ++j;
    int items = 0;
    for (;;) {
      if (j >= p.size()) return false;
      // A "]" in first place counts as a member, not as the end: "[]a]" is a class of "]" and "a",
      // whereas "[]" runs off the end and is refused.
      if (p[j] == ']' && items > 0) break;
      if (p[j] == '\\' && ++j >= p.size()) return false;
      ++j;
      if (j < p.size() && p[j] == '-') {
        if (++j >= p.size() || p[j] == ']') return false;
        if (p[j] == '\\' && ++j >= p.size()) return false;
        ++j;
      }
      ++items;
    }
    i = j;
  }
  return true;
}

}  // namespace

// Compares rules with the entry's own name, not with its path: "*.tmp" ignores "/a/b.tmp", but a
// rule "a" does not ignore what lies below the folder "a". With flags 0 a "*" also matches a
// leading dot.
bool Ignored(const std::vector<std::string>& rules, std::string_view full_path) {
  if (rules.empty()) return false;
  const std::string name = LastElement(full_path);
  for (const auto& r : rules) {
    if (WellFormed(r) && ::fnmatch(r.c_str(), name.c_str(), 0) == 0) return true;
  }
  return false;
}

// Owner "ann", namespace "n1", pool "p1" and path "/docs" give "ann-n1_p1_/docs". The pool is
// normalised but the path is taken as it stands, so a message finds its space only when its
// watchDir is spelled like the FullPath of the stored UFI.
std::string SpaceKey(const UserGroupNamespace& ugn, std::string_view pool, std::string_view path) {
  return ugn.Owner() + "-" + ugn.Namespace + "_" + NormPool(pool) + "_" + std::string(path);
}

// Opens the folder through the space's file system and leaves the rest to WalkDir. The folder
// itself is not visited, and O_NOFOLLOW refuses a link as its last path element.
Status WalkBelow(const vfs::TarveFS& fs, const std::string& dir, bool open_files,
                 const std::function<Status(const std::string&, const struct stat&, int)>& visit) {
  auto root = fs.OpenFile(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (!root) return std::unexpected(root.error());
  return WalkDir(root->get(), vfs::CleanRooted(dir), open_files, visit);
}

// ---- Lifecycle --------------------------------------------------------------------------

FileSyncHandler::FileSyncHandler(FileSyncDeps deps) : deps_(std::move(deps)) {
  if (!deps_.system_mode) {
    deps_.system_mode = [] {
      auto m = osentity::GetSystemMode();
      // An unreadable mode counts as 0, which is not the power-save mode, so Init goes on.
      return m ? static_cast<int>(*m) : 0;
    };
  }
}

// Destroy may already have run: the loop is then no longer joinable and the remaining steps can be
// repeated.
FileSyncHandler::~FileSyncHandler() { (void)Destroy(); }

// Runs fn in the background. The count rises before the task is started, so a WaitIdle that
// follows can't miss it. The task holds a shared pointer to the handler, which keeps captured this
// pointers valid and requires the handler to be owned by a shared_ptr.
void FileSyncHandler::Go(std::function<void()> fn) {
  tasks_.fetch_add(1);
  auto self = shared_from_this();
  concurrent::SafeGo([self, fn = std::move(fn)] {
    concurrent::RunGuarded(fn);
    // The count drops under the mutex. Otherwise the notice could fall between a waiter's check of
    // the count and its going to sleep, and the waiter would miss it.
    std::lock_guard l(self->tasks_mu_);
    if (self->tasks_.fetch_sub(1) == 1) self->tasks_cv_.notify_all();
  });
}

void FileSyncHandler::WaitIdle() {
  std::unique_lock l(tasks_mu_);
  tasks_cv_.wait(l, [&] { return tasks_.load() == 0; });
}

// Does nothing in power-save mode. Otherwise the map is filled before the subscription starts,
// because a message whose space is not in the map is rejected. A failed subscription is logged and
// does not make Init fail.
Status FileSyncHandler::Init() {
  if (deps_.system_mode() == static_cast<int>(osconst::kModePowerSave)) return Ok();
  LoadSyncSpace();
  SubscribeSyncDirChange();
  return Ok();
}

// The order matters: the loop is joined before the wait, so no message can add a task while
// WaitIdle counts down.
Status FileSyncHandler::Destroy() {
  // Set first, so that a running scan gives up at its next entry and the wait below stays short.
  stopping_ = true;
  if (loop_.joinable()) {
    // The stop closes the subscription: a pull in progress ends at once.
    loop_.request_stop();
    loop_.join();
  }
  // FetchLoop runs on sub_ until it returns, so this may be replaced only after the join.
  sub_ = {};
  js_ = {};
  consumer_ready_ = false;
  // Tasks hold the handler; from the destructor none is left.
  if (tasks_.load() > 0) WaitIdle();
  return Ok();
}

// ---- Sync spaces -------------------------------------------------------------------------

void FileSyncHandler::LoadSyncSpace() {
  // The rows are read before mu_ is taken, so lookups do not wait for the query. If it fails, the
  // list is empty and the map stays as it was.
  std::vector<SyncSpaceEntity> rows;
  if (deps_.rdb) {
    (void)deps_.rdb->ExecSys([&](db::Handle& h) -> Status {
      auto r = db::Find(h, SyncSpaceEntity::Def(), "ORDER BY \"id\"");
      if (r) rows = std::move(*r);
      return Ok();
    });
  }
  std::lock_guard l(mu_);
  for (const auto& r : rows) {
    auto u = ParseSpaceUFI(r.UFI);
    // One row with a UFI or pool name that doesn't pass the check is left out; the others still
    // load.
    if (!u) continue;
    UserGroupNamespace ugn = r.ToUGN();
    syncSpaceMap_[SpaceKey(ugn, u->UUID, u->FullPath)] = {static_cast<uint64_t>(r.ID), SplitRules(r.IgnoreRule)};
    if (deps_.events) deps_.events->AddDirWatcher(ugn, u->UUID, u->FullPath);
  }
}

// Stores the row, then enters the space in the map, then adds the watcher, and last starts the
// scan. With the map filled before the watcher is added, the first change message finds its space;
// with the watcher added before the scan, changes made during the scan are reported too.
Status FileSyncHandler::AddSyncSpace(const UserGroupNamespace& ugn, const osentity::SyncSpaceParam& p) {
  auto u = ParseSpaceUFI(p.UFI);
  if (!u) return std::unexpected(u.error());
  if (!deps_.rdb) return Err("RDB: pool not init");
  SyncSpaceEntity row;
  auto orm = ugn.ToOrmExtend();
  row.Username = orm.Username;
  row.GroupName = orm.GroupName;
  row.Namespace = orm.Namespace;
  row.UFI = p.UFI;
  row.IgnoreRule = p.IgnoreRule;
  // A duplicate is the same UFI text for the same owner and namespace. The count and the insert
  // share one database call, and an error from it leaves the map, watcher and scan untouched.
  auto st = deps_.rdb->ExecSys([&](db::Handle& h) -> Status {
    auto n = db::Count(h, SyncSpaceEntity::Def(), fmt::format("WHERE {} AND \"ufi\" = ?", kOwnerWhere),
                       {ugn.Owner(), ugn.Namespace, p.UFI});
    if (!n) return std::unexpected(n.error());
    if (*n > 0) return Err(I18nError(std::string(codes::kFail), std::string(kKeySpaceExist)));
    return db::Insert(h, SyncSpaceEntity::Def(), row);
  });
  if (!st) return st;
  const uint64_t id = static_cast<uint64_t>(row.ID);
  {
    std::lock_guard l(mu_);
    syncSpaceMap_[SpaceKey(ugn, u->UUID, u->FullPath)] = {id, SplitRules(p.IgnoreRule)};
  }
  if (deps_.events) deps_.events->AddDirWatcher(ugn, u->UUID, u->FullPath);
  // The scan outlives this call, so owner, pool and folder are captured as copies.
  Go([this, ugn, id, pool = u->UUID, dir = u->FullPath] { InitialScan(ugn, id, pool, dir); });
  return Ok();
}

// Writes a trace row with version 1 for the entries below the folder. Regular files get a content
// hash; folders, links and other entries keep an empty fcid. The rows are written one at a time,
// so an error ends the scan but leaves the earlier ones in place.
void FileSyncHandler::InitialScan(const UserGroupNamespace& ugn, uint64_t space_id, const std::string& pool,
                                  const std::string& dir) {
  vfs::TarveFS fs(ugn, pool);
  const std::string folder = fs.RealPath(dir);
  TVL_LOGD("初始化同步空间[{}]追踪信息开始...", folder);
  auto st = WalkBelow(fs, dir, true, [&](const std::string& path, const struct stat& s, int fd) -> Status {
    // Asked once per entry, so stopping need not wait for the whole tree, though a file already
    // being hashed is read to its end.
    if (stopping_.load()) return Err("the service is stopping");
    std::string fcid;
    if (fd >= 0) {
      auto c = ContentID(fd);
      if (!c) return std::unexpected(c.error());
      fcid = std::move(*c);
    }
    const int64_t now = db::NowMillis();
    // A row that a change message wrote meanwhile is newer than the scan's.
    return deps_.rdb->Exec(ugn, [&](db::Handle& h) -> Status {
      // The conflict clause relies on space_id and inode being unique together. Two hard links to
      // one file share an inode and therefore a row, which carries the name that was walked first.
      auto r = h.Exec(fmt::format("INSERT INTO {} (\"created_at\", \"updated_at\", \"space_id\", \"inode\", \"ufi\", "
                                  "\"ssrid\", \"fcid\", \"version\") VALUES (?, ?, ?, ?, ?, ?, ?, 1) "
                                  "ON CONFLICT (\"space_id\", \"inode\") DO NOTHING",
                                  db::QuoteIdent(usermodel::kTableSyncTrace)),
                      {now, now, int64_t(space_id), int64_t(s.st_ino), PoolMetaUFI(pool, path),
                       QuickID(s.st_ino, s), fcid});
      if (!r) return std::unexpected(r.error());
      return Ok();
    });
  });
  if (!st) TVL_LOGD("同步空间[{}]扫描中止: {}", folder, st.error().msg);
  TVL_LOGD("初始化同步空间[{}]追踪信息完成", folder);
}

// Deletes the space's row first, then its map entry and watcher, and leaves the possibly large
// trace and history tables to a background task.
Status FileSyncHandler::RemoveSyncSpace(const UserGroupNamespace& ugn, uint64_t space_id) {
  if (!deps_.rdb) return Err("RDB: pool not init");
  SyncSpaceEntity row;
  auto st = deps_.rdb->ExecSys([&](db::Handle& h) -> Status {
    auto r = db::First(h, SyncSpaceEntity::Def(), "WHERE \"id\" = ?", {int64_t(space_id)});
    if (!r) return std::unexpected(r.error());
    // A space of another owner gets the same error as an unknown id, so the answer does not reveal
    // that it exists.
    if (!*r || !SameSpace(**r, ugn)) return Err(SpaceNotExist());
    row = **r;
    auto d = db::Delete(h, SyncSpaceEntity::Def(), "WHERE \"id\" = ?", {int64_t(space_id)});
    if (!d) return std::unexpected(d.error());
    return Ok();
  });
  if (!st) return st;
  if (auto u = ParseSpaceUFI(row.UFI)) {
    {
      std::lock_guard l(mu_);
      // From here on, messages still under way for this folder fail with the no-space error
      // instead of writing new traces.
      syncSpaceMap_.erase(SpaceKey(ugn, u->UUID, u->FullPath));
    }
    if (deps_.events) deps_.events->RemoveDirWatcher(ugn, u->UUID, u->FullPath);
  }
  // The two deletions are separate database calls, so a failure of the first does not hold back
  // the second.
  Go([this, ugn, space_id] {
    (void)deps_.rdb->Exec(ugn, [&](db::Handle& h) -> Status {
      (void)db::Delete(h, usermodel::SyncTraceEntity::Def(), "WHERE \"space_id\" = ?", {int64_t(space_id)});
      return Ok();
    });
    (void)deps_.rdb->Exec(ugn, [&](db::Handle& h) -> Status {
      (void)db::Delete(h, usermodel::SyncSpaceHistoryEntity::Def(), "WHERE \"space_id\" = ?", {int64_t(space_id)});
      return Ok();
    });
  });
  return Ok();
}

// Changes nothing but the ignore rule; the UFI in the parameters is not used. Traces recorded
// earlier stay, and no new scan is started, so the rule applies to messages that look up the space
// afterwards.
Status FileSyncHandler::ModifySyncSpace(const UserGroupNamespace& ugn, const osentity::SyncSpaceParam& p) {
  if (!deps_.rdb) return Err("RDB: pool not init");
  SyncSpaceEntity row;
  auto st = deps_.rdb->ExecSys([&](db::Handle& h) -> Status {
    auto r = db::First(h, SyncSpaceEntity::Def(), "WHERE \"id\" = ?", {int64_t(p.SpaceID)});
    if (!r) return std::unexpected(r.error());
    if (!*r || !SameSpace(**r, ugn)) return Err(SpaceNotExist());
    row = **r;
    row.IgnoreRule = p.IgnoreRule;
    auto s = db::Save(h, SyncSpaceEntity::Def(), row);
    if (!s) return std::unexpected(s.error());
    return Ok();
  });
  if (!st) return st;
  if (auto u = ParseSpaceUFI(row.UFI)) {
    std::lock_guard l(mu_);
    // The key comes from the stored UFI, so this replaces the existing entry instead of adding a
    // second one.
    syncSpaceMap_[SpaceKey(ugn, u->UUID, u->FullPath)] = {p.SpaceID, SplitRules(p.IgnoreRule)};
  }
  return Ok();
}

// A missing or failing database gives an empty list, which the caller can't tell from having no
// spaces.
std::vector<osentity::SyncSpaceInfo> FileSyncHandler::ListSyncSpace(const UserGroupNamespace& ugn) {
  std::vector<osentity::SyncSpaceInfo> out;
  if (!deps_.rdb) return out;
  (void)deps_.rdb->ExecSys([&](db::Handle& h) -> Status {
    auto r = db::Find(h, SyncSpaceEntity::Def(), fmt::format("WHERE {} ORDER BY \"id\"", kOwnerWhere),
                      {ugn.Owner(), ugn.Namespace});
    if (r)
      for (const auto& row : *r) out.push_back(InfoOf(row, ugn));
    return Ok();
  });
  return out;
}

// Reads the row and then walks the folder without opening files. nullopt stands for an unknown id,
// another owner's space and a failed query alike.
std::optional<osentity::SyncSpaceInfo> FileSyncHandler::GetSyncSpaceInfo(const UserGroupNamespace& ugn,
                                                                         uint64_t space_id) {
  if (!deps_.rdb) return std::nullopt;
  std::optional<SyncSpaceEntity> row;
  (void)deps_.rdb->ExecSys([&](db::Handle& h) -> Status {
    auto r = db::First(h, SyncSpaceEntity::Def(), "WHERE \"id\" = ?", {int64_t(space_id)});
    if (r && *r && SameSpace(**r, ugn)) row = **r;
    return Ok();
  });
  if (!row) return std::nullopt;
  auto info = InfoOf(*row, ugn);
  if (auto u = ParseSpaceUFI(row->UFI)) {
    vfs::TarveFS fs(ugn, u->UUID);
    (void)WalkBelow(fs, u->FullPath, false, [&](const std::string&, const struct stat& st, int) -> Status {
      // Folders and links count as well: a folder with one file in it adds 2 to Total, and both
      // sizes go into TotalSize. A walk that breaks off leaves the totals reached so far.
      info.Total += 1;
      info.TotalSize += st.st_size;
      return Ok();
    });
  }
  return info;
}

// Finds the trace by the inode now at the path, not by the stored UFI, so the UFI returned may be
// an older one. nullopt means that the path can't be read; an entry that exists but has no trace
// gives an empty record.
std::optional<osentity::SyncTraceInfo> FileSyncHandler::GetSyncSpaceTrace(const UserGroupNamespace& ugn,
                                                                          uint64_t space_id, const std::string& text) {
  auto u = ParseSpaceUFI(text);
  if (!u || !deps_.rdb) return std::nullopt;
  auto st = vfs::TarveFS(ugn, u->UUID).Lstat(u->FullPath);
  if (!st) return std::nullopt;
  osentity::SyncTraceInfo out;
  (void)deps_.rdb->Exec(ugn, [&](db::Handle& h) -> Status {
    auto r = db::First(h, usermodel::SyncTraceEntity::Def(), "WHERE \"space_id\" = ? AND \"inode\" = ?",
                       {int64_t(space_id), int64_t(st->st_ino)});
    if (r && *r) {
      out.UFI = (*r)->UFI;
      out.Ssrid = (*r)->Ssrid;
      out.Fcid = (*r)->Fcid;
      out.Version = (*r)->Version;
    }
    return Ok();
  });
  return out;
}

void FileSyncHandler::ListSyncSpaceTrace(const UserGroupNamespace& ugn, uint64_t space_id,
                                         const osservice::SyncTraceBatchFn& take) {
  if (!deps_.rdb) return;
  // Pages by the last id seen instead of an offset, so rows deleted between two batches do not
  // shift later ones out of the result.
  int64_t after = 0;
  for (;;) {
    std::vector<osentity::SyncTraceInfo> batch;
    int64_t last = after;
    auto st = deps_.rdb->Exec(ugn, [&](db::Handle& h) -> Status {
      auto r = db::Find(h, usermodel::SyncTraceEntity::Def(),
                        fmt::format("WHERE \"space_id\" = ? AND \"id\" > ? ORDER BY \"id\" LIMIT {}", kTraceBatch),
                        {int64_t(space_id), after});
      if (!r) return std::unexpected(r.error());
      for (const auto& row : *r) {
        batch.push_back({.UFI = row.UFI, .Ssrid = row.Ssrid, .Fcid = row.Fcid, .Version = row.Version});
        last = row.ID;
      }
      return Ok();
    });
    if (!st || batch.empty()) return;
    // Noted before the batch is moved away. A batch below the limit is the last one; when the
    // final batch happens to be full, one more query comes back empty and ends the loop.
    const bool full = batch.size() == kTraceBatch;
    // Called outside the database call, so a slow receiver does not hold the connection; returning
    // false ends the listing.
    if (!take(std::move(batch)) || !full) return;
    after = last;
  }
}

// Returns the total together with one page. If the page query fails, the total is still returned,
// with an empty page.
osservice::SyncHistoryPage FileSyncHandler::ListSyncSpaceHistory(const UserGroupNamespace& ugn, uint64_t space_id,
                                                                 const restjson::Pagination& page) {
  osservice::SyncHistoryPage out{0, {}};
  if (!deps_.rdb) return out;
  using H = usermodel::SyncSpaceHistoryEntity;
  (void)deps_.rdb->Exec(ugn, [&](db::Handle& h) -> Status {
    auto n = db::Count(h, H::Def(), "WHERE \"space_id\" = ?", {int64_t(space_id)});
    if (!n) return Ok();
    out.first = *n;
    if (*n == 0) return Ok();
    // Page numbers start at 1 and anything lower is read as 1. Page 3 with 20 rows per page skips
    // (3 - 1) * 20 = 40 rows.
    const int64_t p = std::max<int64_t>(1, page.Page);
    auto r = db::Find(h, H::Def(), "WHERE \"space_id\" = ? ORDER BY \"id\" LIMIT ? OFFSET ?",
                      {int64_t(space_id), page.PageSize, (p - 1) * page.PageSize});
    if (r)
      for (const auto& row : *r)
        out.second.push_back({.ID = static_cast<int64_t>(row.ID),
                              .CreatedAt = row.CreatedAt,
                              .UpdatedAt = row.UpdatedAt,
                              .SpaceID = static_cast<uint64_t>(row.SpaceID),
                              .Name = row.Name,
                              .FileType = row.FileType,
                              .ChangeType = row.ChangeType});
    return Ok();
  });
  return out;
}

// ---- Folder-change messages -----------------------------------------------------------------

void FileSyncHandler::Notify(const UserGroupNamespace& ugn, uint64_t space_id, uint8_t change,
                             const std::string& src_ufi, const std::string& ufi) {
  if (!deps_.notify) return;
  osentity::CommonNotify n;
  n.EventName = std::string(kNoticeEvent);
  n.Persist = false;
  n.Payload = nlohmann::json{{"spaceId", space_id}, {"changeType", change}, {"ufi", ufi}};
  // The key is left out when there is no source path, so receivers must not expect it in the
  // payload.
  if (!src_ufi.empty()) n.Payload["srcUFI"] = src_ufi;
  (void)deps_.notify->PublishToUGN(ugn, n);
}

// Brings one reported change into the trace, the history and a notice. A returned error makes
// HandleMsg reject the message so that it is delivered again. Once the trace of an added or
// changed entry is written, nothing returns an error any more, so a later failure does not cause a
// redelivery that would raise the version again.
Status FileSyncHandler::HandleSyncDirChange(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("handleSyncDirChange: the message is not JSON");
  osservice::DirWatchEvent ev;
  // With exceptions off, the parse above reports bad JSON as a discarded value, but the conversion
  // still throws when a field is missing or has the wrong type.
  try {
    ev = j.get<osservice::DirWatchEvent>();
  } catch (const std::exception& e) {
    return Err(fmt::format("handleSyncDirChange: {}", e.what()));
  }
  const std::string pool = NormPool(ev.poolName);
  const std::string key = SpaceKey(ev.ugn, pool, ev.watchDir);
  CacheEntry entry;
  {
    std::lock_guard l(mu_);
    auto it = syncSpaceMap_.find(key);
    if (it == syncSpaceMap_.end()) return Err(std::string(kErrNoSpace) + key);
    // Copied out so that mu_ is not held while files are hashed and the database is written, and
    // so that a rule change meanwhile can't alter this run.
    entry = it->second;
  }
  // Ok, not an error: an ignored entry must be acknowledged or it would be delivered again.
  if (Ignored(entry.ignoreRules, ev.fullPath)) return Ok();
  if (!deps_.rdb) return Err("RDB: pool not init");

  const std::string src_ufi = ev.srcFullPath.empty() ? std::string() : PoolMetaUFI(pool, ev.srcFullPath);
  const std::string the_ufi = PoolMetaUFI(pool, ev.fullPath);
  const std::string name = LastElement(ev.fullPath);
  const int64_t sid = int64_t(entry.spaceId);
  auto history = [&](db::Handle& h, uint8_t change) -> Status {
    usermodel::SyncSpaceHistoryEntity r;
    r.SpaceID = sid;
    r.Name = name;
    r.FileType = ev.fileType;
    r.ChangeType = change;
    return db::Insert(h, usermodel::SyncSpaceHistoryEntity::Def(), r);
  };

  // The entry is no longer at its place, so this branch works from the message's inode and does
  // not touch the file system. Trace and history share one database call here; if either fails, no
  // notice is sent.
  if (ev.changeType == kWatchDeleted || ev.changeType == kWatchMovedOut) {
    auto st = deps_.rdb->Exec(ev.ugn, [&](db::Handle& h) -> Status {
      auto d = db::Delete(h, usermodel::SyncTraceEntity::Def(), "WHERE \"space_id\" = ? AND \"inode\" = ?",
                          {sid, int64_t(ev.inode)});
      if (!d) return std::unexpected(d.error());
      return history(h, kSyncDeleted);
    });
    if (!st) return st;
    Notify(ev.ugn, entry.spaceId, kSyncDeleted, src_ufi, the_ufi);
    return Ok();
  }

  vfs::TarveFS fs(ev.ugn, pool);
  std::string ssrid, fcid;
  // Type 1 is treated as a regular file and hashed. The path may hold something else by now, so
  // O_NONBLOCK keeps the open from waiting on a pipe and the status check refuses what is not a
  // regular file.
  if (ev.fileType == 1) {
    auto f = fs.OpenFile(ev.fullPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (!f) return std::unexpected(f.error());
    struct stat st {};
    if (::fstat(f->get(), &st) < 0) return Err(fmt::format("stat {}: {}", ev.fullPath, std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return Err(fmt::format("{}: not a regular file", ev.fullPath));
    ssrid = QuickID(ev.inode, st);
    auto c = ContentID(f->get());
    if (!c) return std::unexpected(c.error());
    fcid = std::move(*c);
  } else {
    // Without content to hash, fcid stays empty, and the statement below then keeps the one
    // already stored.
    auto st = fs.Stat(ev.fullPath);
    if (!st) return std::unexpected(st.error());
    ssrid = QuickID(ev.inode, *st);
  }

  uint8_t change = kSyncAdded;
  const int64_t now = db::NowMillis();
  auto st = deps_.rdb->Exec(ev.ugn, [&](db::Handle& h) -> Status {
    // One statement takes the row's lock, so concurrent messages about one entry
    // raise its version once each.
    auto r = h.Query(fmt::format("INSERT INTO {0} (\"created_at\", \"updated_at\", \"space_id\", \"inode\", \"ufi\", "
                                 "\"ssrid\", \"fcid\", \"version\") VALUES (?, ?, ?, ?, ?, ?, ?, 1) "
                                 "ON CONFLICT (\"space_id\", \"inode\") DO UPDATE SET "
                                 "\"updated_at\" = EXCLUDED.\"updated_at\", \"ufi\" = EXCLUDED.\"ufi\", "
                                 "\"ssrid\" = EXCLUDED.\"ssrid\", "
                                 "\"fcid\" = CASE WHEN EXCLUDED.\"fcid\" <> '' THEN EXCLUDED.\"fcid\" "
                                 "ELSE {0}.\"fcid\" END, \"version\" = {0}.\"version\" + 1 "
                                 "RETURNING \"version\"",
                                 db::QuoteIdent(usermodel::kTableSyncTrace)),
                     {now, now, sid, int64_t(ev.inode), the_ufi, ssrid, fcid});
    if (!r) return std::unexpected(r.error());
    if (r->Size() != 1) return Err("sync trace: no row");
    // Version 1 means that the row was just inserted. A row at version 3 comes back as 4, so the
    // entry was known and counts as moved or modified, even if the message reports it as new
    // because the scan had recorded it first.
    if (r->Int(0, 0) > 1) change = ev.changeType == kWatchMovedInside ? kSyncMoved : kSyncModified;
    return Ok();
  });
  if (!st) return st;
  // The history row is a record of its own: failing to write it loses neither the
  // trace nor the notice.
  (void)deps_.rdb->Exec(ev.ugn, [&](db::Handle& h) { return history(h, change); });
  Notify(ev.ugn, entry.spaceId, change, src_ufi, the_ufi);
  return Ok();
}

// Sets up the durable consumer and starts the pull loop. A failing step is logged and ends the
// setup, with consumer_ready_ unset and no thread started.
void FileSyncHandler::SubscribeSyncDirChange() {
  natsasync::Connection nc = deps_.message ? deps_.message->GetNatsConn() : natsasync::Connection();
  if (!nc) {
    TVL_LOGE("subscribeSyncDirChange err: {}", "no NATS connection");
    return;
  }
  auto js = nc.JetStream({.wait = deps_.opts.js_deadline});
  if (!js) {
    TVL_LOGE("subscribeSyncDirChange err: {}", js.error().msg);
    return;
  }
  js_ = std::move(*js);
  const std::string stream(kTaskStream), durable(kConsumerName), subject(kSubjDirWatch);
  // A message not acknowledged within 60 seconds is delivered again, up to 5 deliveries in total.
  // With at most 10 unacknowledged at once, the server also bounds how many changes are handled in
  // parallel.
  natsasync::ConsumerSettings cc{.durable = durable,
                                 .filter_subject = subject,
                                 .ack_wait = std::chrono::seconds(60),
                                 .max_deliver = 5,
                                 .max_ack_pending = 10,
                                 .max_request_batch = 1,
                                 .max_request_expires = std::chrono::seconds(30)};
  if (auto st = js_.UpsertConsumer(stream, cc); !st) {
    TVL_LOGE("subscribeSyncDirChange err: {}", st.error().msg);
    return;
  }
  auto sub = js_.PullSubscribe(stream, durable, subject);
  if (!sub) {
    TVL_LOGE("subscribeSyncDirChange err: {}", sub.error().msg);
    return;
  }
  sub_ = std::move(*sub);
  consumer_ready_ = true;
  // Started last, because the thread uses sub_ right away.
  loop_ = std::jthread([this](std::stop_token st) { concurrent::RunGuarded([&] { FetchLoop(st); }); });
}

// Pulls messages one by one and passes them to the worker pool, so a long hash does not hold up
// the next pull.
void FileSyncHandler::FetchLoop(std::stop_token st) {
  natsasync::PullLoopOptions o{.batch = 1,
                               .wait = deps_.opts.pull_wait,
                               .backoff_min = deps_.opts.backoff_min,
                               .backoff_max = deps_.opts.backoff_max};
  natsasync::PullHooks hooks;
  hooks.on_messages = [this](std::vector<natsasync::Msg> msgs) {
    for (natsasync::Msg& m : msgs) {
      // Once the last owner is gone the lock gives null, where shared_from_this would throw.
      auto self = weak_from_this().lock();
      // The handler is going: the message comes again after its wait.
      if (!self) continue;
      tasks_.fetch_add(1);
      // The task runs after this hook has returned and its list is gone, so it needs a message of
      // its own.
      auto held = std::make_shared<natsasync::Msg>(std::move(m));
      bool queued = concurrent::GoPool([self, held] {
        self->HandleMsg(*held);
        std::lock_guard l(self->tasks_mu_);
        if (self->tasks_.fetch_sub(1) == 1) self->tasks_cv_.notify_all();
      });
      // The pool did not take the task, so its count is undone here; otherwise WaitIdle would wait
      // forever. The message is not answered and comes again after the 60-second wait.
      if (!queued) {
        std::lock_guard l(tasks_mu_);
        if (tasks_.fetch_sub(1) == 1) tasks_cv_.notify_all();
      }
    }
  };
  sub_.Run(st, o, hooks);
}

void FileSyncHandler::HandleMsg(natsasync::Msg& msg) {
  Status st = Ok();
  // An exception becomes a failed status, so the message is still rejected and the calling task
  // still reaches the line that lowers the count.
  try {
    st = HandleSyncDirChange(msg.Data());
  } catch (...) {
    st = Err(concurrent::CrashValue(std::current_exception()));
    concurrent::ReportCrash(std::current_exception());
  }
  if (st) {
    (void)msg.Ack();
  } else {
    TVL_LOGE("handleSyncDirChange err: {}", st.error().msg);
    (void)msg.Nak();
  }
}

}  // namespace tvl::filesync
