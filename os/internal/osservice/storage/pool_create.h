// Creation of a storage pool: the request checked, member disks prepared (by-id links
// for plain disks, LUKS containers opened as mappers for encrypted ones), `zpool
// create`, the records saved, and for the first pool, which always becomes "syspool",
// the system dataset and the database set-up, rolled back when one of them fails.
//
// Creating never destroys anything: a name that a record or `zpool list` already has
// is refused, and so is a name of a form the system does not make.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/osentity/disk.h"
#include "common/tvlerrors/error.h"
#include "os/internal/osservice/storage/pool_registry.h"

namespace tvl::osservice::storage {

inline constexpr std::string_view kSystemDataset = "syspool/system";
inline constexpr std::string_view kSystemMountPoint = "/tarvelle/mnt/system";

// What creation needs from the rest of the service; unset steps are skipped.
struct CreateDeps {
  PoolRegistry* registry = nullptr;
  // The by-id link name of a kernel device name (error: none).
  std::function<Result<std::string>(const std::string& name)> disk_id_symlink;
  std::function<Status(const osentity::BlockDevice&)> umount;
  // Frees the pool paths before the system pool is made (database, containers, media).
  std::function<void()> clean_pool_processes;
  // The database on the new system pool, in this order.
  std::function<Status()> rdb_init_data_dir;
  std::function<Status()> rdb_connect;
  std::function<Status()> rdb_enable_vector;
  std::function<void()> rdb_snapshot;
  // The spaces of a new pool (group space and user spaces).
  std::function<Status(const std::string& pool)> create_spaces;
  // The short device identity for encrypted members' names (default: secret package).
  std::function<std::string()> short_uuid;
};

// A pool name as a request may give it: "syspool", "pool-" and three hex digits, or
// a plain name of letters, digits, "_" and "-" (at most 32, not starting with "-").
bool IsValidPoolName(std::string_view name);

// Prepares every new leaf of the list (top-level entries and members): a plain disk is
// named by its by-id link, an encrypted one gets a LUKS container with the key, opened
// as its mapper. On failure the mappers opened so far are closed again.
Status PrepareLeaves(const CreateDeps& deps, std::vector<osentity::VDevV1>& vdevs, const std::string& key);

// Whether `zpool list` knows a pool of that name.
bool ZpoolExists(const std::string& name);

// Creates the pool of the request; the record as saved on success. Creations run one
// at a time.
Result<osentity::StoragePoolDO> CreateStoragePool(const CreateDeps& deps, osentity::CreateStoragePoolParam req);

// Closes the mappers of the pool's encrypted members and, with destroy_pool, destroys
// the pool this process just created (the rollback of a failed creation).
void RollbackCreatedPool(const osentity::StoragePoolDO& pool, bool destroy_pool);

}  // namespace tvl::osservice::storage
