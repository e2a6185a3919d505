/*
 * Turns web requests into calls on the aria2 client and keeps a stored row for an accepted
 * download that ties its gid to an owner. A start runs in a fixed order: the input is checked,
 * PlaceOf and FoldersOf settle a final and a temporary folder under one pool root, the daemon is
 * given the temporary one, and Record stores both with the gid. Later requests go by that row:
 * OwnGid looks it up before the daemon is asked about a gid, and List keeps the entries whose gid
 * the space owns. Helpers given the context see to the failure reply, so a caller that gets
 * nothing back just returns.
 */
#include "core/modules/tvlcore/cmd/downloader/downloader.h"

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "common/concurrent/safe_go.h"
#include "common/multipart/multipart.h"
#include "common/osentity/owner_triple.h"
#include "common/random/random.h"
#include "common/restjson/restjson.h"
#include "common/sutils/path.h"
#include "common/sutils/root.h"
#include "common/ufi/ufi.h"
#include "core/internal/gateway/files.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/cmd/downloader/guard.h"
#include "core/modules/tvlcore/cmd/reply/reply.h"
#include "core/modules/tvlcore/internal/application/aria2/aria2.h"
#include "core/modules/tvlcore/internal/application/aria2/bencode.h"

namespace tvl::core::downloader {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using reply::OkData;
using reply::ParamErr;
using reply::Send;
using UGN = osentity::UserGroupNamespace;

constexpr std::string_view kSysPool = "syspool";
constexpr std::string_view kKeyPathOpenFail = "error.fs.path_open_fail";
constexpr std::string_view kKeyFileReadErr = "error.fs.file_read_err";

// The key is translated into the request's language here, while Fail sends its text as it stands,
// which suits messages that come from the daemon or the system.
void Key(web::Context& ctx, std::string_view code, std::string_view key) {
  Send(ctx, restjson::ErrorResJson(code, i18n::Tr(ctx.Language(), key)));
}
void Internal(web::Context& ctx) { Key(ctx, codes::kFail, keys::kInternalServerErr); }
void Fail(web::Context& ctx, const std::string& text) { Send(ctx, restjson::ErrorResJsonWithMsg(text)); }

UGN Space(const web::Context& ctx) { return osentity::NewUserGroupNamespaceFromContext(ctx); }

// The connected client, or nullptr after answering.
std::shared_ptr<skiff::rpc::Client> Client(web::Context& ctx) {
  auto c = aria2::Aria2Client();
  if (!c) Internal(ctx);
  return c;
}

// A place in the caller's space: the host path of its pool root and the cleaned path
// below it ("" for the root).
struct Place {
  std::string pool;
  std::string root;  // host path
  std::string rel;
};

bool OwnPool(const UGN& ugn, const std::string& pool) {
  // The name becomes part of a host path through GetRealPrefix, so anything that could act as a
  // path step is refused before the pools are compared.
  if (pool.empty() || pool == "." || pool == ".." || pool.find('/') != std::string::npos) return false;
  for (const auto& p : gateway::GetStoragePoolBasicInfos(ugn))
    if (p.PoolName == pool) return true;
  return false;
}

// The place a UFI names in the caller's space; nullopt when it is no UFI, no pool of
// the space, or names "." or "..".
std::optional<Place> PlaceOf(const UGN& ugn, std::string_view text) {
  auto u = ufi::NewUFIFromSerialize(text);
  if (!u) return std::nullopt;
  if (!OwnPool(ugn, u->UUID)) return std::nullopt;
  // The cleaned path is made relative because it is later walked component by component below the
  // pool root: "/docs/a" becomes "docs/a", and "/" or "." becomes "", the root itself.
  std::string rel = sutils::CleanPath(u->FullPath);
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  if (rel == "." ) rel.clear();
  // A ".." that is still there after cleaning, as in "../x", is refused instead of being cut off,
  // so the caller gets an error and not some other folder.
  for (const auto& part : fs::path(rel)) {
    if (part == "." || part == "..") return std::nullopt;
  }
  return Place{u->UUID, sutils::RootPath(ugn.GetRealPrefix(u->UUID)), rel};
}

// dir is where the finished files belong; tmp is where the daemon writes while the download runs.
struct Folders {
  std::string dir, tmp;
};

// Dir and TmpDir of a new download (both made, beneath the pool root); nullopt when
// the folder is refused (answered).
std::optional<Folders> FoldersOf(web::Context& ctx, const UGN& ugn, const std::string& download_dir) {
  Place p;
  if (!download_dir.empty()) {
    auto got = PlaceOf(ugn, download_dir);
    if (!got) {
      ParamErr(ctx);
      return std::nullopt;
    }
    p = *got;
  } else {
    // Without a folder in the request the download goes to "Downloads" in the system pool. This
    // place is not checked by OwnPool, since no part of it comes from the request.
    p = Place{std::string(kSysPool), sutils::RootPath(ugn.GetRealPrefix(kSysPool)), "Downloads"};
  }
  // A fresh UUID gives this download a temporary folder of its own, which lets Remove delete the
  // folder as a whole. It lies under the same pool root as the final folder.
  const std::string tmp_rel = ".tarvelle/tmp/" + random::NewUUID();
  std::error_code ec;
  // MakeDirBeneath opens the root and does not create it, so a space that has never used this pool
  // needs it made first. The error code is not read because a root that is still missing makes the
  // next call fail.
  fs::create_directories(p.root, ec);
  // A failure here is answered as a bad parameter, since the folder was the caller's choice; the
  // temporary path below is built here, so its failure carries the system's text.
  if (auto s = MakeDirBeneath(p.root, p.rel); !s) {
    ParamErr(ctx);
    return std::nullopt;
  }
  if (auto s = MakeDirBeneath(p.root, tmp_rel); !s) {
    Fail(ctx, s.error().msg);
    return std::nullopt;
  }
  return Folders{sutils::JoinPath({p.root, p.rel}), sutils::JoinPath({p.root, tmp_rel})};
}

// Records the accepted download; when the row cannot be written the download is
// taken back (a download without its row would never reach its folder).
bool Record(web::Context& ctx, skiff::rpc::Client& c, const UGN& ugn, const std::string& gid, const Folders& f) {
  const UGN o = aria2::RowOwner(ugn);
  aria2::DownloadTask row;
  row.Username = o.Username;
  row.GroupName = o.GroupName;
  row.Namespace = o.Namespace;
  row.Gid = gid;
  row.Status = aria2::kStatusActive;
  row.Dir = f.dir;
  row.TmpDir = f.tmp;
  // The row can only be written after the daemon has accepted the download, because the gid is the
  // daemon's answer.
  if (auto s = aria2::CreateDownloadTask(row); !s) {
    // ForceRemove stops the download and RemoveDownloadResult drops the entry it leaves behind.
    // Their results are ignored, as the request is answered as failed either way.
    log::Errorf("download {}: recording it failed: {}", gid, s.error().msg);
    (void)c.ForceRemove(gid);
    (void)c.RemoveDownloadResult(gid);
    Fail(ctx, s.error().msg);
    return false;
  }
  return true;
}

// Deletes in the background so that a large tree does not hold up the reply. The lambda owns a
// copy of the path because the caller's string is gone by the time it runs, and errors are
// dropped.
void RemoveTreeLater(std::string path) {
  concurrent::SafeGo([path] {
    std::error_code ec;
    fs::remove_all(path, ec);
  });
}

// The key list: "keys" may repeat, each value split at commas, empty parts skipped.
std::vector<std::string> Keys(const web::Context& ctx) {
  std::vector<std::string> out;
  for (const auto& v : ctx.QueryValues("keys")) {
    size_t i = 0;
    // "gid,,status" gives "gid" (0 to 3), nothing at 4, and "status" (5 to 11); i then becomes 12
    // and the loop ends. The step past the comma, or past the end, is what stops it, also for an
    // empty value.
    while (i <= v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string::npos) j = v.size();
      if (j > i) out.push_back(v.substr(i, j - i));
      i = j + 1;
    }
  }
  return out;
}

