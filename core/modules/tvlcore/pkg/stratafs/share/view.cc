/*
 * Maps between the paths a visitor of a share names and the real paths on the owner's storage.
 * Resolve turns a visitor's path into an item index and a real path, and ToShareView goes the
 * other way; both rest on ItemHolder, so the two directions agree. CheckNoLinkBelow takes a real
 * path and asks IsLink about each component below the item, through a host directory when HostOf
 * finds one and through folder listings otherwise.
 */
#include "core/modules/tvlcore/pkg/stratafs/share/view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/sutils/path.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/mounted-fs/mounted_fs.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/tarvelle/tarvelle/tarvelle.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/vfs.h"

namespace tvl::stratafs::sfsshare {
namespace {

// The same type number that TypeOfMode in archive.cc gives a symbolic link.
constexpr uint8_t kTypeLink = 7;

std::string Join(std::string_view a, std::string_view b) { return sutils::CleanPath(std::string(a) + "/" + std::string(b)); }

// The host-directory backend under a backend, when it has one.
const mountedfs::MountedFS* HostOf(fs::FS* f) {
  if (auto* m = fs::As<mountedfs::MountedFS>(f)) return m;
  if (auto* p = fs::As<tarvelle::TarvellePool>(f)) return &p->Inner();
  if (auto* v = fs::As<tarvelle::HostView>(f)) return &v->Inner();
  return nullptr;
}

// Whether `path` is itself a symbolic link (not followed).
Result<bool> IsLink(fs::FS* f, const mountedfs::MountedFS* host, const std::string& path) {
  if (host) {
    // O_PATH with O_NOFOLLOW opens the link itself instead of its target, so the fstat below can
    // report S_ISLNK.
    auto fd = host->OpenBeneath(mountedfs::MountedFS::Rel(path), O_PATH | O_NOFOLLOW, 0);
    if (!fd) return std::unexpected(fd.error());
    struct stat st {};
    int rc = ::fstat(*fd, &st);
    ::close(*fd);
    if (rc != 0) return Err("stat failed");
    return S_ISLNK(st.st_mode);
  }
  // Other storages: the entry as its folder's listing describes it.
  std::string parent = sutils::CleanPath(path + "/..");
  std::string name = path.substr(path.rfind('/') + 1);
  auto entries = vfs::ReadDir(f, parent);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    if (e->Name() != name) continue;
    auto info = e->Info();
    return info && info->Type == kTypeLink;
  }
  return false;  // missing: the open that follows reports it
}

}  // namespace

std::string ItemName(const ufi::UFI& item) {
  std::string p = sutils::CleanPath("/" + item.FullPath);
  if (p == "/") return "";
  return p.substr(p.rfind('/') + 1);
}

std::string ItemHolder(const ufi::UFI& item) {
  std::string p = sutils::CleanPath("/" + item.FullPath);
  if (p == "/") return "/";
  // In /photos the only slash is at 0, where substr(0, 0) would give an empty text instead of the
  // root.
  auto slash = p.rfind('/');
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string ShareViewUFI(const ufi::UFI& item) {
  return sutils::JoinPath({"/", ufi::kProtocol, item.StorageType, item.UUID, ItemName(item)});
}

std::string ShareViewParent(const ufi::UFI& item) {
  return sutils::JoinPath({"/", ufi::kProtocol, item.StorageType, item.UUID});
}

std::optional<Resolved> Resolve(const std::vector<ufi::UFI>& items, const ufi::UFI& view) {
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    if (it.StorageType != view.StorageType || it.UUID != view.UUID) continue;
    // For a whole storage the name is empty, so the test is against the root, which holds every
    // path.
    if (!sutils::IsSubDir("/" + ItemName(it), view.FullPath)) continue;
    return Resolved{i, Join(ItemHolder(it), view.FullPath)};
  }
  return std::nullopt;
}

std::optional<std::string> ToShareView(const ufi::UFI& item, const std::string& real_ufi) {
  auto u = ufi::NewUFIFromSerialize(real_ufi);
  if (!u) return std::nullopt;
  std::string holder = ItemHolder(item);
  if (!sutils::IsSubDir(holder, u->FullPath)) return std::nullopt;
  // With holder /docs, /docs/photos/a.jpg loses its first 5 characters and becomes /photos/a.jpg;
  // the root holder has nothing to cut.
  std::string rel = holder == "/" ? u->FullPath : u->FullPath.substr(holder.size());
  return sutils::JoinPath({"/", ufi::kProtocol, u->StorageType, u->UUID, rel});
}

Status CheckNoLinkBelow(fs::FS* f, const std::string& item_path, const std::string& real_path) {
  std::string base = sutils::CleanPath("/" + item_path);
  std::string real = sutils::CleanPath("/" + real_path);
  if (!sutils::IsSubDir(base, real)) return Err(std::string(fs::kErrInvalidArgument));
  // Must come before the substr below: with equal paths base.size() + 1 lies past the end and
  // substr would throw.
  if (real == base) return Ok();
  const auto* host = HostOf(f);
  std::string rest = base == "/" ? real.substr(1) : real.substr(base.size() + 1);
  std::string at = base;
  size_t pos = 0;
  // For base /docs/photos and real /docs/photos/2023/a.jpg this checks /docs/photos/2023, then
  // /docs/photos/2023/a.jpg; pos then exceeds rest.size() and the loop ends.
  while (pos <= rest.size()) {
    size_t slash = rest.find('/', pos);
    if (slash == std::string::npos) slash = rest.size();
    at = Join(at, rest.substr(pos, slash - pos));
    auto link = IsLink(f, host, at);
    if (!link) return std::unexpected(link.error());
    if (*link) return Err(std::string(fs::kErrInvalidArgument));
    pos = slash + 1;
  }
  return Ok();
}

}  // namespace tvl::stratafs::sfsshare
