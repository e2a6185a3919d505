// The pool file system handler: sessions per space and the kernel file monitor.
#pragma once

#include "os/internal/osservice/os_service.h"

namespace tvl::osservice {

class TvlFSService : public OSService {
 public:
};

}  // namespace tvl::osservice