// The torrent of a form's "torrentFile" part; nullopt when answered.
std::optional<std::string> UploadedTorrent(web::Context& ctx, std::optional<multipart::Form>& form) {
  auto body = ctx.Body(kMaxUploadBody);
  if (!body) {
    // An oversized body gets no reply from here; other read failures are answered with the file
    // error.
    if (!ctx.BodyTooLarge()) Key(ctx, codes::kFail, kKeyFileReadErr);
    return std::nullopt;
  }
  auto f = multipart::Form::Parse(ctx.Header("Content-Type"), std::move(*body));
  // A body that does not parse as a form and a form without the part end in the same answer.
  const multipart::Part* part = f ? f->File("torrentFile") : nullptr;
  if (!part) {
    Key(ctx, codes::kFail, kKeyPathOpenFail);
    return std::nullopt;
  }
  // The body bound leaves 64 KiB beyond the torrent's share for the other fields, so a body within
  // it can still hold a torrent that is too large.
  if (part->data.size() > aria2::kMaxTorrentBytes) {
    ParamErr(ctx);
    return std::nullopt;
  }
  // The bytes are copied out before the form is moved, because part was obtained from f and must
  // not be used after the move.
  std::string data(part->data);
  form = std::move(*f);
  return data;
}

// A part sent with a file name does not count as a text field. It yields "" like a missing one,
// which StartTorrent takes as the default folder or no file selection.
std::string Field(const multipart::Form& f, std::string_view name) {
  const multipart::Part* p = f.Get(name);
  return p && !p->has_filename ? std::string(p->data) : std::string();
}

