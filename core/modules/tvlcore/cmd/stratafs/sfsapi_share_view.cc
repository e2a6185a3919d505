// A share visitor's listings and folder sizes, in the share view.
#include "common/jsonrec/jsonrec.h"
#include "common/restjson/restjson.h"
#include "common/tvlerrors/codes.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/cmd/stratafs/reply.h"
#include "core/modules/tvlcore/cmd/stratafs/share_frame.h"
#include "core/modules/tvlcore/cmd/stratafs/share_routes.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/vfs.h"

namespace tvl::stratafs::sfsapi {
namespace {

namespace model = ::tvl::core::model;

using share_frame::Miss;

constexpr std::string_view kKeyFileReadErr = "error.fs.file_read_err";
constexpr uint8_t kTypeLink = 7;

// The top of a share is not a real folder: an empty parent or "/" stands for the list of shared
// items, which may come from different storages.
bool IsTop(const std::string& pufi) { return pufi.empty() || pufi == "/"; }

// Builds the reply both listings use. An empty list goes out as null, not as an empty array.
nlohmann::json Page(const restjson::Pagination& p, int64_t total, bool more, const std::string& marker,
                    const std::vector<model::UFIDownload>& data) {
  return nlohmann::json{{"page", p.Page},       {"pageSize", p.PageSize},
                        {"total", total},       {"hasMore", more},
                        {"nextMarker", marker}, {"data", data.empty() ? nlohmann::json(nullptr) : nlohmann::json(data)}};
}

// The sum of the sizes below `path`, the start included; links are not followed and
// count nothing. A path that cannot be read ends the walk with the sum so far.
int64_t SizeBelow(fs::FS* f, const std::string& path) {
  int64_t sum = 0;
  (void)vfs::WalkDir(f, path, [&](const std::string&, const fs::TvlDirEntry* e, const tvl::Error* err) -> vfs::WalkResult {
    if (err || !e) return vfs::WalkAction::kSkipAll;
    auto info = e->Info();
    if (!info) return vfs::WalkAction::kSkipAll;
    // Folders add the size their own entry reports, besides the files in them.
    if (info->Type != kTypeLink) sum += info->Size;
    return vfs::WalkAction::kContinue;
  });
  return sum;
}

}  // namespace

// Has two ways to list. At the top it makes one record for each shared item it can open and sends
// them all, whatever the page size. Below that it resolves the parent to a real folder, lists one
// page of it and translates each record back into the share view.
void ListShareObjects(web::Context& ctx) {
  auto s = share_frame::Current(ctx);
  if (!s) return;
  const std::string code = s->Code();
  sfsshare::HandleShareCodeViews(s->owner, code);
  auto page = restjson::NewPaginationFromContext(ctx);
  const std::string pufi = ctx.Query("pufi");

  if (IsTop(pufi)) {
    std::vector<model::UFIDownload> out;
    std::vector<fs::FilePtr> opened;  // kept until the reply is made
    for (const auto& item : s->items) {
      auto v = share_frame::Mount(s->owner, item);
      // An item that cannot be mounted or opened is left out instead of failing the listing, so
      // the total counts only the items shown.
      if (!v) continue;
      auto f = (*v)->Open(item.FullPath);
      if (!f) continue;
      auto st = (*f)->Stat();
      // Stored before `st` is tested, so that a file whose Stat failed is closed with the others.
      opened.push_back(std::move(*f));
      if (!st) continue;
      osentity::TarveFileBasicInfoV2 info = *st;
      model::UFIDownload d;
      // An item without a name of its own is identified by its parent form, and no download count
      // is looked up for it.
      if (sfsshare::ItemName(item).empty()) {
        d.UFI = sfsshare::ShareViewParent(item);
      } else {
        d.UFI = sfsshare::ShareViewUFI(item);
        info.UFI = d.UFI;
        info.PUFI = sfsshare::ShareViewParent(item);
        d.DownloadTimes = sfsshare::ShareGetDownloadTimes(s->owner, code, d.UFI);
      }
      d.FileInfo = jsonrec::ToJson(info);
      out.push_back(std::move(d));
    }
    for (auto& f : opened) (void)f->Close();
    return OkData(ctx, Page(page, static_cast<int64_t>(out.size()), false, "", out));
  }

  auto view = ufi::NewUFIFromSerialize(pufi);
  if (!view) return ParamErr(ctx);
  auto t = share_frame::Resolve(*s, *view);
  if (!t) {
    if (t.error() == Miss::kMount) return ParamErr(ctx);
    return Reply(ctx, codes::kFail, share_frame::kKeyPathNotExist);
  }
  // The index tells which shared item the path falls under. That item supplies the storage type
  // and UUID for the real UFI, and is the base for translating the results back.
  const ufi::UFI& item = s->items[t->index];
  osentity::FileListOptionsV2 opts;
  opts.UGN = s->owner;
  opts.PUFI = ufi::NewUFI(item.StorageType, item.UUID, t->real).Serialize();
  opts.Page = page.Page;
  opts.PageSize = page.PageSize;
  opts.ShowHidden = true;
  opts.OrderBy = "name";
  opts.OrderASC = false;
  auto listed = t->v->ReadDirInfo(opts);
  if (!listed) {
    // A visitor never sees the storage's own words (they name the real path).
    core::log::Warnf("share listing: {}", listed.error().msg);
    return Reply(ctx, codes::kFail, share_frame::kKeyPathNotExist);
  }
  if (listed->Entries.empty()) return OkData(ctx, Page(page, listed->Total, false, "", {}));
  std::vector<model::UFIDownload> out;
  for (auto rec : listed->Entries) {
    // Entries that come without a UFI get one from the folder listed: a.jpg in /data/pics becomes
    // /data/pics/a.jpg on the item's storage.
    std::string real_ufi = rec.UFI.empty()
                               ? ufi::NewUFI(item.StorageType, item.UUID, t->real + "/" + rec.Name).Serialize()
                               : rec.UFI;
    std::string real_pufi = rec.PUFI.empty() ? opts.PUFI : rec.PUFI;
    model::UFIDownload d;
    auto vu = sfsshare::ToShareView(item, real_ufi);
    auto vp = sfsshare::ToShareView(item, real_pufi);
    // A record is filled only when both its path and its parent translate. Otherwise a blank one
    // is added, which keeps the number of entries in step with the page without giving out a real
    // path.
    if (vu && vp) {
      d.DownloadTimes = sfsshare::ShareGetDownloadTimes(s->owner, code, real_ufi);
      rec.UFI = *vu;
      rec.PUFI = *vp;
      d.UFI = *vu;
      d.FileInfo = jsonrec::ToJson(rec);
    }
    out.push_back(std::move(d));
  }
  OkData(ctx, Page(page, listed->Total, !listed->NextMarker.empty(), listed->NextMarker, out));
}

// Adds up sizes below one folder or, at the top, over the shared items, where an item that cannot
// be mounted adds nothing. A partly readable tree gives a smaller number, not an error.
void CalculateDirSize(web::Context& ctx) {
  auto s = share_frame::Current(ctx);
  if (!s) return;
  sfsshare::HandleShareCodeViews(s->owner, s->Code());
  const std::string pufi = ctx.Query("pufi");
  if (IsTop(pufi)) {
    int64_t sum = 0;
    for (const auto& item : s->items) {
      auto v = share_frame::Mount(s->owner, item);
      if (v) sum += SizeBelow((*v)->Backend(), item.FullPath);
    }
    return OkData(ctx, sum);
  }
  auto view = ufi::NewUFIFromSerialize(pufi);
  if (!view) return ParamErr(ctx);
  auto t = share_frame::Resolve(*s, *view);
  if (!t) {
    if (t.error() == Miss::kMount) return Reply(ctx, codes::kFail, kKeyFileReadErr);
    // A path that does not resolve within the share is a success with size 0; only a mount miss is
    // reported as an error.
    return OkData(ctx, 0);
  }
  OkData(ctx, SizeBelow(t->v->Backend(), t->real));
}

}  // namespace tvl::stratafs::sfsapi
