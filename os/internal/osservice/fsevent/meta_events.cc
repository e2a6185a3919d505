/*
 * Applies file events one at a time to a PostgreSQL table of directory entries, and carries folder
 * moves down to the rows below the folder. Apply picks a handler by action; a result that is not
 * ok means the event is not applied yet, and an ok one may carry an event for the app. The
 * handlers check and change rows inside Exec bodies and send folder refreshes only after these
 * succeeded. A folder rename moves just the folder's own row and publishes a subtree event, which
 * HandleRenameRecursion turns into path updates of the descendants. rename_ctl_, guarded by
 * rename_mu_, holds the running subtree rename of each folder, so that a newer one can cancel it
 * and take over its source paths.
 */
#include "os/internal/osservice/fsevent/meta_events.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>

#include <fmt/format.h>

#include "common/concurrent/safe_go.h"
#include "common/concurrent/worker_pool.h"
#include "common/db/handle.h"
#include "common/log/log.h"
#include "os/internal/osservice/fsevent/edge_row.h"
#include "common/sutils/path.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/vfs/tarve_meta.h"

namespace tvl::fsevent {

namespace {

using osservice::RawFileEvent;

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Returned from an Exec body, this error makes Exec fail, and the handler then answers with an
// Applied that is not ok. The text is a run-time format string, so its placeholder is checked only
// when the line runs.
Status Postpone(std::string_view fmt_text, uint64_t inode) {
  TVL_LOGD("{}", fmt::format(fmt::runtime(fmt_text), inode));
  return Err(std::string(kErrFileMeta));
}

// `type` is the type of the row found, which can differ from the event's when a removal searches
// all non-folder types.
struct Place {
  int64_t id = 0;
  uint64_t inode = 0;
  std::string full_path;
  uint8_t ignore = 0;
  uint8_t type = 0;
};

// The row at (parent, type, name) when it holds `inode`. A removed entry that is not a
// folder may have been a link or another non-folder type (the monitor tells only
// folder or not), so type 1 also finds the other non-folder rows of the place.
std::optional<Place> CheckInode(db::Handle& h, const std::string& t, uint64_t parent, uint8_t type,
                                const std::string& name, uint64_t inode, bool any_non_dir) {
  // With type 1 and any_non_dir several rows may share the parent and name, so the inode is part
  // of the search. Otherwise the row with the lowest id at the place is read and its inode
  // compared afterwards. The parameter lists below follow the same condition and must change
  // together with these texts.
  std::string sql = any_non_dir && type == 1
                        ? fmt::format("SELECT id, inode, full_path, ignore, type FROM {} WHERE parent = ? AND type <> 2 "
                                      "AND name = ? AND inode = ? ORDER BY id LIMIT 1",
                                      t)
                        : fmt::format("SELECT id, inode, full_path, ignore, type FROM {} WHERE parent = ? AND type = ? "
                                      "AND name = ? ORDER BY id LIMIT 1",
                                      t);
  auto rows = any_non_dir && type == 1 ? h.Query(sql, {int64_t(parent), name, int64_t(inode)})
                                       : h.Query(sql, {int64_t(parent), int64_t(type), name});
  // A failed query is answered like a missing row, so the caller postpones the event and changes
  // nothing on the strength of it.
  if (!rows || rows->Empty()) return std::nullopt;
  Place p{rows->Int(0, 0), uint64_t(rows->Int(0, 1)), rows->Text(0, 2), uint8_t(rows->Int(0, 3)),
          uint8_t(rows->Int(0, 4))};
  if (p.inode != inode) return std::nullopt;
  return p;
}

// Returns the id of the entry at the place, or 0 if none is found. Unlike CheckInode it does not
// look at the inode: whichever entry of that type holds the name blocks a rename to it.
int64_t CheckExist(db::Handle& h, const std::string& t, uint64_t parent, uint8_t type, const std::string& name) {
  auto rows = h.Query(fmt::format("SELECT id FROM {} WHERE parent = ? AND type = ? AND name = ? ORDER BY id LIMIT 1", t),
                      {int64_t(parent), int64_t(type), name});
  if (!rows || rows->Empty()) return 0;
  return rows->Int(0, 0);
}

// Gives the recorded path of a folder, or "" when it is not known for certain. LIMIT 2 is enough
// to tell a single row from several, and several rows for one inode give no path.
std::string InodeFullPath(db::Handle& h, const std::string& t, uint64_t root_ino, uint64_t dir_ino) {
  if (dir_ino == root_ino) return "/";
  auto rows = h.Query(fmt::format("SELECT full_path FROM {} WHERE inode = ? LIMIT 2", t), {int64_t(dir_ino)});
  if (!rows || rows->Size() != 1) return "";
  return rows->Text(0, 0);
}

// How the ignore status of a moved folder's descendants changes.
enum class IgnoreChange { kUnchanged, kTrash, kHidden, kByName };

// s is the old path of the folder and t the new one. A path starting with "/." hides everything
// below it, so moving there marks all descendants hidden. Elsewhere a hidden entry is hidden by
// its own name, so leaving the trash or a top-level dot folder for such a place needs kByName. A
// move from "/x/b" to "/x/.b" (status 0 to 1, no top-level dot) falls through to kUnchanged: the
// descendants keep the status they have.
IgnoreChange SubtreeIgnore(const std::string& s, const std::string& t) {
  uint8_t d = GetFileIgnoreStatus(s), e = GetFileIgnoreStatus(t);
  bool t_dot = t.starts_with("/."), s_dot = s.starts_with("/.");
  if (e == 2 && (d == 0 || d == 1)) return IgnoreChange::kTrash;
  if (e == 1 && t_dot && (d == 0 || d == 2)) return IgnoreChange::kHidden;
  if (d == 2 && e == 1 && !t_dot) return IgnoreChange::kByName;
  if ((d == 1 || d == 2) && e == 0) return IgnoreChange::kByName;
  if (d == 1 && e == 1 && s_dot && !t_dot) return IgnoreChange::kByName;
  if (d == 1 && e == 1 && t_dot && !s_dot) return IgnoreChange::kHidden;
  return IgnoreChange::kUnchanged;
}

// The subtree update of the descendants of s towards t, with `extra` added to the
// WHERE clause; the parameters of the SET part come first.
std::pair<std::string, db::Params> SubtreeUpdate(const std::string& table, const std::string& s, const std::string& t,
                                                 const std::string& extra) {
  // Takes part in the statement as a further SET item, hence the leading comma; empty when the
  // descendants keep their status.
  std::string ignore;
  switch (SubtreeIgnore(s, t)) {
    case IgnoreChange::kUnchanged: break;
    case IgnoreChange::kTrash: ignore = ", ignore = 2"; break;
    case IgnoreChange::kHidden: ignore = ", ignore = 1"; break;
    case IgnoreChange::kByName: ignore = ", ignore = CASE WHEN name LIKE '.%' THEN 1 ELSE 0 END"; break;
  }
  // With s = "/a" and t = "/b/c", the row "/a/x/y" is cut from character 3 on, leaving "/x/y", and
  // becomes "/b/c/x/y". A direct child has parent_path "/a", of which nothing is left, so it
  // becomes "/b/c". char_length counts characters, not bytes, so names outside ASCII are cut at
  // the right place too.
  std::string sql = fmt::format(
      "UPDATE {} SET full_path = ?::text || substr(full_path, char_length(?::text) + 1), "
      "parent_path = ?::text || substr(parent_path, char_length(?::text) + 1){} "
      "WHERE full_path LIKE ?{}",
      table, ignore, extra);
  // The pattern ends in "/%", so "/a" matches neither "/ab" nor the folder's own row, and
  // LikeEscape keeps wildcard characters in a folder name literal. The placeholders of `extra`
  // come last in the text, so callers append their values here.
  return {sql, db::Params{t, s, t, s, vfs::LikeEscape(s) + "/%"}};
}

}  // namespace

// An empty path stays empty, so an event without a source path gets an empty SrcUFI and not the
// bare pool prefix.
std::string PoolMetaUFI(const std::string& pool, const std::string& path) {
  if (path.empty()) return "";
  return sutils::JoinPath({"/", "ufi", "pool-meta", pool, path});
}

MetaEvents::MetaEvents(MetaEventsDeps deps) : d_(std::move(deps)) {}

// Without a pool fn runs before Go returns, so a caller must not hold a lock that fn takes.
void MetaEvents::Go(std::function<void()> fn) {
  if (d_.go) {
    d_.go(std::move(fn));
  } else {
    fn();
  }
}

size_t MetaEvents::RunningSubtreeRenames() {
  std::lock_guard l(rename_mu_);
  return rename_ctl_.size();
}

// An unknown action gives a default Applied, which is not ok, the same answer as for an event that
// could not be applied.
MetaEvents::Applied MetaEvents::Apply(RawFileEvent& ev) {
  switch (ev.action) {
    case kActCreate: return HandleMknod(ev);
    case kActUnlink: return HandleUnlink(ev);
    case kActRename: return HandleRename(ev);
    case kActSubtreeRename: return {.ok = HandleRenameRecursion(ev)};
    case kActWriteFinished: return HandleWriteFinish(ev);
    default: return {};
  }
}

// Looks the entry up on disk before the transaction, then inserts its row. If the insert adds
// nothing, the place is checked for the same inode: found, the event is a replay and ok without
// side effects; not found, it is postponed.
MetaEvents::Applied MetaEvents::HandleMknod(RawFileEvent& ev) {
  EdgeRow r;
  r.inode = ev.inode;
  r.parent = ev.parentIno;
  r.type = ev.fileType;
  r.name = ev.name;
  r.full_path = ev.fullPath;
  r.parent_path = ParentDir(ev.fullPath);
  r.ignore = GetFileIgnoreStatus(ev.fullPath);
  FillMimeType(r);
  if (r.type == 1) {
    // A new type 1 entry gets the current time in place of stat information. HandleWriteFinish
    // records its times and length once the writing has ended.
    r.atime = r.mtime = r.ctime = NowMillis();
  } else {
    (void)FillStatInfo(r, ev.ugn, ev.poolName, r.full_path, r.type != 7);
  }
  const std::string pool = ev.poolName;
  bool replay = false;
  Status st = d_.rdb->Exec(ev.ugn, [&](db::Handle& h) -> Status {
    // Set again on each call of the body, so a value from an earlier attempt cannot turn a real
    // insert into a replay.
    replay = false;
    auto n = InsertEdge(h, pool, r, true);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      // The place holds this very inode: an earlier delivery of the same event (a
      // replay after a restart) created it. Applied, nothing to do.
      auto same = h.Query(fmt::format("SELECT 1 FROM {} WHERE parent = ? AND type = ? AND name = ? AND inode = ?",
                                      EdgeTable(pool)),
                          {int64_t(r.parent), int64_t(r.type), r.name, int64_t(r.inode)});
      if (!same) return std::unexpected(same.error());
      if (!same->Empty()) {
        replay = true;
        return Ok();
      }
      return Postpone("[Mknod-{}]不满足自身要求,延后操作", ev.inode);
    }
    return Ok();
  });
  if (!st) return {};
  if (replay) return {.ok = true};
  // Runs after the transaction, so the row is there before the trigger is sent. The task captures
  // plain copies and not ev, which belongs to the caller and may be gone when the pool gets to it.
  if (r.type == 1 && d_.tvlfs) {
    auto fs = d_.tvlfs;
    uint32_t dev = ev.fsDev;
    uint64_t ino = ev.inode;
    Go([fs, dev, ino] { fs->TriggerFileWrite(dev, ino, true); });
  }
  if (r.ignore == 0 && d_.refresh) d_.refresh(ev.ugn, pool, {r.parent_path});
  return {.ok = true};
}