// The torrent at a UFI of the caller's space; nullopt when answered.
std::optional<std::string> TorrentAt(web::Context& ctx, const UGN& ugn, const std::string& text) {
  auto p = PlaceOf(ugn, text);
  // An empty rel names the pool root, which is a folder and cannot be a torrent.
  if (!p || p->rel.empty()) {
    ParamErr(ctx);
    return std::nullopt;
  }
  auto r = ReadBeneath(p->root, p->rel, aria2::kMaxTorrentBytes);
  switch (r.fail) {
    case BeneathRead::kNone:
      return std::move(r.data);
    case BeneathRead::kTooLarge:
      ParamErr(ctx);
      return std::nullopt;
    case BeneathRead::kRead:
      Key(ctx, codes::kFail, kKeyFileReadErr);
      return std::nullopt;
    // Leaves the switch for the answer after it, which also gives the function a return on the
    // path the compiler cannot rule out.
    case BeneathRead::kOpen:
      break;
  }
  Key(ctx, codes::kFail, kKeyPathOpenFail);
  return std::nullopt;
}

// Starts a torrent download of `data` and answers.
void StartTorrent(web::Context& ctx, const std::string& data, const std::string& download_dir,
                  const std::string& select) {
  auto c = Client(ctx);
  if (!c) return;
  const UGN ugn = Space(ctx);
  auto f = FoldersOf(ctx, ugn, download_dir);
  if (!f) return;
  // The daemon is told the temporary folder only; the final one is known from the row that Record
  // writes.
  skiff::rpc::Option o{{"dir", f->tmp}};
  // The option is left out when nothing was selected, and aria2 then downloads all files of the
  // torrent.
  if (!select.empty()) o["select-file"] = select;
  auto gid = c->AddTorrent2(data, {o});
  if (!gid) {
    log::Errorf("DownloadByBT error: {}", gid.error().msg);
    return Fail(ctx, gid.error().msg);
  }
  // Record has already answered when it returns false, so success is sent only on true.
  if (Record(ctx, *c, ugn, *gid, *f)) OkData(ctx, *gid);
}

