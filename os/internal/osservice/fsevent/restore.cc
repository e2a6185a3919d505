/*
 * Several routes lead to one writer: a restore request, the start-up refresh and the repair of a
 * raw event each write rows through DoRestoreMetaByStat, which turns a stat result into an update
 * or insert of one edge row. A raw event climbs in steps: first the single entry below its
 * parent's recorded path, then a search for the parent by inode and a rebuild of that folder, and
 * last the removal of rows recorded under a parent that was not found. The mutex covers only the
 * two key sets, so database and disk work runs outside it while a held key keeps overlapping work
 * away. App events are sent after the database call has returned.
 */
#include "os/internal/osservice/fsevent/restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/concurrent/safe_go.h"
#include "common/log/log.h"
#include "common/osentity/notify.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/path.h"
#include "common/sutils/probe/probe.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/fsevent/edge_row.h"
#include "os/internal/osservice/vfs/tarve_meta.h"

namespace tvl::fsevent {

namespace {

// Values for the action of outgoing app events. The action numbers of incoming raw events are a
// separate set, tested directly in RestoreByRawFileEvent.
constexpr int kAppAddAction = 1;
constexpr int kAppDeleteAction = 2;

// The pool is not part of the key, so rebuilds of the same folder of one space on two pools also
// exclude each other.
std::string SpaceKey(const osentity::UserGroupNamespace& ugn) { return ugn.Owner() + "-" + ugn.Namespace; }

// True when every folder above `rel` (space-relative, rooted, clean) is a real folder
// below `prefix`, not a link.
bool ParentsAreFolders(const std::string& prefix, const std::string& rel) {
  // Only components followed by a slash are tested: "/a/b/c" checks "/a" and "/a/b" and leaves "c"
  // to the caller's own lstat. For "/a" or "/" nothing is tested and the result is true.
  std::string walk;
  size_t i = 1;
  while (true) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) return true;
    walk += "/" + rel.substr(i, j - i);
    struct stat st {};
    if (::lstat((prefix + walk).c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) return false;
    i = j + 1;
  }
}

}  // namespace

