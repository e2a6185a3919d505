/*
 * Creates, looks up, lists, renews and revokes share codes. A share lives in two places: a system
 * key-value record, found by the code alone, which names the owning space, and a row in that
 * space's own database with expiry, duration and views. Creation writes the record before the row,
 * lookup goes from record to row, and revoking checks ownership on the record before it deletes
 * either. The same store holds the one-time shares purged here, the per-item download counters and
 * values that are taken once. Database pool and clock come from an environment shared under a
 * mutex.
 */
#include "core/modules/tvlcore/pkg/stratafs/share/share.h"

#include <openssl/rand.h>

#include <cctype>
#include <chrono>
#include <charconv>
#include <mutex>
#include <stdexcept>

#include "common/db/crud.h"
#include "common/jsonrec/jsonrec.h"
#include "common/random/random.h"
#include "common/tvlerrors/codes.h"
#include "common/ufi/ufi.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::sfsshare {
namespace {

using model::ShareCode;

// Guards g_env. Env() hands out a copy, so the lock is released before the pool or clock is used.
std::mutex g_mu;
ShareEnv g_env;

ShareEnv Env() {
  std::lock_guard lk(g_mu);
  return g_env;
}

// The returned reference does not keep the pool alive, because the environment copy dies here. A
// pool passed to SetShareEnv must therefore outlive the calls that use it.
core::rdb::PoolI& Pool() {
  auto e = Env();
  return e.pool ? *e.pool : core::rdb::DefaultPool();
}

// Uniform random bytes; the process stops rather than hand out a guessable token.
void SecureBytes(unsigned char* out, size_t n) {
  // RAND_bytes reports success with 1 alone; 0 and -1 are both failures, hence the exact
  // comparison.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("secure random source failed");
}

bool SameSpace(const UGN& a, const UGN& b) { return a.Owner() == b.Owner() && a.Namespace == b.Namespace; }

// The items of a share that open and stat, with their basic records.
std::vector<model::UFIDownload> Downloads(const UGN& owner, std::string_view code,
                                          const std::vector<std::string>& ufis, bool with_counts) {
  std::vector<model::UFIDownload> out;
  // Items that fail to parse, load, open or stat are skipped without an error, so the result can
  // be shorter than ufis and positions need not match.
  std::vector<fs::FilePtr> opened;  // closed when the listing is done
  for (const auto& text : ufis) {
    auto u = ufi::NewUFIFromSerialize(text);
    if (!u) continue;
    auto v = vfs::LoadFromUFISerialize(owner, text);
    if (!v) continue;
    auto f = (*v)->Open(u->FullPath);
    if (!f) continue;
    auto st = (*f)->Stat();
    // Stored before the Stat result is tested, so that a file whose Stat failed is closed as well.
    opened.push_back(std::move(*f));
    if (!st) continue;
    model::UFIDownload d;
    d.UFI = text;
    // The cast to the base type limits the JSON to the basic fields, leaving out what the fuller
    // stat result adds.
    d.FileInfo = jsonrec::ToJson(static_cast<const osentity::TarveFileBasicInfoV2&>(*st));
    d.DownloadTimes = with_counts ? ShareGetDownloadTimes(owner, code, text) : 0;
    out.push_back(std::move(d));
  }
  for (auto& f : opened) (void)f->Close();
  return out;
}

// The flag separates a valid empty list from bad input, since both return an empty vector. "[]"
// sets ok to true; a null column, broken JSON, a non-array or a single non-string element leaves
// it false, and no partial list gets out.
std::vector<std::string> ParseUFIList(const std::optional<std::string>& text, bool* ok) {
  *ok = false;
  if (!text) return {};
  // With exceptions turned off, broken text yields a discarded value, which the array test below
  // rejects.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : j) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  *ok = true;
  return out;
}

constexpr std::string_view kWhereCode = "WHERE \"code\" = ?";

}  // namespace