// The list routes: every page of the daemon's list, the caller's own entries kept.
void List(web::Context& ctx, const std::function<Result<std::vector<skiff::rpc::StatusInfo>>(
                                 skiff::rpc::Client&, int64_t, const std::vector<std::string>&)>& page,
          bool paged) {
  auto c = Client(ctx);
  if (!c) return;
  const auto keys = Keys(ctx);
  std::vector<skiff::rpc::StatusInfo> all;
  // A page shorter than kPage is the last one. A list of exactly 2 * kPage entries therefore takes
  // three calls, at offsets 0, kPage and 2 * kPage, the third coming back empty.
  for (int64_t off = 0;; off += aria2::kPage) {
    auto r = page(*c, off, keys);
    // One failed page fails the whole request, so a partial list is not passed off as complete.
    if (!r) return Fail(ctx, r.error().msg);
    const size_t n = r->size();
    for (auto& s : *r) all.push_back(std::move(s));
    if (!paged || static_cast<int64_t>(n) < aria2::kPage) break;
  }
  // Starts as an array so that a caller without downloads gets [] and not null.
  json out = json::array();
  // The owner lookup is skipped when the daemon listed nothing.
  if (!all.empty()) {
    const auto mine = aria2::GidsOfSpace(Space(ctx));
    for (const auto& s : all)
      if (mine->set.contains(s.Gid)) out.push_back(s);
  }
  OkData(ctx, std::move(out));
}

// The gid of a request whose download belongs to the caller's space; nullopt when
// answered (a missing gid, another space's download: the daemon's not-found text).
std::optional<std::string> OwnGid(web::Context& ctx, std::optional<aria2::DownloadTask>* row = nullptr) {
  const std::string gid = ctx.Query("gid");
  if (gid.empty()) {
    ParamErr(ctx);
    return std::nullopt;
  }
  auto r = aria2::GetDownloadTaskOfSpace(Space(ctx), gid);
  if (!r) {
    // Unknown gids and those of other spaces get the same text, so the reply does not tell them
    // apart.
    Fail(ctx, "GID " + gid + " is not found");
    return std::nullopt;
  }
  // Remove needs the row as well and receives it from this lookup, which spares a second one.
  if (row) *row = std::move(r);
  return gid;
}

// Pause and resume: one daemon call on the caller's own gid, answered without data.
void Act(web::Context& ctx, Result<std::string> (skiff::rpc::Client::*call)(const std::string&)) {
  auto c = Client(ctx);
  if (!c) return;
  auto gid = OwnGid(ctx);
  if (!gid) return;
  // The client is dereferenced first because shared_ptr has no ->* operator for member pointers.
  if (auto r = ((*c).*call)(*gid); !r) return Fail(ctx, r.error().msg);
  OkData(ctx);
}

// Only these spellings count as true; "yes", "tRUE" or a missing value is false, so files are kept
// when in doubt.
bool TrueWord(const std::string& v) {
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "True" || v == "TRUE";
}

}  // namespace

void DownloadByUri(web::Context& ctx) {
  auto c = Client(ctx);
  if (!c) return;
  std::vector<std::string> uris;
  std::string download_dir;
  {
    auto body = ctx.Body();
    if (!body) return ParamErr(ctx);
    // Exceptions are switched off for parsing: malformed text gives a discarded value, which is
    // not an object and fails the next test.
    auto j = json::parse(*body, nullptr, false);
    if (!j.is_object()) return ParamErr(ctx);
    try {
      // A missing or null field keeps its empty default, while a field of the wrong type throws in
      // get and is answered as a bad parameter.
      if (auto it = j.find("uris"); it != j.end() && !it->is_null()) uris = it->get<std::vector<std::string>>();
      if (auto it = j.find("downloadDir"); it != j.end() && !it->is_null()) download_dir = it->get<std::string>();
    } catch (const std::exception&) {
      return ParamErr(ctx);
    }
  }
  if (uris.empty()) return ParamErr(ctx);
  // The whole list is checked before a folder is made or the daemon is called, and one refused
  // address refuses the request. The reason goes to the log alone.
  for (const auto& u : uris) {
    if (auto s = CheckURI(u); !s) {
      log::Warnf("download refused: {}", s.error().msg);
      return ParamErr(ctx);
    }
  }
  const UGN ugn = Space(ctx);
  auto f = FoldersOf(ctx, ugn, download_dir);
  if (!f) return;
  // The addresses go out in one call and give one gid; aria2 treats them as sources of the same
  // file.
  auto gid = c->AddURI(uris, {skiff::rpc::Option{{"dir", f->tmp}}});
  if (!gid) {
    log::Errorf("DownloadByUri error: {}", gid.error().msg);
    return Fail(ctx, gid.error().msg);
  }
  if (Record(ctx, *c, ugn, *gid, *f)) OkData(ctx, *gid);
}