// stat follows a link at the prefix itself, unlike the lstat calls used for entries below it.
uint64_t SpaceRootIno(const osentity::UserGroupNamespace& ugn, const std::string& pool) {
  struct stat st {};
  if (::stat(sutils::RootPath(ugn.GetRealPrefix(pool)).c_str(), &st) < 0) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

// The default is filled in once here, so drop_cache is called without a null test; notify, users
// and app_events may stay null and are tested where they are used.
RestoreHolder::RestoreHolder(Deps d) : d_(std::move(d)) {
  if (!d_.drop_cache) d_.drop_cache = [] { sutils::DropCache(3); };
}

// Test and insert happen under one lock, so two threads cannot both claim a key. A caller that
// gets false must not call Remove, because the key belongs to another holder.
bool RestoreHolder::TryAdd(std::set<std::string>& set, const std::string& key, bool ancestors) {
  std::lock_guard l(mu_);
  if (ancestors) {
    for (const auto& k : set)
      if (sutils::IsSubDir(k, key)) return false;
  } else if (set.contains(key)) {
    return false;
  }
  set.insert(key);
  return true;
}

void RestoreHolder::Remove(std::set<std::string>& set, const std::string& key) {
  std::lock_guard l(mu_);
  set.erase(key);
}

// The publish result is dropped on purpose: a rebuild goes on whether or not its notice could be
// delivered.
void RestoreHolder::Notice(const osentity::UserGroupNamespace& ugn, const std::string& title_key,
                           const std::string& content_key) {
  if (!d_.notify) return;
  osentity::NotifyData d;
  d.Source = "storagemana";
  d.Type = "normal";
  d.Title = title_key;  // translated by the receiver's catalogue
  d.Content = content_key;
  d.Init();
  osentity::CommonNotify n;
  n.EventName = "server_notice";
  // The payload copies the fields as they stand after Init, so a field set on d below this point
  // would not reach the receiver.
  n.Payload = nlohmann::json{{"id", d.UUID},         {"sendTime", d.SendTime}, {"status", d.Status},
                             {"bizFunc", d.BizFunc}, {"bizArgs", d.BizArgs},   {"source", d.Source},
                             {"type", d.Type},       {"title", d.Title},       {"content", d.Content}};
  n.Persist = true;
  (void)d_.notify->PublishToUGN(ugn, n);
}

// The finish notice and the cache drop also follow a failed or skipped rebuild; the outcome itself
// shows only in the log.
void RestoreHolder::RestoreByUgnAndPath(const osentity::UserGroupNamespace& ugn, uint64_t root_ino,
                                        const osentity::RestoreMetaParam& param) {
  Notice(ugn, "message.notify.metadata_restore_start_title", "message.notify.metadata_restore_start_content");
  const std::string prefix = sutils::RootPath(ugn.GetRealPrefix(param.PoolName));
  const std::string rel = sutils::JoinPath({"/", param.RestoreDir});
  std::string real = rel == "/" ? prefix : prefix + rel;
  struct stat st {};
  // The entry is examined without following a link, and only below folders that are
  // folders of the space (no link on the way leads out of it).
  if (ParentsAreFolders(prefix, rel) && ::lstat(real.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      // A folder rebuild sends its own app events during the walk, so only the error is handled
      // here. A single file hands its event back and is sent in the branch below.
      if (auto r = DoRestoreParent(ugn, root_ino, param); !r) TVL_LOGE("RestoreByUgnAndPath err: {}", r.error().msg);
    } else {
      auto r = DoRestoreMetaByStat(ugn, param.PoolName, root_ino, st, rel);
      if (!r) {
        TVL_LOGE("RestoreByUgnAndPath err: {}", r.error().msg);
      } else if (*r && !param.OnlyMeta && d_.app_events) {
        // The first dereference opens the Result, the second the optional event. OnlyMeta holds
        // back the event, not the row, which is already written by now.
        d_.app_events(std::move(**r));
      }
    }
  }
  Notice(ugn, "message.notify.metadata_restore_finish_title", "message.notify.metadata_restore_finish_content");
  d_.drop_cache();
}

// The order matters: claim the folder, rewrite its chain, clear the rows below, then walk. A
// missing or non-folder link in the chain returns before anything is cleared. An error during the
// walk keeps the rows written so far, and entries not yet reached have no row until a later
// rebuild.
Status RestoreHolder::DoRestoreParent(const osentity::UserGroupNamespace& ugn, uint64_t root_ino,
                                      const osentity::RestoreMetaParam& param) {
  const std::string dir = sutils::JoinPath({"/", param.RestoreDir});
  const std::string key = dir == "/" ? SpaceKey(ugn) : sutils::JoinPath({SpaceKey(ugn), dir});
  // The key of the space's root is the space key itself; a folder's key lies below it.
  if (!TryAdd(restore_path_, key, true)) return Err(std::string(kErrRestoreBusy) + key);
  // Frees the key on each return path. It is built only after TryAdd succeeded, so a refused call
  // never releases the key of the running one.
  struct Release {
    RestoreHolder* h;
    std::string k;
    ~Release() { h->Remove(h->restore_path_, k); }
  } release{this, key};

  const std::string prefix = sutils::RootPath(ugn.GetRealPrefix(param.PoolName));
  // The chain from the root down to the folder itself, never through a link.
  std::string walk;
  // Splits the folder path into its components: "/a/b" gives "a" and "b", and walk then becomes
  // "/a" and "/a/b". For "/" the list is empty, so the space's root gets no row of its own.
  for (const auto& part : [&] {
         std::vector<std::string> parts;
         size_t i = 1;
         while (i < dir.size()) {
           size_t j = dir.find('/', i);
           if (j == std::string::npos) j = dir.size();
           parts.push_back(dir.substr(i, j - i));
           i = j + 1;
         }
         return parts;
       }()) {
    walk += "/" + part;
    struct stat st {};
    if (::lstat((prefix + walk).c_str(), &st) < 0) return Err(std::string(kErrChainMissing));
    if (!S_ISDIR(st.st_mode)) return Err(std::string(kErrChainNotDir));
    // The optional event in the result is ignored, since only folders get this far and add events
    // are made for type 1 entries alone.
    if (auto r = DoRestoreMetaByStat(ugn, param.PoolName, root_ino, st, walk); !r) return std::unexpected(r.error());
  }
  // Must come before the walk, which re-creates these rows. The folder's own row, just written as
  // the end of the chain, does not match the pattern and stays.
  CleanMetaByParentPath(ugn, param.PoolName, dir);

  // Depth first in name order, links not followed, the folder itself left out.
  std::function<Status(const std::string&)> visit = [&](const std::string& rel) -> Status {
    std::string real = rel == "/" ? prefix : prefix + rel;
    // O_NOFOLLOW together with O_DIRECTORY makes the open fail if the folder was replaced by a
    // link after its lstat, so the walk does not go through it.
    int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Err(fmt::format("open {}: {}", real, std::strerror(errno)));
    // From here a successful fdopendir owns the descriptor and closedir releases it; the explicit
    // close is needed only when fdopendir fails.
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return Err(fmt::format("opendir {}: {}", real, std::strerror(errno)));
    }
    // Names are read in full and the folder is closed before any recursion, so open descriptors do
    // not pile up with the depth of the tree.
    std::vector<std::string> names;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string child = rel == "/" ? "/" + n : rel + "/" + n;
      struct stat st {};
      // An entry that disappears between the listing and this call ends the whole walk with an
      // error.
      if (::lstat((prefix + child).c_str(), &st) < 0)
        return Err(fmt::format("lstat {}: {}", prefix + child, std::strerror(errno)));
      auto r = DoRestoreMetaByStat(ugn, param.PoolName, root_ino, st, child);
      if (!r) return std::unexpected(r.error());
      if (*r && !param.OnlyMeta && d_.app_events) d_.app_events(std::move(**r));
      // The status comes from lstat, so a link to a folder gets a row like any other entry but is
      // not entered.
      if (S_ISDIR(st.st_mode)) {
        if (auto s = visit(child); !s) return s;
      }
    }
    return Ok();
  };
  return visit(dir);
}

