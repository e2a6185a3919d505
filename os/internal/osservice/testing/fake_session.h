// A session of the pool file system over an in-memory space, for the tests of the file
// routes and of other callers of TvlFSService without a disk or a database.
//
//   auto s = std::make_shared<fakes::FakeSession>(ugn, "", journal);
//   auto ino = s->AddFile("/docs/a.txt");      // an entry on "disk"
//   s->AddRow("/docs/a.txt");                  // and its metadata row
//   fs->session = s;                           // FakeTvlFS hands it out
//
// Entries are kept by their cleaned space path, each with an inode of its own and a
// kind (folder or file); metadata rows by inode with their path; trash rows by inode.
// The operations change the maps as the pool file system changes the disk and the
// tables: a rename never replaces an entry, a folder moves with what lies below it, a
// missing entry is an error with the text of the real one. Every operation that
// changes something, and every one given a path in `fail`, is journalled as
// "<Operation>:<path or inode>"; a path in `fail` fails its operation with
// "injected failure". Thread-safe.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/file_meta.h"
#include "common/osentity/owner_triple.h"
#include "os/internal/osservice/testing/journal.h"
#include "os/internal/osservice/tvlfs_session.h"

namespace tvl::osservice::fakes {

// Keeps three separate maps behind one mutex: entries by path, metadata rows by inode and trash
// rows by inode. Renaming, trashing or removing an entry leaves its metadata row as it was, so a
// test that wants both to agree must also call the row operations or AddRow again. Public methods
// clean the path, take the mutex and then use private helpers. Make, Below, Move and Children
// expect it held, while StatOf and RowInode take it themselves; the mutex is not recursive, so
// mixing the two kinds up deadlocks. The session's operations are const, which is why the maps
// they change are mutable.
class FakeSession : public vfs::Session {
 public:
  // Make never stores "/" in the entries, so the code that needs the root's inode answers with
  // this constant. Generated inodes start at 100 and cannot collide with it.
  static constexpr uint64_t kRootIno = 2;

  // `journal` may be null (nothing journalled).
  FakeSession(osentity::UserGroupNamespace ugn, std::string pool, std::shared_ptr<Journal> journal = {})
      : ugn_(std::move(ugn)), pool_(std::move(pool)), j_(std::move(journal)) {}

  // ---- the space's contents ----
  // A file / folder at the path (its missing folders made too); returns its inode.
  uint64_t AddFile(std::string_view path) { return Add(path, false); }
  uint64_t AddDir(std::string_view path) { return Add(path, true); }
  // The metadata row of an entry that exists (as the file-event pipeline writes it).
  void AddRow(std::string_view path) {
    std::lock_guard l(mu_);
    auto it = entries_.find(vfs::CleanRooted(path));
    // The row is a snapshot of the path and kind at this moment, with both times 0. Calling it
    // again after a rename brings the path up to date but also resets the times; without an entry
    // nothing happens.
    if (it != entries_.end()) rows_[it->second.ino] = Row{it->first, it->second.dir, 0, 0};
  }
  // A row for an inode without an entry (records the pipeline has not cleaned up).
  void AddRowOnly(uint64_t ino, std::string_view path, bool dir = false) {
    std::lock_guard l(mu_);
    // The inode is the key, so a row already held under it is replaced, whatever its path was.
    rows_[ino] = Row{vfs::CleanRooted(path), dir, 0, 0};
  }
  bool Has(std::string_view path) const {
    std::lock_guard l(mu_);
    return entries_.contains(vfs::CleanRooted(path));
  }
  bool HasRow(std::string_view path) const {
    std::lock_guard l(mu_);
    const std::string c = vfs::CleanRooted(path);
    // Rows are keyed by inode, so finding one by path means scanning them all.
    return std::any_of(rows_.begin(), rows_.end(), [&](const auto& r) { return r.second.path == c; });
  }
  std::optional<uint64_t> InodeOf(std::string_view path) const {
    std::lock_guard l(mu_);
    auto it = entries_.find(vfs::CleanRooted(path));
    if (it == entries_.end()) return std::nullopt;
    return it->second.ino;
  }
  // The times a row holds (atime, mtime), none without a row.
  std::optional<std::pair<int64_t, int64_t>> RowTimes(uint64_t ino) const {
    std::lock_guard l(mu_);
    auto it = rows_.find(ino);
    if (it == rows_.end()) return std::nullopt;
    // These are the row's own times, changed by UpdateFileBasicInfo. Chtimes writes to the entry
    // instead and does not show here.
    return std::make_pair(it->second.atime, it->second.mtime);
  }
  size_t TrashRows() const {
    std::lock_guard l(mu_);
    return trash_.size();
  }