void DownloadByBT(web::Context& ctx) {
  // Asked up front so that a missing daemon is reported before the body and the torrent are read;
  // StartTorrent fetches the client it uses.
  if (!aria2::Aria2Client()) return Internal(ctx);
  std::string torrent_path, download_dir;
  std::vector<std::string> select;
  {
    auto body = ctx.Body();
    if (!body) return ParamErr(ctx);
    auto j = json::parse(*body, nullptr, false);
    if (!j.is_object()) return ParamErr(ctx);
    try {
      if (auto it = j.find("torrentPath"); it != j.end() && !it->is_null()) torrent_path = it->get<std::string>();
      if (auto it = j.find("downloadDir"); it != j.end() && !it->is_null()) download_dir = it->get<std::string>();
      if (auto it = j.find("selectFile"); it != j.end() && !it->is_null()) select = it->get<std::vector<std::string>>();
    } catch (const std::exception&) {
      return ParamErr(ctx);
    }
  }
  if (torrent_path.empty()) return ParamErr(ctx);
  auto data = TorrentAt(ctx, Space(ctx), torrent_path);
  if (!data) return;
  std::string joined;
  // Builds aria2's comma-separated form: "1" and "3" become "1,3".
  for (const auto& s : select) joined += (joined.empty() ? "" : ",") + s;
  StartTorrent(ctx, *data, download_dir, joined);
}

void DownloadByBTFile(web::Context& ctx) {
  if (!aria2::Aria2Client()) return Internal(ctx);
  std::optional<multipart::Form> form;
  auto data = UploadedTorrent(ctx, form);
  if (!data) return;
  StartTorrent(ctx, *data, Field(*form, "downloadDir"), Field(*form, "selectFile"));
}

// Works on the torrent's bytes alone and starts nothing, so no client is needed.
void ParseBTPath(web::Context& ctx) {
  const std::string path = ctx.Query("torrentPath");
  if (path.empty()) return ParamErr(ctx);
  auto data = TorrentAt(ctx, Space(ctx), path);
  if (!data) return;
  auto bt = aria2::ParseBTContent(*data);
  if (!bt) return Fail(ctx, bt.error().msg);
  OkData(ctx, *bt);
}

void ParseBTFile(web::Context& ctx) {
  std::optional<multipart::Form> form;
  auto data = UploadedTorrent(ctx, form);
  if (!data) return;
  auto bt = aria2::ParseBTContent(*data);
  if (!bt) return Fail(ctx, bt.error().msg);
  OkData(ctx, *bt);
}

// The figures are the daemon's totals and are not narrowed to the caller's space.
void GetGlobalStat(web::Context& ctx) {
  auto c = Client(ctx);
  if (!c) return;
  auto g = c->GetGlobalStat();
  if (!g) return Fail(ctx, g.error().msg);
  OkData(ctx, *g);
}

void TellActive(web::Context& ctx) {
  // The active list has no offset, so paging must stay off: with true, a list of kPage entries or
  // more would be fetched again without end.
  List(ctx, [](skiff::rpc::Client& c, int64_t, const std::vector<std::string>& k) { return c.TellActive(k); },
       false);
}

