/*
 * Roots a host view at a single snapshot folder, finding the pool from the snapshot's own name,
 * and leaves the file operations to the base view.
 */
#include "core/modules/tvlcore/pkg/stratafs/vfs/tarvelle/zfs-snapshot/snapshot.h"

#include "common/ufi/ufi.h"

namespace tvl::stratafs::tarvelle {

Status ZFSSnapshot::Assemble(std::string_view uuid, const nlohmann::json& config) {
  if (auto s = params_.Assemble(uuid, config); !s) return s;
  std::string name(uuid);
  // Searching from the end allows further underscores in the name: "daily_2_tank" gives "tank". A
  // trailing "_" gives an empty pool, which IsPlainName refuses.
  auto us = name.rfind('_');
  std::string pool = us == std::string::npos ? name : name.substr(us + 1);
  if (!IsPlainName(name) || !IsPlainName(pool) || !osentity::IsValidPoolName(pool) ||
      !osentity::ValidateUserGroupNamespace(*params_.UGN)) {
    return Err(std::string(fs::kErrInvalidArgument));
  }
  std::string root = params_.UGN->GetRealPrefix(pool) + "/.zfs/snapshot/" + name;
  return inner_.Assemble(name, {{"storageType", ufi::kPoolSnapshot}, {"uuid", name}, {"root", root}});
}

}  // namespace tvl::stratafs::tarvelle
