// The core server's small settings store: JSON values filed under a three-part key
// (app code, key type, key) in the table "tarve_kv". Every space has the table in its
// own schema and the system schema has one more; the owner family works in the
// space of an owner triple, the `Sys` family in the system schema.
//
//   kv::PutKV(ugn, "notes", "cfg", "theme", "dark");
//   std::string theme;
//   auto found = kv::GetKV(ugn, "notes", "cfg", "theme", &theme);  // true, "dark"
//
// Values are stored as their JSON text ("<", ">" and "&" inside texts escaped as
// \u003c, \u003e, \u0026). Each operation is one transaction of the core's pool; the
// unique index over the key makes every put an upsert, so concurrent first puts of
// one key leave one row. The store keeps no state of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/osentity/owner_triple.h"
#include "common/tvlerrors/error.h"
#include "core/internal/model/model.h"
#include "core/internal/rdb/rdb.h"

namespace tvl::core::kv {

using UGN = osentity::UserGroupNamespace;
using model::KV;

inline constexpr std::string_view kErrNotFound = "数据不存在";
inline constexpr std::string_view kErrNotPointer = "outPtr参数必须为指针";

// The pool the store uses: rdb::DefaultPool() unless one is set (tests); nullptr
// restores the default.
void UsePool(rdb::PoolI* pool);

// The JSON text of a value as the store keeps it; an encoding failure (such as text
// that is not UTF-8) is an error.
Result<std::string> EncodeValue(const nlohmann::json& value);

// ---- Owner family ----
Status PutKVJson(const UGN& ugn, std::string_view app, std::string_view type, std::string_view key,
                 const nlohmann::json& value);
template <class T>
Status PutKV(const UGN& ugn, std::string_view app, std::string_view type, std::string_view key, const T& value) {
  nlohmann::json j;
  try {
    j = value;
  } catch (const std::exception& e) {
    return Err(e.what());
  }
  return PutKVJson(ugn, app, type, key, j);
}
// "数据不存在" when the key has no row.
Status DeleteKV(const UGN& ugn, std::string_view app, std::string_view type, std::string_view key);
// A missing id is no error.
Status DeleteKVByID(const UGN& ugn, uint64_t id);
// The row of the key with the lowest id, its value unquoted when it is a JSON text;
// "数据不存在" when there is none; the database's error when the read fails (an owner
// without a user name: "ugn is empty").
Result<KV> GetKVRaw(const UGN& ugn, std::string_view app, std::string_view type, std::string_view key);
// The rows of an app code and key type, values unquoted as above; "数据不存在" when
// there are none; the database's error when the read fails.
Result<std::vector<KV>> GetAllKV(const UGN& ugn, std::string_view app, std::string_view type);
// The stored JSON of the key, or nullopt when there is none or the read fails.
std::optional<nlohmann::json> GetKVJson(const UGN& ugn, std::string_view app, std::string_view type,
                                        std::string_view key);
// Reads the key's value into *out: true when a row exists (a value that does not
// decode leaves *out as it was and still counts as found); false when none. Only a
// null destination is an error, "outPtr参数必须为指针", and nothing is read.
template <class T>
Result<bool> GetKV(const UGN& ugn, std::string_view app, std::string_view type, std::string_view key, T* out) {
  if (out == nullptr) return Err(std::string(kErrNotPointer));
  auto j = GetKVJson(ugn, app, type, key);
  if (!j) return false;
  try {
    T v = j->template get<T>();
    *out = std::move(v);
  } catch (const std::exception&) {
  }
  return true;
}

// ---- System family: the same in the system schema, values read as stored ----
Status PutSysKVJson(std::string_view app, std::string_view type, std::string_view key, const nlohmann::json& value);
template <class T>
Status PutSysKV(std::string_view app, std::string_view type, std::string_view key, const T& value) {
  nlohmann::json j;
  try {
    j = value;
  } catch (const std::exception& e) {
    return Err(e.what());
  }
  return PutSysKVJson(app, type, key, j);
}
Status DeleteSysKV(std::string_view app, std::string_view type, std::string_view key);
Status DeleteSysKVByID(uint64_t id);
// "数据不存在" when there is none or the read fails (the system settings' callers take
// both as absent).
Result<KV> GetSysKVRaw(std::string_view app, std::string_view type, std::string_view key);
Result<std::vector<KV>> GetSysAllKV(std::string_view app, std::string_view type);
std::optional<nlohmann::json> GetSysKVJson(std::string_view app, std::string_view type, std::string_view key);
template <class T>
Result<bool> GetSysKV(std::string_view app, std::string_view type, std::string_view key, T* out) {
  if (out == nullptr) return Err(std::string(kErrNotPointer));
  auto j = GetSysKVJson(app, type, key);
  if (!j) return false;
  try {
    T v = j->template get<T>();
    *out = std::move(v);
  } catch (const std::exception&) {
  }
  return true;
}

}  // namespace tvl::core::kv
