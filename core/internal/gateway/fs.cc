/*
 * Reads a caller's bits on a group space; a failed reply stays an error, while success with null
 * data gives the default value.
 */
#include "core/internal/gateway/gateway.h"

namespace tvl::core::gateway {

Result<osconst::VFSPerm> GetUserGroupStorageSpacePerm(const UserGroupNamespace& ugn) {
  tarvehttp::RequestArgs a;
  a.ugn = &ugn;
  a.url = tarvehttp::OSURL(std::string(kAreaFS) + "/group/space/perm");
  a.method = "GET";
  return DataOf<osconst::VFSPerm>(tarvehttp::Request(&a));
}

}  // namespace tvl::core::gateway
