// A share visitor's downloads: a selection named by a download token (one file, or a
// ZIP stream), one shared file (or its preview), and the file of a one-time link.
#include <condition_variable>
#include <deque>
#include <future>

#include "common/concurrent/bounded_queue.h"
#include "common/concurrent/safe_go.h"
#include "common/content/content.h"
#include "common/mime/ext.h"
#include "common/restjson/edge.h"
#include "common/restjson/restjson.h"
#include "common/sutils/path.h"
#include "common/tvlerrors/codes.h"
#include "common/zipstream/zip_writer.h"
#include "core/internal/gateway/files.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/cmd/stratafs/file_source.h"
#include "core/modules/tvlcore/cmd/stratafs/reply.h"
#include "core/modules/tvlcore/cmd/stratafs/share_frame.h"
#include "core/modules/tvlcore/cmd/stratafs/share_routes.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"

namespace tvl::stratafs::sfsapi {
namespace {

namespace model = ::tvl::core::model;

using share_frame::Miss;

constexpr std::string_view kKeyQueryFail = "error.fs.share_query_fail";
constexpr std::string_view kKeyPackageName = "message.fs.share_package_name";
constexpr std::string_view kKeyAttachmentName = "message.fs.share_package_attachment_name";
constexpr uint8_t kTypeLink = 7;
// Room in the queue between producer and writer. Since the producer waits for the outcome of each
// entry, only one is under way at a time.
constexpr size_t kQueueRoom = 5;

std::chrono::system_clock::time_point FromMillis(int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// Serves an open file; as an attachment when asked, and always for content a browser
// would run (pages and drawings with scripts never open inline from a share).
void Serve(web::Context& ctx, fs::FilePtr f, const std::string& name, int64_t mtime_ms, bool download) {
  // The extension of `name` alone decides the type, so callers must pass the file's name with its
  // extension.
  std::string ctype = mime::TypeByExtension(mime::ExtOf(name));
  if (download || content::IsActiveContent(ctype)) {
    ctx.SetHeader("Content-Disposition", content::ContentDisposition("attachment", name));
  }
  content::ServeContent(ctx, name, FromMillis(mtime_ms), std::make_shared<FileSource>(std::move(f)));
}

// True when the request names no particular item: an empty list, or a single element that is empty
// or "/". A list such as "/" plus a second text does not count and is handled item by item.
bool WholeShare(const std::vector<std::string>& ufis) {
  return ufis.empty() || (ufis.size() == 1 && (ufis[0].empty() || ufis[0] == "/"));
}

// ---- The archive of a selection ----

// One entry of the archive; the producer waits on `result` before it goes on.
struct Entry {
  fs::TarveFileBasicInfoV2 info;
  std::string name;  // in the archive
  std::string path;  // on the mount; empty for folders
  vfs::VFSPtr v;
  // WriteArchive must set this once for each entry it pops, on every branch. The producer keeps
  // its own reference to the entry while it waits, so a forgotten value would not break the
  // promise but leave the producer blocked.
  std::promise<Status> result;
};

using EntryQueue = concurrent::BoundedQueue<Entry>;

// Queues one entry and waits for the writer's outcome.
Status Send(EntryQueue& q, std::shared_ptr<Entry> e) {
  // The future has to be taken before the push: `e` is moved into the queue, and the writer may
  // fulfil the promise right away.
  auto fut = e->result.get_future();
  if (!q.Push(std::move(e))) return Err("archive closed");
  return fut.get();
}

// Feeds the archive from its own task: resolves each selected text to a real path and sends the
// file, or each entry of the tree below a folder. A kNoItem miss is skipped. A text that does not
// parse, another miss or a path that is gone ends the list, while a failed entry or walk is logged
// and the next text is tried. Arguments are taken by value because the request may end first.
void Producer(share_frame::Share s, std::vector<std::string> list, std::string package,
              std::shared_ptr<EntryQueue> q) {
  for (const auto& text : list) {
    auto view = ufi::NewUFIFromSerialize(text);
    if (!view) {
      core::log::Errorf("{}", view.error().msg);
      break;
    }
    auto t = share_frame::Resolve(s, *view);
    if (!t) {
      if (t.error() == Miss::kNoItem) continue;
      core::log::Errorf("GetShareObject err: cannot reach {}", text);
      break;
    }
    auto st = t->v->Stat(t->real);
    if (!st || st->Name.empty()) {
      core::log::Errorf("GetShareObject err: {}", share_frame::kKeyPathNotExist);
      break;
    }
    if (!st->IsDir) {
      auto e = std::make_shared<Entry>();
      e->info = *st;
      e->name = sutils::JoinPath({package, st->Name});
      e->path = t->real;
      e->v = t->v;
      if (auto r = Send(*q, e); !r) core::log::Errorf("GetShareObject err: {}", r.error().msg);
      continue;
    }
    // Archive names are taken relative to the parent, so the selected folder stays as a level of
    // its own. For /data/pics the holder is /data, and /data/pics/a.jpg gives pics/a.jpg.
    const std::string holder = sutils::CleanPath(t->real + "/..");
    auto walked = vfs::WalkDir(t->v->Backend(), t->real,
                               [&](const std::string& path, const fs::TvlDirEntry* de,
                                   const tvl::Error* err) -> vfs::WalkResult {
                                 if (err || !de) return std::unexpected(err ? *err : tvl::Error("no entry"));
                                 auto info = de->Info();
                                 if (!info) return std::unexpected(info.error());
                                 if (info->Type == kTypeLink) return vfs::WalkAction::kContinue;  // never followed
                                 auto e = std::make_shared<Entry>();
                                 // A root holder ends in the slash itself, so only one character
                                 // is dropped: /pics/a.jpg becomes pics/a.jpg. The general form
                                 // would cut two and lose the p.
                                 std::string rel = holder == "/" ? path.substr(1) : path.substr(holder.size() + 1);
                                 e->name = sutils::JoinPath({package, rel});
                                 e->path = info->IsDir ? "" : path;
                                 e->info = std::move(*info);
                                 e->v = t->v;
                                 // Unlike the single file above, a failed entry is handed to
                                 // WalkDir as an error, so it surfaces in `walked` and is logged
                                 // there.
                                 if (auto r = Send(*q, e); !r) return std::unexpected(r.error());
                                 return vfs::WalkAction::kContinue;
                               });
    if (!walked) core::log::Errorf("GetShareObject err: {}", walked.error().msg);
  }
  // Closing is what ends the loop in WriteArchive. The loop above leaves with break, not return,
  // so that this line is reached; without it the writer would go on waiting for entries.
  q->Close();
}

// Takes entries from the queue and writes them as a ZIP straight to the client. It goes on popping
// after the reply has failed, because the producer stays blocked until each entry it sent has an
// answer.
Status WriteArchive(EntryQueue& q, web::StreamWriter& w) {
  zipstream::ZipWriter zw([&w](std::string_view b) { return w.Write(b); }, 64 * 1024);
  Status broken = Ok();
  while (auto e = q.Pop()) {
    Status r = broken;
    if (r) {
      if (e->info.IsDir) {
        r = zw.AddDir(e->name, e->info.Mtime);
      } else if (auto f = e->v->Open(e->path); !f) {
        r = std::unexpected(f.error());  // this file is left out; the archive goes on
        e->result.set_value(r);
        continue;
      } else {
        // The reader below borrows this pointer. It stays valid because `f` lives until the end of
        // this branch and is closed only after AddFile has returned.
        fs::File* file = f->get();
        // The flag is off for names of formats that are compressed already, since packing them
        // again costs time and gains next to nothing.
        r = zw.AddFile(e->name, e->info.Mtime, 0644, !zipstream::IsCompressedFormat(e->info.Name),
                       [file](std::span<char> b) -> Result<size_t> {
                         auto n = file->Read(b);
                         // The file reports its end as an error, while the ZIP writer expects a
                         // count of 0, so the one is turned into the other. Other read errors pass
                         // through; when AddFile returns one, the archive counts as broken.
                         if (!n && fs::IsEOF(n.error())) return size_t{0};
                         return n;
                       });
        (void)(*f)->Close();
      }
      if (!r) broken = r;  // the reply itself failed: every further entry fails at once
    }
    e->result.set_value(r);
  }
  // A broken archive is not closed: closing writes the ZIP's central directory, which would make a
  // cut-off archive look complete.
  if (!broken) {
    core::log::Errorf("GetShareObject err: {}", broken.error().msg);
    return broken;
  }
  if (auto s = zw.Close(); !s) {
    core::log::Errorf("GetShareObject err: {}", s.error().msg);
    return s;
  }
  return Ok();
}

}  // namespace

// First half of a token download: checks the selection while an error can still be answered in the
// envelope, then stores it under a fresh token for GetShareObject to take.
void RequestGetShareObject(web::Context& ctx) {
  auto s = share_frame::Current(ctx);
  if (!s) return;
  // Answered before the view is counted and the body is read, so a preflight neither raises the
  // count nor needs JSON.
  if (ctx.Method() == "OPTIONS") return ctx.Empty(200);
  sfsshare::HandleShareCodeViews(s->owner, s->Code());
  sfsshare::DownloadUFIs req;
  if (auto r = ctx.BindJSON(req); !r) return ParamErr(ctx);
  // A request for the whole share names no paths to check; GetShareObject fills in the items when
  // the download starts.
  if (!WholeShare(req.ufis)) {
    std::vector<ufi::UFI> parsed;
    for (const auto& t : req.ufis) {
      // Texts that do not parse are left out of these checks only. The request is stored as it was
      // sent, so the download meets them again.
      if (auto u = ufi::NewUFIFromSerialize(t)) parsed.push_back(std::move(*u));
    }
    if (auto c = ufi::ValidateUFIsCover(parsed); !c) {
      return ctx.JSON(200, restjson::ErrorResJsonWithError(ctx, c.error()));
    }
    for (const auto& u : parsed) {
      auto t = share_frame::Resolve(*s, u);
      if (!t) {
        if (t.error() == Miss::kLink) return Reply(ctx, codes::kFail, share_frame::kKeyPathNotExist);
        continue;  // decided by the download
      }
      auto st = t->v->Stat(t->real);
      if (!st || st->Name.empty()) return Reply(ctx, codes::kFail, share_frame::kKeyPathNotExist);
    }
  }
  std::string token = sfsshare::NewToken();
  if (auto p = core::kv::PutKV(s->owner, sfsshare::kAppShareRequest, sfsshare::kTypeShareRequestToken, token, req);
      !p) {
    return ctx.JSON(200, restjson::ErrorResJsonWithError(ctx, p.error()));
  }
  OkData(ctx, token);
}

// Second half of a token download. A list of one that turns out to be a file is served directly,
// and otherwise a ZIP is streamed. Each error reply has to come before ctx.Stream, because from
// then on the status and headers are fixed.
void GetShareObject(web::Context& ctx) {
  auto s = share_frame::Current(ctx);
  if (!s) return;
  // Taken in one statement: of two requests with one token only one gets it.
  auto stored = sfsshare::TakeKVValue(&s->owner, sfsshare::kAppShareRequest, sfsshare::kTypeShareRequestToken,
                                      ctx.Query("token"));
  if (!stored) return ctx.JSON(404, restjson::NotFoundResJson());
  sfsshare::DownloadUFIs req;
  try {
    nlohmann::json::parse(*stored).get_to(req);
  } catch (const std::exception&) {
    req.ufis.clear();
  }
  std::vector<std::string> list = req.ufis;
  if (WholeShare(list)) {
    list.clear();
    // From here on both kinds of request look alike: the list holds share view texts, either from
    // the token or built from the share's items.
    for (const auto& item : s->items) list.push_back(sfsshare::ShareViewUFI(item));
  }
  const bool download = share_frame::QueryBool(ctx, "download", true);

  if (list.size() == 1) {
    auto view = ufi::NewUFIFromSerialize(list[0]);
    if (!view) return ParamErr(ctx);
    auto t = share_frame::Resolve(*s, *view);
    if (!t && t.error() == Miss::kMount) return ParamErr(ctx);
    if (!t && t.error() == Miss::kLink) return Reply(ctx, codes::kFail, share_frame::kKeyPathNotExist);
    // Two cases leave this block for the archive below: a folder, and a miss that is neither
    // kMount nor kLink.
    if (t) {
      auto st = t->v->Stat(t->real);
      if (!st || st->Name.empty()) return Reply(ctx, codes::kFail, share_frame::kKeyPathNotExist);
      if (!st->IsDir) {
        auto f = t->v->Open(t->real);
        if (!f) return Reply(ctx, codes::kFail, share_frame::kKeyPathOpenFail);
        return Serve(ctx, std::move(*f), st->Name, st->Mtime, download);
      }
    }
  }

  // Nothing of the archive has gone out yet: a selected path that is gone is answered
  // with the envelope. One that goes while the archive is written ends it early.
  for (const auto& text : list) {
    // Goes through the list by the same rules as Producer, skipping kNoItem and stopping at an
    // unreadable text or another miss. That way a path is refused only if the producer would have
    // come to it.
    auto view = ufi::NewUFIFromSerialize(text);
    if (!view) break;
    auto t = share_frame::Resolve(*s, *view);
    if (!t) {
      if (t.error() == Miss::kNoItem) continue;
      break;
    }
    auto st = t->v->Stat(t->real);
    if (!st || st->Name.empty()) return Reply(ctx, codes::kFail, share_frame::kKeyPathNotExist);
  }
  const std::string who = s->owner.Username;
  const std::string package = core::i18n::Tr(ctx.Language(), kKeyPackageName, {who});
  const std::string attachment = core::i18n::Tr(ctx.Language(), kKeyAttachmentName, {who});
  ctx.SetHeader("Content-Disposition", content::ContentDisposition("attachment", attachment + ".zip"));
  auto q = std::make_shared<EntryQueue>(kQueueRoom);
  share_frame::Share shared = *s;
  shared.row = nullptr;  // the producer may outlive the request's context
  // Everything is captured by value, and the queue is shared, so it lives until both sides are
  // done with it. The producer is started inside the callback, so it does not run before there is
  // a writer to answer it.
  ctx.Stream(200, "application/zip", [shared, list, package, q](web::StreamWriter& w) -> Status {
    concurrent::SafeGo([shared, list, package, q] { Producer(shared, list, package, q); });
    return WriteArchive(*q, w);
  });
}

// Serves one shared file without a token: the file itself, its avatar or a thumbnail. Here a miss
// other than kLink is a parameter error, and a folder gets a bare 500 because this route makes no
// archive. The file opens inline unless a download is asked for, within the rule kept by Serve.
void GetOneShareObject(web::Context& ctx) {
  auto s = share_frame::Current(ctx);
  if (!s) return;
  sfsshare::HandleShareCodeViews(s->owner, s->Code());
  auto view = ufi::NewUFIFromSerialize(ctx.Query("ufi"));
  if (!view) return ParamErr(ctx);
  auto t = share_frame::Resolve(*s, *view);
  if (!t) {
    if (t.error() == Miss::kLink) return Reply(ctx, codes::kFail, share_frame::kKeyPathNotExist);
    return ParamErr(ctx);
  }
  auto st = t->v->Stat(t->real);
  if (!st || st->Name.empty()) return Reply(ctx, codes::kFail, share_frame::kKeyPathNotExist);
  if (st->IsDir) return ctx.Empty(500);
  // Only a starting value, since Result has to hold something; each branch below replaces it
  // before `f` is tested.
  Result<fs::FilePtr> f = Err("");
  const std::string thumb = ctx.Query("thumbnailType");
  // With both parameters given, avatar wins over thumbnailType.
  if (share_frame::QueryBool(ctx, "avatar", false)) {
    f = t->v->Avatar(t->real);
  } else if (!thumb.empty()) {
    f = t->v->Thumbnail(t->real, osentity::ThumbnailType(thumb));
  } else {
    f = t->v->Open(t->real);
  }
  if (!f) {
    // These two gateway errors keep status codes of their own, so a client can tell them from a
    // file that is not there, which gives 404.
    if (core::gateway::IsErrTooEarly(f.error())) return ctx.Empty(425);
    if (core::gateway::IsErrNotImplemented(f.error())) return ctx.Empty(501);
    return ctx.JSON(404, restjson::NotFoundResJson());
  }
  Serve(ctx, std::move(*f), st->Name, st->Mtime, share_frame::QueryBool(ctx, "download", false));
}

// Serves the file of a one-time link. The UFI and the token are read from context values, which
// must be set before this route runs, not from the query. The file is mounted and opened before
// the token is taken, so a file that cannot be opened does not use up the link.
void GetOnceShareObject(web::Context& ctx) {
  const auto* text = ctx.Value<std::string>(sfsshare::kCtxOnceUFI);
  const auto* token = ctx.Value<std::string>(sfsshare::kCtxOnceToken);
  if (!text || text->empty() || !token) return ParamErr(ctx);
  auto u = ufi::NewUFIFromSerialize(*text);
  if (!u) return Reply(ctx, codes::kFail, share_frame::kKeyPathOpenFail);
  auto v = vfs::LoadFromUFISerialize(Owner(ctx), *text);
  if (!v) return Reply(ctx, codes::kFail, share_frame::kKeyPathOpenFail);
  auto f = (*v)->Open(u->FullPath);
  if (!f) return Reply(ctx, codes::kFail, share_frame::kKeyPathOpenFail);
  // The link is used up by this download; a request that comes second gets nothing.
  if (!sfsshare::TakeKVValue(nullptr, sfsshare::kAppOnceShare, sfsshare::kAppOnceShare, *token)) {
    (void)(*f)->Close();
    return Reply(ctx, codes::kFail, kKeyQueryFail);
  }
  // The name is what follows the last slash: /docs/a.pdf gives a.pdf. The root has nothing after
  // its slash, so the storage's UUID is used instead.
  std::string name = u->FullPath == "/" ? u->UUID : u->FullPath.substr(u->FullPath.rfind('/') + 1);
  const int64_t now = sfsshare::NowMs();
  std::string ctype = mime::TypeByExtension(mime::ExtOf(name));
  if (content::IsActiveContent(ctype)) {
    ctx.SetHeader("Content-Disposition", content::ContentDisposition("attachment", name));
  }
  // The file is not statted on this route, so the current time is given as its modification time.
  content::ServeContent(ctx, name, FromMillis(now), std::make_shared<FileSource>(std::move(*f)));
}

}  // namespace tvl::stratafs::sfsapi