void TellWaiting(web::Context& ctx) {
  List(ctx,
       [](skiff::rpc::Client& c, int64_t off, const std::vector<std::string>& k) {
         return c.TellWaiting(off, aria2::kPage, k);
       },
       true);
}

void TellStopped(web::Context& ctx) {
  List(ctx,
       [](skiff::rpc::Client& c, int64_t off, const std::vector<std::string>& k) {
         return c.TellStopped(off, aria2::kPage, k);
       },
       true);
}

void TellStatus(web::Context& ctx) {
  auto c = Client(ctx);
  if (!c) return;
  auto gid = OwnGid(ctx);
  if (!gid) return;
  auto st = c->TellStatus(*gid, Keys(ctx));
  if (!st) return Fail(ctx, st.error().msg);
  OkData(ctx, *st);
}

// Uses aria2's forced pause, which does not wait for slow steps such as telling trackers.
void Pause(web::Context& ctx) { Act(ctx, &skiff::rpc::Client::ForcePause); }

void Unpause(web::Context& ctx) { Act(ctx, &skiff::rpc::Client::Unpause); }

void Remove(web::Context& ctx) {
  auto c = Client(ctx);
  if (!c) return;
  std::optional<aria2::DownloadTask> row;
  auto gid = OwnGid(ctx, &row);
  if (!gid) return;
  const bool delete_files = TrueWord(ctx.Query("ifDeleteFile"));
  skiff::rpc::StatusInfo st;
  // The status must be read before the two removals, after which the daemon no longer knows the
  // gid. If the call fails, st stays empty and the row's own status decides.
  if (auto s = c->TellStatus(*gid, {"gid", "status", "dir", "files"})) st = std::move(*s);
  (void)c->ForceRemove(*gid);
  (void)c->RemoveDownloadResult(*gid);
  // Either source is enough, as the row may not yet show what the daemon has finished. Finished
  // files are deleted only on request; the else branch clears an unfinished download's folder
  // whatever the flag says.
  if (st.Status == "complete" || row->Status == aria2::kStatusComplete) {
    if (delete_files) {
      std::vector<std::string> paths;
      auto files = json::parse(row->Files, nullptr, false);
      if (files.is_array()) {
        for (const auto& f : files)
          if (f.is_string()) paths.push_back(f.get<std::string>());
      } else {
        // A row finished before it kept its final paths: the daemon's paths moved over.
        for (const auto& f : st.Files) {
          std::string p = f.Path;
          // With TmpDir "/p/tmp/u" and Dir "/p/Downloads", "/p/tmp/u/a.iso" becomes
          // "/p/Downloads/a.iso". An empty TmpDir would match at 0 and put Dir in front of the
          // path, hence the second test.
          if (auto at = p.find(row->TmpDir); at != std::string::npos && !row->TmpDir.empty())
            p.replace(at, row->TmpDir.size(), row->Dir);
          paths.push_back(std::move(p));
        }
      }
      // Only paths strictly below the final folder are deleted. The folder itself is left out
      // because it may hold files of other downloads.
      for (auto& p : paths)
        if (sutils::IsSubDir(row->Dir, p) && p != row->Dir) RemoveTreeLater(std::move(p));
    }
  } else if (!row->TmpDir.empty() && fs::exists(row->TmpDir)) {
    // The temporary folder goes with the download unless a follow-up still uses it.
    bool shared = false;
    // This download's own row is still stored at this point, so it is skipped by gid. Finished
    // rows do not count as users of the folder.
    for (const auto& other : aria2::GetDownloadTaskByGids(aria2::GetDownloadTaskByUser(Space(ctx))))
      if (other.Gid != *gid && other.TmpDir == row->TmpDir && other.Status != aria2::kStatusComplete) shared = true;
    if (!shared) RemoveTreeLater(row->TmpDir);
  }
  (void)aria2::RemoveDownloadTaskByGid(Space(ctx), *gid);
  // Reached even when the daemon calls or the row's removal failed, as their results are ignored.
  OkData(ctx);
}

}  // namespace tvl::core::downloader
