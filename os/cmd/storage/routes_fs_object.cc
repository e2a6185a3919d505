// File object and trash routes: file operations whose metadata follows.
#include <sys/stat.h>

#include <chrono>

#include "common/concurrent/safe_go.h"
#include "common/jsonrec/jsonrec.h"
#include "common/log/log.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "os/cmd/storage/routes_fs.h"

namespace tvl::storageroutes {

namespace {

using namespace detail;

// Used when a trash entry has no stored row, so its former place is unknown. The next key is used
// when that place is known but its folder no longer exists, and takes the folder as its argument.
inline constexpr std::string_view kKeyTrashSubRestoreFail = "error.fs.trash_sub_restore_fail";
inline constexpr std::string_view kKeyTrashRestoreFail = "error.fs.trash_restore_fail";

// "/.Trash" joined with the argument cleaned as a rooted path.
std::string TrashPath(std::string_view arg) {
  // Cleaning before joining keeps the result under the trash folder: "a/../b" becomes "/b" and
  // then "/.Trash/b". An argument that cleans to "/" gives the trash folder itself, so a caller
  // that must not act on the whole folder has to test for that.
  std::string c = vfs::CleanRooted(arg);
  return c == "/" ? std::string(vfs::kTrashDir) : std::string(vfs::kTrashDir) + c;
}

// Expects a rooted, cleaned path. "/docs/a" gives "/docs"; for "/a" the slash is at 0, and the
// minimum length of 1 keeps "/" instead of an empty string.
std::string Parent(const std::string& clean) { return clean.substr(0, std::max<size_t>(clean.rfind('/'), 1)); }
std::string Base(const std::string& clean) { return clean.substr(clean.rfind('/') + 1); }

// An unreadable body and one that does not decode both give nothing; the reason is dropped, and
// the handlers answer with the parameter error.
template <class T>
std::optional<T> Body(web::Context& ctx) {
  auto body = ctx.BodyView();
  if (!body) return std::nullopt;
  auto rec = jsonrec::Parse<T>(*body);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

// Failures of several paths, each named by its space path.
struct Failures {
  // Empty means that nothing failed. Two failures read "/a: first message; /b: second message".
  std::string text;
  void Add(std::string_view path, const Error& e) {
    if (!text.empty()) text += "; ";
    text += std::string(path) + ": " + e.msg;
  }
  void Answer(web::Context& ctx) const {
    if (text.empty()) return Ok(ctx);
    Fail(ctx, Error(text));
  }
};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Removal of one path, or of its rows only when it is gone already.
void RemoveRoute(web::Context& ctx, const Services& s, bool all) {
  auto session = GetSessionFromContext(ctx, s);
  if (!session) return;
  std::string path = ctx.Query("path");
  if (path.empty()) return ParamErr(ctx);
  Failures f;
  // Lstat looks at the entry itself, so a symbolic link whose target is missing still counts as
  // present and is removed, not treated as gone.
  if (session->Lstat(path)) {
    auto st = all ? session->RemoveAll(path) : session->Remove(path);
    if (!st) f.Add(vfs::CleanRooted(path), st.error());
  } else if (auto st = session->DeleteFileInfoByPath(path); !st) {
    f.Add(vfs::CleanRooted(path), st.error());
  }
  f.Answer(ctx);
}

}  // namespace

void RegisterFSObjectRoutes(web::RouteGroup& g, Services s) {
  g.POST("/rename/trash", [s](web::Context& ctx) {
    auto session = GetSessionFromContext(ctx, s);
    if (!session) return;
    auto p = Body<osentity::OperateTrashParam>(ctx);
    if (!p || p->Paths.empty()) return ParamErr(ctx);
    Failures f;
    // Paths are handled independently: a failure is noted and the loop goes on, so one reply can
    // report several failures while the other paths have been moved.
    for (const auto& path : p->Paths) {
      auto ino = session->RenameToTrash(path);
      if (ino) {
        // The row ties the entry's inode to the path it came from. Restoring needs this row to
        // find the way back, so a failed save is reported although the move itself worked.
        if (auto st = session->SaveTrashFileInfo(*ino, path); !st) f.Add(path, st.error());
        continue;
      }
      // The rename failed; this check separates a path that no longer exists from a real failure,
      // which is reported with the rename's own error.
      if (!session->Lstat(path)) {
        // Gone already: its rows leave the listings; nothing else is wrong.
        if (auto st = session->DeleteFileInfoByPath(path); !st) f.Add(path, st.error());
        continue;
      }
      f.Add(path, ino.error());
    }
    f.Answer(ctx);
  });

  g.POST("/trash/file/restore", [s](web::Context& ctx) {
    auto session = GetSessionFromContext(ctx, s);
    if (!session) return;
    auto p = Body<osentity::OperateTrashParam>(ctx);
    if (!p || p->Paths.empty()) return ParamErr(ctx);
    // Unlike the move to the trash, this loop stops at the first failure. Entries restored before
    // it stay restored, and the reply carries just that one error.
    for (const auto& arg : p->Paths) {
      std::string tp = TrashPath(arg);
      auto st = session->Lstat(tp);
      if (!st) return Fail(ctx, st.error());
      // The row is found by the inode of the entry in the trash, not by its name.
      auto row = session->GetTrashFileInfo(static_cast<uint64_t>(st->st_ino));
      if (!row) return Fail(ctx, I18nError(std::string(codes::kFail), std::string(kKeyTrashSubRestoreFail)));
      // Cleaned first because Parent expects a rooted, cleaned path. A stored "/docs/a.txt" gives
      // the folder "/docs", which must still exist, as it is not created here.
      std::string last = vfs::CleanRooted(row->LastFullPath);
      std::string folder = Parent(last);
      if (!session->PathExist(folder)) return Fail(ctx, I18nError(std::string(codes::kFail), std::string(kKeyTrashRestoreFail), folder));
      // Never onto an existing entry: the rename refuses to replace.
      if (auto r = session->Rename(tp, last); !r) return Fail(ctx, r.error());
      (void)session->DeleteTrashFileInfo(static_cast<uint64_t>(st->st_ino));
    }
    Ok(ctx);
  });

  g.POST("/trash/file/mv", [s](web::Context& ctx) {
    auto session = GetSessionFromContext(ctx, s);
    if (!session) return;
    auto p = Body<osentity::MvTrashFileParam>(ctx);
    if (!p || p->OldPath.empty() || p->NewPath.empty()) return ParamErr(ctx);
    std::string tp = TrashPath(p->OldPath);
    auto st = session->Lstat(tp);
    if (!st) return Fail(ctx, st.error());
    // The target must already exist. Stat follows links, so a link to a folder counts as a folder
    // below.
    auto dst_st = session->Stat(p->NewPath);
    if (!dst_st) return Fail(ctx, dst_st.error());
    std::string dst = vfs::CleanRooted(p->NewPath);
    // Into a folder, the entry keeps its trash name: "/.Trash/a.txt" moved to "/docs" becomes
    // "/docs/a.txt". For the root the prefix is emptied, which gives "/a.txt" and not "//a.txt".
    if (S_ISDIR(dst_st->st_mode)) dst = (dst == "/" ? "" : dst) + "/" + Base(tp);
    if (auto r = session->Rename(tp, dst); !r) return Fail(ctx, r.error());
    (void)session->DeleteTrashFileInfo(static_cast<uint64_t>(st->st_ino));
    Ok(ctx);
  });

  g.POST("/trash/file/remove", [s](web::Context& ctx) {
    auto session = GetSessionFromContext(ctx, s);
    if (!session) return;
    auto p = Body<osentity::OperateTrashParam>(ctx);
    if (!p || p->Paths.empty()) return ParamErr(ctx);
    for (const auto& arg : p->Paths) {
      std::string tp = TrashPath(arg);
      // An argument such as "/" would remove the trash folder itself, so it is refused. Paths
      // earlier in the same request have been removed by then.
      if (tp == vfs::kTrashDir) return ParamErr(ctx);
      // Read before the removal, because afterwards the inode that names the row can no longer be
      // looked up.
      auto st = session->Lstat(tp);
      if (!st) return Fail(ctx, st.error());
      if (auto r = session->RemoveAll(tp); !r) return Fail(ctx, r.error());
      (void)session->DeleteTrashFileInfo(static_cast<uint64_t>(st->st_ino));
    }
    Ok(ctx);
  });

  g.POST("/trash/empty", [s](web::Context& ctx) {
    auto session = GetSessionFromContext(ctx, s);
    if (!session) return;
    // Rows written after this instant belong to entries moved in meanwhile: they stay.
    int64_t began = NowMs() - 1;
    if (auto st = session->EmptyTrash(); !st) return Fail(ctx, st.error());
    // The entries are gone at this point and the rows are cleared in the background, so the reply
    // does not wait for it. The captured pointer keeps the session alive after the handler
    // returns, and a failure can reach nothing but the log.
    concurrent::SafeGo([session, began] {
      if (auto st = session->TruncateTrashFileInfo(began); !st) TVL_LOGE("TruncateTrashFileInfo err: {}", st.error().msg);
    });
    Ok(ctx);
  });

  g.POST("/file/remove", [s](web::Context& ctx) { RemoveRoute(ctx, s, false); });
  g.POST("/file/remove/all", [s](web::Context& ctx) { RemoveRoute(ctx, s, true); });

  g.POST("/file/chtimes", [s](web::Context& ctx) {
    auto session = GetSessionFromContext(ctx, s);
    if (!session) return;
    int64_t atime = QueryInt(ctx, "atime");
    int64_t mtime = QueryInt(ctx, "mtime");
    std::string path = ctx.Query("path");
    // Both times are required: QueryInt turns a missing or malformed one into 0, which is refused
    // here together with negative values.
    if (path.empty() || atime <= 0 || mtime <= 0) return ParamErr(ctx);
    // Supplies the inode under which the row is updated below.
    auto st = session->Stat(path);
    if (!st) return Fail(ctx, st.error());
    // The file changes first and the row follows, so a refused change leaves the row as it was.
    if (auto r = session->Chtimes(path, atime, mtime); !r) return Fail(ctx, r.error());
    (void)session->UpdateFileBasicInfo(static_cast<uint64_t>(st->st_ino), {{"atime", atime}, {"mtime", mtime}});
    Ok(ctx);
  });
}

}  // namespace tvl::storageroutes
