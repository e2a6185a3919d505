// The settings store: JSON values by group and key.
#pragma once

#include "os/internal/osservice/os_service.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tvl::osservice {

class SettingService : public OSService {
 public:
  // The value stored under group/key, or nullopt when there is none.
  virtual Result<std::optional<nlohmann::json>> GetSetting(const std::string& group, const std::string& key) = 0;
  // The stored value, or def when there is none.
  virtual Result<nlohmann::json> GetSettingDefault(const std::string& group, const std::string& key,
                                                   const nlohmann::json& def) = 0;
  virtual Status SetSetting(const std::string& group, const std::string& key, const nlohmann::json& value) = 0;
};

}  // namespace tvl::osservice
