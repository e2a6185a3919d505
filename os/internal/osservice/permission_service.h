// The resource permission handler: which users may use a named resource.
//
// A resource is named by a module and a name; its entry holds a strategy (1 blacklist,
// any other value whitelist) and two user lists. A resource without an entry is open
// to every user. All methods are thread-safe.
#pragma once

#include "os/internal/osservice/os_service.h"

#include <optional>
#include <string>
#include <vector>

#include "common/osentity/account.h"

namespace tvl::osservice {

class PermissionService : public OSService {
 public:
  // Deletes the entry (none is no error); the cache changes only after the commit.
  virtual Status DeleteResourcePermission(const std::string& module, const std::string& name) = 0;
  virtual std::optional<osentity::ResourcePermission> GetResourcePermission(const std::string& module,
                                                                            const std::string& name) = 0;
  // The users that may use the resource, in the user service's order (a whitelist as
  // stored).
  virtual std::vector<std::string> GetUsersWithPermission(const std::string& module, const std::string& name) = 0;
  virtual std::vector<osentity::ResourcePermission> ListResourcePermission() = 0;
  // Inserts or replaces the entry of its module and name.
  virtual Status UpsertResourcePermission(const osentity::ResourcePermission& p) = 0;
  virtual bool VerifyUserPermission(const std::string& module, const std::string& name, const std::string& user) = 0;
};

}  // namespace tvl::osservice
