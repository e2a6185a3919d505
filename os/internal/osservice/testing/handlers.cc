/*
 * Builds the real space session and the pool file system handler for tests, moving the database
 * service into each and returning it as shared, without calling Init.
 */
#include "os/internal/osservice/testing/handlers.h"

#include "os/internal/osservice/vfs/tvlfs_handler.h"

namespace tvl::osservice::testing {

std::shared_ptr<vfs::Session> NewSpaceSession(const osentity::UserGroupNamespace& ugn, const std::string& pool,
                                              std::shared_ptr<RDBService> rdb) {
  return std::make_shared<vfs::SpaceSession>(nullptr, ugn, pool, 0, std::move(rdb));
}

std::shared_ptr<TvlFSService> NewTvlFS(std::shared_ptr<RDBService> rdb) {
  return std::make_shared<vfs::TvlFSHandler>(std::move(rdb));
}

}  // namespace tvl::osservice::testing
