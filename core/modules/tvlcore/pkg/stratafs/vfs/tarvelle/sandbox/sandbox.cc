/*
 * Assembles the storage in two steps: the parameters are read and validated first, because the
 * root folder is built from their owner and namespace, and the inner filesystem is then assembled
 * on that root.
 */
#include "core/modules/tvlcore/pkg/stratafs/vfs/tarvelle/sandbox/sandbox.h"

#include "common/ufi/ufi.h"

namespace tvl::stratafs::tarvelle {

Status Sandbox::Assemble(std::string_view uuid, const nlohmann::json& config) {
  if (auto s = params_.Assemble(uuid, config); !s) return s;
  if (!osentity::ValidateUserGroupNamespace(*params_.UGN)) return Err(std::string(fs::kErrInvalidArgument));
  std::string root = "/tarvelle/mnt/system/sandbox/" + params_.UGN->Owner() + "-" + params_.UGN->Namespace;
  return inner_.Assemble(uuid, {{"storageType", ufi::kPoolSandbox}, {"uuid", std::string(uuid)}, {"root", root}});
}

}  // namespace tvl::stratafs::tarvelle
