// The storage-pool handler: pools, space datasets, quotas and pool keys.
#pragma once

#include "os/internal/osservice/os_service.h"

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
};

}  // namespace tvl::osservice
