// The download daemon unit's handler.
#pragma once

#include "os/internal/osservice/os_service.h"

namespace tvl::osservice {

class DownloadService : public OSService {
 public:
};

}  // namespace tvl::osservice