// The row is found by its place (parent inode, type, name) and reused if there is one, otherwise
// inserted; in both cases other rows with the same inode go. An empty optional is a success
// without an event, for anything but a visible type 1 entry.
Result<std::optional<osentity::FileEvent>> RestoreHolder::DoRestoreMetaByStat(const osentity::UserGroupNamespace& ugn,
                                                                             const std::string& pool,
                                                                             uint64_t root_ino, const struct stat& st,
                                                                             const std::string& path) {
  EdgeRow r;
  r.inode = static_cast<uint64_t>(st.st_ino);
  r.type = TypeOfMode(st.st_mode);
  r.name = BaseName(path);
  r.full_path = path;
  r.parent_path = ParentDir(path);
  r.atime = Millis(st.st_atim);
  r.mtime = Millis(st.st_mtim);
  r.ctime = Millis(st.st_ctim);
  r.length = st.st_size;
  r.ignore = GetFileIgnoreStatus(path);
  // The parent's inode is taken from the disk, not from the table. "/a.txt" gets root_ino, while
  // "/p/a.txt" gets the inode of "/p"; if that folder cannot be read, the error returns before any
  // row is touched.
  if (r.parent_path == "/" || r.parent_path == ".") {
    r.parent = root_ino;
  } else {
    struct stat ps {};
    std::string parent_real = sutils::RootPath(sutils::JoinPath({ugn.GetRealPrefix(pool), r.parent_path}));
    if (::stat(parent_real.c_str(), &ps) < 0) return Err(fmt::format("恢复失败,父级元数据不存在[{}]", r.parent_path));
    r.parent = static_cast<uint64_t>(ps.st_ino);
  }
  FillMimeType(r);
  // Has to follow FillMimeType, as nothing else here sets the mime_group and ext it reads.
  r.has_avatar = IfFileHasAvatar(r.mime_group, r.ext, r.length);
  const std::string t = EdgeTable(pool);
  Status s = d_.rdb->Exec(ugn, [&](db::Handle& h) -> Status {
    TVL_LOGD("[恢复]修复元数据[{}]", r.full_path);
    auto place = h.Query(fmt::format("SELECT id FROM {} WHERE parent = ? AND type = ? AND name = ? LIMIT 1", t),
                         {int64_t(r.parent), int64_t(r.type), r.name});
    if (!place) return std::unexpected(place.error());
    if (!place->Empty()) {
      int64_t id = place->Int(0, 0);
      // Keeps one row per inode. Say inode 70 is recorded as row 3 at "/a", and its present place
      // "/b" is held by row 9: row 3 is deleted and row 9 then takes inode 70.
      if (auto d = h.Exec(fmt::format("DELETE FROM {} WHERE inode = ? AND id <> ?", t), {int64_t(r.inode), id}); !d)
        return std::unexpected(d.error());
      // parent, type and name are left out because the lookup matched on them. Updating in place
      // keeps the row's id.
      auto u = h.Exec(fmt::format("UPDATE {} SET inode = ?, full_path = ?, parent_path = ?, mime_group = ?, "
                                  "mime_detail = ?, other_mime = ?, ext = ?, atime = ?, mtime = ?, ctime = ?, "
                                  "length = ?, has_avatar = ?, ignore = ? WHERE id = ?",
                                  t),
                      {int64_t(r.inode), r.full_path, r.parent_path, r.mime_group, r.mime_detail, r.other_mime, r.ext,
                       r.atime, r.mtime, r.ctime, r.length, r.has_avatar, int64_t(r.ignore), id});
      if (!u) return std::unexpected(u.error());
      return Ok();
    }
    // No row holds this place, so any row of the inode is a record of some other place, such as
    // the path before a move, and goes before the insert.
    if (auto d = h.Exec(fmt::format("DELETE FROM {} WHERE inode = ?", t), {int64_t(r.inode)}); !d)
      return std::unexpected(d.error());
    auto n = InsertEdge(h, pool, r, false);
    if (!n) return std::unexpected(n.error());
    return Ok();
  });
  if (!s) return std::unexpected(s.error());
  if (r.type != 1 || r.ignore != 0) return std::optional<osentity::FileEvent>{};
  osentity::FileEvent fe;
  fe.UGN = ugn;
  // Pool "tank" and path "/photos/a.jpg" give "/ufi/pool-meta/tank/photos/a.jpg".
  fe.UFI = sutils::JoinPath({"/ufi/pool-meta/", pool, r.full_path});
  fe.Inode = r.inode;
  fe.FullPath = r.full_path;
  fe.Action = kAppAddAction;
  fe.WithAvatar = r.has_avatar;
  return std::optional<osentity::FileEvent>(std::move(fe));
}

