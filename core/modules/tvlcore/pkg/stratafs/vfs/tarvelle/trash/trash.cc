/*
 * Backs the trash view of one pool with two sources: reads go to the host folder, while changes to
 * trash entries become calls to the OS service. Assemble must succeed first, because it fills in
 * the owner, the pool uuid and the inner root on which the other methods rely.
 */
#include "core/modules/tvlcore/pkg/stratafs/vfs/tarvelle/trash/trash.h"

#include <filesystem>

#include "common/sutils/path.h"
#include "common/sutils/root.h"
#include "common/ufi/ufi.h"
#include "core/internal/gateway/files.h"

namespace tvl::stratafs::tarvelle {

Status TarvelleTrash::Assemble(std::string_view uuid, const nlohmann::json& config) {
  if (auto s = params_.Assemble(uuid, config); !s) return s;
  std::string pool(uuid);
  // The uuid becomes an element of the host path, so it is checked before root is built; a name
  // such as ".." or "a/b" stops here.
  if (!IsPlainName(pool) || !osentity::IsValidPoolName(pool) || !osentity::ValidateUserGroupNamespace(*params_.UGN)) {
    return Err(std::string(fs::kErrInvalidArgument));
  }
  std::string root = params_.UGN->GetRealPrefix(pool) + "/.Trash";
  if (auto s = inner_.Assemble(pool, {{"storageType", ufi::kPoolTrash}, {"uuid", pool}, {"root", root}}); !s) return s;
  pool_label_ = core::gateway::GetStoragePoolLabel(pool);
  std::error_code ec;
  std::string host = sutils::RootPath(root);
  // The result is true only when a folder was made, so an existing trash folder keeps its mode.
  if (std::filesystem::create_directories(host, ec)) {
    std::filesystem::permissions(host, std::filesystem::perms(0755), ec);
  }
  return Ok();
}

std::shared_ptr<fs::FSDescription> TarvelleTrash::Description() {
  auto d = HostView::Description();
  d->Name = pool_label_;
  return d;
}

Status TarvelleTrash::Remove(std::string_view path) {
  osentity::OperateTrashParam p;
  p.Paths.push_back(sutils::CleanPath("/" + std::string(path)));
  return core::gateway::RemoveTrashFileV2(*params_.UGN, params_.UUID, p);
}

Status TarvelleTrash::RemoveAll(std::string_view path) {
  // Only the empty string empties the bin; "/" is not empty and goes to Remove like the path of an
  // entry.
  if (path.empty()) return core::gateway::EmptyTrashBinV2(*params_.UGN, params_.UUID);
  return Remove(path);
}

Status TarvelleTrash::Rename(std::string_view from, std::string_view to) {
  osentity::MvTrashFileParam p;
  p.OldPath = sutils::CleanPath("/" + std::string(from));
  p.NewPath = sutils::CleanPath("/" + std::string(to));
  return core::gateway::MvTrashFileV2(*params_.UGN, params_.UUID, p);
}

}  // namespace tvl::stratafs::tarvelle