// Looks up the row by place and inode, clears what is left below a folder, deletes the row and
// reports from its recorded values. The app event for the entry itself is returned in Applied,
// while those for files found below a folder go straight to app_events.
MetaEvents::Applied MetaEvents::HandleUnlink(RawFileEvent& ev) {
  const std::string t = EdgeTable(ev.poolName);
  std::optional<osentity::FileEvent> app;
  std::string refresh;
  // Files that went with a removed folder whose own removals never came.
  std::vector<std::pair<uint64_t, std::string>> gone_below;
  Status st = d_.rdb->Exec(ev.ugn, [&](db::Handle& h) -> Status {
    app.reset();
    refresh.clear();
    gone_below.clear();
    auto p = CheckInode(h, t, ev.parentIno, ev.fileType, ev.name, ev.inode, true);
    if (!p) return Postpone("[Unlink-{}]不满足自身要求,延后操作", ev.inode);
    if (p->type == 2) {
      auto below = h.Query(fmt::format("SELECT 1 FROM {} WHERE parent = ? LIMIT 1", t), {int64_t(ev.inode)});
      if (!below) return std::unexpected(below.error());
      if (!below->Empty()) {
        // Rows below a removed folder: their removals come before the folder's in the
        // stream and were applied first, so what is left never gets one (the folder
        // left the space whole, or the monitor could not place the removals of its
        // entries because the folder was gone when it read them). Those rows go with
        // the folder, found through their parents (their paths may still be the ones
        // from before a move of the folder). The removal waits (and its repair takes
        // over) while the folder is still on disk at its recorded place, or while
        // another row holds the folder's inode (then the inode may be a new folder's).
        auto other = h.Query(fmt::format("SELECT 1 FROM {} WHERE inode = ? AND id <> ? LIMIT 1", t),
                             {int64_t(ev.inode), p->id});
        if (!other) return std::unexpected(other.error());
        struct stat ds {};
        // The inode is compared as well, so a new folder that has taken the same path does not
        // count as the removed one. An empty recorded path counts as not on disk.
        const bool on_disk =
            !p->full_path.empty() &&
            ::lstat(sutils::RootPath(sutils::JoinPath({ev.ugn.GetRealPrefix(ev.poolName), p->full_path})).c_str(),
                    &ds) == 0 &&
            uint64_t(ds.st_ino) == ev.inode;
        if (on_disk || !other->Empty()) return Postpone("[Unlink-{}]目录下仍有元数据,延后操作", ev.inode);
        // `sub` gathers the folder's inode and those of the folders below it, and the rows whose
        // parent is among them are deleted. If folder 10 holds folder 11 and file 12, and 11 holds
        // file 13, then sub is {10, 11} and the rows of 11, 12 and 13 go. The row of 10 itself is
        // deleted further down. UNION drops repeated inodes, so a loop in the rows still ends.
        auto gone = h.Query(
            fmt::format("WITH RECURSIVE sub(inode) AS (SELECT ?::bigint UNION SELECT e.inode FROM {0} e JOIN sub ON "
                        "e.parent = sub.inode WHERE e.type = 2) "
                        "DELETE FROM {0} WHERE parent IN (SELECT inode FROM sub) RETURNING inode, full_path, type, ignore",
                        t),
            {int64_t(ev.inode)});
        if (!gone) return std::unexpected(gone.error());
        // Only type 1 rows that are not in the trash status are reported; folders and other types
        // go without an event.
        for (int i = 0; i < gone->Size(); ++i)
          if (gone->Int(i, 2) == 1 && gone->Int(i, 3) != 2)
            gone_below.emplace_back(uint64_t(gone->Int(i, 0)), gone->Text(i, 1));
        TVL_LOGD("[Unlink-{}]目录已删除, 清除其下元数据 {} 条", ev.inode, gone->Size());
      }
    }
    ev.fullPath = p->full_path;
    if (p->type == 1 && p->ignore != 2) {
      osentity::FileEvent fe;
      fe.Inode = ev.inode;
      fe.Action = kAppDelete;
      fe.FullPath = p->full_path;
      app = fe;
    }
    if (auto d = h.Exec(fmt::format("DELETE FROM {} WHERE id = ?", t), {p->id}); !d) return std::unexpected(d.error());
    if (!p->full_path.empty() && p->ignore == 0) refresh = ParentDir(p->full_path);
    return Ok();
  });
  if (!st) return {};
  // These events do not pass through Applied, so the space and the UFI are filled in here. They
  // are sent after the transaction, so none goes out for rows that a rollback would bring back.
  if (d_.app_events) {
    for (auto& [inode, path] : gone_below) {
      osentity::FileEvent fe;
      fe.UGN = ev.ugn;
      fe.Inode = inode;
      fe.Action = kAppDelete;
      fe.FullPath = path;
      fe.UFI = PoolMetaUFI(ev.poolName, path);
      d_.app_events(std::move(fe));
    }
  }
  if (!refresh.empty() && d_.refresh) d_.refresh(ev.ugn, ev.poolName, {refresh});
  return {.ok = true, .app = app};
}

