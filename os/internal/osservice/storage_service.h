// The storage-pool handler: pools, space datasets, quotas and pool keys.
#pragma once

#include "os/internal/osservice/os_service.h"

#include "common/osentity/disk.h"

#include <map>
#include <string>
#include <vector>

namespace tvl::osservice {

class StorageService : public OSService {
 public:
  // Destroys the named pools (the system pool last, after its processes stopped).
  virtual Status DestroyStoragePool(const std::vector<std::string>& pool_names) = 0;
  // Re-keys every encrypted pool from the stored key to the key of password.
  virtual Status UpdateStoragePoolSecretKey(const std::string& password) = 0;
  // Runs the handler's start-up again (after the first pool was created).
  virtual void Reload() = 0;
  // True when the device (or, with deep set, any of its children) is a member of a
  // known pool.
  virtual bool IsDiskInStoragePool(const osentity::BlockDevice& bd, bool deep) = 0;
  virtual std::vector<osentity::GroupStorageSpaceInfo> ListGroupStorageSpace() = 0;
  // The cached record of a pool (refreshed from the driver when refresh is set).
  virtual Result<osentity::StoragePoolDO> GetStoragePool(bool refresh, const std::string& pool_name) = 0;
  virtual Status CreateStoragePool(const osentity::CreateStoragePoolParam& param) = 0;
  // Every pool record by name, the states read afresh with refresh (used by the
  // scheduled snapshot jobs). A handler that keeps no records answers an error.
  virtual Result<std::map<std::string, osentity::StoragePoolDO>> GetStoragePoolMap(bool refresh) {
    (void)refresh;
    return Err("storage pool records are not available");
  }
};

}  // namespace tvl::osservice
