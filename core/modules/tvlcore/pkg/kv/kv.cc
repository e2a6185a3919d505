/*
 * Stores, reads and deletes JSON settings in a database table, for one owner or for the system.
 * The public functions are thin: they pass either the owner's address or null to a shared helper,
 * and Run turns that into the choice of schema. Each helper does its database work in one callback
 * and carries errors back as results. The two families differ on reading: owner reads strip the
 * JSON quoting from texts and keep database errors, while the raw system reads return the stored
 * text and report any failure as not found. The only state held here is the pool override, shared
 * by both families.
 */
#include "core/modules/tvlcore/pkg/kv/kv.h"

#include <atomic>

#include "common/db/crud.h"

namespace tvl::core::kv {
namespace {

// Not owned: whoever sets a pool must keep it alive until it is replaced and no call is still
// using it. Atomic, so a switch does not race with readers.
std::atomic<rdb::PoolI*> g_pool{nullptr};

rdb::PoolI& Pool() {
  // Loaded once, so the pointer that was tested is the one dereferenced even if UsePool runs in
  // between.
  if (auto* p = g_pool.load()) return *p;
  return rdb::DefaultPool();
}

// The placeholders are positional. Their order of app code, key type and key must match the order
// in KeyParams.
constexpr std::string_view kWhereKey = "WHERE \"app_code\" = ? AND \"key_type\" = ? AND \"k\" = ?";

db::Params KeyParams(std::string_view app, std::string_view type, std::string_view key) {
  return {std::string(app), std::string(type), std::string(key)};
}

// Runs fn in the owner's schema, or in the system schema when ugn is null.
Status Run(const UGN* ugn, const rdb::Fn& fn) {
  return ugn ? Pool().Exec(*ugn, fn) : Pool().ExecSys(fn);
}

Status Put(const UGN* ugn, std::string_view app, std::string_view type, std::string_view key,
           const nlohmann::json& value) {
  // Encoding comes before the transaction, so a value that cannot be encoded never reaches the
  // database.
  auto text = EncodeValue(value);
  if (!text) return std::unexpected(text.error());
  return Run(ugn, [&](db::Handle& h) -> Status {
    KV row;
    row.AppCode = std::string(app);
    row.Type = std::string(type);
    row.Key = std::string(key);
    row.Value = *text;
    return model::UpsertKV(h, row);
  });
}

Status Delete(const UGN* ugn, std::string_view app, std::string_view type, std::string_view key) {
  return Run(ugn, [&](db::Handle& h) -> Status {
    // The count is what lets a missing key be reported as not found. It shares the handle of the
    // delete below, so both belong to one Run. DeleteByID has no such step and succeeds for an
    // unknown id.
    auto n = db::Count(h, KV::Def(), kWhereKey, KeyParams(app, type, key));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return Err(std::string(kErrNotFound));
    auto d = db::Delete(h, KV::Def(), kWhereKey, KeyParams(app, type, key));
    if (!d) return std::unexpected(d.error());
    return Ok();
  });
}

Status DeleteByID(const UGN* ugn, uint64_t id) {
  return Run(ugn, [&](db::Handle& h) -> Status {
    auto d = db::Delete(h, KV::Def(), "WHERE \"id\" = ?", {static_cast<int64_t>(id)});
    if (!d) return std::unexpected(d.error());
    return Ok();
  });
}

// The key's row with the lowest id; nullopt when there is none; the database's error
// when the read fails.
Result<std::optional<KV>> First(const UGN* ugn, std::string_view app, std::string_view type,
                                std::string_view key) {
  std::optional<KV> out;
  auto st = Run(ugn, [&](db::Handle& h) -> Status {
    std::string tail = std::string(kWhereKey) + " ORDER BY \"id\"";
    auto r = db::First(h, KV::Def(), tail, KeyParams(app, type, key));
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  // A row with ID 0 is treated as no row, so callers need only test the optional.
  if (out && out->ID == 0) out.reset();
  return out;
}

// A value that is a JSON text, decoded; others unchanged.
void Unquote(KV& row) {
  if (!row.Value) return;
  auto j = nlohmann::json::parse(*row.Value, nullptr, false);
  if (!j.is_discarded() && j.is_string()) row.Value = j.get<std::string>();
}

Result<KV> GetRaw(const UGN* ugn, std::string_view app, std::string_view type, std::string_view key, bool unquote) {
  // Two levels to check in order: the outer result tells whether the read worked, the inner
  // optional whether a row was there.
  auto row = First(ugn, app, type, key);
  if (!row) return std::unexpected(row.error());
  if (!*row) return Err(std::string(kErrNotFound));
  if (unquote) Unquote(**row);
  return std::move(**row);
}

Result<std::vector<KV>> GetAll(const UGN* ugn, std::string_view app, std::string_view type, bool unquote) {
  std::vector<KV> rows;
  auto st = Run(ugn, [&](db::Handle& h) -> Status {
    auto r = db::Find(h, KV::Def(), "WHERE \"app_code\" = ? AND \"key_type\" = ?",
                      {std::string(app), std::string(type)});
    if (!r) return std::unexpected(r.error());
    rows = std::move(*r);
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  if (rows.empty()) return Err(std::string(kErrNotFound));
  if (unquote)
    for (auto& r : rows) Unquote(r);
  return rows;
}

std::optional<nlohmann::json> GetJson(const UGN* ugn, std::string_view app, std::string_view type,
                                      std::string_view key) {
  auto row = First(ugn, app, type, key);
  // A failed read and an absent key both become nullopt here, so GetKV answers false for either.
  // Callers that must tell them apart need GetKVRaw.
  if (!row || !*row) return std::nullopt;
  auto j = nlohmann::json::parse((*row)->Value.value_or(""), nullptr, false);
  // A stored text that does not decode still counts as found; it decodes to nothing.
  if (j.is_discarded()) return nlohmann::json();
  return j;
}

}  // namespace

void UsePool(rdb::PoolI* pool) { g_pool.store(pool); }

Result<std::string> EncodeValue(const nlohmann::json& value) {
  std::string text;
  try {
    // With its default settings dump() throws on strings that are not valid UTF-8; the catch turns
    // that into an ordinary error.
    text = value.dump();
  } catch (const std::exception& e) {
    return Err(e.what());
  }
  // These three can only stand inside strings of the JSON text.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

Status PutKVJson(const UGN& ugn, std::string_view app, std::string_view type, std::string_view key,
                 const nlohmann::json& value) {
  return Put(&ugn, app, type, key, value);
}
Status DeleteKV(const UGN& ugn, std::string_view app, std::string_view type, std::string_view key) {
  return Delete(&ugn, app, type, key);
}
Status DeleteKVByID(const UGN& ugn, uint64_t id) { return DeleteByID(&ugn, id); }
Result<KV> GetKVRaw(const UGN& ugn, std::string_view app, std::string_view type, std::string_view key) {
  return GetRaw(&ugn, app, type, key, true);
}
Result<std::vector<KV>> GetAllKV(const UGN& ugn, std::string_view app, std::string_view type) {
  return GetAll(&ugn, app, type, true);
}
std::optional<nlohmann::json> GetKVJson(const UGN& ugn, std::string_view app, std::string_view type,
                                        std::string_view key) {
  return GetJson(&ugn, app, type, key);
}

Status PutSysKVJson(std::string_view app, std::string_view type, std::string_view key, const nlohmann::json& value) {
  return Put(nullptr, app, type, key, value);
}
Status DeleteSysKV(std::string_view app, std::string_view type, std::string_view key) {
  return Delete(nullptr, app, type, key);
}
Status DeleteSysKVByID(uint64_t id) { return DeleteByID(nullptr, id); }
Result<KV> GetSysKVRaw(std::string_view app, std::string_view type, std::string_view key) {
  // The value stays as stored: the text abc comes back as five characters, quotes included, where
  // GetKVRaw would give three.
  auto r = GetRaw(nullptr, app, type, key, false);
  if (!r) return Err(std::string(kErrNotFound));
  return r;
}
Result<std::vector<KV>> GetSysAllKV(std::string_view app, std::string_view type) {
  auto r = GetAll(nullptr, app, type, false);
  if (!r) return Err(std::string(kErrNotFound));
  return r;
}
std::optional<nlohmann::json> GetSysKVJson(std::string_view app, std::string_view type, std::string_view key) {
  return GetJson(nullptr, app, type, key);
}

}  // namespace tvl::core::kv
