// The SQLite handler: the service's local database files.
#pragma once

#include "os/internal/osservice/os_service.h"

namespace tvl::osservice {

class SqliteService : public OSService {
 public:
};

}  // namespace tvl::osservice
