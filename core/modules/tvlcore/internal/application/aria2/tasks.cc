// The table of downloads, its per-space gid cache, the consistency check, the
// notifications and the completion of a download.
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/concurrent/crash_trace.h"
#include "common/concurrent/safe_go.h"
#include "common/db/crud.h"
#include "common/cache/cache.h"
#include "core/internal/log/log.h"
#include "core/internal/utils/utils.h"
#include "core/modules/tvlcore/internal/application/aria2/aria2.h"
#include "core/modules/tvlcore/internal/application/aria2/internal.h"

namespace tvl::core::aria2 {
namespace {

namespace fs = std::filesystem;
using rpc = skiff::rpc::Client;

// Null means the process default. Atomic because SetPool can swap it while background work on
// another thread is reading it.
std::atomic<rdb::PoolI*> g_pool{nullptr};

rdb::PoolI& Pool() {
  if (auto* p = g_pool.load()) return *p;
  return rdb::DefaultPool();
}

// Built from group and namespace without the user, so the members of a shared space use one entry:
// group "group" and namespace "common" give "download_group_common". The consistency check matches
// the "download_" prefix, so the two must change together.
std::string CacheKey(const std::string& group, const std::string& ns) { return "download_" + group + "_" + ns; }

// Runs between a gid list's read from the table and its store in the cache (tests).
std::function<void()> g_list_read_hook;

// n must be above zero, because SQL has no empty IN list; the callers return early when they hold
// no gids.
std::string In(size_t n) { return "WHERE \"gid\" IN (" + db::Marks(n) + ")"; }

db::Params Strings(const std::vector<std::string>& v) {
  db::Params p;
  for (const auto& s : v) p.emplace_back(s);
  return p;
}

// Every gid of the table (all spaces); empty when the read fails.
std::vector<std::string> AllGids() {
  // Both callers take an empty list as nothing to do, so a failed read here never leads to a
  // removal.
  std::vector<std::string> out;
  (void)Pool().ExecSys([&](db::Handle& h) -> Status {
    auto rows = h.Query("SELECT \"gid\" FROM " + db::QuoteIdent(std::string(sysmodel::kTableDownloadTask)));
    if (!rows) return std::unexpected(rows.error());
    for (int i = 0; i < rows->Size(); ++i) out.emplace_back(rows->Get(i, 0));
    return Ok();
  });
  return out;
}

// Every page of one of the daemon's lists.
Status Collect(const std::function<Result<std::vector<skiff::rpc::StatusInfo>>(int64_t)>& page,
               std::unordered_set<std::string>& into) {
  // A page shorter than kPage is the last one. A list of exactly 2 * kPage entries costs a third
  // call, which returns nothing and ends the loop. The set absorbs an entry seen twice when the
  // daemon's list shifts between calls. After an error `into` holds only part of the list and must
  // not be used.
  for (int64_t off = 0;; off += kPage) {
    auto r = page(off);
    if (!r) return std::unexpected(r.error());
    for (const auto& s : *r) into.insert(s.Gid);
    if (static_cast<int64_t>(r->size()) < kPage) return Ok();
  }
}

// True when another row than those of `gids` still uses tmp_dir: one not complete yet,
// or one whose entries could not be moved out of it.
bool TmpDirShared(const std::string& tmp_dir, const std::vector<std::string>& gids) {
  int64_t others = 0;
  (void)Pool().ExecSys([&](db::Handle& h) -> Status {
    db::Params p{tmp_dir};
    // The parameters follow the marks in the text: tmp_dir first, then the gids of the NOT IN
    // list.
    for (const auto& g : gids) p.emplace_back(g);
    std::string tail = "WHERE \"tmp_dir\" = ? AND \"status\" <> 4";
    // The clause is left out for an empty `gids`, since NOT IN () is not valid SQL.
    if (!gids.empty()) tail += " AND \"gid\" NOT IN (" + db::Marks(gids.size()) + ")";
    auto n = db::Count(h, DownloadTask::Def(), tail, p);
    if (!n) return std::unexpected(n.error());
    others = *n;
    return Ok();
  });
  return others > 0;
}

// Best effort: errors land in ec and are dropped, so cleanup cannot throw into the caller. The
// empty check covers rows recorded without a temporary folder.
void RemoveTree(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A name in `dir` that nothing holds: the name itself, else "stem (n)ext".
fs::path FreeName(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  fs::path p = dir / name;
  // symlink_status does not follow links, so a dangling link counts as a taken name. If `dir` is
  // itself a plain file the lookup finds nothing and the name is returned as free; the rename that
  // follows then reports the failure.
  if (!fs::exists(fs::symlink_status(p, ec))) return p;
  const fs::path n(name);
  // Only the last extension is split off: "movie.mkv" becomes "movie (1).mkv" and "a.tar.gz"
  // becomes "a.tar (1).gz". A dot file such as ".profile" is all stem, giving ".profile (1)".
  std::string stem = n.stem().string(), ext = n.extension().string();
  if (stem.empty()) {
    stem = name;
    ext.clear();
  }
  for (int i = 1; i < 100000; ++i) {
    p = dir / (stem + " (" + std::to_string(i) + ")" + ext);
    if (!fs::exists(fs::symlink_status(p, ec))) return p;
  }
  // An empty path means that the name and its numbered forms 1 to 99999 are all taken;
  // MoveCompleted then counts the entry as failed.
  return {};
}

// Writes the status without the guard of UpdateTaskStatus, because this is the call that records
// how a download finished. The paths are stored as JSON text, so no files gives "[]".
Status SetFiles(const std::string& gid, int16_t status, const std::vector<std::string>& files) {
  return Pool().ExecSys([&](db::Handle& h) -> Status {
    auto r = h.Exec("UPDATE " + db::QuoteIdent(std::string(sysmodel::kTableDownloadTask)) +
                        " SET \"status\" = ?, \"files\" = ?, \"updated_at\" = ? WHERE \"gid\" = ?",
                    {static_cast<int64_t>(status), nlohmann::json(files).dump(), db::NowMillis(), gid});
    if (!r) return std::unexpected(r.error());
    return Ok();
  });
}

// How long a notification's work waits for the rows of its gids: the routes insert a
// row only once the daemon has accepted the download, so a small download can finish
// before its row exists.
constexpr auto kEarlyWait = std::chrono::seconds(5);
// With kEarlyWait this allows about 100 lookups before giving up.
constexpr auto kEarlyPoll = std::chrono::milliseconds(50);

// The rows of `gids`, waiting (bounded) until each has one.
std::vector<DownloadTask> RowsOf(const std::vector<std::string>& gids) {
  // The steady clock keeps the wait bounded when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + kEarlyWait;
  for (;;) {
    auto rows = GetDownloadTaskByGids(gids);
    // The count stands in for a gid by gid comparison, which works because a gid has at most one
    // row. At the deadline the rows found so far are returned, so callers must accept fewer rows
    // than gids. The sleep blocks the thread, which is why this belongs on a background task.
    if (rows.size() >= gids.size() || std::chrono::steady_clock::now() >= deadline) return rows;
    std::this_thread::sleep_for(kEarlyPoll);
  }
}

// Status changes and removals run one after the other in the order their
// notifications came (a pause right after a start ends paused).
std::mutex g_serial_mu;
// Work not yet started, oldest first. Guarded by g_serial_mu, as is g_draining.
std::deque<std::function<void()>> g_serial;
// True from the moment a drainer is started until it finds the queue empty. Both changes happen
// under the lock, so at most one drainer runs and no queued function is left without one.
bool g_draining = false;

void Serial(std::function<void()> fn) {
  std::lock_guard lk(g_serial_mu);
  g_serial.push_back(std::move(fn));
  if (g_draining) return;
  // Set before the task starts: a second caller that takes the lock next only queues its function
  // and leaves it to this drainer.
  g_draining = true;
  Go([] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lk2(g_serial_mu);
        if (g_serial.empty()) {
          // Cleared under the same lock that saw the empty queue. A push that comes later sees
          // false and starts a new drainer.
          g_draining = false;
          return;
        }
        // Taken out under the lock but run after it is released, so notifications can queue more
        // work while this one uses the database.
        next = std::move(g_serial.front());
        g_serial.pop_front();
      }
      // An exception must not end the loop: g_draining would stay true and nothing queued
      // afterwards would run.
      try {
        next();
      } catch (...) {
        concurrent::ReportCrash(std::current_exception());
      }
    }
  });
}