  // Paths whose operations fail with "injected failure".
  void Fail(std::string_view path) {
    std::lock_guard l(mu_);
    // Cleaned like the operations' own paths, so "docs/" and "/docs" can meet in one key. The
    // match is exact: a path marked here does not fail an operation on the folder above it. Marks
    // stay for the life of the session.
    fail_.insert(vfs::CleanRooted(path));
  }
  // What the streamed listing writes before it ends with `end` (each line as given).
  void SetStream(std::vector<std::string> lines, Status end) {
    std::lock_guard l(mu_);
    stream_lines_ = std::move(lines);
    stream_end_ = std::move(end);
  }

  // ---- vfs::Session ----
  const osentity::UserGroupNamespace& GetUserGroupNamespace() const override { return ugn_; }
  const std::string& GetPoolName() const override { return pool_; }
  uint64_t RootIno() const override { return kRootIno; }
  std::string GetRealPath(const std::vector<std::string>& parts) const override {
    std::string joined;
    for (const auto& p : parts) joined += "/" + p;
    // The root adds nothing, which avoids a trailing slash: parts {"docs", "a.txt"} give
    // "/fake-space/docs/a.txt", no parts give "/fake-space".
    return "/fake-space" + (vfs::CleanRooted(joined) == "/" ? std::string() : vfs::CleanRooted(joined));
  }
  bool FileExists(std::string_view path) const override {
    std::lock_guard l(mu_);
    auto it = entries_.find(vfs::CleanRooted(path));
    // A folder at the path answers false here, while PathExist accepts either kind.
    return it != entries_.end() && !it->second.dir;
  }
  bool PathExist(std::string_view path) const override { return Has(path); }
  void EnsureDirExist(const std::vector<std::string>& paths) const override {
    for (const auto& p : paths) (void)MkdirAll(p, 0755);
  }
  std::string GetCachePath(std::string_view path) const override {
    auto ino = InodeOf(path);
    // Built from the entry's inode, not from a metadata row. In a new session
    // AddFile("/docs/a.txt") gives "/docs" 100 and the file 101, so the cache path is
    // "/fake-cache/101"; a path without an entry gives an empty string.
    return ino ? GetCachePathByInode(*ino) : std::string();
  }
  std::string GetCachePathByInode(uint64_t inode) const override { return "/fake-cache/" + std::to_string(inode); }

