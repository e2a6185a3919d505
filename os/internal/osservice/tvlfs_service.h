// The pool file system handler: sessions per space and the kernel file monitor.
#pragma once

#include "os/internal/osservice/os_service.h"

#include <string>
#include <vector>

#include "common/osentity/disk.h"
#include "common/osentity/owner_triple.h"

namespace tvl::osservice {

class TvlFSService : public OSService {
 public:
  // Adds / removes the space's file system to / from the kernel monitor.
  virtual Status AddFSEventMonitor(const osentity::UserGroupNamespace& ugn, const std::string& pool) = 0;
  virtual Status DeleteFSEventMonitor(const osentity::UserGroupNamespace& ugn, const std::string& pool) = 0;
  // Rebuilds the monitor's map from the mounted spaces and the given group spaces.
  virtual void LoadFSEventMonitor(const std::vector<osentity::GroupStorageSpaceInfo>& spaces) = 0;
};

}  // namespace tvl::osservice
