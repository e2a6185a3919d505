/*
 * Compares the installed versions with the registry, one function per module, and passes the
 * registry's result or error on unchanged.
 */
#include "tarveapt/handler/version_check.h"

#include "common/osentity/version.h"
#include "tarveapt/tarvelle/registry.h"

namespace tvl::kup::handler {

std::string InstalledTarvelleVersion() {
  auto v = osentity::GetTarvelleVersion();
  std::string out = v.Tarvelle;
  // Version "1.2.0" with build "0007" gives "1.2.0.0007".
  if (!v.MinorVersionBuild.empty()) out += "." + v.MinorVersionBuild;
  return out;
}

Result<tarvelle::DiffCheck> CheckTarvelleVersion() {
  return tarvelle::Diff(tarvelle::kModuleTarvelle, InstalledTarvelleVersion());
}

Result<tarvelle::DiffCheck> CheckRootfsVersion() {
  return tarvelle::Diff(tarvelle::kModuleRootfs, osentity::GetTarvelleVersion().Device);
}

}  // namespace tvl::kup::handler