  Status Mkdir(std::string_view path, mode_t) const override {
    const std::string c = vfs::CleanRooted(path);
    std::lock_guard l(mu_);
    if (entries_.contains(c)) return Err("mkdir " + c + ": File exists");
    if (!entries_.contains(ParentOf(c))) return Err("mkdir " + c + ": No such file or directory");
    entries_[c] = Entry{next_ino_++, true, 0, 0};
    return Ok();
  }
  Status MkdirAll(std::string_view path, mode_t) const override {
    std::lock_guard l(mu_);
    Make(vfs::CleanRooted(path), true);
    return Ok();
  }
  Result<vfs::Fd> Create(std::string_view) const override { return Err(std::string(kNotHere)); }
  Result<vfs::Fd> Open(std::string_view) const override { return Err(std::string(kNotHere)); }
  Result<vfs::Fd> OpenFile(std::string_view, int, mode_t) const override { return Err(std::string(kNotHere)); }
  Status Remove(std::string_view path) const override {
    const std::string c = vfs::CleanRooted(path);
    std::lock_guard l(mu_);
    // Noted before any check, so the journal also shows attempts that then fail, be it by
    // injection or because the entry is missing.
    Note("Remove:" + c);
    if (fail_.contains(c)) return Err(std::string(kInjected));
    if (!entries_.contains(c)) return Err("remove " + c + ": No such file or directory");
    // Only an empty folder can go this way; RemoveAll takes a folder with its contents.
    if (!Below(c).empty()) return Err("remove " + c + ": Directory not empty");
    entries_.erase(c);
    return Ok();
  }
  Status RemoveAll(std::string_view path) const override {
    const std::string c = vfs::CleanRooted(path);
    std::lock_guard l(mu_);
    Note("RemoveAll:" + c);
    if (fail_.contains(c)) return Err(std::string(kInjected));
    // Below returns copies of the keys, so erasing while walking them is valid. A path that does
    // not exist erases nothing and still ends Ok.
    for (const auto& p : Below(c)) entries_.erase(p);
    entries_.erase(c);
    return Ok();
  }
  Result<struct stat> Stat(std::string_view path) const override { return StatOf(path, "stat"); }
  Result<struct stat> Lstat(std::string_view path) const override { return StatOf(path, "lstat"); }
  Status Chmod(std::string_view, mode_t) const override { return Err(std::string(kNotHere)); }
  Status Chown(std::string_view, uid_t, gid_t) const override { return Err(std::string(kNotHere)); }
  Status Rename(std::string_view old_path, std::string_view new_path) const override {
    const std::string from = vfs::CleanRooted(old_path), to = vfs::CleanRooted(new_path);
    std::lock_guard l(mu_);
    Note("Rename:" + from + "->" + to);
    // Marking either end is enough to fail a rename, and the check comes before the maps are
    // touched.
    if (fail_.contains(from) || fail_.contains(to)) return Err(std::string(kInjected));
    if (!entries_.contains(from)) return Err("rename " + from + ": No such file or directory");
    // Renaming a path to itself also ends here, since the target is then the source's own entry.
    if (entries_.contains(to)) return Err("rename " + from + " " + to + ": File exists");
    // The target's missing folders are made first, so the moved entry has a parent. This happens
    // only after the checks, so a refused rename leaves no new folders behind.
    Make(ParentOf(to), true);
    Move(from, to);
    return Ok();
  }
  Result<std::vector<vfs::DirEntry>> ReadDir(std::string_view) const override { return Err(std::string(kNotHere)); }
  Result<std::vector<std::string>> ReadDirNames(std::string_view) const override {
    return Err(std::string(kNotHere));
  }
  Result<std::string> ReadFile(std::string_view) const override { return Err(std::string(kNotHere)); }
  Status WriteFile(std::string_view, std::string_view, mode_t) const override { return Err(std::string(kNotHere)); }
  Status Chtimes(std::string_view path, int64_t atime_ms, int64_t mtime_ms) const override {
    const std::string c = vfs::CleanRooted(path);
    std::lock_guard l(mu_);
    Note("Chtimes:" + c);
    if (fail_.contains(c)) return Err(std::string(kInjected));
    auto it = entries_.find(c);
    if (it == entries_.end()) return Err("chtimes " + c + ": No such file or directory");
    it->second.atime = atime_ms;
    it->second.mtime = mtime_ms;
    return Ok();
  }
  Result<uint64_t> RenameToTrash(std::string_view path) const override {
    const std::string c = vfs::CleanRooted(path);
    std::lock_guard l(mu_);
    Note("RenameToTrash:" + c);
    if (fail_.contains(c)) return Err(std::string(kInjected));
    auto it = entries_.find(c);
    if (it == entries_.end() || c == "/") return Err("lstat " + c + ": No such file or directory");
    // Copied out before Move, which erases this entry and leaves `it` invalid. The inode itself
    // survives the move, so the caller can use it as the key for SaveTrashFileInfo; no trash row
    // is written here.
    const uint64_t ino = it->second.ino;
    Make(std::string(vfs::kTrashDir), true);
    const std::string base = c.substr(c.rfind('/') + 1);
    std::string to = std::string(vfs::kTrashDir) + "/" + base;
    // Finds a free name by counting up: with "a.txt" already in the trash the next one becomes
    // "a.txt 1", then "a.txt 2". The number follows the whole name, extension included.
    for (int n = 1; entries_.contains(to); ++n) to = std::string(vfs::kTrashDir) + "/" + base + " " + std::to_string(n);
    Move(c, to);
    return ino;
  }
  Status EmptyTrash() const override {
    std::lock_guard l(mu_);
    Note("EmptyTrash");
    const std::string t(vfs::kTrashDir);
    for (const auto& p : Below(t)) entries_.erase(p);
    // The trash folder goes too; the next RenameToTrash makes it again. Trash rows are kept apart
    // and stay until DeleteTrashFileInfo or TruncateTrashFileInfo drops them.
    entries_.erase(t);
    return Ok();
  }
  Status Copy(std::string_view, std::string_view) const override { return Err(std::string(kNotHere)); }

