// The resource permission handler.
#pragma once

#include "os/internal/osservice/os_service.h"

namespace tvl::osservice {

class PermissionService : public OSService {
 public:
};

}  // namespace tvl::osservice