// Works in two transactions with the disk access between them, so none is open while stat
// information is read. The first checks source, new parent and destination and prepares the row
// and the reports; the second writes the row. Refresh, app event and subtree event depend on both
// having succeeded.
MetaEvents::Applied MetaEvents::HandleRename(RawFileEvent& ev) {
  const std::string t = EdgeTable(ev.poolName);
  EdgeRow nr;
  int64_t old_id = 0;
  std::optional<osentity::FileEvent> app;
  std::vector<std::string> refresh;
  bool replay = false;
  Status st = d_.rdb->Exec(ev.ugn, [&](db::Handle& h) -> Status {
    app.reset();
    refresh.clear();
    replay = false;
    auto old = CheckInode(h, t, ev.srcParentIno, ev.fileType, ev.srcName, ev.inode, false);
    // A source row with an empty path cannot give an old path, so it is postponed as well. The
    // replay check applies only when no source row was found.
    if (!old || old->full_path.empty()) {
      // The destination holds this very inode and the source is gone: an earlier
      // delivery of the same event (a replay after a restart) moved it. Applied.
      if (!old && CheckInode(h, t, ev.parentIno, ev.fileType, ev.name, ev.inode, false)) {
        replay = true;
        return Ok();
      }
      return Postpone("[Rename-{}]不满足自身要求,延后操作", ev.inode);
    }
    // Within one folder the parent path is cut from the old path without a query: /a/x gives /a.
    // Otherwise the new folder's row has to supply it, and an unknown path postpones the rename
    // until that row is there.
    std::string parent_path = ev.parentIno == ev.srcParentIno ? ParentDir(old->full_path)
                                                              : InodeFullPath(h, t, ev.rootIno, ev.parentIno);
    if (parent_path.empty()) return Postpone("[Rename-{}]不满足目的父级要求,延后操作", ev.inode);
    std::string new_path = JoinRel(parent_path, ev.name);
    ev.srcFullPath = old->full_path;
    ev.fullPath = new_path;
    if (CheckExist(h, t, ev.parentIno, ev.fileType, ev.name) != 0)
      return Postpone("[Rename-{}]不满足目的路径要求,延后操作", ev.inode);
    // The second transaction finds the row by this id, as its place columns are what it changes.
    old_id = old->id;
    nr = EdgeRow{};
    nr.inode = ev.inode;
    nr.parent = ev.parentIno;
    nr.type = ev.fileType;
    nr.name = ev.name;
    nr.full_path = new_path;
    nr.parent_path = parent_path;
    nr.ignore = GetFileIgnoreStatus(new_path);
    // The cases are the ones RunRename uses: o = 2 and n = 0 adds, o below 2 and n = 2 deletes
    // under the old path, and the rest rename. The two have to stay alike, since an event may take
    // either way.
    uint8_t o = old->ignore, n = nr.ignore;
    if (ev.fileType == 1) {
      osentity::FileEvent fe;
      fe.Inode = ev.inode;
      if (o == 2 && n == 0) {
        fe.Action = kAppAdd;
        fe.FullPath = new_path;
        app = fe;
      } else if (o != 2 && n == 2) {
        fe.Action = kAppDelete;
        fe.FullPath = old->full_path;
        app = fe;
      } else if (!(old->full_path.starts_with("/.tarvelle/chunks") && d_.tvlfs &&
                   d_.tvlfs->CheckFileWriting(ev.fsDev, ev.inode))) {
        fe.Action = kAppRename;
        fe.SrcFullPath = old->full_path;
        fe.FullPath = new_path;
        app = fe;
      }
    }
    if (o == 0) refresh.push_back(ParentDir(old->full_path));
    if (n == 0 && ev.parentIno != ev.srcParentIno) refresh.push_back(parent_path);
    return Ok();
  });
  if (!st) return {};
  if (replay) return {.ok = true};
  // The order matters: IfFileHasAvatar needs the mime group and extension from FillMimeType and
  // the length from FillStatInfo.
  FillMimeType(nr);
  (void)FillStatInfo(nr, ev.ugn, ev.poolName, nr.full_path, true);
  nr.has_avatar = IfFileHasAvatar(nr.mime_group, nr.ext, nr.length);
  st = d_.rdb->Exec(ev.ugn, [&](db::Handle& h) -> Status {
    auto u = h.Exec(fmt::format("UPDATE {} SET parent = ?, type = ?, name = ?, full_path = ?, parent_path = ?, "
                                "mime_group = ?, mime_detail = ?, other_mime = ?, ext = ?, atime = ?, mtime = ?, "
                                "ctime = ?, length = ?, has_avatar = ?, ignore = ? WHERE id = ?",
                                t),
                    {int64_t(nr.parent), int64_t(nr.type), nr.name, nr.full_path, nr.parent_path, nr.mime_group,
                     nr.mime_detail, nr.other_mime, nr.ext, nr.atime, nr.mtime, nr.ctime, nr.length, nr.has_avatar,
                     int64_t(nr.ignore), old_id});
    if (!u) return std::unexpected(u.error());
    return Ok();
  });
  if (!st) return {};
  // Only the folder's own row has moved so far; the rows below keep their old paths until the
  // subtree event is applied. The copy carries srcFullPath and fullPath as set in the first
  // transaction, which HandleRenameRecursion reads as source and destination.
  if (ev.fileType == 2 && d_.publish) {
    RawFileEvent sub = ev;
    sub.action = kActSubtreeRename;
    sub.sendTimes = 1;
    (void)d_.publish(sub);
  }
  if (!refresh.empty() && d_.refresh) d_.refresh(ev.ugn, ev.poolName, refresh);
  return {.ok = true, .app = app};
}