void to_json(nlohmann::json& j, const ShareOptions& v) {
  j = {{"ExpireIn", v.ExpireIn}, {"EnableVerifyCode", v.EnableVerifyCode}, {"VerifyCode", v.VerifyCode}};
}
// Missing keys fall back to defaults, but a key holding the wrong type still throws.
void from_json(const nlohmann::json& j, ShareOptions& v) {
  v.ExpireIn = j.value("ExpireIn", int64_t{0});
  v.EnableVerifyCode = j.value("EnableVerifyCode", false);
  v.VerifyCode = j.value("VerifyCode", "");
}
void to_json(nlohmann::json& j, const ShareCodeKV& v) {
  j = {{"ugn", v.ugn}, {"ufis", v.ufis}, {"shareOptions", v.shareOptions}};
}
// Only "ugn" is required, because without it the owner's database can't be found. Its absence
// throws, so callers decode inside a try block.
void from_json(const nlohmann::json& j, ShareCodeKV& v) {
  j.at("ugn").get_to(v.ugn);
  v.ufis = j.value("ufis", std::vector<std::string>{});
  if (auto it = j.find("shareOptions"); it != j.end() && it->is_object()) it->get_to(v.shareOptions);
}
void to_json(nlohmann::json& j, const OnceShareStruct& v) {
  j = {{"ufi", v.ufi}, {"UGN", v.ugn}, {"expireAt", v.expireAt}};
}
// All three keys are required and a missing one throws; CleanExpiredOnceShare takes that as
// grounds to delete the record.
void from_json(const nlohmann::json& j, OnceShareStruct& v) {
  v.ufi = j.at("ufi").get<std::string>();
  j.at("UGN").get_to(v.ugn);
  v.expireAt = j.at("expireAt").get<int64_t>();
}
void to_json(nlohmann::json& j, const DownloadUFIs& v) { j = {{"ufis", v.ufis}}; }
void from_json(const nlohmann::json& j, DownloadUFIs& v) {
  if (!j.is_object()) throw std::invalid_argument("DownloadUFIs: not an object");
  // Cleared first so that a reused object keeps no old items when "ufis" is absent or null.
  v.ufis.clear();
  auto it = j.find("ufis");
  if (it != j.end() && !it->is_null()) v.ufis = it->get<std::vector<std::string>>();
}

void SetShareEnv(ShareEnv env) {
  std::lock_guard lk(g_mu);
  g_env = std::move(env);
}

int64_t NowMs() {
  auto e = Env();
  if (e.now_ms) return e.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string NewToken() {
  unsigned char b[16];
  SecureBytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 hex digits: 32 digits and
    // 4 dashes fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

std::string RandomVerifyCode(int n) {
  std::string out;
  while (static_cast<int>(out.size()) < n) {
    unsigned char b[16];
    SecureBytes(b, sizeof b);
    for (unsigned char c : b) {
      // 256 is 4 * 62 + 8, so accepting 248 to 255 would give the first eight alphabet positions
      // an extra chance. A byte of 130, for instance, selects index 6.
      if (c >= 248) continue;  // 248 = 4 * 62: keeps the draw uniform
      if (static_cast<int>(out.size()) == n) break;
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(random::kAlphabet[c % 62]))));
    }
  }
  return out;
}

// opts is also an output: when a verify code is wanted but empty, the generated one is written
// back for the caller. After kCodeDraws tokens that are all taken, the call fails without storing
// anything.
Result<ShareCode> GenerateShareCode(const UGN& owner, const std::vector<std::string>& ufis, ShareOptions& opts) {
  std::string code;
  for (int i = 0; i < kCodeDraws && code.empty(); ++i) {
    std::string c = NewToken();
    if (core::kv::GetSysKVRaw(kAppShareCode, kAppShareCode, c)) {
      core::log::Debugf("分享码遇到重复值,重新获取");
      continue;
    }
    code = std::move(c);
  }
  if (code.empty()) return std::unexpected(I18nError(codes::kFail, std::string(kKeyShareCodeErr)));
  if (opts.EnableVerifyCode && opts.VerifyCode.empty()) opts.VerifyCode = RandomVerifyCode();

  ShareCodeKV rec{owner, ufis, opts};
  // Written first because lookup starts from this record. If the row insert below fails, the
  // record is deleted again so that the code doesn't point to a missing row.
  if (auto s = core::kv::PutSysKV(kAppShareCode, kAppShareCode, code, rec); !s) return std::unexpected(s.error());

  const int64_t now = NowMs();
  ShareCode row;
  row.Code = code;
  row.UFIs = nlohmann::json(ufis).dump();
  row.EnableVerifyCode = opts.EnableVerifyCode;
  row.VerifyCode = opts.VerifyCode;
  row.CreateTime = now;
  row.ExpireAt = now + opts.ExpireIn;
  row.Duration = opts.ExpireIn;
  row.Views = 0;
  auto ins = Pool().Exec(owner, [&](db::Handle& h) { return db::Insert(h, ShareCode::Def(), row); });
  if (!ins) {
    (void)core::kv::DeleteSysKV(kAppShareCode, kAppShareCode, code);
    return std::unexpected(ins.error());
  }
  row.UFIDownloads = Downloads(owner, code, ufis, false);
  return row;
}