// Completion of one row: follow-up rows, or its entries moved into place; the row's
// status and final paths recorded.
void CompleteRow(const DownloadTask& row) {
  auto c = Aria2Client();
  std::set<std::string> own;  // the entries of the temporary folder that are this download's
  if (c) {
    auto st = c->TellStatus(row.Gid);
    if (st) {
      // Both paths are normalized so they can be compared as text, without touching the disk.
      const fs::path tmp = fs::path(row.TmpDir).lexically_normal();
      for (const auto& f : st->Files) {
        auto rel = fs::path(f.Path).lexically_normal().lexically_relative(tmp);
        // Only the first component is kept, because MoveCompleted moves top-level entries whole.
        // With TmpDir "/d/t1", the file "/d/t1/set/a.txt" gives "set/a.txt" and adds "set"; a file
        // outside the folder gives a path starting with ".." and is skipped.
        if (!rel.empty() && *rel.begin() != "..") own.insert(rel.begin()->string());
      }
    }
    // A metalink, for example, is finished itself while its content arrives under new gids. The
    // row is closed with no files and each follow-up gets its own row, whose completion comes
    // through here again.
    if (st && !st->FollowedBy.empty()) {
      (void)SetFiles(row.Gid, kStatusComplete, {});
      std::vector<DownloadTask> kids;
      // The follow-ups belong to the same space as their parent, with the shared name as user when
      // that is the group space.
      const UGN owner = RowOwner(row.ToUGN());
      for (const auto& g : st->FollowedBy) {
        DownloadTask k;
        k.Username = owner.Username;
        k.GroupName = owner.GroupName;
        k.Namespace = owner.Namespace;
        k.Gid = g;
        k.Status = kStatusActive;
        k.Dir = row.Dir;
        // The daemon's follow-ups write into the parent's temporary folder, so several rows now
        // name one folder. TmpDirShared keeps it in place until the last of them is done.
        k.TmpDir = row.TmpDir;
        kids.push_back(std::move(k));
      }
      if (auto s = CreateDownloadTasks(std::move(kids)); !s) log::Errorf("子任务创建失败：{}", s.error().msg);
      // Returns before the move and the cleanup: the follow-ups still need the temporary folder.
      return;
    }
  }
  // Filled even when the move fails part way, so a failed row still lists the entries that did
  // reach the target.
  std::vector<std::string> moved;
  auto done = MoveCompleted(row.TmpDir, row.Dir, own, &moved);
  if (!done) log::Errorf("download {}: {}", row.Gid, done.error().msg);
  (void)SetFiles(row.Gid, done ? kStatusComplete : kStatusFailed, moved);
  // Must come after the status is written. When two rows sharing a folder finish together, each
  // records itself before counting the other, so the later one finds no unfinished row and removes
  // the folder; checking first could make both leave it. After a failed move the folder stays,
  // since it still holds the entries.
  if (done && !TmpDirShared(row.TmpDir, {row.Gid})) RemoveTree(row.TmpDir);
}

