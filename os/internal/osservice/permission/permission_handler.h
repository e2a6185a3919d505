// PermissionHandler: resource permissions in the table "tarve_resource_permission" of
// the SQLite database "system", answered from a cache in memory.
//
// The cache is loaded at Init and changed only after a write has committed. A table
// that cannot be read keeps the cache unloaded: Init reports the error, every later
// question tries the load again, and until it succeeds no user is let in (a resource
// is never opened to everyone because its rule could not be read).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "os/internal/osservice/permission_service.h"
#include "os/internal/osservice/sqlite/sqlite_handler.h"
#include "os/internal/osservice/user_service.h"

namespace tvl::osservice {

inline constexpr int64_t kStrategyBlacklist = 1;

class PermissionHandler : public PermissionService {
 public:
  PermissionHandler(std::shared_ptr<SqliteService> sqlite, std::shared_ptr<UserService> users)
      : sqlite_(std::move(sqlite)), users_(std::move(users)) {}

  void Check() override {}
  // Loads the cache; the read error when the table cannot be read.
  Status Init() override;
  Status Destroy() override;

  Status DeleteResourcePermission(const std::string& module, const std::string& name) override;
  std::optional<osentity::ResourcePermission> GetResourcePermission(const std::string& module,
                                                                    const std::string& name) override;
  std::vector<std::string> GetUsersWithPermission(const std::string& module, const std::string& name) override;
  std::vector<osentity::ResourcePermission> ListResourcePermission() override;
  Status UpsertResourcePermission(const osentity::ResourcePermission& p) override;
  bool VerifyUserPermission(const std::string& module, const std::string& name, const std::string& user) override;

 private:
  using Key = std::pair<std::string, std::string>;
  // Loads the cache when it is not loaded yet; holds mu_. False when it cannot.
  bool EnsureLoaded();

  std::shared_ptr<SqliteService> sqlite_;
  std::shared_ptr<UserService> users_;
  std::mutex mu_;
  bool loaded_ = false;
  std::map<Key, osentity::ResourcePermission> cache_;
};

}  // namespace tvl::osservice
