/*
 * Gives callers of one mount the same file, folder and thumbnail operations whatever its backend
 * can do. Operations ask `fs::As` whether the backend has a capability; if not, they take a longer
 * way through Open or answer that it is not implemented. The folder listings are built on WalkDir:
 * it calls a visit function for the root and its entries, which filters, skips and collects them,
 * and the action that function returns steers the walk.
 */
#include "core/modules/tvlcore/pkg/stratafs/vfs/vfs.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/mime/ext.h"
#include "common/mime/mime.h"
#include "common/sutils/path.h"
#include "common/ufi/ufi.h"
#include "common/web/context.h"
#include "core/internal/gateway/files.h"
#include "core/internal/tarvehttp/forward.h"
#include "core/modules/tvlcore/pkg/stratafs/tools/utils/hashes.h"

namespace tvl::stratafs::vfs {
namespace {

std::unexpected<Error> NotImplemented() { return Err(std::string(fs::kErrNotImplemented)); }

// Reads a whole folder through an open file.
Result<DirEntries> ReadDirByOpen(fs::FS* f, std::string_view path, bool facade) {
  // `facade` changes only how a failed Open is reported: true gives kErrReadDir, false the
  // backend's own error. A failed Readdir is passed on unchanged in both cases.
  auto file = f->Open(path);
  if (!file) return facade ? Err(std::string(kErrReadDir)) : std::unexpected(file.error());
  auto infos = (*file)->Readdir(-1);
  (void)(*file)->Close();
  DirEntries out;
  if (infos) {
    for (auto& i : *infos) out.push_back(std::make_unique<InfoEntry>(std::move(i)));
  }
  if (!infos) return std::unexpected(infos.error());
  return out;
}

// Walks `path` described by `entry`; the result of the walk of this path.
WalkResult Walk(fs::FS* f, const std::string& path, const TvlDirEntry& entry, const WalkFunc& visit) {
  auto r = visit(path, &entry, nullptr);
  if (!r) return r;
  if (*r != WalkAction::kContinue || !entry.IsDir()) {
    // For a folder, kSkipDir has done its work once the content is not read, so it becomes
    // kContinue. For a file it goes back unchanged, and the calling level then drops the rest of
    // that folder.
    if (*r == WalkAction::kSkipDir && entry.IsDir()) return WalkAction::kContinue;
    return r;
  }
  auto entries = ReadDir(f, path);
  if (!entries) {
    Error e = entries.error();
    // The folder gets a second visit, now with the error, so a visit function can see the same
    // path twice. If it answers kContinue or kSkipDir, only this folder's content is lost and the
    // walk goes on.
    auto again = visit(path, &entry, &e);
    if (!again) return again;
    if (*again != WalkAction::kContinue) return *again == WalkAction::kSkipDir ? WalkAction::kContinue : *again;
    return WalkAction::kContinue;
  }
  for (const auto& child : *entries) {
    std::string child_path = sutils::CleanPath(path + "/" + child->Name());
    auto cr = Walk(f, child_path, *child, visit);
    if (!cr) return cr;
    // Only a file can still hand back kSkipDir here. Its remaining siblings are left out, while
    // the walk goes on beside the parent folder.
    if (*cr == WalkAction::kSkipDir) return WalkAction::kContinue;
    if (*cr == WalkAction::kSkipAll) return cr;
  }
  return WalkAction::kContinue;
}

// An entry must pass each filter that is set. The name search is a case-sensitive substring match,
// and with ShowHidden off ".git" is refused even when the search is "git". With `apply_only_file`
// false, folders stay in spite of OnlyFile.
bool Accept(const TvlDirEntry& e, const osentity::FileListOptionsV2& o, bool apply_only_file) {
  std::string name = e.Name();
  if (apply_only_file && o.OnlyFile && e.IsDir()) return false;
  if (o.OnlyDir && !e.IsDir()) return false;
  if (!o.NameSearch.empty() && name.find(o.NameSearch) == std::string::npos) return false;
  if (!o.ShowHidden && name.starts_with(".")) return false;
  return true;
}

}  // namespace

Result<TarveFileDetailInfoV2> Stat(fs::FS* f, std::string_view path) {
  if (auto* s = fs::As<fs::StatFS>(f)) return s->Stat(path);
  auto file = f->Open(path);
  if (!file) return std::unexpected(file.error());
  auto st = (*file)->Stat();
  (void)(*file)->Close();
  return st;
}

Result<DirEntries> ReadDir(fs::FS* f, std::string_view path) {
  if (auto* r = fs::As<fs::ReadDirFS>(f)) return r->ReadDir(path);
  return ReadDirByOpen(f, path, false);
}

Status WalkDir(fs::FS* f, std::string_view root, const WalkFunc& visit) {
  std::string r(root);
  auto st = Stat(f, r);
  WalkResult res;
  if (!st) {
    Error e = st.error();
    res = visit(r, nullptr, &e);
  } else {
    InfoEntry entry(*st);
    res = Walk(f, r, entry, visit);
  }
  if (!res) return std::unexpected(res.error());
  return Ok();
}

Result<FilePtr> VFS::Avatar(std::string_view path) {
  if (auto* a = fs::As<fs::AvatarFS>(tvfs_.get())) return a->Avatar(path);
  return tvfs_->Open(path);
}

std::string ThumbnailCacheKey(std::string_view storage_type, std::string_view uuid, std::string_view path,
                              std::string_view thumbnail_type) {
  auto h = utils::NewMD5();
  // A change of this format leaves thumbnails cached earlier unfound. Type "a", uuid "b", path
  // "/c.png" and thumbnail type "s" are hashed as "a-b-/c.png-s".
  h->Write(fmt::format("{}-{}-{}-{}", storage_type, uuid, path, thumbnail_type));
  return h->HexDigest();
}

Result<FilePtr> VFS::Thumbnail(std::string_view path, const osentity::ThumbnailType& t) {
  if (auto* a = fs::As<fs::ThumbnailFS>(tvfs_.get())) return a->Thumbnail(path, t);
  const osentity::UserGroupNamespace owner = cfg_->UGN.value_or(osentity::UserGroupNamespace{});
  std::string key = ThumbnailCacheKey(cfg_->StorageType, cfg_->UUID, path, t.value);
  // The cache is asked before the file is opened, so a hit runs none of the checks on type and
  // size below.
  if (auto cached = core::gateway::GetDataToThumbnailCache(owner, key)) {
    return FilePtr(std::make_unique<fs::ThumbnailDataFile>(std::move(*cached)));
  }
  auto f = tvfs_->Open(path);
  if (!f) return std::unexpected(f.error());
  fs::File* src = f->get();
  // Closes the file on each return below. It is declared after `f`, so it runs before `f` destroys
  // the file.
  struct Closer {
    fs::File* f;
    ~Closer() { (void)f->Close(); }
  } closer{src};
  auto st = src->Stat();
  if (!st) return std::unexpected(st.error());
  if (st->IsDir) return Err(std::string(kErrThumbDir));
  std::string ext = mime::ExtOf(path);
  std::string type = ext.empty() ? "" : mime::TypeByExtension(ext);
  if (type.empty()) return Err(std::string(kErrThumbType));
  auto groups = mime::MimeToMediaType(type);
  if (std::find(groups.begin(), groups.end(), "image") == groups.end()) return Err(std::string(kErrThumbType));
  if (st->Size == 0) return Err(std::string(kErrThumbEmpty));
  // The limit itself is refused: 5242879 bytes pass, 5242880 do not.
  if (st->Size >= kMaxThumbnailSource) return Err(std::string(kErrThumbTooLarge));
  // Never more than the size seen above is sent, even if the file grows meanwhile.
  int64_t left = st->Size;
  // Answers 0 at the end, whether the size is used up or the file ends early; other read errors
  // are passed on. With 10 bytes left and a buffer of 4096 it asks for 10. It refers to locals of
  // this call, so it must not be kept beyond it.
  auto read = [src, &left](char* buf, size_t n) -> Result<size_t> {
    if (left <= 0) return size_t{0};
    auto r = src->Read(std::span<char>(buf, std::min<size_t>(n, static_cast<size_t>(left))));
    if (!r && fs::IsEOF(r.error())) return size_t{0};
    if (r) left -= static_cast<int64_t>(*r);
    return r;
  };
  auto made = core::gateway::ParseDataToThumbnailData(owner, read, t.value, key);
  if (!made) return std::unexpected(made.error());
  return FilePtr(std::make_unique<fs::ThumbnailDataFile>(std::move(*made)));
}

Result<int64_t> VFS::Copy(fs::File& src, std::string_view dst, std::stop_token stop, const fs::CopyProgress& progress) {
  if (auto* c = fs::As<fs::CopyFS>(tvfs_.get())) return c->Copy(src, dst, std::move(stop), progress);
  return NotImplemented();
}

bool VFS::ImplCopy() const { return fs::As<fs::CopyFS>(tvfs_.get()) != nullptr; }

Result<FilePtr> VFS::OpenByEntry(std::string_view path, const TvlDirEntry& entry) {
  if (auto* o = fs::As<fs::OpenFileByIDFS>(tvfs_.get())) {
    auto info = entry.Info();
    if (!info) return std::unexpected(info.error());
    return o->OpenByID(info->Id);
  }
  return tvfs_->Open(path);
}

Result<FilePtr> VFS::OpenFileByFileInfo(std::string_view path, const TarveFileBasicInfoV2& info, int flag,
                                        uint32_t mode) {
  if (auto* o = fs::As<fs::OpenFileByIDFS>(tvfs_.get())) return o->OpenFileByID(info.Id, flag, mode);
  return tvfs_->OpenFile(path, flag, mode);
}

Result<TarveFileDetailInfoV2> VFS::Stat(std::string_view path) {
  if (auto* s = fs::As<fs::StatFS>(tvfs_.get())) return s->Stat(path);
  return NotImplemented();
}

Result<std::string> VFS::ReadFile(std::string_view path) {
  if (auto* r = fs::As<fs::ReadFileFS>(tvfs_.get())) return r->ReadFile(path);
  return NotImplemented();
}

Result<DirEntries> VFS::ReadDir(std::string_view path) {
  if (auto* r = fs::As<fs::ReadDirFS>(tvfs_.get())) return r->ReadDir(path);
  return ReadDirByOpen(tvfs_.get(), path, true);
}

Result<fs::DirPage> VFS::ReadDirInfo(const osentity::FileListOptionsV2& opts) {
  fs::FS* f = tvfs_.get();
  if (auto* r = fs::As<fs::ReadDirInfoFS>(f)) return r->ReadDirInfo(opts);
  fs::DirPage page;
  if (!fs::As<fs::ReadDirFS>(f) || !fs::As<fs::StatFS>(f)) return NotImplemented();
  auto u = ufi::NewUFIFromSerialize(opts.PUFI);
  if (!u) return std::unexpected(u.error());
  auto st = fs::As<fs::StatFS>(f)->Stat(u->FullPath);
  if (!st) return std::unexpected(st.error());
  if (!st->IsDir) {
    page.Entries.push_back(*st);
    return page;
  }
  bool whole = opts.Page < 0 || opts.PageSize > 1000;
  if (whole) {
    // The `vfs::` is needed: inside this class the plain name finds the member ReadDir, which
    // takes only a path.
    auto entries = vfs::ReadDir(f, u->FullPath);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& e : *entries) {
      if (!Accept(*e, opts, true)) continue;
      if (auto i = e->Info()) page.Entries.push_back(std::move(*i));
    }
    return page;
  }
  // Page 3 with PageSize 50 passes over 100 entries and wants 51; the extra one only shows that
  // more follow. Entries are counted after the filters, so refused ones take no place.
  int64_t skip = std::max<int64_t>(0, (opts.Page - 1) * opts.PageSize);
  size_t want = static_cast<size_t>(std::max<int64_t>(0, opts.PageSize)) + 1;
  int64_t passed = 0;
  std::string root = u->FullPath;
  std::optional<Error> root_err;
  (void)WalkDir(f, root, [&](const std::string& path, const TvlDirEntry* e, const Error* err) -> WalkResult {
    // The root comes with an error when WalkDir could not describe it, or on its second visit when
    // its content could not be read. kSkipAll hides this from WalkDir's result, hence `root_err`.
    if (path == root && (err || !e)) {
      // The folder itself cannot be read: the listing fails.
      root_err = err ? *err : Error(std::string(kErrReadDir));
      return WalkAction::kSkipAll;
    }
    if (err || !e) return WalkAction::kContinue;
    if (path == root) return WalkAction::kContinue;
    // kSkipDir keeps the walk out of a child folder, which limits the page to direct children. A
    // file must answer kContinue, as kSkipDir on it would end the listing.
    WalkAction after = e->IsDir() ? WalkAction::kSkipDir : WalkAction::kContinue;
    if (!Accept(*e, opts, true)) return after;
    if (passed < skip) {
      ++passed;
      return after;
    }
    auto info = e->Info();
    if (!info) return after;
    page.Entries.push_back(std::move(*info));
    if (page.Entries.size() >= want) return WalkAction::kSkipAll;
    return after;
  });
  if (root_err) return std::unexpected(*root_err);
  // With PageSize 2 a third entry is taken off again and the marker is "3".
  if (page.Entries.size() == want) {
    page.Entries.pop_back();
    page.NextMarker = std::to_string(want);
  }
  return page;
}

