/*
 * Stores settings as JSON text in SQLite rows and reads them back. SetSetting encodes the value
 * first, then looks the pair up and inserts or updates inside one ExecWrite call. GetSetting and
 * GetSettingDefault share ReadValue and the parser but differ on failure: one logs and returns the
 * error, the other falls back to the caller's default. GetSettingGroup skips the parser and hands
 * out the raw text.
 */
#include "os/internal/osservice/setting/setting_handler.h"

#include <spdlog/spdlog.h>

#include "common/log/log.h"

#include "common/db/crud.h"
#include "os/internal/pkg/localmodel/sqlitemodel.h"

namespace tvl::osservice {

using sqlitemodel::Setting;

namespace {
// The group binds before the key. In the UPDATE these two placeholders come last, after the text
// and the time.
constexpr std::string_view kWhereGroupKey = "WHERE \"setting_group\" = ? AND \"k\" = ?";

// The stored text of one setting; none when the key is not set.
Result<std::optional<std::string>> ReadValue(SqliteService& sqlite, const std::string& group,
                                             const std::string& key) {
  // Set from inside the lambda, so a missing row stays apart from a failed read: the first is an
  // empty optional, the second an error.
  std::optional<std::string> text;
  auto st = sqlite.ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    auto row = db::First(h, Setting::Def(), kWhereGroupKey, {group, key});
    if (!row) return Err(row.error());
    if (*row) text = (*row)->Value;
    return Ok();
  });
  if (!st) return Err(st.error());
  return text;
}

}  // namespace

std::string EncodeSettingValue(const nlohmann::json& value) {
  // Indent -1 gives one line, and false keeps non-ASCII text as UTF-8. The replace handler puts
  // U+FFFD in place of invalid UTF-8, where the default would throw.
  std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  // These characters occur only inside JSON strings, so escaping them everywhere is safe.
  for (size_t i = 0; i < raw.size(); ++i) {
    char ch = raw[i];
    if (ch == '<') out += "\\u003c";
    else if (ch == '>') out += "\\u003e";
    else if (ch == '&') out += "\\u0026";
    else if (ch == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      // U+2028 is the bytes E2 80 A8 and U+2029 is E2 80 A9. Other characters that begin with E2
      // fall through and are copied byte by byte.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Together with the loop's own step this passes all three bytes.
      i += 2;
    } else {
      out += ch;
    }
  }
  return out;
}

Result<std::optional<nlohmann::json>> SettingSqliteHandler::GetSetting(const std::string& group, const std::string& key) {
  auto text = ReadValue(*sqlite_, group, key);
  if (!text) {
    TVL_LOGE("SettingSqliteHandler GetSetting[{}]-[{}] error: {}", group, key, text.error().msg);
    return Err(text.error());
  }
  // No row gives an empty optional, while a stored JSON null gives a present value that is null.
  if (!*text) return std::optional<nlohmann::json>();
  // With exceptions turned off, bad text comes back as a discarded value, which has to be tested
  // before use.
  auto v = nlohmann::json::parse(**text, nullptr, false);
  if (v.is_discarded()) {
    Error e(fmt::format("invalid JSON in setting {}/{}", group, key));
    TVL_LOGE("SettingSqliteHandler GetSetting[{}]-[{}] error: {}", group, key, e.msg);
    return Err(e);
  }
  return std::optional<nlohmann::json>(std::move(v));
}

Result<nlohmann::json> SettingSqliteHandler::GetSettingDefault(const std::string& group, const std::string& key,
                                                               const nlohmann::json& def) {
  auto text = ReadValue(*sqlite_, group, key);
  // A failed read and a missing row end alike here, and neither is logged.
  if (!text || !*text) return def;
  auto v = nlohmann::json::parse(**text, nullptr, false);
  if (v.is_discarded()) return def;
  return v;
}

Status SettingSqliteHandler::SetSetting(const std::string& group, const std::string& key, const nlohmann::json& value) {
  const std::string text = EncodeSettingValue(value);
  return sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    auto row = db::First(h, Setting::Def(), kWhereGroupKey, {group, key});
    // Inserts only after a lookup that succeeded and found nothing. Lookup and insert share one
    // write transaction, so two callers cannot both find the pair missing and both insert it.
    if (row && !row->has_value()) {
      Setting s;
      s.SettingGroup = group;
      s.Key = key;
      s.Value = text;
      return db::Insert(h, Setting::Def(), s);
    }
    // Matches by pair and not by row id, so duplicate rows would all receive the new text.
    auto r = h.Exec("UPDATE \"tarve_settings\" SET \"v\" = ?, \"updated_at\" = ? " + std::string(kWhereGroupKey),
                    {text, db::NowMillis(), group, key});
    if (!r) return Err(r.error());
    return Ok();
  });
}

std::map<std::string, std::string> SettingSqliteHandler::GetSettingGroup(const std::string& group) {
  std::map<std::string, std::string> out;
  (void)sqlite_->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    auto rows = db::Find(h, Setting::Def(), "WHERE \"setting_group\" = ? ORDER BY \"id\"", {group});
    // The map is filled only after the whole query succeeds, so an error yields an empty map.
    if (!rows) return Err(rows.error());
    for (auto& r : *rows) out[r.Key] = r.Value;  // a later row of the same key wins
    return Ok();
  });
  return out;
}

Status SettingSqliteHandler::DelSetting(const std::string& group, const std::string& key) {
  return sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    auto row = db::First(h, Setting::Def(), kWhereGroupKey, {group, key});
    if (row && !row->has_value()) return Ok();
    // Deletes by pair, which removes duplicate rows as well.
    auto r = db::Delete(h, Setting::Def(), kWhereGroupKey, {group, key});
    if (!r) return Err(r.error());
    return Ok();
  });
}

}  // namespace tvl::osservice
