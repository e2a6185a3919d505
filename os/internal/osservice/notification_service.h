// The notification handler: stored notices and their push to clients.
#pragma once

#include "os/internal/osservice/os_service.h"

#include <string>

#include "common/osentity/notify.h"
#include "common/osentity/owner_triple.h"

namespace tvl::osservice {

class NotificationService : public OSService {
 public:
  // Sends a notice to every client / the clients of one space / of one user.
  virtual Status PublishToAll(const osentity::CommonNotify& n) = 0;
  virtual Status PublishToUGN(const osentity::UserGroupNamespace& ugn, const osentity::CommonNotify& n) = 0;
  virtual Status PublishToUser(const std::string& username, const osentity::CommonNotify& n) = 0;
};

}  // namespace tvl::osservice