// Restarts the share's time from now. With now = 1000, a duration of 500 sets expire_at to 1500
// and duration to 500; a duration of 0 sets expire_at to 1000, ending the share, and keeps the
// stored duration. The system record is left unchanged.
Result<ShareCode> UpdateShareCode(const UGN& owner, std::string_view code, int64_t duration_ms) {
  ShareCode out;
  const int64_t now = NowMs();
  auto st = Pool().Exec(owner, [&](db::Handle& h) -> Status {
    std::string sql = "UPDATE " + db::QuoteIdent(ShareCode::Def().Name()) +
                      " SET \"create_time\" = ?, \"expire_at\" = ?";
    db::Params p{now, now + duration_ms};
    if (duration_ms != 0) {
      sql += ", \"duration\" = ?";
      p.push_back(duration_ms);
    }
    sql += " WHERE \"code\" = ?";
    // Must be added last: parameters bind by position and the code belongs to the closing WHERE.
    p.emplace_back(std::string(code));
    if (auto r = h.Exec(sql, p); !r) return std::unexpected(r.error());
    auto row = db::First(h, ShareCode::Def(), kWhereCode, {std::string(code)});
    if (!row) return std::unexpected(row.error());
    // An unknown code is not an error here; the caller then receives a default ShareCode.
    if (*row) out = std::move(**row);
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Status RevokeShareCode(const UGN& owner, std::string_view code) {
  // The system record decides whose share it is: a code of another space deletes
  // nothing, neither here nor there.
  Status result = Ok();
  auto st = Pool().ExecSys([&](db::Handle& h) -> Status {
    auto row = db::First(h, model::KV::Def(), "WHERE \"app_code\" = ? AND \"key_type\" = ? AND \"k\" = ?",
                         {std::string(kAppShareCode), std::string(kAppShareCode), std::string(code)});
    if (!row) return std::unexpected(row.error());
    if (!*row) return Err(std::string(kErrNotFound));
    ShareCodeKV rec;
    try {
      nlohmann::json::parse((*row)->Value.value_or("")).get_to(rec);
    } catch (const std::exception&) {
      return Err(std::string(kErrNotFound));
    }
    // A foreign code gets the same error as an absent or unreadable one, so the reply doesn't
    // reveal that it exists.
    if (!SameSpace(rec.ugn, owner)) return Err(std::string(kErrNotFound));
    auto d = db::Delete(h, model::KV::Def(), "WHERE \"id\" = ?", {static_cast<int64_t>((*row)->ID)});
    if (!d) return std::unexpected(d.error());
    return Ok();
  });
  if (!st) return st;
  (void)Pool().Exec(owner, [&](db::Handle& h) -> Status {
    // The outcome of this delete is ignored: with the system record gone, the code no longer
    // resolves even if the row stays behind.
    auto d = db::Delete(h, ShareCode::Def(), kWhereCode, {std::string(code)});
    if (!d) return std::unexpected(d.error());
    return Ok();
  });
  return result;
}

// Expiry is not tested here; callers get ExpireAt in the row and decide for themselves. A missing
// or unreadable record, a missing row and a malformed item list all return nullopt.
std::optional<std::pair<ShareCode, UGN>> GetShareCodeAndUserNamespace(std::string_view code) {
  auto j = core::kv::GetSysKVJson(kAppShareCode, kAppShareCode, code);
  if (!j) return std::nullopt;
  ShareCodeKV rec;
  try {
    j->get_to(rec);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::optional<ShareCode> row;
  // The space comes from the record, not the caller, since whoever opens a share knows only its
  // code.
  auto st = Pool().Exec(rec.ugn, [&](db::Handle& h) -> Status {
    auto r = db::First(h, ShareCode::Def(), std::string(kWhereCode) + " ORDER BY \"id\"", {std::string(code)});
    if (!r) return std::unexpected(r.error());
    row = std::move(*r);
    return Ok();
  });
  if (!st || !row) return std::nullopt;
  bool ok = false;
  auto texts = ParseUFIList(row->UFIs, &ok);
  if (!ok) return std::nullopt;
  for (const auto& t : texts) {
    // A single item that doesn't parse is left out of UFIEntities, while a malformed list as a
    // whole fails the lookup above.
    if (auto u = ufi::NewUFIFromSerialize(t)) row->UFIEntities.push_back(*u);
  }
  return std::make_pair(std::move(*row), rec.ugn);
}

// A status other than valid or expired lists all rows. The total counts every match, not just the
// page, and a database error gives zero with no rows.
std::pair<int64_t, std::vector<ShareCode>> GetShareCodeList(const UGN& owner, restjson::Pagination page, int status) {
  const int64_t now = NowMs();
  std::string where;
  db::Params p;
  if (status == kStatusValid) {
    where = "WHERE \"expire_at\" > ?";
    p.push_back(now);
  } else if (status == kStatusExpired) {
    where = "WHERE \"expire_at\" < ?";
    p.push_back(now);
  }
  int64_t total = 0;
  std::vector<ShareCode> rows;
  auto st = Pool().Exec(owner, [&](db::Handle& h) -> Status {
    auto n = db::Count(h, ShareCode::Def(), where, p);
    if (!n) return std::unexpected(n.error());
    total = *n;
    if (total <= 0) return Ok();
    std::string tail = where + " ORDER BY \"id\" DESC";
    // Copied because the page parameters belong to this query alone, while the count uses p as it
    // is.
    db::Params q = p;
    if (page.PageSize >= 0) {
      tail += " LIMIT ?";
      q.push_back(page.PageSize);
    }
    // Pages count from 1: page 3 of size 20 skips 40 rows, and page 1 needs no OFFSET. A negative
    // size means no LIMIT.
    int64_t offset = (page.Page - 1) * page.PageSize;
    if (offset > 0) {
      tail += " OFFSET ?";
      q.push_back(offset);
    }
    auto r = db::Find(h, ShareCode::Def(), tail, q);
    if (!r) return std::unexpected(r.error());
    rows = std::move(*r);
    return Ok();
  });
  if (!st) return {0, {}};
  for (auto& row : rows) {
    bool ok = false;
    auto texts = ParseUFIList(row.UFIs, &ok);
    if (!ok) continue;
    row.UFIDownloads = Downloads(owner, row.Code.value_or(""), texts, true);
  }
  return {total, std::move(rows)};
}

// Counters are stored as decimal text. The whole value must parse, so "12" gives 12, while "12x",
// a number too large for int or a missing entry gives 0.
int ShareGetDownloadTimes(const UGN& owner, std::string_view code, std::string_view ufi) {
  auto kv = core::kv::GetKVRaw(owner, kAppShareDownloads, code, ufi);
  if (!kv || !kv->Value) return 0;
  int n = 0;
  const std::string& v = *kv->Value;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size()) return 0;
  return n;
}

void CleanExpiredOnceShare() { CleanExpiredOnceShare(NowMs()); }

void CleanExpiredOnceShare(int64_t now) {
  try {
    core::log::Debugf("开始清理一周以前的过期分享");
    auto rows = core::kv::GetSysAllKV(kAppOnceShare, kAppOnceShare);
    if (!rows) return;
    for (const auto& row : *rows) {
      bool remove = false;
      try {
        auto rec = nlohmann::json::parse(row.Value.value_or("")).get<OnceShareStruct>();
        // Expired records are kept for a further kOnceKeepMs. With expireAt = 1000, removal starts
        // only once now exceeds 1000 + kOnceKeepMs; at exactly that moment the record stays.
        remove = now >= rec.expireAt && rec.expireAt + kOnceKeepMs < now;
      } catch (const std::exception&) {
        // Caught per row, so one undecodable record is removed and doesn't stop the sweep.
        remove = true;
      }
      if (remove) (void)core::kv::DeleteSysKVByID(row.ID);
    }
  } catch (const std::exception& e) {
    core::log::Errorf("CleanExpiredOnceShare: {}", e.what());
  }
}

void HandleShareCodeViews(const UGN& owner, std::string_view code) {
  (void)Pool().Exec(owner, [&](db::Handle& h) -> Status {
    // Adding inside the statement keeps concurrent views from overwriting each other, and COALESCE
    // turns a null count into 1. An unknown code changes nothing.
    auto r = h.Exec("UPDATE " + db::QuoteIdent(ShareCode::Def().Name()) +
                        " SET \"views\" = COALESCE(\"views\", 0) + 1 WHERE \"code\" = ?",
                    {std::string(code)});
    if (!r) return std::unexpected(r.error());
    return Ok();
  });
}

// Reads and removes in one statement, so two concurrent callers can't both obtain the same value.
// A null owner selects the system store. Absence and a database error both come back as nullopt.
std::optional<std::string> TakeKVValue(const UGN* owner, std::string_view app, std::string_view type,
                                       std::string_view key) {
  std::optional<std::string> out;
  auto fn = [&](db::Handle& h) -> Status {
    auto rows = h.Query("DELETE FROM " + db::QuoteIdent(model::KV::Def().Name()) +
                            " WHERE \"app_code\" = ? AND \"key_type\" = ? AND \"k\" = ? RETURNING \"v\"",
                        {std::string(app), std::string(type), std::string(key)});
    if (!rows) return std::unexpected(rows.error());
    if (!rows->Empty()) out = rows->Text(0, 0);
    return Ok();
  };
  auto st = owner ? Pool().Exec(*owner, fn) : Pool().ExecSys(fn);
  if (!st) return std::nullopt;
  return out;
}

}  // namespace tvl::stratafs::sfsshare
