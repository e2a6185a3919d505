/*
 * Turns a request into a path on a loaded mount and asks that mount for bytes, entries or details.
 * Frame does this for query requests and ListFrame for JSON bodies; both have already replied when
 * they return nothing, so the handler just returns. A folder download runs on two threads: Walker
 * visits the tree and hands over one Job at a time, and WriteArchive writes it to the reply and
 * reports back through the job's promise before the walk goes on.
 */
#include "core/modules/tvlcore/cmd/stratafs/sfsapi.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

#include "common/concurrent/bounded_queue.h"
#include "common/concurrent/safe_go.h"
#include "common/content/content.h"
#include "common/mime/ext.h"
#include "common/osentity/owner_triple.h"
#include "common/restjson/edge.h"
#include "common/sutils/escape.h"
#include "common/sutils/path.h"
#include "common/tvlerrors/codes.h"
#include "common/zipstream/zip_writer.h"
#include "core/internal/gateway/files.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/cmd/stratafs/file_source.h"
#include "core/modules/tvlcore/cmd/stratafs/reply.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::sfsapi {
namespace {

using vfs::VFSPtr;

constexpr std::string_view kKeyPathNotExist = "error.fs.path_not_exist";
constexpr std::string_view kKeyPathOpenFail = "error.fs.path_open_fail";

// The owner comes from the request and only the type and UUID from the UFI, so a mount is looked
// up under the caller's own triple.
Result<VFSPtr> Load(const web::Context& ctx, const ufi::UFI& u) {
  configs::VFSConfigs rec;
  rec.UGN = Owner(ctx);
  rec.StorageType = u.StorageType;
  rec.UUID = u.UUID;
  return vfs::LoadFromConfig(std::move(rec));
}

// The first UFI and its mount, or a parameter error already answered.
std::optional<std::pair<ufi::UFI, VFSPtr>> Frame(web::Context& ctx) {
  // Only the first UFI counts here; further ones are parsed but not used.
  auto ufis = LoadUFIsFromCtx(ctx);
  if (ufis.empty()) {
    ParamErr(ctx);
    return std::nullopt;
  }
  auto v = Load(ctx, ufis[0]);
  if (!v) {
    // The cause goes to the debug log only; the caller sees the same parameter error as for a
    // missing UFI.
    core::log::Debugf("sfsapi: mount {}: {}", ufis[0].Serialize(), v.error().msg);
    ParamErr(ctx);
    return std::nullopt;
  }
  return std::make_pair(ufis[0], *v);
}

// True for exactly these six spellings; anything else, such as "yes" or "tRUE", counts as false.
bool QueryBool(const web::Context& ctx, std::string_view key) {
  std::string v = ctx.Query(key);
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
}

std::chrono::system_clock::time_point FromMillis(int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// ---- The folder archive ----

struct Job {
  // Both threads share a job: the walker fills it before the push and then only waits on its
  // result.
  fs::TarveFileBasicInfoV2 info;
  std::string name;  // in the archive
  // Opens the file read-only; empty for folders.
  std::function<Result<std::unique_ptr<fs::FakeFile>>()> open;
  // Set once for each popped job, also for a file left out. The walker blocks on it, so a job
  // without a result would hang the walk.
  std::promise<Status> result;
};

// A bounded queue between the walker and the archive writer; closed by the walker.
using JobQueue = concurrent::BoundedQueue<Job>;

// `path` must be `base` or lie beneath it. With base "/docs", "/docs/a/x.txt" gives "a/x.txt" (6
// characters cut); the root "/" already ends in its slash, so only 1 is cut there.
std::string RelName(const std::string& base, const std::string& path) {
  if (path == base) return ".";
  if (base == "/") return path.substr(1);
  return path.substr(base.size() + 1);
}

void Walker(VFSPtr v, std::string root, std::shared_ptr<JobQueue> q) {
  // Names are taken relative to the parent, so the archive holds the chosen folder itself and not
  // just its contents.
  std::string parent = sutils::CleanPath(root + "/..");
  auto s = vfs::WalkDir(v->Backend(), root,
                        [&](const std::string& path, const fs::TvlDirEntry* e, const Error* err) -> vfs::WalkResult {
                          if (!e) return std::unexpected(err ? *err : Error("no entry"));
                          if (err) {
                            // The folder was sent already; only its listing failed.
                            core::log::Warnf("PackageGet err: {}", err->msg);
                            return vfs::WalkAction::kContinue;
                          }
                          auto info = e->Info();
                          if (!info) return std::unexpected(info.error());
                          auto job = std::make_shared<Job>();
                          job->name = RelName(parent, path);
                          if (!info->IsDir) {
                            // Opening is left to the writer, so a file is open only while its turn
                            // lasts. Mount and path are captured by value because the call happens
                            // on the other thread.
                            job->open = [v, path]() -> Result<std::unique_ptr<fs::FakeFile>> {
                              auto f = v->Open(path);
                              if (!f) return std::unexpected(f.error());
                              return std::make_unique<fs::FakeFile>(std::move(*f));
                            };
                          }
                          // Moved only now, since the folder check above still reads it.
                          job->info = std::move(*info);
                          auto fut = job->result.get_future();
                          if (!q->Push(job)) return std::unexpected(Error("queue closed"));
                          // Waits until the writer is done with this entry. So at most one job is
                          // under way, and a failed write ends the walk with its error.
                          auto r = fut.get();
                          if (!r) return std::unexpected(r.error());
                          return vfs::WalkAction::kContinue;
                        });
  if (!s) core::log::Warnf("PackageGet err: {}", s.error().msg);
  // Reached after a failed walk as well as a complete one; without it the writer would wait in Pop
  // for ever.
  q->Close();
}

Status WriteArchive(JobQueue& q, web::StreamWriter& w) {
  zipstream::ZipWriter zw([&w](std::string_view b) { return w.Write(b); }, 64 * 1024);
  // Keeps the first write failure. Jobs popped after it are not written but still get this error
  // as their result, which releases the walker.
  Status broken = Ok();
  while (auto job = q.Pop()) {
    Status r = broken;
    if (r) {
      const auto& info = job->info;
      uint32_t mode = fs::ToStdFileInfo(info).Mode;
      if (info.IsDir || !job->open) {
        r = zw.AddDir(job->name, info.Mtime, mode);
      } else {
        // When the open fails, `r` stays good: the entry is missing from the archive, but the walk
        // goes on.
        auto f = job->open();
        if (!f) {
          // A file that cannot be opened (such as a link out of the space) is left out.
          core::log::Warnf("PackageGet err: {}", f.error().msg);
        } else if (auto fst = (*f)->Stat(); fst && fst->IsDir) {
          (void)(*f)->Close();  // a link to a folder inside the space: its own entries are not walked
        } else {
          // Formats that are compressed already are stored as they are, as deflating them again
          // would cost time for little gain.
          bool deflate = !zipstream::IsCompressedFormat(info.Name);
          fs::FakeFile* file = f->get();
          // The mask keeps the permission, set-id and sticky bits and drops the file type bits:
          // 0100644 becomes 0644. The reader borrows `file`, which `f` owns until the call is
          // over.
          r = zw.AddFile(job->name, info.Mtime, mode & 07777, deflate,
                         [file](std::span<char> b) -> Result<size_t> { return file->Read(b); });
          (void)(*f)->Close();
        }
      }
      if (!r) broken = r;
    }
    job->result.set_value(r);
  }
  // After a failed write the archive is not closed, and the error is returned to the stream.
  if (!broken) {
    core::log::Warnf("PackageGet err: {}", broken.error().msg);
    return broken;
  }
  if (auto s = zw.Close(); !s) {
    core::log::Warnf("PackageGet err: {}", s.error().msg);
    return s;
  }
  return Ok();
}

}  // namespace

// With "ufi1", "ufi2" and "ufi4" in the query the result holds two, as the count stops at the
// missing "ufi3". An empty "ufi" is treated like an absent one.
std::vector<ufi::UFI> LoadUFIsFromCtx(const web::Context& ctx) {
  std::vector<ufi::UFI> out;
  if (std::string one = ctx.Query("ufi"); !one.empty()) {
    if (auto u = ufi::NewUFIFromSerialize(one)) out.push_back(std::move(*u));
    return out;
  }
  for (int i = 1;; ++i) {
    std::string key = "ufi" + std::to_string(i);
    if (!ctx.HasQuery(key)) break;
    auto u = ufi::NewUFIFromSerialize(ctx.Query(key));
    if (!u) break;
    out.push_back(std::move(*u));
  }
  return out;
}

// Stat comes first because its name and time describe the reply even when a thumbnail or avatar is
// sent. A folder answers 500 and an unknown path 404.
void GetObject(web::Context& ctx) {
  auto frame = Frame(ctx);
  if (!frame) return;
  auto& [u, v] = *frame;
  auto st = v->Stat(u.FullPath);
  if (!st) return ctx.JSON(404, restjson::NotFoundResJson());
  if (st->IsDir) return ctx.Empty(500);
  // A placeholder that each of the three branches below replaces; "avatar" wins over
  // "thumbnailType" when both are given.
  Result<fs::FilePtr> f = Err("");
  std::string thumb = ctx.Query("thumbnailType");
  if (QueryBool(ctx, "avatar")) {
    f = v->Avatar(u.FullPath);
  } else if (!thumb.empty()) {
    f = v->Thumbnail(u.FullPath, osentity::ThumbnailType(thumb));
  } else {
    f = v->Open(u.FullPath);
  }
  if (!f) {
    // Not implemented (501) and too early (425) are kept apart from the rest, which all become
    // 404.
    if (core::gateway::IsErrNotImplemented(f.error())) return ctx.Empty(501);
    if (core::gateway::IsErrTooEarly(f.error())) return ctx.Empty(425);
    return ctx.JSON(404, restjson::NotFoundResJson());
  }
  std::string ctype = mime::TypeByExtension(mime::ExtOf(st->Name));
  // Pages and drawings that could run scripts are never shown inline.
  if (QueryBool(ctx, "download") || content::IsActiveContent(ctype)) {
    ctx.SetHeader("Content-Disposition", content::ContentDisposition("attachment", st->Name));
  }
  content::ServeContent(ctx, st->Name, FromMillis(st->Mtime), std::make_shared<FileSource>(std::move(*f)));
}

// A file is streamed as it is, with its type detected from its content; a folder becomes a ZIP
// written while the tree is walked, so its size is not known up front.
void PackageGet(web::Context& ctx) {
  auto frame = Frame(ctx);
  if (!frame) return;
  auto& [u, v] = *frame;
  auto st = v->Stat(u.FullPath);
  if (!st) return Reply(ctx, codes::kFail, kKeyPathNotExist);
  if (!st->IsDir) {
    auto f = v->Open(u.FullPath);
    if (!f) return Reply(ctx, codes::kFail, kKeyPathOpenFail);
    auto src = std::make_shared<FileSource>(std::move(*f));
    char head[512];
    // Only a look at the start: reads take an offset, so the stream below begins at 0 again and
    // sends these bytes too. A failed read leaves an empty view to detect from.
    auto n = src->ReadAt(head, sizeof head, 0);
    ctx.SetHeader("X-Content-Type-Options", "nosniff");
    ctx.Stream(200, content::DetectContentType(std::string_view(head, n ? *n : 0)),
               [src](web::StreamWriter& w) -> Status {
                 std::vector<char> buf(64 * 1024);
                 int64_t off = 0;
                 for (;;) {
                   auto r = src->ReadAt(buf.data(), buf.size(), off);
                   if (!r || *r == 0) break;  // copy errors end the reply quietly
                   if (!w.Write(std::string_view(buf.data(), *r))) break;
                   off += static_cast<int64_t>(*r);
                 }
                 src->Close();
                 return Ok();
               });
    return;
  }
  // "/docs/a" gives "a". Without a slash, rfind's npos plus 1 wraps to 0 and the whole path is
  // kept.
  std::string base = u.FullPath.substr(u.FullPath.rfind('/') + 1);
  std::string name = base;
  if (base.empty() || base == "." || u.FullPath == "/") {
    auto owner = Owner(ctx);
    // A root has no name of its own, so one is built: UUID "p1", owner "ann" and namespace "main"
    // give "p1-ann-main-all.zip".
    name = u.UUID + "-" + owner.Owner() + "-" + owner.Namespace + "-all";
  }
  ctx.SetHeader("Content-Disposition", "attachment; filename*=UTF-8''" + sutils::QueryEscape(name + ".zip"));
  ctx.SetHeader("X-Content-Type-Options", "nosniff");
  auto q = std::make_shared<JobQueue>(5);
  // Copies for the callback and the walker's thread, which must not refer to this handler's
  // locals.
  VFSPtr vv = v;
  std::string root = u.FullPath;
  ctx.Stream(200, mime::TypeByExtension(".zip"), [vv, root, q](web::StreamWriter& w) -> Status {
    // Started inside the callback, just before the writer begins to pop; a walker with nobody to
    // drain its queue would block on its first job.
    concurrent::SafeGo([vv, root, q] { Walker(vv, root, q); });
    return WriteArchive(*q, w);
  });
}

// Counts the direct entries of a folder, files and subfolders alike, without descending. A path
// that is a file answers 1.
void CountDirTotalFile(web::Context& ctx) {
  auto frame = Frame(ctx);
  if (!frame) return;
  auto& [u, v] = *frame;
  auto st = v->Stat(u.FullPath);
  if (!st) return Reply(ctx, codes::kFail, kKeyPathNotExist);
  if (!st->IsDir) return OkData(ctx, 1);
  auto entries = v->ReadDir(u.FullPath);
  if (!entries) return Reply(ctx, codes::kFail, kKeyPathOpenFail);
  OkData(ctx, entries->size());
}

namespace {

// The listing options of the body with the caller's owner; answers the parameter
// error itself.
std::optional<std::pair<osentity::FileListOptionsV2, VFSPtr>> ListFrame(web::Context& ctx) {
  auto j = ctx.ReadJSON();
  if (!j) {
    ParamErr(ctx);
    return std::nullopt;
  }
  auto opts = jsonrec::Decode<osentity::FileListOptionsV2>(*j);
  if (!opts) {
    ParamErr(ctx);
    return std::nullopt;
  }
  // Done before the reply is built, so a request for page 0 or -3 is answered with "page":1.
  if (opts->Page <= 0) opts->Page = 1;
  auto u = ufi::NewUFIFromSerialize(opts->PUFI);
  if (!u) {
    ParamErr(ctx);
    return std::nullopt;
  }
  auto v = Load(ctx, *u);
  if (!v) {
    ParamErr(ctx);
    return std::nullopt;
  }
  // Set after decoding, so it replaces any owner the body carried.
  opts->UGN = Owner(ctx);
  return std::make_pair(std::move(*opts), *v);
}

}  // namespace

std::string ListPageEnvelope(int64_t page, int64_t page_size, fs::DirPage& listed) {
  // Bytes that are not valid UTF-8 are written as the replacement character; the default handler
  // would throw on them.
  auto text = [](const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  std::string body;
  // An estimate to avoid regrowing: 100 entries reserve 256 + 51200 = 51456 bytes. Longer records
  // still fit, as the string grows.
  body.reserve(256 + listed.Entries.size() * 512);
  body += R"({"code":")";
  body += codes::kSuccess;
  body += R"(","data":{"data":[)";
  for (size_t i = 0; i < listed.Entries.size(); ++i) {
    if (i > 0) body += ',';
    body += text(jsonrec::ToJson(listed.Entries[i]));
    // Releases the record once its text is written, so records and text do not both stand in full.
    listed.Entries[i] = {};
  }
  body += R"(],"hasMore":)";
  // A marker for the next page is the only sign of more; the total plays no part.
  body += listed.NextMarker.empty() ? "false" : "true";
  body += R"(,"nextMarker":)";
  body += text(listed.NextMarker);
  body += R"(,"page":)" + std::to_string(page);
  body += R"(,"pageSize":)" + std::to_string(page_size);
  body += R"(,"total":)" + std::to_string(listed.Total);
  body += "},\"msg\":\"ok\"}\n";
  listed.Entries.clear();
  return body;
}

void ObjectList(web::Context& ctx) {
  auto f = ListFrame(ctx);
  if (!f) return;
  auto& [opts, v] = *f;
  auto page = v->ReadDirInfo(opts);
  // A listing that failed says so: an empty page would read as an empty folder.
  if (!page) return ErrorReply(ctx, page.error());
  ctx.Data(200, "application/json; charset=utf-8", ListPageEnvelope(opts.Page, opts.PageSize, *page));
}

// The facade gets the context and writes the reply itself; its result is dropped, so nothing is
// added here after a failure.
void ObjectStreamList(web::Context& ctx) {
  auto f = ListFrame(ctx);
  if (!f) return;
  auto& [opts, v] = *f;
  if (ctx.ClientGone()) return;
  (void)v->ReadDirInfoStream(ctx, opts);
}

void ObjectDetail(web::Context& ctx) {
  auto frame = Frame(ctx);
  if (!frame) return;
  auto& [u, v] = *frame;
  auto st = v->Stat(u.FullPath);
  if (!st) return Reply(ctx, codes::kFail, kKeyPathNotExist);
  OkData(ctx, jsonrec::ToJson(*st));
}

// Any Stat error answers false, not just a missing path; a mount that cannot be loaded is still a
// parameter error.
void Exists(web::Context& ctx) {
  auto frame = Frame(ctx);
  if (!frame) return;
  auto& [u, v] = *frame;
  OkData(ctx, v->Stat(u.FullPath).has_value());
}

}  // namespace tvl::stratafs::sfsapi
