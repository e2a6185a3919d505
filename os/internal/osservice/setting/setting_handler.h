// SettingSqliteHandler: persistent settings addressed by group and key, stored as JSON
// text in "tarve_settings" of the "system" SQLite file. Lookups go through ExecRead,
// changes through ExecWrite; nothing is cached.
//
//   auto st = settings->SetSetting("user", "disable-register", true);
//   auto v  = settings->GetSettingDefault("network-frp", "disable", false);   // Ok(json)
//   bool off = false;
//   auto found = settings->GetSettingAs("network-frp", "disable", off);       // Result<bool>
//
// At most one row exists per group and key: every write looks the pair up inside one
// write transaction of the single write connection. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "os/internal/osservice/setting_keys.h"
#include "os/internal/osservice/setting_service.h"
#include "os/internal/osservice/sqlite_service.h"

namespace tvl::osservice {

class SettingSqliteHandler : public SettingService {
 public:
  explicit SettingSqliteHandler(std::shared_ptr<SqliteService> sqlite) : sqlite_(std::move(sqlite)) {}

  void Check() override {}
  Status Init() override { return Ok(); }
  Status Destroy() override { return Ok(); }

  // The decoded value, nullopt when the row is missing. A stored text that is not JSON
  // is an error (logged).
  Result<std::optional<nlohmann::json>> GetSetting(const std::string& group, const std::string& key) override;
  // The stored value, or def when the row is missing, undecodable or the lookup fails;
  // never an error. The default is not stored.
  Result<nlohmann::json> GetSettingDefault(const std::string& group, const std::string& key,
                                           const nlohmann::json& def) override;
  // Encodes value as compact JSON (with <, > and & escaped) and inserts or replaces it.
  Status SetSetting(const std::string& group, const std::string& key, const nlohmann::json& value) override;

  // Every key of the group with its raw JSON text; lookup errors give what was read.
  std::map<std::string, std::string> GetSettingGroup(const std::string& group);
  // Deletes the setting; a missing one is no error.
  Status DelSetting(const std::string& group, const std::string& key);

  // Typed reads: found flag and the value decoded into out (out unchanged when missing;
  // a decoding error is returned with out unchanged).
  template <class T>
  Result<bool> GetSettingAs(const std::string& group, const std::string& key, T& out) {
    auto v = GetSetting(group, key);
    if (!v) return Err(v.error());
    if (!v->has_value()) return false;
    try {
      T tmp = (*v)->template get<T>();
      out = std::move(tmp);
    } catch (const std::exception& e) {
      return Err(e.what());
    }
    return true;
  }
  // The stored value decoded into out, else def (never fails).
  template <class T>
  void GetSettingDefaultAs(const std::string& group, const std::string& key, T& out, const T& def) {
    auto found = GetSettingAs(group, key, out);
    if (!found || !*found) out = def;
  }

 private:
  std::shared_ptr<SqliteService> sqlite_;
};

// The JSON text a setting is stored as: compact, with <, >, & and the line and
// paragraph separators escaped (\u003c, \u003e, \u0026, \u2028, \u2029).
std::string EncodeSettingValue(const nlohmann::json& value);

}  // namespace tvl::osservice