// Callbacks take the gids out of the events and hand the work to background tasks, so they return
// without waiting for the database. Start, pause and stop go through Serial to keep their order.
// Completion runs beside that queue, because waiting for rows and moving files would hold up later
// status changes.
class DownloadNotifier final : public skiff::rpc::Notifier {
 public:
  void OnDownloadStart(const std::vector<skiff::rpc::Event>& e) override {
    log::Infof("Download {} started.", Gids(e));
    auto g = List(e);
    Serial([g] { UpdateTaskStatus(g, kStatusActive); });
  }
  void OnDownloadPause(const std::vector<skiff::rpc::Event>& e) override {
    log::Infof("Download {} paused.", Gids(e));
    auto g = List(e);
    Serial([g] { UpdateTaskStatus(g, kStatusPaused); });
  }
  void OnDownloadStop(const std::vector<skiff::rpc::Event>& e) override {
    log::Infof("Download {} stopped.", Gids(e));
    auto g = List(e);
    Serial([g] {
      // The rows are read before anything is removed, as the folder and the space are known only
      // from them. Gids without a row are passed over.
      for (const auto& row : GetDownloadTaskByGids(g)) {
        // A stopped follow-up must not take the folder away from siblings that are still
        // downloading into it.
        if (!TmpDirShared(row.TmpDir, {row.Gid})) RemoveTree(row.TmpDir);
        (void)RemoveDownloadTaskByGid(row.ToUGN(), row.Gid);
      }
    });
  }
  void OnDownloadComplete(const std::vector<skiff::rpc::Event>& e) override {
    log::Infof("Download {} completed.", Gids(e));
    auto g = List(e);
    Go([g] {
      auto rows = RowsOf(g);
      concurrent::ErrGroup group;
      for (const auto& row : rows) {
        // Rows complete side by side, so one long move does not delay the others. The enclosing
        // task waits for the group, which lets WaitIdleForTest cover the moves as well.
        group.Go([row]() -> Status {
          CompleteRow(row);
          return Ok();
        });
      }
      (void)group.Wait();
    });
  }
  void OnDownloadError(const std::vector<skiff::rpc::Event>& e) override {
    log::Infof("Download {} error.", Gids(e));
  }
  // aria2 sends this when a torrent's data is complete and seeding may go on. The files stay where
  // they are until OnDownloadComplete, since seeding still reads them.
  void OnBtDownloadComplete(const std::vector<skiff::rpc::Event>& e) override {
    log::Infof("Bt download {} completed.", Gids(e));
  }

