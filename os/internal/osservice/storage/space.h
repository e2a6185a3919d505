// Spaces on the pools: the ZFS dataset of each owner triple with its mount folder,
// default folders, file-monitor registration and database schema; group-space records;
// quotas and usage.
//
// SpaceDatasets is the pool driver's half (one pool at a time), Spaces the handler's
// half (every pool, the group-space records in the settings store).
//
// Datasets: {pool}/{owner}/{namespace}, mounted at /home/{owner}/{namespace}/{pool},
// below the unmounted parent {pool}/{owner}. Safety of the removal: a space is
// removed only once its dataset is confirmed destroyed (a busy dataset fails the
// removal and leaves every file, registration and table in place), and only empty
// folders are removed after it. A space whose dataset exists already is not created
// again (nothing is destroyed to make room for it).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/osentity/disk.h"
#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"
#include "os/internal/osservice/storage/pool_registry.h"

namespace tvl::osservice::storage {

inline constexpr std::string_view kGroupSpaceSettings = "pool-group-space";

// The seven folders of every new space.
inline constexpr std::string_view kDefaultFolders[] = {"/Downloads", "/Desktop", "/Documents", "/Movies",
                                                       "/Music",     "/Photos",  "/Backup"};

// What the space work needs of the other handlers. An unset monitor hook is skipped
// with an info line (the pool file system registers spaces when it is there); an unset
// database hook counts as a database that is not ready.
struct SpaceDeps {
  std::function<Status(const osentity::UserGroupNamespace&, const std::string& pool)> add_monitor;
  std::function<Status(const osentity::UserGroupNamespace&, const std::string& pool)> delete_monitor;
  std::function<Status(const osentity::UserGroupNamespace&, const std::string& pool)> migrate_schema;
  std::function<bool()> db_ready;
  std::function<Status(const std::string& schema)> drop_schema;
  std::function<Status(const std::string& schema, const std::vector<std::string>& tables)> drop_tables;
  // The pool's size in bytes (used plus available of its root dataset).
  std::function<Result<uint64_t>(const std::string& pool)> pool_size;
};

class SpaceDatasets {
 public:
  explicit SpaceDatasets(SpaceDeps deps) : deps_(std::move(deps)) {}

  Status AddUserStorageSpace(const std::string& pool, const std::string& user);
  Status DelUserStorageSpace(const std::string& pool, const std::string& user);
  Status AddGroupStorageSpace(const std::string& pool, const std::string& ns, uint64_t quota);
  Status DelGroupStorageSpace(const std::string& pool, const std::string& ns);

  // The "quota" property in bytes; 0 when none or unreadable. Only PoolName and Quota
  // are filled.
  osentity::StorageSpaceQuota GetStorageSpaceQuota(const std::string& pool, const osentity::UserGroupNamespace& ugn);
  // quota=<bytes>, or quota=none for 0, on the dataset of the record's triple and pool.
  Status SetStorageSpaceQuota(const osentity::StorageSpaceQuota& q);
  // Used, free and quota of the dataset; a dataset without a quota reports the pool's
  // size (0 when that cannot be read). Nothing when the dataset cannot be read.
  std::optional<osentity::FSUsage> GetUserStorageUsage(const std::string& pool,
                                                       const osentity::UserGroupNamespace& ugn);

  // One space: dataset, mount, monitor and schema (undone on failure), then folders.
  Status CreateSpace(const osentity::UserGroupNamespace& ugn, const std::string& pool);
  // One space: dataset destroyed and confirmed gone, then monitor, cache, empty
  // folders and the schema (or, off the system pool, the pool's tables).
  Status DestroySpace(const osentity::UserGroupNamespace& ugn, const std::string& pool);

 private:
  SpaceDeps deps_;
};

// Removes `dir` when it holds nothing but empty folders; anything else stays. True
// when the folder is gone.
bool RemoveEmptyTree(const std::string& dir);

struct SpacesDeps {
  SpaceDatasets* driver = nullptr;
  PoolStore* store = nullptr;
  // Names of every pool record (an error when the records cannot be read).
  std::function<Result<std::vector<std::string>>()> pool_names;
  // Ok when a pool record of that name exists ("error.storage.pool_not_exist").
  std::function<Status(const std::string& pool)> pool_exists;
  // A fresh group namespace candidate (default: "space_" and three hex digits).
  std::function<std::string()> draw_namespace;
};

class Spaces {
 public:
  explicit Spaces(SpacesDeps deps);

  Status AddUserStorageSpace(const std::string& user);
  Status DelUserStorageSpace(const std::string& user);
  Result<std::string> AddGroupStorageSpace(osentity::GroupStorageSpaceInfo info);
  Status DelGroupStorageSpace(const std::string& ns);
  Status UpdateGroupStorageSpace(const osentity::GroupStorageSpaceInfo& info);
  std::optional<osentity::GroupStorageSpaceInfo> GetGroupStorageSpace(const std::string& ns);
  // Every stored record and, unless stored, the common space.
  std::vector<osentity::GroupStorageSpaceInfo> ListGroupStorageSpace();
  // The quota of the user's parent dataset on every pool.
  Result<std::vector<osentity::StorageSpaceQuota>> GetUserQuota(const std::string& user);
  Status SetUserQuota(const osentity::StorageSpaceQuota& q);
  // One entry per pool; nothing for a pool where the dataset cannot be read.
  Result<std::vector<std::optional<osentity::FSUsage>>> GetUserStorageUsage(const osentity::UserGroupNamespace& ugn);

 private:
  SpacesDeps deps_;
};

}  // namespace tvl::osservice::storage
