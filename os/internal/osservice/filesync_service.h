// The sync-space handler.
#pragma once

#include "os/internal/osservice/os_service.h"

namespace tvl::osservice {

class FileSyncService : public OSService {
 public:
};

}  // namespace tvl::osservice