 private:
  static std::vector<std::string> List(const std::vector<skiff::rpc::Event>& e) {
    std::vector<std::string> out;
    for (const auto& ev : e) out.push_back(ev.Gid);
    return out;
  }
  // Two events with gids a and b give "[{a} {b}]" for the log.
  static std::string Gids(const std::vector<skiff::rpc::Event>& e) {
    std::string s = "[";
    for (size_t i = 0; i < e.size(); ++i) s += (i ? " {" : "{") + e[i].Gid + "}";
    return s + "]";
  }
};

}  // namespace

// Built on first use and kept until the process exits, so a client can hold a pointer to it for as
// long as it lives.
skiff::rpc::Notifier& Notifier() {
  static DownloadNotifier n;
  return n;
}

// Null goes back to the default pool. The pool is not owned and must outlive the background work
// that uses it.
void SetPool(rdb::PoolI* pool) { g_pool.store(pool); }

void SetListReadHookForTest(std::function<void()> hook) { g_list_read_hook = std::move(hook); }

// {"ann", "group", "common"} becomes {"group", "group", "common"}, while {"ann", "ann", "main"} is
// unchanged. Group and namespace stay as they are, so the cache key is the same before and after.
UGN RowOwner(const UGN& ugn) {
  UGN o = ugn;
  if (o.GroupName == "group") o.Username = "group";
  return o;
}

// The user in `ugn` plays no part: two members asking for the group space get the same list.
std::shared_ptr<const GidSet> GidsOfSpace(const UGN& ugn) {
  using Supplied = cache::Supplied<std::shared_ptr<const GidSet>>;
  // A list read before a row's insert or removal is not kept over it (the cache
  // skips a store that a removal crossed); one whose read failed is not kept at all.
  return cache::Process().GetWithSupply<std::shared_ptr<const GidSet>>(
      CacheKey(ugn.GroupName, ugn.Namespace), [&]() -> Supplied {
        // The same gids twice: the list for handing out, the set for quick membership tests.
        auto out = std::make_shared<GidSet>();
        auto st = Pool().ExecSys([&](db::Handle& h) -> Status {
          auto rows = h.Query("SELECT \"gid\" FROM " + db::QuoteIdent(std::string(sysmodel::kTableDownloadTask)) +
                                  " WHERE \"groupname\" = ? AND \"namespace\" = ?",
                              {ugn.GroupName, ugn.Namespace});
          if (!rows) return std::unexpected(rows.error());
          for (int i = 0; i < rows->Size(); ++i) {
            out->list.emplace_back(rows->Get(i, 0));
            out->set.insert(out->list.back());
          }
          return Ok();
        });
        // Called through a copy, so a hook may clear or replace g_list_read_hook while it runs.
        if (auto hook = g_list_read_hook) hook();
        return {std::move(out), bool(st), kGidCacheLife};
      }).first;
}

