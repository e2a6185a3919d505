// The file-system ability of an app: its code and its database. The space-bound
// operations (transactions in a space's schema, remote files) build on it.
#pragma once

#include <memory>
#include <string>

#include "common/db/pg.h"

namespace tvl::sdk::ability {

struct FS {
  const std::string* AppCode = nullptr;  // the app's code, owned by the app record
  std::shared_ptr<db::PgPool> DB;        // none when the registration carries no DSN
};

}  // namespace tvl::sdk::ability
