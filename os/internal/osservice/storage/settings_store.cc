/*
 * Keeps groups of JSON values as rows of the system SQLite file. Reads and deletions run their SQL
 * directly on the database, while writes go through the setting service, so each method checks
 * only the handle it uses.
 */
#include "os/internal/osservice/storage/settings_store.h"

#include "common/db/crud.h"
#include "os/internal/pkg/localmodel/sqlitemodel.h"

namespace tvl::osservice::storage {

using sqlitemodel::Setting;

Result<std::map<std::string, nlohmann::json>> SettingsPoolStore::ReadGroup(const std::string& group) {
  if (!sqlite_) return Err("no settings store");
  std::map<std::string, nlohmann::json> out;
  auto st = sqlite_->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    auto rows = db::Find(h, Setting::Def(), "WHERE \"setting_group\" = ? ORDER BY \"id\"", {group});
    if (!rows) return Err(rows.error());
    for (auto& r : *rows) {
      // Parsing without exceptions gives a discarded value for bad text, which lets the error name
      // the row.
      auto v = nlohmann::json::parse(r.Value, nullptr, false);
      if (v.is_discarded()) return Err("setting " + group + "/" + r.Key + " is not JSON");
      // This relies on the rows being ordered by id.
      out[r.Key] = std::move(v);  // a later row of the same key wins
    }
    return Ok();
  });
  // One bad row fails the whole group; what was collected before it is not returned.
  if (!st) return Err(st.error());
  return out;
}

Status SettingsPoolStore::Set(const std::string& group, const std::string& key, const nlohmann::json& value) {
  if (!setting_) return Err("no settings store");
  return setting_->SetSetting(group, key, value);
}

Status SettingsPoolStore::Del(const std::string& group, const std::string& key) {
  if (!sqlite_) return Err("no settings store");
  return sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    auto r = db::Delete(h, Setting::Def(), "WHERE \"setting_group\" = ? AND \"k\" = ?", {group, key});
    if (!r) return Err(r.error());
    return Ok();
  });
}

}  // namespace tvl::osservice::storage