std::vector<std::string> GetDownloadTaskByUser(const UGN& ugn) { return GidsOfSpace(ugn)->list; }

// The rows come in the table's order, not that of `gids`, and a gid without a row is simply
// missing. A failed read also gives an empty list.
std::vector<DownloadTask> GetDownloadTaskByGids(const std::vector<std::string>& gids) {
  std::vector<DownloadTask> out;
  if (gids.empty()) return out;
  (void)Pool().ExecSys([&](db::Handle& h) -> Status {
    auto rows = db::Find(h, DownloadTask::Def(), In(gids.size()), Strings(gids));
    if (!rows) return std::unexpected(rows.error());
    out = std::move(*rows);
    return Ok();
  });
  return out;
}

// Matching the space as well as the gid hides other spaces' downloads: a gid of ann's asked for
// with bob's space gives nullopt, the same as an unknown gid or a failed read.
std::optional<DownloadTask> GetDownloadTaskOfSpace(const UGN& ugn, const std::string& gid) {
  std::optional<DownloadTask> out;
  (void)Pool().ExecSys([&](db::Handle& h) -> Status {
    auto r = db::First(h, DownloadTask::Def(), "WHERE \"gid\" = ? AND \"groupname\" = ? AND \"namespace\" = ?",
                       {gid, ugn.GroupName, ugn.Namespace});
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return Ok();
  });
  return out;
}

Status CreateDownloadTask(DownloadTask row) { return CreateDownloadTasks({std::move(row)}); }

Status CreateDownloadTasks(std::vector<DownloadTask> rows) {
  // Also needed for rows.front() below.
  if (rows.empty()) return Err("empty list of download tasks");
  auto st = Pool().ExecSys([&](db::Handle& h) -> Status {
    for (auto& r : rows) {
      if (auto s = db::Insert(h, DownloadTask::Def(), r); !s) return s;
    }
    return Ok();
  });
  // Only the first row's space is dropped from the cache, so the rows of one call must share a
  // space. It happens after the insert; dropped earlier, a reader could store the old list again
  // before the rows exist.
  if (st) cache::Process().Delete(CacheKey(rows.front().GroupName, rows.front().Namespace));
  return st;
}

// The row is found by gid alone. `ugn` only selects which cached list to drop, so it must be the
// row's own space.
Status RemoveDownloadTaskByGid(const UGN& ugn, const std::string& gid) {
  auto st = Pool().ExecSys([&](db::Handle& h) -> Status {
    auto d = db::Delete(h, DownloadTask::Def(), "WHERE \"gid\" = ?", {gid});
    if (!d) return std::unexpected(d.error());
    return Ok();
  });
  if (st) cache::Process().Delete(CacheKey(ugn.GroupName, ugn.Namespace));
  return st;
}

void UpdateTaskStatus(const std::vector<std::string>& gids, int16_t status) {
  if (gids.empty()) return;
  (void)Pool().ExecSys([&](db::Handle& h) -> Status {
    // The order follows the marks in the statement: status, time, the gids, then the two finished
    // statuses. Two gids make six parameters.
    db::Params p{static_cast<int64_t>(status), db::NowMillis()};
    for (const auto& g : gids) p.emplace_back(g);
    // A finished row keeps its status: the completion's work runs beside the start's,
    // which may come last for a small download.
    p.emplace_back(static_cast<int64_t>(kStatusFailed));
    p.emplace_back(static_cast<int64_t>(kStatusComplete));
    auto r = h.Exec("UPDATE " + db::QuoteIdent(std::string(sysmodel::kTableDownloadTask)) +
                        " SET \"status\" = ?, \"updated_at\" = ? " + In(gids.size()) +
                        " AND \"status\" NOT IN (?, ?)",
                    p);
    if (!r) return std::unexpected(r.error());
    return Ok();
  });
}