Status VFS::ReadDirInfoStream(web::Context& ctx, const osentity::FileListOptionsV2& opts) {
  auto u = ufi::NewUFIFromSerialize(opts.PUFI);
  if (!u) return std::unexpected(u.error());
  if (u->StorageType == ufi::kPoolMeta) {
    osentity::FileListOptions os;
    static_cast<osentity::FileListFilter&>(os) = opts;
    os.UGN = cfg_->UGN;
    os.ParentInode = 0;
    os.ParentPath = u->FullPath;
    os.Page = opts.Page;
    os.PageSize = opts.PageSize;
    os.Streaming = true;
    // The mount's own pool: the UFI was loaded as this mount.
    ctx.MutableRequestHeaders().Set(osentity::kHeaderPoolName, cfg_->UUID);
    core::tarvehttp::OSForwardWithContextAndBody(ctx, "/os/fs/file/infos", jsonrec::ToJson(os));
    // kDone travels as an error although the reply was already handed over, so callers must tell
    // it from a failure.
    return Err(std::string(kDone));
  }
  // The stream function holds its own VFS on the same record and backend, and copies of the root
  // and options, so it does not depend on this object's lifetime.
  auto self = std::make_shared<VFS>(cfg_, tvfs_);
  std::string root = u->FullPath;
  ctx.Stream(200, "application/json", [self, root, opts](web::StreamWriter& w) -> Status {
    int64_t skipped = 0, written = 0;
    Status write_err = Ok();
    // Records go out in pieces of about 32 KiB, not one write each.
    constexpr size_t kPiece = 32 * 1024;
    std::string pending;
    (void)WalkDir(self->Backend(), root,
                  [&](const std::string& path, const TvlDirEntry* e, const Error* err) -> WalkResult {
                    if (err || !e || path == root) return WalkAction::kContinue;
                    WalkAction after = e->IsDir() ? WalkAction::kSkipDir : WalkAction::kContinue;
                    if (!Accept(*e, opts, false)) return after;
                    // Skip 2 and Limit 3 write the third to fifth accepted entries. A Limit of 0
                    // or less sets no bound.
                    if (skipped < opts.Skip) {
                      ++skipped;
                      return after;
                    }
                    auto info = e->Info();
                    if (!info) return after;
                    pending += jsonrec::Dump(*info);
                    pending += '\n';
                    if (pending.size() >= kPiece) {
                      if (auto s = w.Write(pending); !s) {
                        write_err = s;  // the client went away
                        return WalkAction::kSkipAll;
                      }
                      pending.clear();
                    }
                    ++written;
                    if (opts.Limit > 0 && written >= opts.Limit) return WalkAction::kSkipAll;
                    return after;
                  });
    // Sends the remainder that stayed below 32 KiB. `write_err` is true while no write has failed,
    // so nothing more is sent after a failure.
    if (write_err && !pending.empty()) write_err = w.Write(pending);
    return write_err;
  });
  return Err(std::string(kDone));
}

}  // namespace tvl::stratafs::vfs
