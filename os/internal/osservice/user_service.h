// The user handler: accounts, login tokens, devices, PINs and space permissions.
#pragma once

#include "os/internal/osservice/os_service.h"

#include "common/osentity/account.h"

#include <string>
#include <vector>

namespace tvl::osservice {

class UserService : public OSService {
 public:
  // Every user name.
  virtual std::vector<std::string> ListUsername() = 0;
  // The spaces of every user.
  virtual std::vector<osentity::UserSpaceInfo> ListUserSpaceInfo() = 0;
};

}  // namespace tvl::osservice