  std::pair<int64_t, std::vector<osentity::TarveFileBasicInfoV2>> GetFileInfos(
      const osentity::FileListOptions& o) const override {
    std::lock_guard l(mu_);
    auto all = Children(o.ParentPath);
    const int64_t total = static_cast<int64_t>(all.size());
    std::vector<osentity::TarveFileBasicInfoV2> page;
    // A negative size asks for the count alone.
    if (o.PageSize < 0) return {total, page};
    const int64_t size = o.PageSize == 0 ? total : o.PageSize;
    // Pages count from 1, and 0 or less is read as the first. With 5 rows, size 2 and page 3,
    // `from` is 4 and one row is returned. Size 0 puts everything on page 1 and leaves later pages
    // empty.
    const int64_t from = std::max<int64_t>(o.Page - 1, 0) * size;
    for (int64_t i = from; i < total && i < from + size; ++i) page.push_back(all[static_cast<size_t>(i)]);
    return {total, page};
  }
  Status StreamGetFileInfos(const osentity::FileListOptions& o, const vfs::StreamSink& sink) const override {
    std::vector<std::string> lines;
    Status end = Ok();
    {
      std::lock_guard l(mu_);
      // The real rows are streamed only while no lines are set and the end is Ok. SetStream with
      // no lines and an error therefore gives an empty stream that fails, while no lines with Ok
      // is the same as never calling it.
      if (stream_lines_.empty() && stream_end_) {
        for (const auto& r : Children(o.ParentPath)) lines.push_back(nlohmann::json(r).dump() + "\n");
      } else {
        lines = stream_lines_;
      }
      end = stream_end_;
    }
    // Runs on copies with the mutex released, so a slow sink blocks nobody and a sink may call
    // back into this session.
    for (const auto& line : lines) {
      if (sink.gone && sink.gone()) return Ok();
      // A reader that has left or a failed write ends the stream with Ok; the configured end
      // status is reported only after all lines went out.
      if (auto st = sink.write(line); !st) return Ok();
    }
    return end;
  }
  int64_t CountFileInfos(const osentity::FileListOptions& o) const override {
    std::lock_guard l(mu_);
    return static_cast<int64_t>(Children(o.ParentPath).size());
  }
  Result<osentity::TarveFileDetailInfoV2> GetFileInfoByInode(uint64_t inode) const override {
    std::lock_guard l(mu_);
    auto it = rows_.find(inode);
    if (it == rows_.end()) return Err(std::string(kNotFound));
    osentity::TarveFileDetailInfoV2 d;
    // Fills just the basic part of the detail record; the fields the detail type adds keep their
    // defaults.
    static_cast<osentity::TarveFileBasicInfoV2&>(d) = Record(it->first, it->second);
    return d;
  }
  Result<osentity::TarveFileDetailInfoV2> GetFileInfoByPath(std::string_view path) const override {
    // RowInode releases the mutex before GetFileInfoByInode takes it again. A row deleted in
    // between gives "record not found".
    auto ino = RowInode(path);
    if (!ino) return Err(std::string(kNotFound));
    return GetFileInfoByInode(*ino);
  }
  Result<std::vector<osentity::TarveFileBasicInfoV2>> GetFileInfosByInodes(
      const std::vector<uint64_t>& inodes) const override {
    std::lock_guard l(mu_);
    std::vector<osentity::TarveFileBasicInfoV2> out;
    for (uint64_t i : inodes) {
      // Unknown inodes are skipped without an error, so the result can be shorter than the
      // request. It follows the order asked for, and an inode asked for twice appears twice.
      if (auto it = rows_.find(i); it != rows_.end()) out.push_back(Record(it->first, it->second));
    }
    return out;
  }
  Result<std::map<uint64_t, osentity::TarveFileBasicInfoV2>> GetFileInfosMapByInodes(
      const std::vector<uint64_t>& inodes) const override {
    std::lock_guard l(mu_);
    std::map<uint64_t, osentity::TarveFileBasicInfoV2> out;
    for (uint64_t i : inodes) {
      if (auto it = rows_.find(i); it != rows_.end()) out[i] = Record(it->first, it->second);
    }
    return out;
  }
  Result<std::vector<std::string>> GetSubDirFilePathsByDirInode(uint64_t inode) const override {
    std::lock_guard l(mu_);
    // The root is known even without a row. For other inodes an empty string marks "no row found",
    // which the check below turns into the error.
    std::string dir = inode == kRootIno ? "/" : std::string();
    if (auto it = rows_.find(inode); it != rows_.end()) dir = it->second.path;
    if (dir.empty()) return Err(std::string(kNotFound));
    std::vector<std::string> out;
    for (const auto& [i, r] : rows_) {
      // Takes rows at any depth, folders included, but not the folder itself. The added slash
      // keeps "/docs2/x" from counting as below "/docs".
      if (r.path != dir && (dir == "/" || r.path.starts_with(dir + "/"))) out.push_back(r.path);
    }
    return out;
  }
  bool InodeExist(uint64_t inode) const override {
    std::lock_guard l(mu_);
    return rows_.contains(inode);
  }
  Result<uint64_t> PathToInode(std::string_view path) const override {
    if (vfs::CleanRooted(path) == "/") return kRootIno;
    auto ino = RowInode(path);
    if (!ino) return Err(std::string(kNotFound));
    return *ino;
  }
  std::pair<std::string, Status> InodeToPath(uint64_t inode) const override {
    if (inode == kRootIno) return {"/", Ok()};
    std::lock_guard l(mu_);
    auto it = rows_.find(inode);
    // The path is "/" here as well, so callers must look at the status to tell a missing row from
    // the root.
    if (it == rows_.end()) return {"/", Err(std::string(kNotFound))};
    return {it->second.path, Ok()};
  }
  Status UpdateFileBasicInfo(uint64_t inode, const std::map<std::string, nlohmann::json>& cols) const override {
    std::lock_guard l(mu_);
    Note("UpdateFileBasicInfo:" + std::to_string(inode));
    auto it = rows_.find(inode);
    // Updating a row that does not exist is Ok and changes nothing, though the call has been
    // journalled.
    if (it == rows_.end()) return Ok();
    // Only "atime" and "mtime" are applied, and other columns are ignored. A value that is not a
    // number makes get throw.
    if (auto c = cols.find("atime"); c != cols.end()) it->second.atime = c->second.get<int64_t>();
    if (auto c = cols.find("mtime"); c != cols.end()) it->second.mtime = c->second.get<int64_t>();
    return Ok();
  }
  Status UpdateFileDetailInfo(uint64_t inode, const std::map<std::string, nlohmann::json>&) const override {
    std::lock_guard l(mu_);
    Note("UpdateFileDetailInfo:" + std::to_string(inode));
    return Ok();
  }
  Status DeleteFileInfoByPath(std::string_view path) const override {
    const std::string c = vfs::CleanRooted(path);
    std::lock_guard l(mu_);
    Note("DeleteFileInfoByPath:" + c);
    // Removes rows with exactly this path, under whichever inodes; rows below a folder stay.
    std::erase_if(rows_, [&](const auto& r) { return r.second.path == c; });
    return Ok();
  }
  Status DeleteFileInfosByPath(std::string_view pattern) const override {
    std::lock_guard l(mu_);
    Note("DeleteFileInfosByPath:" + std::string(pattern));
    return Ok();
  }
  Status SaveTrashFileInfo(uint64_t inode, std::string_view last_full_path) const override {
    std::lock_guard l(mu_);
    Note("SaveTrashFileInfo:" + std::to_string(inode));
    osentity::TarveTrash t;
    t.Inode = inode;
    t.LastFullPath = std::string(last_full_path);
    // Saving the same inode again replaces its earlier record.
    trash_[inode] = t;
    return Ok();
  }
  std::optional<osentity::TarveTrash> GetTrashFileInfo(uint64_t inode) const override {
    std::lock_guard l(mu_);
    auto it = trash_.find(inode);
    if (it == trash_.end()) return std::nullopt;
    return it->second;
  }
  Status DeleteTrashFileInfo(uint64_t inode) const override {
    std::lock_guard l(mu_);
    Note("DeleteTrashFileInfo:" + std::to_string(inode));
    trash_.erase(inode);
    return Ok();
  }
  Status TruncateTrashFileInfo(int64_t) const override {
    std::lock_guard l(mu_);
    Note("TruncateTrashFileInfo");
    trash_.clear();
    return Ok();
  }

