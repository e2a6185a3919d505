// The ZFS snapshot handler (no state).
#pragma once

#include "os/internal/osservice/os_service.h"

#include <vector>

#include "common/osentity/disk.h"

#include <string>

namespace tvl::osservice {

class SnapshotService : public OSService {
 public:
  virtual Status CreateSnapshot(const std::string& dataset, const std::string& name, bool recursive) = 0;
  virtual Status DestroySnapshot(const std::string& dataset, const std::string& name, bool recursive) = 0;
  virtual std::vector<osentity::DatasetInfo> ListSnapshot(const std::string& dataset, bool recursive) = 0;
};

}  // namespace tvl::osservice