// Runs one subtree update in its own transaction and cancels it on the server when `token` is
// stopped. Rows changed are added to `total`, which is atomic because several groups run at once.
Status MetaEvents::RunSubtreeStatement(const osentity::UserGroupNamespace& ugn, const std::string& sql,
                                       const db::Params& params, std::stop_token token, std::atomic<int64_t>& total) {
  return d_.rdb->Exec(ugn, [&](db::Handle& h) -> Status {
    // The server process that runs this transaction. It stays this transaction's for
    // as long as the transaction is open (also behind PgBouncer), so a cancel sent to
    // it while `running` holds reaches this statement and no other.
    int64_t pid = 0;
    // If the number cannot be read, pid stays 0 and no cancel is sent; the statement then runs to
    // its end.
    if (auto r = h.Query("SELECT pg_backend_pid()"); r && !r->Empty()) pid = r->Int(0, 0);
    std::mutex mu;
    bool running = true;
    // Declared after mu and running, so it is destroyed before them, and its destructor waits for
    // a callback under way on another thread. If the stop has already been requested, the callback
    // runs right here in the constructor.
    std::stop_callback on_stop(token, [&] {
      std::lock_guard l(mu);
      if (!running || pid == 0) return;
      // The cancel goes through a second connection, as this one is busy with the update. mu is
      // held meanwhile, so `running` cannot turn false between the check and the cancel.
      Status c = d_.rdb->ExecSys([&](db::Handle& other) -> Status {
        auto r = other.Query("SELECT pg_cancel_backend(?::int)", {pid});
        if (!r) return std::unexpected(r.error());
        return Ok();
      });
      if (!c) TVL_LOGW("subtree rename: the running update was not cancelled: {}", c.error().msg);
    });
    // A cancel that arrives before the statement starts has nothing to stop, so a stop requested
    // by now is caught here.
    if (token.stop_requested()) return Err("subtree rename superseded");
    auto n = h.Exec(sql, params);
    {
      std::lock_guard l(mu);
      // Cleared under mu as soon as the statement returns. A later stop then sends nothing, and
      // the end of the transaction is not hit by a cancel meant for the update.
      running = false;
    }
    if (!n) return std::unexpected(n.error());
    total += *n;
    return Ok();
  });
}

