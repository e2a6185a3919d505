// The codec handler: media probing and transcoding (also a task processor).
#pragma once

#include "os/internal/osservice/os_service.h"

namespace tvl::osservice {

class CodecService : public OSService {
 public:
};

}  // namespace tvl::osservice