// For "/photos" the pattern is "/photos/%": it takes "/photos/a" and "/photos/x/b", but neither
// "/photos" itself nor "/photos2". The root is special-cased because "/" + "/%" would match no
// normal path. Node rows are not touched here.
void RestoreHolder::CleanMetaByParentPath(const osentity::UserGroupNamespace& ugn, const std::string& pool,
                                          const std::string& dir) {
  // The folder's own text is escaped, so "/a_b" never matches the rows of "/axb".
  std::string pattern = (dir == "/" ? "" : vfs::LikeEscape(dir)) + "/%";
  (void)d_.rdb->Exec(ugn, [&](db::Handle& h) -> Status {
    auto d = h.Exec(fmt::format("DELETE FROM {} WHERE full_path LIKE ?", EdgeTable(pool)), {pattern});
    if (!d) return std::unexpected(d.error());
    return Ok();
  });
}

// Follows the recorded parent inodes rather than paths, so it works when the folder's place is
// unknown. Rows below a child go before the child's own, and the rows of parent_ino itself are
// kept.
void RestoreHolder::RecursionClean(const osentity::UserGroupNamespace& ugn, const std::string& pool,
                                   uint64_t parent_ino) {
  std::vector<std::pair<uint64_t, int>> children;
  (void)d_.rdb->Exec(ugn, [&](db::Handle& h) -> Status {
    auto rows = h.Query(fmt::format("SELECT inode, type FROM {} WHERE parent = ?", EdgeTable(pool)),
                        {int64_t(parent_ino)});
    if (!rows) return std::unexpected(rows.error());
    for (int i = 0; i < rows->Size(); ++i) children.emplace_back(uint64_t(rows->Int(i, 0)), int(rows->Int(i, 1)));
    return Ok();
  });
  for (const auto& [ino, type] : children) {
    // A row that names itself as its parent would otherwise recurse without end.
    if (type == 2 && ino != parent_ino) RecursionClean(ugn, pool, ino);
    (void)d_.rdb->Exec(ugn, [&](db::Handle& h) -> Status {
      if (auto d = h.Exec(fmt::format("DELETE FROM {} WHERE inode = ?", NodeTable(pool)), {int64_t(ino)}); !d)
        return std::unexpected(d.error());
      if (auto d = h.Exec(fmt::format("DELETE FROM {} WHERE inode = ?", EdgeTable(pool)), {int64_t(ino)}); !d)
        return std::unexpected(d.error());
      return Ok();
    });
  }
}