// Moves the paths of all rows below a renamed folder. It registers itself in rename_ctl_,
// cancelling an older run for the same folder, and then updates the rows source by source, in one
// statement or in groups. It returns true when done or when a newer rename has taken over, and
// false when the event has to be tried again.
bool MetaEvents::HandleRenameRecursion(RawFileEvent& ev) {
  TVL_LOGD("新的目录重命名事件, dir: {}", ev.fullPath);
  const std::string key = fmt::format("{}_{}", ev.fsDev, ev.inode);
  const std::string t = EdgeTable(ev.poolName);
  auto cancel = std::make_shared<std::stop_source>();
  std::vector<std::string> sources;
  {
    std::lock_guard l(rename_mu_);
    auto it = rename_ctl_.find(key);
    if (it != rename_ctl_.end()) {
      TVL_LOGD("存在目录重命名事件, 取消上一次操作, 最新dir: {}", ev.fullPath);
      // While /a to /b is running, /b to /c may arrive. Some rows are at /b already and others
      // still at /a, so the new run takes both as sources: the old destination first, then the old
      // run's own sources.
      sources.push_back(it->second.full_path);
      sources.insert(sources.end(), it->second.src_paths.begin(), it->second.src_paths.end());
      // The stop callbacks run on this thread, with rename_mu_ held. They must therefore not take
      // rename_mu_; the one in RunSubtreeStatement locks only its own mutex.
      it->second.cancel->request_stop();
    } else {
      sources.push_back(ev.srcFullPath);
    }
    rename_ctl_[key] = RenameControl{cancel, sources, ev.fullPath};
  }
  auto token = cancel->get_token();
  auto fail = [&](const std::string& why) {
    TVL_LOGE("handleRenameRecursionEvent err: {}", why);
    std::lock_guard l(rename_mu_);
    auto it = rename_ctl_.find(key);
    // The entry is removed only if it still holds this run's stop source. After a takeover it
    // belongs to the newer run.
    if (it != rename_ctl_.end() && it->second.cancel == cancel) rename_ctl_.erase(it);
    return false;
  };
  auto superseded = [&] {
    TVL_LOGD("目录重命名被取消, srcFullPaths: {}", fmt::join(sources, ","));
    // True, because the newer run has taken over the sources and nothing is left for this event.
    // The entry in rename_ctl_ is left to that run.
    return true;
  };
  const auto began = std::chrono::steady_clock::now();
  std::atomic<int64_t> total{0};
  const std::string& dest = ev.fullPath;
  for (const auto& s : sources) {
    // After /a to /b and back to /a the sources are /b and /a with destination /a. Rows still at
    // /a are right already, so only /b is worked through.
    if (s.empty() || s == dest) continue;
    TVL_LOGD("处理目录重命名[{}]->[{}]", s, dest);
    const std::string pattern = vfs::LikeEscape(s) + "/%";
    int64_t count = 0;
    // A count that cannot be read is a failure, not an empty folder: the event is
    // tried again rather than applied with its rows left behind.
    Status cs = d_.rdb->Exec(ev.ugn, [&](db::Handle& h) -> Status {
      auto r = h.Query(fmt::format("SELECT count(*) FROM {} WHERE full_path LIKE ?", t), {pattern});
      if (!r) return std::unexpected(r.error());
      if (!r->Empty()) count = r->Int(0, 0);
      return Ok();
    });
    // Here and below the token is checked before the status. A cancelled statement ends in an
    // error too, and taking it for a failure would have a superseded event tried again.
    if (token.stop_requested()) return superseded();
    if (!cs) return fail(cs.error().msg);
    if (count == 0) continue;
    if (count < kRenameGroupSize) {
      auto [sql, params] = SubtreeUpdate(t, s, dest, "");
      Status st = RunSubtreeStatement(ev.ugn, sql, params, token, total);
      if (token.stop_requested()) return superseded();
      if (!st) return fail(st.error().msg);
      continue;
    }
    struct Group {
      int64_t batch = 0, start = 0, end = 0;
    };
    std::vector<Group> groups;
    // Rounded up: with a group size of 1000, 2500 rows would give (2500 + 999) / 1000 = 3 groups,
    // which NTILE fills with 834, 833 and 833 rows. As it orders by id, the id ranges of the
    // groups do not overlap.
    const int64_t n_groups = (count + kRenameGroupSize - 1) / kRenameGroupSize;
    Status gs = d_.rdb->Exec(ev.ugn, [&](db::Handle& h) -> Status {
      groups.clear();
      // SET LOCAL: the setting ends with this transaction (behind PgBouncer the server
      // connection goes on to other clients).
      if (auto w = h.Exec("SET LOCAL work_mem = '8MB'"); !w) return std::unexpected(w.error());
      auto r = h.Query(fmt::format("SELECT batch_id, min(id) AS start_id, max(id) AS end_id FROM (SELECT id, "
                                   "NTILE(?::int) OVER (ORDER BY id) AS batch_id FROM {} WHERE full_path LIKE ?) g "
                                   "GROUP BY batch_id ORDER BY batch_id",
                                   t),
                       {n_groups, pattern});
      if (!r) return std::unexpected(r.error());
      for (int i = 0; i < r->Size(); ++i) groups.push_back({r->Int(i, 0), r->Int(i, 1), r->Int(i, 2)});
      return Ok();
    });
    if (token.stop_requested()) return superseded();
    if (!gs) return fail(gs.error().msg);
    // An id range can also contain rows of other folders. The path pattern stays in the WHERE
    // clause, so these are left alone.
    auto [sql, params] = SubtreeUpdate(t, s, dest, " AND id BETWEEN ? AND ?");
    // Up to kRenameGroupsInFlight groups at once: the next starts when one ends.
    std::mutex slot_mu;
    std::condition_variable slot_cv;
    size_t in_flight = 0;
    concurrent::ErrGroup eg(token);
    bool stopped = false;
    for (const Group& g : groups) {
      {
        std::unique_lock l(slot_mu);
        slot_cv.wait(l, [&] { return in_flight < kRenameGroupsInFlight; });
        // The slot is taken before the stop checks, as the wait may have been long. If the group
        // is not started, the slot is given back.
        ++in_flight;
      }
      // Cancelled by a newer rename, or a group failed: no further group starts.
      if (token.stop_requested() || eg.Token().stop_requested()) {
        std::lock_guard l(slot_mu);
        --in_flight;
        stopped = true;
        break;
      }
      auto group_token = eg.Token();
      // The task refers to locals of this loop body, which stay alive until eg.Wait() below. g and
      // the token are copied, since both change or end with each turn of the loop.
      concurrent::SafeGoWithErrGroup(eg, [&, g, group_token]() -> Status {
        struct Slot {
          std::mutex& mu;
          std::condition_variable& cv;
          size_t& n;
          // Gives the slot back on each way out of the task, so a failed group cannot keep the
          // loop waiting.
          ~Slot() {
            std::lock_guard l(mu);
            --n;
            cv.notify_all();
          }
        } slot{slot_mu, slot_cv, in_flight};
        // Each group adds its own id range, so it needs its own copy of the shared parameters.
        db::Params p = params;
        p.emplace_back(g.start);
        p.emplace_back(g.end);
        return RunSubtreeStatement(ev.ugn, sql, p, group_token, total);
      });
    }
    Status ws = eg.Wait();
    if (token.stop_requested()) return superseded();
    if (!ws) return fail(ws.error().msg);
    // Reached when the loop ended early without an error from the group: some ranges were not
    // updated, so the event must not count as applied.
    if (stopped) return fail("subtree rename stopped");
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  TVL_LOGD("目录重命名更新完成, 总共处理数据: {} 条, 耗时 {} ms", total.load(), ms);
  if (d_.app_events) {
    // The task gets a copy, as ev belongs to the caller. It also uses `this`, so the object has to
    // outlive the tasks it has started.
    RawFileEvent copy = ev;
    Go([this, copy] { SendRecursionRenameEvents(copy); });
  }
  // The entry stays until the updates are done. A rename arriving before this point still takes
  // over the sources, which then match no rows and are skipped by the count.
  std::lock_guard l(rename_mu_);
  auto it = rename_ctl_.find(key);
  if (it != rename_ctl_.end() && it->second.cancel == cancel) rename_ctl_.erase(it);
  return true;
}

// Tells the app about each type 1 file below a moved folder, reading the rows at their new paths.
// It therefore has to run after the subtree update.
void MetaEvents::SendRecursionRenameEvents(const RawFileEvent& ev) {
  if (!d_.app_events) return;
  const std::string t = EdgeTable(ev.poolName);
  const std::string& s0 = ev.srcFullPath;
  const std::string& dest = ev.fullPath;
  uint8_t h_ignore = GetFileIgnoreStatus(s0);
  Status st = d_.rdb->Exec(ev.ugn, [&](db::Handle& h) -> Status {
    auto rows = h.Query(fmt::format("SELECT inode, full_path, has_avatar, ignore FROM {} WHERE type = 1 AND "
                                    "full_path LIKE ? ORDER BY id",
                                    t),
                        {vfs::LikeEscape(dest) + "/%"});
    if (!rows) return std::unexpected(rows.error());
    for (int i = 0; i < rows->Size(); ++i) {
      osentity::FileEvent fe;
      fe.UGN = ev.ugn;
      fe.Inode = uint64_t(rows->Int(i, 0));
      std::string path = rows->Text(i, 1);
      // The old path is rebuilt from the new one: with s0 = "/a" and dest = "/b", "/b/x.txt" gives
      // "/a/x.txt".
      std::string old = s0 + path.substr(dest.size());
      fe.WithAvatar = rows->Bool(i, 2);
      uint8_t ig = uint8_t(rows->Int(i, 3));
      // A folder coming out of the trash status makes its visible files additions. A file whose
      // status is now 2 is a deletion under its old path, and that path then also forms the UFI.
      // The remaining files are renames.
      if (h_ignore == 2) {
        fe.Action = ig == 0 ? kAppAdd : kAppRename;
        if (ig != 0) fe.SrcFullPath = old;
        fe.FullPath = path;
      } else if (ig == 2) {
        fe.Action = kAppDelete;
        fe.FullPath = old;
      } else {
        fe.Action = kAppRename;
        fe.SrcFullPath = old;
        fe.FullPath = path;
      }
      fe.UFI = PoolMetaUFI(ev.poolName, fe.FullPath);
      fe.SrcUFI = PoolMetaUFI(ev.poolName, fe.SrcFullPath);
      d_.app_events(std::move(fe));
    }
    return Ok();
  });
  if (!st) TVL_LOGE("sendRecursionRenameEvent err: {}", st.error().msg);
}

// Builds the path from the bottom up. For file f in folder b in folder a below the root it goes
// from "/f" to "/b/f" to "/a/b/f". A folder without a row on the way gives an empty string, as
// does a failed lookup.
std::string MetaEvents::ChainPath(const osentity::UserGroupNamespace& ugn, const std::string& t, uint64_t root_ino,
                                  uint64_t parent, const std::string& name) {
  std::string path = "/" + name;
  (void)d_.rdb->Exec(ugn, [&](db::Handle& h) -> Status {
    path = "/" + name;
    uint64_t p = parent;
    // Bounded: a loop in the rows (a folder recorded below itself) gives no path.
    for (int depth = 0; depth < 4096 && p != root_ino; ++depth) {
      auto r = h.Query(fmt::format("SELECT name, parent FROM {} WHERE inode = ? AND type = 2 ORDER BY id LIMIT 1", t),
                       {int64_t(p)});
      if (!r || r->Empty()) {
        path.clear();
        return Ok();
      }
      path = "/" + r->Text(0, 0) + path;
      p = uint64_t(r->Int(0, 1));
    }
    // The loop also ends by its depth limit; a path that has not reached the root is dropped.
    if (p != root_ino) path.clear();
    return Ok();
  });
  return path;
}

// Records times, length and has_avatar of a written file in all rows of its inode. The file is
// looked for at its recorded path first and then at the one its parents give. If both fail, the
// recorded folder decides: still there, the event is done; gone, it waits.
MetaEvents::Applied MetaEvents::HandleWriteFinish(RawFileEvent& ev) {
  const std::string t = EdgeTable(ev.poolName);
  std::vector<int64_t> ids;
  std::string mime_group, ext, path, first_name;
  uint64_t first_parent = 0;
  uint8_t ignore = 0;
  Status st = d_.rdb->Exec(ev.ugn, [&](db::Handle& h) -> Status {
    ids.clear();
    auto rows = h.Query(
        fmt::format("SELECT id, mime_group, ext, full_path, ignore, parent, name FROM {} WHERE inode = ? ORDER BY id", t),
        {int64_t(ev.inode)});
    if (!rows) return std::unexpected(rows.error());
    // No row leaves `ids` empty, which the check after the transaction turns into ok: there is
    // nothing to update.
    if (rows->Empty()) return Ok();
    for (int i = 0; i < rows->Size(); ++i) ids.push_back(rows->Int(i, 0));
    mime_group = rows->Text(0, 1);
    ext = rows->Text(0, 2);
    path = rows->Text(0, 3);
    ignore = uint8_t(rows->Int(0, 4));
    first_parent = uint64_t(rows->Int(0, 5));
    first_name = rows->Text(0, 6);
    ev.fullPath = path;
    if (path.empty()) return Postpone("[WriteFinish-{}]不满足要求,延后操作", ev.inode);
    return Ok();
  });
  if (!st) return {};
  if (ids.empty()) return {.ok = true};
  EdgeRow r;
  r.inode = ev.inode;
  if (!FillStatInfo(r, ev.ugn, ev.poolName, path, true)) {
    // The recorded path may be behind a folder move whose subtree update has not
    // reached this row yet (the folder's own row moves at once). The parent and name
    // columns stay right through such a move: the file's place now is read from its
    // chain of parents.
    std::string now = ChainPath(ev.ugn, t, ev.rootIno, first_parent, first_name);
    if (now.empty() || now == path || !FillStatInfo(r, ev.ugn, ev.poolName, now, true)) {
      // Not found either way while the recorded folder is gone from disk: the move of
      // a folder above the file is not in the rows yet. Applied now, the file's size
      // would never be recorded; the event waits for the move instead (after the
      // removal of a folder its retries end with nothing to do).
      struct stat ps {};
      std::string folder = sutils::RootPath(sutils::JoinPath({ev.ugn.GetRealPrefix(ev.poolName), ParentDir(path)}));
      if (::lstat(folder.c_str(), &ps) < 0) {
        TVL_LOGD("[WriteFinish-{}]所在目录已移动,延后操作", ev.inode);
        return {};
      }
      return {.ok = true};
    }
    // The path found through the parents serves this event only. full_path is not part of the
    // UPDATE below and is left to the subtree update.
    path = now;
  }
  r.has_avatar = IfFileHasAvatar(mime_group, ext, r.length);
  std::optional<osentity::FileEvent> app;
  if (ignore == 0) {
    osentity::FileEvent fe;
    fe.Inode = ev.inode;
    fe.Action = kAppAdd;
    fe.FullPath = path;
    fe.WithAvatar = r.has_avatar;
    app = fe;
  }
  std::string id_list = "{";
  // Gives "{7,9}" for the ids 7 and 9, one array parameter however many rows the inode has.
  for (size_t i = 0; i < ids.size(); ++i) id_list += (i ? "," : "") + std::to_string(ids[i]);
  id_list += "}";
  st = d_.rdb->Exec(ev.ugn, [&](db::Handle& h) -> Status {
    auto u = h.Exec(fmt::format("UPDATE {} SET atime = ?, mtime = ?, ctime = ?, length = ?, has_avatar = ? "
                                "WHERE id = ANY(?::bigint[])",
                                t),
                    {r.atime, r.mtime, r.ctime, r.length, r.has_avatar, id_list});
    if (!u) return std::unexpected(u.error());
    return Ok();
  });
  if (!st) return {};
  return {.ok = true, .app = app};
}

}  // namespace tvl::fsevent
