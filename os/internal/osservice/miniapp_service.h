// The mini-app handler: preset and installed apps, their users, events and robots.
#pragma once

#include "os/internal/osservice/os_service.h"

namespace tvl::osservice {

class MiniAppService : public OSService {
 public:
};

}  // namespace tvl::osservice
