// The caller's identity on an OS API request: the owner triple and the pool from
// the identity headers, checked by the one name validator before any name is
// derived from them.
#pragma once

#include <string>

#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"
#include "common/web/context.h"

namespace tvl::reqid {

// The triple from "x-username", "x-group-name" and "x-namespace". An invalid or
// missing user or namespace is an error with code "A00400" and the key
// "error.common.param_err".
Result<osentity::UserGroupNamespace> RequestUGN(const web::Context& ctx);

// The pool from "x-pool-name": "" when absent, else a pool name the system creates;
// anything else is the same parameter error.
Result<std::string> RequestPool(const web::Context& ctx);

}  // namespace tvl::reqid
