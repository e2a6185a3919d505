// The registry of storage pools: one record per pool in the settings store and a copy
// in memory, the pool keys of encrypted pools, and which pool a disk belongs to.
//
// Callers always get copies of the records; a change reaches the registry only through
// SaveStoragePool, under the registry's lock. A failed read of the settings store is an
// error, never an empty registry. The pool key is kept in memory as it is used, and
// stored encrypted with the device key ("luksKey" never holds it in the clear); a key
// that an older version stored plain is read as it is and saved encrypted at once.
//
// Changing operations on one pool run one at a time: PoolLock(name) gives the lock
// that every such operation holds for its whole run.
//
// Re-keying adds the new key in a slot of its own on every disk, records it, and only
// then removes the old key. The step in progress is kept (keys encrypted) in the group
// "pool-rekey", so an interrupted re-key is finished by ResumeRekey at the next start.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/disk.h"
#include "common/tvlerrors/error.h"

namespace tvl::osservice::storage {

inline constexpr std::string_view kGroupPoolData = "pool-data";
inline constexpr std::string_view kGroupPoolConfig = "pool-config";
inline constexpr std::string_view kGroupRekey = "pool-rekey";
inline constexpr std::string_view kSystemPool = "syspool";

// The settings groups the registry keeps, by group and key.
class PoolStore {
 public:
  virtual ~PoolStore() = default;
  // Every key of the group with its value. A failed read is an error.
  virtual Result<std::map<std::string, nlohmann::json>> ReadGroup(const std::string& group) = 0;
  virtual Status Set(const std::string& group, const std::string& key, const nlohmann::json& value) = 0;
  virtual Status Del(const std::string& group, const std::string& key) = 0;
};

// The LUKS key operations re-keying needs, by container uuid (defaults: the secret
// package's helpers).
struct LuksKeyOps {
  std::function<bool(const std::string& uuid, const std::string& key)> test;
  std::function<Status(const std::string& uuid, const std::string& key, const std::string& new_key)> add;
  std::function<Status(const std::string& uuid, const std::string& key)> remove;
};

struct PoolRegistryDeps {
  PoolStore* store = nullptr;
  // Fills State, Scrubbing and the vdev states (default: zpool status).
  std::function<Status(osentity::StoragePoolDO&)> refresh;
  // The by-id link name of a kernel device name (error: none).
  std::function<Result<std::string>(const std::string& name)> disk_id_symlink;
  LuksKeyOps luks;
  // Pool key at rest (defaults: encrypted with the device key).
  std::function<Result<std::string>(std::string_view plain)> seal;
  std::function<Result<std::string>(std::string_view stored)> unseal;
};

class PoolRegistry {
 public:
  explicit PoolRegistry(PoolRegistryDeps deps);

  // Copies of the records: all of them, or those named (an unknown name fails the
  // call with "error.storage.pool_not_exist"). With refresh, their states are read
  // from the driver first and kept in the registry.
  Result<std::map<std::string, osentity::StoragePoolDO>> GetStoragePoolMap(bool refresh,
                                                                           const std::vector<std::string>& names);
  Result<osentity::StoragePoolDO> GetStoragePool(bool refresh, const std::string& name);
  // Stores the record (and the file-system record when given), then keeps it.
  Status SaveStoragePool(const osentity::StoragePoolDO& pool,
                         const std::optional<osentity::TvlFileSystem>& fs = std::nullopt);
  // Removes both stored records of the pool, then forgets it.
  Status DeleteStoragePool(const std::string& name);
  // Whether a record of that name exists (loading the registry first).
  Result<bool> HasPool(const std::string& name);

  // The pool key of a password: the first 12 hex characters of its SHA-256.
  static std::string GetStoragePoolSecretKey(std::string_view password);
  // Re-keys every encrypted pool to the key of `password` (see above).
  Status UpdateStoragePoolSecretKey(const std::string& password);
  // Finishes the re-keys recorded in "pool-rekey".
  Status ResumeRekey();

  // "pool-" and three hex digits, free in the registry.
  std::string GenerateStoragePoolName();

  // The pool a "disk" or "part" device belongs to, or "".
  std::string BelongPool(const osentity::BlockDevice& bd);
  bool IsDiskInStoragePool(const osentity::BlockDevice& bd, bool deep);
  void FillStoragePoolInDisk(osentity::BlockDevice& bd);

  // The lock of changing operations on one pool.
  std::mutex& PoolLock(const std::string& name);

 private:
  struct RekeyStep {
    std::string old_key;
    std::string new_key;
  };
  Status LoadLocked();
  Status StoreRecordLocked(const osentity::StoragePoolDO& pool);
  Status RekeyPool(const std::string& name, const RekeyStep& step);
  std::vector<osentity::VDevV1> EncryptedLeaves(const osentity::StoragePoolDO& p) const;

  PoolRegistryDeps deps_;
  std::mutex mu_;
  bool loaded_ = false;
  std::map<std::string, osentity::StoragePoolDO> pools_;
  std::map<std::string, osentity::TvlFileSystem> configs_;
  std::map<std::string, uint64_t> generation_;
  std::mutex locks_mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;
};

// The error of an unknown pool name.
Error PoolNotExist();

}  // namespace tvl::osservice::storage