// Both false and an error send RestoreByRawFileEvent on to the search for the parent; only true
// ends the repair.
Result<bool> RestoreHolder::DoRestoreAddOne(const std::string& parent_path, const osservice::RawFileEvent& ev) {
  if (ev.inode == ev.rootIno) return Err(std::string(kErrRootNode));
  std::string rel = JoinRel(parent_path, ev.name);
  std::string real = sutils::RootPath(sutils::JoinPath({ev.ugn.GetRealPrefix(ev.poolName), rel}));
  struct stat st {};
  // The inode must match as well as the name: if the event is for inode 70 but "a.jpg" on disk is
  // now inode 88, the name belongs to another entry and no row is written from it.
  if (::stat(real.c_str(), &st) < 0 || static_cast<uint64_t>(st.st_ino) != ev.inode) return false;
  auto r = DoRestoreMetaByStat(ev.ugn, ev.poolName, ev.rootIno, st, rel);
  if (!r) return std::unexpected(r.error());
  if (*r && d_.app_events) d_.app_events(std::move(**r));
  return true;
}

// A row is removed only if it sits at the event's place, carries the event's inode and its path is
// gone from disk. The whole decision is made inside one Exec; the delete events follow after it.
void RestoreHolder::DoRestoreDelOne(const osservice::RawFileEvent& ev) {
  if (ev.inode == ev.rootIno) return;
  // The bare name is the fallback for the ignore test and the event; the recorded full path
  // replaces it when a row is found.
  std::string path = ev.name;
  const std::string pool = ev.poolName;
  const std::string t = EdgeTable(pool);
  // Visible files that went with a removed folder.
  std::vector<std::pair<uint64_t, std::string>> gone_below;
  (void)d_.rdb->Exec(ev.ugn, [&](db::Handle& h) -> Status {
    // Starts from an empty list, so a repeated run of this callback could not announce a file
    // twice.
    gone_below.clear();
    auto rows = h.Query(fmt::format("SELECT id, inode, full_path FROM {} WHERE parent = ? AND type = ? AND name = ? "
                                    "ORDER BY id LIMIT 1",
                                    t),
                        {int64_t(ev.parentIno), int64_t(ev.fileType), ev.name});
    if (!rows || rows->Empty()) return Ok();
    std::string fp = rows->Text(0, 2);
    if (!fp.empty()) path = fp;
    // A different inode means that the name was taken over by a newer entry, whose row has to
    // stay.
    if (uint64_t(rows->Int(0, 1)) != ev.inode) return Ok();
    struct stat st {};
    // lstat succeeds for a dangling link too, so anything present at the recorded path keeps the
    // row.
    if (!fp.empty() &&
        ::lstat(sutils::RootPath(sutils::JoinPath({ev.ugn.GetRealPrefix(pool), fp})).c_str(), &st) == 0)
      return Ok();
    if (auto d = h.Exec(fmt::format("DELETE FROM {} WHERE id = ?", t), {rows->Int(0, 0)}); !d)
      return std::unexpected(d.error());
    if (auto d = h.Exec(fmt::format("DELETE FROM {} WHERE inode = ?", NodeTable(pool)), {int64_t(ev.inode)}); !d)
      return std::unexpected(d.error());
    // A folder that is gone from disk takes everything below it: the removals of its
    // entries never come when the folder left the space whole (moved out of it), and
    // the monitor may have lost some when the folder went before they were read.
    if (ev.fileType == 2 && !fp.empty() && fp != "/") {
      const std::string pattern = vfs::LikeEscape(fp) + "/%";
      // RETURNING hands back the removed rows in the same statement; after the delete there would
      // be nothing left to query for the node rows and the events.
      auto below = h.Query(fmt::format("DELETE FROM {} WHERE full_path LIKE ? RETURNING inode, full_path, type, ignore", t),
                           {pattern});
      if (!below) return std::unexpected(below.error());
      std::vector<int64_t> inodes;
      for (int i = 0; i < below->Size(); ++i) {
        inodes.push_back(below->Int(i, 0));
        // The same condition under which DoRestoreMetaByStat makes an add event, so hidden files
        // and folders below are removed without a delete event.
        if (below->Int(i, 2) == 1 && below->Int(i, 3) == 0)
          gone_below.emplace_back(uint64_t(below->Int(i, 0)), below->Text(i, 1));
      }
      if (!inodes.empty()) {
        // Builds an array literal bound as one parameter: inodes 5 and 9 give "{5,9}". One
        // statement then clears the node rows however many there are.
        std::string list = "{";
        for (size_t i = 0; i < inodes.size(); ++i) list += (i ? "," : "") + std::to_string(inodes[i]);
        list += "}";
        if (auto d = h.Exec(fmt::format("DELETE FROM {} WHERE inode = ANY(?::bigint[])", NodeTable(pool)), {list}); !d)
          return std::unexpected(d.error());
      }
    }
    return Ok();
  });
  if (!d_.app_events) return;
  auto announce = [&](uint64_t inode, const std::string& p) {
    osentity::FileEvent fe;
    fe.UGN = ev.ugn;
    fe.UFI = sutils::JoinPath({"/ufi/pool-meta/", pool, p});
    fe.Inode = inode;
    fe.FullPath = p;
    fe.Action = kAppDeleteAction;
    d_.app_events(std::move(fe));
  };
  // Files below are announced before the entry itself and do not depend on its ignore status,
  // which is tested only afterwards.
  for (const auto& [inode, p] : gone_below) announce(inode, p);
  if (GetFileIgnoreStatus(path) == 1) return;
  announce(ev.inode, path);
}