// Only the daemon is asked here. The rows go when its stop notifications arrive or at the next
// consistency check. Each result is ignored, so a gid the daemon does not know does not hold up
// the rest.
void RemoveAllDownloadTask() {
  auto c = Aria2Client();
  if (!c) return;
  for (const auto& g : AllGids()) (void)c->ForceRemove(g);
}

// Two calls per gid: ForceRemove ends a download that is still in progress, RemoveDownloadResult
// clears the record the daemon keeps of an ended one. Either may fail for a given gid, depending
// on its state.
void RemoveDownloadGids(const std::vector<std::string>& gids) {
  auto c = Aria2Client();
  if (!c) return;
  for (const auto& g : gids) {
    (void)c->ForceRemove(g);
    (void)c->RemoveDownloadResult(g);
  }
}

Status CheckDBConsistencyWithAria2() {
  auto c = Aria2Client();
  if (!c) return Err(std::string(skiff::rpc::kErrNotConnected));
  // The rows first: a download recorded after this read is not judged by lists read
  // before it was added.
  const auto rows = AllGids();
  const std::vector<std::string> keys{"gid", "status"};
  std::unordered_set<std::string> known;
  auto active = c->TellActive(keys);
  // An error in any of the three lists returns before the delete. With a partial set, downloads
  // the daemon still has would look gone and lose their rows.
  if (!active) return std::unexpected(active.error());
  for (const auto& s : *active) known.insert(s.Gid);
  if (auto s = Collect([&](int64_t off) { return c->TellWaiting(off, kPage, keys); }, known); !s) return s;
  if (auto s = Collect([&](int64_t off) { return c->TellStopped(off, kPage, keys); }, known); !s) return s;
  std::vector<std::string> gone;
  for (const auto& g : rows)
    if (!known.contains(g)) gone.push_back(g);
  // Besides saving a statement, this keeps In() from being built with no marks.
  if (gone.empty()) return Ok();
  auto st = Pool().ExecSys([&](db::Handle& h) -> Status {
    auto d = db::Delete(h, DownloadTask::Def(), In(gone.size()), Strings(gone));
    if (!d) return std::unexpected(d.error());
    return Ok();
  });
  // The deleted gids' spaces are not known here, so every cached gid list is dropped by the prefix
  // CacheKey gives them.
  if (st) cache::Process().DeleteByKey([](std::string_view k) { return k.starts_with("download_"); });
  return Ok();
}

// Moves top-level entries, folders whole. An empty `only` means no filter. `moved` may be null;
// otherwise target paths are appended to it without clearing it, and it keeps those already moved
// when an error is returned.
Result<std::vector<std::string>> MoveCompleted(const std::string& tmp_dir, const std::string& dir,
                                               const std::set<std::string>& only, std::vector<std::string>* moved) {
  std::vector<std::string> local;
  std::vector<std::string>& out = moved ? *moved : local;
  utils::RawEnsureDirExist({dir});
  std::error_code ec;
  fs::directory_iterator it(tmp_dir, ec);
  if (ec) return Err("read " + tmp_dir + ": " + ec.message());
  std::vector<std::string> failed;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // The ".aria2" files are the daemon's control files, not content, so they stay behind.
    if (name.ends_with(".aria2") || (!only.empty() && !only.contains(name))) continue;
    fs::path to = FreeName(dir, name);
    if (to.empty()) {
      failed.push_back(name);
      continue;
    }
    // RENAME_NOREPLACE: a name taken between the look and the move is never overwritten.
    if (::renameat2(AT_FDCWD, entry.path().c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      // The entry stays in tmp_dir and the loop goes on with the others. A target on another file
      // system ends up here too, because a rename cannot cross file systems.
      failed.push_back(name + ": " + std::strerror(errno));
      continue;
    }
    out.push_back(to.string());
  }
  if (!failed.empty()) {
    std::string msg = "entries kept in " + tmp_dir + ":";
    // For example "entries kept in /m/tmp: theirs: Not a directory".
    for (const auto& f : failed) msg += " " + f;
    return Err(msg);
  }
  return out;
}

}  // namespace tvl::core::aria2
