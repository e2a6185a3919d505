/*
 * Serves storage pools and other host folders by splitting work between an inner host filesystem
 * and the core's gateway. Assemble() must succeed first, since it fills the parameters that later
 * calls dereference for owner and pool. Previews, time changes, and the meta pool's listings and
 * removals go to the gateway with a cleaned path. Stat() on the meta pool combines both sides,
 * taking the inode from the disk and the details from the index.
 */
#include "core/modules/tvlcore/pkg/stratafs/vfs/tarvelle/tarvelle/tarvelle.h"

#include "common/sutils/path.h"
#include "common/ufi/ufi.h"
#include "core/internal/gateway/files.h"
#include "core/internal/i18n/i18n.h"

namespace tvl::stratafs::tarvelle {

namespace {
// The leading slash makes a relative path count from the storage root: "a/b" becomes "/a/b".
std::string CleanedPath(std::string_view path) { return sutils::CleanPath("/" + std::string(path)); }
}  // namespace

std::string TarvellePool::CleanedPath(std::string_view path) { return tarvelle::CleanedPath(path); }

Status TarvellePool::Assemble(std::string_view uuid, const nlohmann::json& config) {
  if (auto s = params_.Assemble(uuid, config); !s) return s;
  std::string pool(uuid);
  if (!osentity::IsValidPoolName(pool) || !osentity::ValidateUserGroupNamespace(*params_.UGN)) {
    return Err(std::string(fs::kErrInvalidArgument));
  }
  std::string root = params_.UGN->GetRealPrefix(pool);
  if (auto s = inner_.Assemble(pool, {{"storageType", type_}, {"uuid", pool}, {"root", root}}); !s) return s;
  // Fetched once here, so Description() shows the label as it was at assembly.
  pool_label_ = core::gateway::GetStoragePoolLabel(pool);
  return Ok();
}

std::shared_ptr<fs::FSDescription> TarvellePool::Description() {
  auto d = std::make_shared<fs::FSDescription>();
  d->Name = pool_label_;
  d->Desc = core::i18n::TrDefault(desc_key_);
  d->UUID = params_.UUID;
  return d;
}

Status TarvellePool::Chtimes(std::string_view path, int64_t atime_ms, int64_t mtime_ms) {
  return core::gateway::Chtimes(*params_.UGN, params_.UUID, CleanedPath(path), atime_ms, mtime_ms);
}

Result<FilePtr> TarvellePool::Avatar(std::string_view path) {
  auto host = core::gateway::GenerateAvatar(*params_.UGN, params_.UUID, CleanedPath(path));
  // An avatar is optional: if generating it, opening it or reading the source's details fails,
  // control falls through to the file itself.
  if (host) {
    auto image = mountedfs::OpenHostFileReadOnly(*host);
    auto source = inner_.Stat(path);
    if (image && source) {
      return FilePtr(std::make_unique<mountedfs::AvatarFile>(std::move(*image), *host, std::move(*source)));
    }
  }
  return inner_.Open(path);
}

Result<FilePtr> TarvellePool::Thumbnail(std::string_view path, const osentity::ThumbnailType& t) {
  auto host = core::gateway::GenerateThumbnail(*params_.UGN, params_.UUID, CleanedPath(path), t.value);
  if (!host) return std::unexpected(host.error());
  return mountedfs::OpenHostFileReadOnly(*host);
}

TarvelleMeta::TarvelleMeta() : TarvellePool(std::string(ufi::kPoolMeta), "message.fs.pool_meta_desc") {}
TarvelleRaw::TarvelleRaw() : TarvellePool(std::string(ufi::kPoolRaw), "message.fs.pool_raw_desc") {}

Result<fs::DirPage> TarvelleMeta::ReadDirInfo(const osentity::FileListOptionsV2& opts) {
  fs::DirPage page;
  page.Total = 0;
  auto u = ufi::NewUFIFromSerialize(opts.PUFI);
  if (!u) return std::unexpected(u.error());
  osentity::FileListOptions os;
  // Copies just the filter part the two option types share; paging, parent and owner are set one
  // by one below.
  static_cast<osentity::FileListFilter&>(os) = opts;
  os.Streaming = false;
  os.Skip = 0;
  os.Limit = 0;
  os.ParentPath = u->FullPath;
  os.ParentInode = 0;
  os.Page = opts.Page;
  os.PageSize = opts.PageSize;
  // Always the mount's own owner and pool, whatever the options name.
  os.UGN = params_.UGN;
  auto r = core::gateway::GetFileInfosV2(*params_.UGN, params_.UUID, os);
  if (!r) return std::unexpected(r.error());
  page.Total = r->Total;
  page.Entries = std::move(r->Data);
  // The marker is the 1-based number of the next entry: with 120 entries, page 2 of 50 gives
  // "101", and page 3 gives none.
  if (opts.Page * opts.PageSize < page.Total) page.NextMarker = std::to_string(opts.Page * opts.PageSize + 1);
  return page;
}

Result<fs::TarveFileDetailInfoV2> TarvelleMeta::Stat(std::string_view path) {
  auto host = inner_.Stat(path);
  // A failed disk lookup is returned as it is, and the root is answered from the disk alone.
  if (!host || path == "/") return host;
  // The inode from the disk is the key into the index; if the index has no answer, the disk's
  // details still serve.
  auto idx = core::gateway::GetFileInfoByInodeV2(*params_.UGN, params_.UUID, host->Id);
  if (idx) return *idx;
  return host;
}

Status TarvelleMeta::Remove(std::string_view path) {
  return core::gateway::MetaRemove(*params_.UGN, params_.UUID, CleanedPath(path));
}

Status TarvelleMeta::RemoveAll(std::string_view path) {
  return core::gateway::MetaRemoveAll(*params_.UGN, params_.UUID, CleanedPath(path));
}

std::shared_ptr<fs::FSDescription> HostView::Description() {
  auto d = std::make_shared<fs::FSDescription>();
  d->Name = Name();
  d->Desc = core::i18n::TrDefault(desc_key_);
  d->UUID = params_.UUID;
  return d;
}

Result<FilePtr> HostView::Thumbnail(std::string_view path, const osentity::ThumbnailType& t) {
  auto host = core::gateway::GenerateThumbnail(*params_.UGN, params_.UUID, CleanedPath(path), t.value);
  if (!host) return std::unexpected(host.error());
  return mountedfs::OpenHostFileReadOnly(*host);
}

// Accepts a single path element: "a.txt" passes, while "..", "a/b" and a name with an embedded
// NUL, which would cut a C string short, do not.
bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace tvl::stratafs::tarvelle