 private:
  // The answer of operations this class does not model, such as Open, ReadFile or Copy. They fail
  // visibly, so a test that strays into them does not pass on a made-up success.
  static constexpr std::string_view kNotHere = "not in this fake";
  static constexpr std::string_view kNotFound = "record not found";
  static constexpr std::string_view kInjected = "injected failure";

  struct Entry {
    uint64_t ino = 0;
    bool dir = false;
    int64_t atime = 0, mtime = 0;
  };
  struct Row {
    std::string path;
    bool dir = false;
    int64_t atime = 0, mtime = 0;
  };

  // Expects a cleaned path: "/docs/a.txt" gives "/docs", while "/docs" and "/" both give "/".
  static std::string ParentOf(const std::string& clean) {
    auto slash = clean.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : clean.substr(0, slash);
  }
  void Note(std::string e) const {
    // Operations call this with mu_ held, so journal entries of one session stand in the order the
    // operations ran.
    if (j_) j_->Add(std::move(e));
  }
  uint64_t Add(std::string_view path, bool dir) {
    std::lock_guard l(mu_);
    return Make(vfs::CleanRooted(path), dir);
  }
  // Makes the entry and its missing folders (mu_ held); the entry's inode.
  uint64_t Make(const std::string& clean, bool dir) const {
    if (clean == "/") return kRootIno;
    // An existing entry keeps its inode and its kind, whatever `dir` says, so adding a path twice
    // is harmless.
    if (auto it = entries_.find(clean); it != entries_.end()) return it->second.ino;
    // Recurses up to the root or the first existing folder, so parents get lower inodes than the
    // children made with them.
    Make(ParentOf(clean), true);
    const uint64_t ino = next_ino_++;
    entries_[clean] = Entry{ino, dir, 0, 0};
    return ino;
  }
  // The entries below a folder (mu_ held).
  std::vector<std::string> Below(const std::string& clean) const {
    std::vector<std::string> out;
    // The root needs its own case: appending a slash to "/" would give "//", which matches no
    // cleaned path.
    const std::string prefix = clean == "/" ? "/" : clean + "/";
    for (const auto& [p, e] : entries_) {
      if (p != clean && p.starts_with(prefix)) out.push_back(p);
    }
    return out;
  }
  // Needs mu_ held, an existing `from` and a free `to`: indexing a missing `from` would create a
  // blank entry, and the final insert does not overwrite a key that is present. Moved entries are
  // gathered apart and inserted last, with inodes and times unchanged.
  void Move(const std::string& from, const std::string& to) const {
    std::map<std::string, Entry> moved;
    for (const auto& p : Below(from)) {
      // Swaps the leading folder only: moving "/a" to "/b" turns "/a/x/y" into "/b" plus "/x/y".
      moved[to + p.substr(from.size())] = entries_[p];
      entries_.erase(p);
    }
    moved[to] = entries_[from];
    entries_.erase(from);
    entries_.insert(moved.begin(), moved.end());
  }
  // Serves both Stat and Lstat, which differ only in the name put into the error text. It takes
  // mu_ itself, and fields not set below stay zero.
  Result<struct stat> StatOf(std::string_view path, const char* op) const {
    const std::string c = vfs::CleanRooted(path);
    std::lock_guard l(mu_);
    struct stat st {};
    if (c == "/") {
      st.st_ino = kRootIno;
      st.st_mode = S_IFDIR | 0755;
      return st;
    }
    auto it = entries_.find(c);
    if (it == entries_.end()) return Err(std::string(op) + " " + c + ": No such file or directory");
    st.st_ino = it->second.ino;
    st.st_mode = (it->second.dir ? S_IFDIR : S_IFREG) | 0644;
    return st;
  }
  std::optional<uint64_t> RowInode(std::string_view path) const {
    const std::string c = vfs::CleanRooted(path);
    std::lock_guard l(mu_);
    for (const auto& [i, r] : rows_) {
      // When several rows share the path, the lowest inode wins, because the map is ordered by
      // inode.
      if (r.path == c) return i;
    }
    return std::nullopt;
  }
  osentity::TarveFileBasicInfoV2 Record(uint64_t ino, const Row& r) const {
    osentity::TarveFileBasicInfoV2 b;
    b.Id = ino;
    b.Name = r.path.substr(r.path.rfind('/') + 1);
    b.IsDir = r.dir;
    b.Type = r.dir ? 2 : 1;
    b.FullPath = r.path;
    b.ParentPath = ParentOf(r.path);
    b.Atime = r.atime;
    b.Mtime = r.mtime;
    return b;
  }
  // The rows of a folder's entries, by name (mu_ held).
  std::vector<osentity::TarveFileBasicInfoV2> Children(std::string_view parent) const {
    const std::string dir = vfs::CleanRooted(parent);
    std::vector<osentity::TarveFileBasicInfoV2> out;
    for (const auto& [i, r] : rows_) {
      // The root's own row is left out by name, since ParentOf("/") is "/" and it would otherwise
      // be listed as its own child.
      if (r.path != "/" && ParentOf(r.path) == dir) out.push_back(Record(i, r));
    }
    // The map yields rows by inode; sorting by name gives the pages of GetFileInfos a fixed order
    // to cut from.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
    return out;
  }

  osentity::UserGroupNamespace ugn_;
  std::string pool_;
  std::shared_ptr<Journal> j_;
  mutable std::mutex mu_;
  mutable std::map<std::string, Entry> entries_;
  mutable std::map<uint64_t, Row> rows_;
  mutable std::map<uint64_t, osentity::TarveTrash> trash_;
  // Only ever counts up, so the inode of a removed entry is not handed out again. AddRowOnly takes
  // its inode from the caller, and a number from 100 upward may coincide with one given out here.
  mutable uint64_t next_ino_ = 100;
  std::set<std::string> fail_;
  std::vector<std::string> stream_lines_;
  Status stream_end_ = Ok();
};

}  // namespace tvl::osservice::fakes