// Action 2 goes to the delete path and action 5 is left alone; other actions try the entry first
// and the parent folder second.
void RestoreHolder::RestoreByRawFileEvent(const osservice::RawFileEvent& ev) {
  if (ev.action == 2) {
    DoRestoreDelOne(ev);
    return;
  }
  if (ev.action == 5) return;
  std::string parent_path;
  // The test for zero keeps an event with both inodes 0 from being taken for an entry of the
  // space's root.
  if (ev.parentIno == ev.rootIno && ev.parentIno != 0) {
    parent_path = "/";
  } else if (ev.parentIno != 0) {
    (void)d_.rdb->Exec(ev.ugn, [&](db::Handle& h) -> Status {
      auto rows = h.Query(fmt::format("SELECT full_path FROM {} WHERE inode = ? ORDER BY id DESC LIMIT 1",
                                      EdgeTable(ev.poolName)),
                          {int64_t(ev.parentIno)});
      // With no row or a failed query parent_path stays empty, which skips the first level and
      // widens the later search to the whole space.
      if (rows && !rows->Empty()) parent_path = rows->Text(0, 0);
      return Ok();
    });
  }
  if (!parent_path.empty()) {
    TVL_LOGW("[恢复]触发一级恢复,节点[{}]", ev.inode);
    // The entry not found below the parent's recorded path means that the parent
    // moved: the search by the parent's inode below takes over.
    if (auto s = DoRestoreAddOne(parent_path, ev); s && *s) {
      TVL_LOGI("[恢复成功]一级恢复成功,节点[{}]", ev.inode);
      return;
    } else if (!s) {
      TVL_LOGE("[恢复失败]一级恢复失败,节点[{}],错误: {}", ev.inode, s.error().msg);
    } else {
      TVL_LOGW("[恢复失败]一级恢复失败,节点[{}],错误: {}", ev.inode, "not found below the recorded parent path");
    }
  }
  const std::string key = ev.poolName + "_" + std::to_string(ev.parentIno);
  // Several failed events often share one parent. The first to claim the key searches and rebuilds
  // the folder; the others return at once instead of starting the same long search.
  if (!TryAdd(find_parent_, key, false)) return;
  struct Release {
    RestoreHolder* h;
    std::string k;
    ~Release() { h->Remove(h->find_parent_, k); }
  } release{this, key};
  const std::string prefix = sutils::RootPath(ev.ugn.GetRealPrefix(ev.poolName));
  // The search starts one level above the recorded parent: for "/a/b" it covers everything below
  // "/a", which finds a folder renamed in place without scanning the whole space.
  std::string search = parent_path.empty() ? prefix : sutils::JoinPath({prefix, ParentDir(parent_path)});
  // -quit stops at the first match, so the output holds at most one path; the time limit bounds
  // the scan of a large tree.
  auto out = sutils::RunCmdWithRes(sutils::WithTimeout(
      sutils::Cmd("find", {search, "-type", "d", "-inum", std::to_string(ev.parentIno), "-print", "-quit"}),
      std::chrono::minutes(10)));
  std::string found = std::string(sutils::TrimRight(out.out, " \r\n"));
  // The slash is part of the test so that "/v/u10" does not count as lying below the prefix
  // "/v/u1".
  if (!found.empty() && (found == prefix || found.starts_with(prefix + "/"))) {
    TVL_LOGW("[恢复]触发二级恢复,目录[{}]", found);
    osentity::RestoreMetaParam p;
    p.PoolName = ev.poolName;
    // Cuts the prefix off again: "/v/u1/photos" with prefix "/v/u1" becomes "/photos", the
    // space-relative form that DoRestoreParent expects.
    p.RestoreDir = found == prefix ? "/" : found.substr(prefix.size());
    p.OnlyMeta = false;
    if (auto s = DoRestoreParent(ev.ugn, ev.rootIno, p); !s)
      TVL_LOGW("[恢复]二级恢复失败,错误: {}", s.error().msg);
    else
      TVL_LOGI("[恢复]二级恢复成功,目录[{}]", found);
    return;
  }
  TVL_LOGW("[恢复]二级恢复失败,在路径[{}]下未发现父级节点[{}]", search, ev.parentIno);
  // With the parent not found, the rows recorded below it are dropped.
  RecursionClean(ev.ugn, ev.poolName, ev.parentIno);
}

