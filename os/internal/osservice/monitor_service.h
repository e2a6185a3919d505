// The monitoring handler: the local metrics server's client and its supervised processes.
#pragma once

#include "os/internal/osservice/os_service.h"

namespace tvl::osservice {

class MonitorService : public OSService {
 public:
};

}  // namespace tvl::osservice
