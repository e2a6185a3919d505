// The real handlers of the OS service behind their interfaces, for the tests of the
// layers above them (routes, the application) that run on the real thing rather than
// on the doubles of fakes.h. Each function builds a handler as the provider table
// would, not yet started unless it says so; the caller owns it.
#pragma once

#include <memory>
#include <string>

#include "common/osentity/owner_triple.h"
#include "os/internal/osservice/rdb_service.h"
#include "os/internal/osservice/tvlfs_service.h"

namespace tvl::osservice::testing {

// The pool file system's session of a space and pool (names not validated), on the
// database service `rdb` for its metadata (null: every metadata query fails).
std::shared_ptr<vfs::Session> NewSpaceSession(const osentity::UserGroupNamespace& ugn, const std::string& pool,
                                              std::shared_ptr<RDBService> rdb = nullptr);

// The pool file system on `rdb`, not started: no kernel monitor runs before its Init.
std::shared_ptr<TvlFSService> NewTvlFS(std::shared_ptr<RDBService> rdb);

}  // namespace tvl::osservice::testing
