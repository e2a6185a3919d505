// The pool registry's groups in the settings store ("tarve_settings" of the system
// SQLite file). Reading a group is an error when the lookup fails or a stored value is
// not JSON, so a broken store is never taken for an empty one.
#pragma once

#include <memory>

#include "os/internal/osservice/setting_service.h"
#include "os/internal/osservice/sqlite_service.h"
#include "os/internal/osservice/storage/pool_registry.h"

namespace tvl::osservice::storage {

class SettingsPoolStore : public PoolStore {
 public:
  SettingsPoolStore(std::shared_ptr<SqliteService> sqlite, std::shared_ptr<SettingService> setting)
      : sqlite_(std::move(sqlite)), setting_(std::move(setting)) {}
  Result<std::map<std::string, nlohmann::json>> ReadGroup(const std::string& group) override;
  Status Set(const std::string& group, const std::string& key, const nlohmann::json& value) override;
  Status Del(const std::string& group, const std::string& key) override;

 private:
  std::shared_ptr<SqliteService> sqlite_;
  std::shared_ptr<SettingService> setting_;
};

}  // namespace tvl::osservice::storage