// The marker is removed only after all tasks have finished, so a process that stops midway repeats
// the refresh at its next start. Errors inside a space are only logged and do not keep the marker.
// The call blocks until then.
void RestoreHolder::CheckAndRefreshAllMeta() {
  std::string marker = sutils::RootPath(kRefreshMetaMarker);
  struct stat st {};
  // Tested before the wait, so a start without a marker is not delayed. A folder of that name does
  // not count.
  if (::stat(marker.c_str(), &st) < 0 || S_ISDIR(st.st_mode)) return;
  std::this_thread::sleep_for(d_.refresh_wait);
  TVL_LOGD("进行元数据刷新...");
  std::vector<std::string> users = d_.users ? d_.users->ListUsername() : std::vector<std::string>{};
  if (!users.empty()) {
    // One shared space plus two for each user: two users give 1 + 2 * 2 = 5 tasks. Their space
    // keys differ, so the tasks do not refuse each other in TryAdd.
    std::vector<osentity::UserGroupNamespace> spaces{{.Username = "group", .GroupName = "group", .Namespace = "common"}};
    for (const auto& u : users) {
      spaces.push_back({.Username = u, .GroupName = u, .Namespace = "main"});
      spaces.push_back({.Username = u, .GroupName = u, .Namespace = "private"});
    }
    concurrent::TaskGroup tg;
    for (const auto& s : spaces) {
      tg.Go([this, s](std::stop_token) {
        osentity::RestoreMetaParam p;
        p.PoolName = "syspool";
        p.RestoreDir = "/";
        p.OnlyMeta = true;
        RestoreByUgnAndPath(s, SpaceRootIno(s, "syspool"), p);
      });
    }
    tg.Wait();
  }
  ::unlink(marker.c_str());
}

}  // namespace tvl::fsevent
