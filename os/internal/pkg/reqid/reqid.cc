/*
 * Reads the owner triple and the pool from a request's context and returns them only once
 * osentity's validators accept them.
 */
#include "os/internal/pkg/reqid/reqid.h"

namespace tvl::reqid {

Result<osentity::UserGroupNamespace> RequestUGN(const web::Context& ctx) {
  osentity::UserGroupNamespace u = osentity::NewUserGroupNamespaceFromContext(ctx);
  if (auto st = osentity::ValidateUserGroupNamespace(u); !st) return std::unexpected(st.error());
  return u;
}

Result<std::string> RequestPool(const web::Context& ctx) {
  std::string pool = ctx.PoolName();
  // An absent pool is a success and skips the validator.
  if (pool.empty()) return pool;
  if (auto st = osentity::ValidatePoolName(pool); !st) return std::unexpected(st.error());
  return pool;
}

}  // namespace tvl::reqid
