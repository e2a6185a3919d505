/*
 * Carries out changes on a storage: writing an upload to a file, setting times, making and
 * removing paths, renaming and copying. Except for Rename and Copy, a route gets its UFI and mount
 * from Frame, works on the mount's backend and, when a folder's content has changed, asks for a
 * refresh of that folder before it answers. Copy, and Rename without both query names, hand a JSON
 * form to a starter function that has to be installed first and is shared under a mutex. Frame
 * answers its own errors, so its callers just return.
 */
#include <fcntl.h>

#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "common/osentity/owner_triple.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/cmd/stratafs/sfsapi.h"
#include "core/modules/tvlcore/cmd/stratafs/reply.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/refresh.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::sfsapi {
namespace {

constexpr std::string_view kKeyDirCreateFail = "error.fs.dir_create_fail";
constexpr std::string_view kKeyPathOpenFail = "error.fs.path_open_fail";
constexpr std::string_view kKeyFileWriteErr = "error.fs.file_write_err";
constexpr std::string_view kKeyPathRemoveFail = "error.fs.path_remove_fail";

constexpr uint32_t kDirMode = 0755;
constexpr uint32_t kFileMode = 0664;

void Fail(web::Context& ctx, std::string_view key) { Reply(ctx, codes::kFail, key); }
void OkNull(web::Context& ctx) {
  ctx.JSON(200, nlohmann::json{{"code", codes::kSuccess}, {"data", nullptr}, {"msg", "ok"}});
}

// Only the owner, storage type and UUID choose the mount. The path in `u` plays no part, so one
// mount can serve several paths, as in Rename.
Result<vfs::VFSPtr> Load(const web::Context& ctx, const ufi::UFI& u) {
  configs::VFSConfigs rec;
  rec.UGN = Owner(ctx);
  rec.StorageType = u.StorageType;
  rec.UUID = u.UUID;
  return vfs::LoadFromConfig(std::move(rec));
}

// The first UFI and its mount, or the parameter error already answered.
std::optional<std::pair<ufi::UFI, vfs::VFSPtr>> Frame(web::Context& ctx) {
  auto ufis = LoadUFIsFromCtx(ctx);
  if (ufis.empty()) {
    ParamErr(ctx);
    return std::nullopt;
  }
  auto v = Load(ctx, ufis[0]);
  if (!v) {
    // The reason goes to the log only; the client sees a plain parameter error.
    core::log::Debugf("sfsapi: mount {}: {}", ufis[0].Serialize(), v.error().msg);
    ParamErr(ctx);
    return std::nullopt;
  }
  return std::make_pair(ufis[0], *v);
}

// Refreshes the folder that holds `u`, not `u` itself, since that is where an entry appeared or
// vanished. It is called only after the change has succeeded.
void Changed(const web::Context& ctx, const ufi::UFI& u) {
  vfs::TriggerRefreshTimer(Owner(ctx), {ufi::DirFromUFI(u)});
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A 64-bit integer of the query; `def` when absent or empty; nullopt when it does not parse.
std::optional<int64_t> QueryInt(const web::Context& ctx, std::string_view key, int64_t def) {
  std::string v = ctx.Query(key);
  if (v.empty()) return def;
  int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // Leftover text is an error too: "10s" parses as 10 but stops before the s, so it is refused.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

// A boolean of the query in the forms "1", "t", "true" (any case of the word) and
// "0", "f", "false"; `def` when absent; nullopt for anything else.
std::optional<bool> QueryBoolDefault(const web::Context& ctx, std::string_view key, bool def) {
  std::string v = ctx.Query(key);
  if (v.empty()) return def;
  // Only these spellings count. A mixed one such as "tRuE" gives nullopt, which PutObject answers
  // with a parameter error.
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

std::mutex starter_mu;
// Callers must hold starter_mu. The object is made on first use and never freed, so it outlives
// the destruction of other statics at exit.
CopyStarter& Starter() {
  static auto* s = new CopyStarter();
  return *s;
}

// Passes the JSON body to the installed starter; Rename sets prefer_rename and Copy does not. The
// starter is copied out under the lock and called after it is released, so a long call blocks
// neither other requests nor SetCopyStarter.
void CopyForm(web::Context& ctx, bool prefer_rename) {
  auto body = ctx.ReadJSON();
  if (!body || !body->is_object()) return ParamErr(ctx);
  CopyStarter s;
  {
    std::lock_guard lk(starter_mu);
    s = Starter();
  }
  // Without this test a request that comes before a starter is installed would call an empty
  // function.
  if (!s) return ctx.JSON(200, restjson::ErrorResJsonWithError(ctx, Error(std::string(fs::kErrNotImplemented))));
  auto r = s(ctx, *body, prefer_rename);
  if (!r) return ctx.JSON(200, restjson::ErrorResJsonWithError(ctx, r.error()));
  OkNull(ctx);
}

}  // namespace

void SetCopyStarter(CopyStarter s) {
  std::lock_guard lk(starter_mu);
  Starter() = std::move(s);
}

// Stores the request body at a path. An offset of 0 or less starts a new upload, which makes the
// parent folders and creates the file. A positive offset resumes one, and the file must then
// exist: with offset=1000 on a file of 1500 bytes, the last 500 are cut off and the body goes in
// from byte 1000. A failed upload leaves what was written in place, so it can be resumed.
void PutObject(web::Context& ctx) {
  auto frame = Frame(ctx);
  if (!frame) return;
  auto& [u, v] = *frame;
  int64_t now = NowMs();
  auto atime = QueryInt(ctx, "atime", now);
  auto mtime = QueryInt(ctx, "mtime", now);
  auto cover = QueryBoolDefault(ctx, "cover", true);
  auto offset = QueryInt(ctx, "offset", 0);
  // All parameters are checked before the storage is touched, so a malformed query changes
  // nothing.
  if (!atime || !mtime || !cover || !offset) return ParamErr(ctx);
  bool resume = *offset > 0;
  fs::FS* b = v->Backend();

  int flags = O_RDWR;
  if (!resume) {
    if (auto m = b->MkdirAll(ufi::DirFromUFI(u).FullPath, kDirMode); !m) {
      core::log::Warnf("PutObject mkdir {}: {}", u.Serialize(), m.error().msg);
      return Fail(ctx, kKeyDirCreateFail);
    }
    flags |= O_CREAT;
    // Only a new upload may start from an empty file: a resumed one keeps the bytes
    // before its offset, which the client has already sent.
    if (*cover) flags |= O_TRUNC;
  }
  auto opened = b->OpenFile(u.FullPath, flags, kFileMode);
  if (!opened) {
    core::log::Warnf("PutObject open {}: {}", u.Serialize(), opened.error().msg);
    return Fail(ctx, kKeyPathOpenFail);
  }
  fs::FilePtr f = std::move(*opened);
  // Has to run on each way out once the file is open, since it closes it. Times are set only for a
  // new upload; a resumed one ignores atime and mtime.
  auto finish = [&] {
    if (!resume) (void)b->Chtimes(u.FullPath, *atime, *mtime);
    (void)f->Close();
  };
  if (resume) {
    if (auto st = f->Stat(); st && st->IsDir) {
      finish();
      return Fail(ctx, kKeyFileWriteErr);
    }
    // The cut drops whatever lies past the offset, such as the tail of an interrupted piece. The
    // seek is still needed, because truncating does not move the write position.
    auto t = f->Truncate(*offset);
    auto s = t ? f->Seek(*offset, 0) : Result<int64_t>(std::unexpected(t.error()));
    if (!s) {
      core::log::Warnf("PutObject resume {}: {}", u.Serialize(), s.error().msg);
      finish();
      return Fail(ctx, kKeyFileWriteErr);
    }
  }
  // The connection fills a large piece while the one before goes to the file.
  bool write_failed = false;
  web::BodySink sink;
  sink.write = [&](std::string_view piece) -> Status {
    auto w = f->Write(piece);
    if (!w) {
      // Lets the log tell a failed file write from a failed read of the connection; the client
      // gets the same answer for both.
      write_failed = true;
      return std::unexpected(w.error());
    }
    return Ok();
  };
  if (auto n = ctx.ReceiveBody(sink); !n) {
    core::log::Warnf("PutObject {} {}: {}", write_failed ? "write" : "read body", u.Serialize(), n.error().msg);
    finish();
    return Fail(ctx, kKeyFileWriteErr);
  }
  finish();
  Changed(ctx, u);
  OkNull(ctx);
}

// Sets both times, in milliseconds. A missing one becomes the current time, so sending only mtime
// also moves atime. No refresh is asked for, as the folder's entries stay the same.
void Chtimes(web::Context& ctx) {
  auto frame = Frame(ctx);
  if (!frame) return;
  auto& [u, v] = *frame;
  int64_t now = NowMs();
  auto atime = QueryInt(ctx, "atime", now);
  auto mtime = QueryInt(ctx, "mtime", now);
  if (!atime || !mtime) return ParamErr(ctx);
  if (auto r = v->Backend()->Chtimes(u.FullPath, *atime, *mtime); !r) return Fail(ctx, kKeyFileWriteErr);
  OkNull(ctx);
}

namespace {
// `all` changes only the backend call. The refresh covers just the direct parent, even when
// MkdirAll had to make folders further up.
void MakeDir(web::Context& ctx, bool all) {
  auto frame = Frame(ctx);
  if (!frame) return;
  auto& [u, v] = *frame;
  auto r = all ? v->Backend()->MkdirAll(u.FullPath, kDirMode) : v->Backend()->Mkdir(u.FullPath, kDirMode);
  if (!r) {
    core::log::Debugf("mkdir {}: {}", u.Serialize(), r.error().msg);
    return Fail(ctx, kKeyDirCreateFail);
  }
  Changed(ctx, u);
  OkNull(ctx);
}
// Serves both remove routes; the root is refused before the backend is called, whichever of the
// two was asked for.
void RemovePath(web::Context& ctx, bool all) {
  auto frame = Frame(ctx);
  if (!frame) return;
  auto& [u, v] = *frame;
  // The root of a storage is never removed through these routes.
  if (u.FullPath == "/") return Fail(ctx, kKeyPathRemoveFail);
  auto r = all ? v->Backend()->RemoveAll(u.FullPath) : v->Backend()->Remove(u.FullPath);
  if (!r) {
    core::log::Debugf("remove {}: {}", u.Serialize(), r.error().msg);
    return Fail(ctx, kKeyPathRemoveFail);
  }
  Changed(ctx, u);
  OkNull(ctx);
}
}  // namespace

void Mkdir(web::Context& ctx) { MakeDir(ctx, false); }
void MkdirAll(web::Context& ctx) { MakeDir(ctx, true); }
void Remove(web::Context& ctx) { RemovePath(ctx, false); }
void RemoveAll(web::Context& ctx) { RemovePath(ctx, true); }

// Does two jobs. With both ufi1 and ufi2 it renames an item of the trash storage directly on its
// backend; with either missing it reads the JSON form and goes through CopyForm as a move.
void Rename(web::Context& ctx) {
  std::string t1 = ctx.Query("ufi1"), t2 = ctx.Query("ufi2");
  if (t1.empty() || t2.empty()) return CopyForm(ctx, true);
  auto u1 = ufi::NewUFIFromSerialize(t1);
  if (!u1 || u1->StorageType != ufi::kPoolTrash) return ParamErr(ctx);
  auto u2 = ufi::NewUFIFromSerialize(t2);
  if (!u2) return ParamErr(ctx);
  // Both names stay in the mount of the first: the trash item and its new name.
  if (u1->FullPath == "/" || u2->FullPath == "/") return ParamErr(ctx);
  auto v = Load(ctx, *u1);
  if (!v) return ParamErr(ctx);
  if (auto r = (*v)->Backend()->Rename(u1->FullPath, u2->FullPath); !r) return ParamErr(ctx);
  OkNull(ctx);
}

void Copy(web::Context& ctx) { CopyForm(ctx, false); }

}  // namespace tvl::stratafs::sfsapi
