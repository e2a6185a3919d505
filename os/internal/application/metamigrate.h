// Start-time migration of every space's metadata schema.
//
// Before the task store and the rest of the application layer start, MigrateUserDB
// brings the schema of the group space and of every user's main and private space to
// the current version, at most four spaces at a time, each in its own transaction:
//
//   tvl::application::MigrateUserDB(*svc->user, [&] { return pool_names(); }, *svc->rdb);
//
// A failing space does not stop the others and is not reported (it is tried again at
// the next start). Returns when every space is done.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/osentity/owner_triple.h"
#include "os/internal/osservice/rdb_service.h"
#include "os/internal/osservice/user_service.h"

namespace tvl::application {

inline constexpr int kMaxParallelSpaces = 4;

// The spaces to migrate for these users, in order: the group space, then each user's
// main and private space.
std::vector<osentity::UserGroupNamespace> SpacesOf(const std::vector<std::string>& usernames);

// Names of all storage pools, in any order (without refreshing their state).
using PoolNames = std::function<std::vector<std::string>()>;

void MigrateUserDB(osservice::UserService& users, const PoolNames& pools, osservice::RDBService& rdb);

}  // namespace tvl::application
