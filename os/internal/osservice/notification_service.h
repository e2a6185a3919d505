// The notification handler: stored notices and their push to clients.
#pragma once

#include "os/internal/osservice/os_service.h"

namespace tvl::osservice {

class NotificationService : public OSService {
 public:
};

}  // namespace tvl::osservice
