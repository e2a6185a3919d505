/*
 * Stores authorization codes and tokens as rows of one PostgreSQL table and turns query results
 * back into OAuthTokens. Lookups share one column list, which Scan reads by position, and one
 * result path: a failed query gives its error, no match gives an empty optional, and a match gives
 * the decoded row. MigrateTokens has to run before the other database functions, which expect the
 * table to exist. Lookups compare digests, so callers pass a secret through HashSecret first.
 */
#include "core/internal/auth/token_store.h"

#include <openssl/evp.h>

#include <array>

namespace tvl::core::auth {
namespace {

// The order is a contract with Scan, which reads by index. A new column needs a place here, in
// kCreate, in kColumnDefs, in Scan and in the INSERT of CreateToken.
constexpr std::string_view kColumns =
    "id, client_id, user_id, redirect_uri, scope, code, code_created_at, code_expires_in, code_challenge, "
    "code_challenge_method, access, access_created_at, access_expires_in, refresh, refresh_created_at, "
    "refresh_expires_in";

// The table as created; later columns are added one by one when missing.
constexpr std::string_view kCreate = R"(CREATE TABLE IF NOT EXISTS oauth_tokens (
  id bigserial PRIMARY KEY,
  client_id varchar(255) NOT NULL,
  user_id varchar(255) NOT NULL,
  redirect_uri varchar(1024) NOT NULL DEFAULT '',
  scope varchar(1024) NOT NULL DEFAULT '',
  code varchar(255),
  code_created_at bigint NOT NULL DEFAULT 0,
  code_expires_in bigint NOT NULL DEFAULT 0,
  code_challenge varchar(255) NOT NULL DEFAULT '',
  code_challenge_method varchar(20) NOT NULL DEFAULT '',
  access varchar(255),
  access_created_at bigint NOT NULL DEFAULT 0,
  access_expires_in bigint NOT NULL DEFAULT 0,
  refresh varchar(255),
  refresh_created_at bigint NOT NULL DEFAULT 0,
  refresh_expires_in bigint NOT NULL DEFAULT 0
))";

struct ColumnDef {
  std::string_view name, type, comment;
};
// The NOT NULL columns all carry a default, because PostgreSQL cannot add such a column to a table
// that already has rows without one.
constexpr std::array<ColumnDef, 16> kColumnDefs{{
    {"id", "bigserial", "主键ID"},
    {"client_id", "varchar(255) NOT NULL DEFAULT ''", "客户端ID"},
    {"user_id", "varchar(255) NOT NULL DEFAULT ''", "用户ID"},
    {"redirect_uri", "varchar(1024) NOT NULL DEFAULT ''", "回调地址"},
    {"scope", "varchar(1024) NOT NULL DEFAULT ''", "权限范围"},
    {"code", "varchar(255)", "授权码"},
    {"code_created_at", "bigint NOT NULL DEFAULT 0", "授权码创建时间（Unix毫秒）"},
    {"code_expires_in", "bigint NOT NULL DEFAULT 0", "授权码有效期（毫秒）"},
    {"code_challenge", "varchar(255) NOT NULL DEFAULT ''", "PKCE挑战码"},
    {"code_challenge_method", "varchar(20) NOT NULL DEFAULT ''", "PKCE挑战算法"},
    {"access", "varchar(255)", "访问令牌"},
    {"access_created_at", "bigint NOT NULL DEFAULT 0", "访问令牌创建时间（Unix毫秒）"},
    {"access_expires_in", "bigint NOT NULL DEFAULT 0", "访问令牌有效期（毫秒）"},
    {"refresh", "varchar(255)", "刷新令牌"},
    {"refresh_created_at", "bigint NOT NULL DEFAULT 0", "刷新令牌创建时间（Unix毫秒）"},
    {"refresh_expires_in", "bigint NOT NULL DEFAULT 0", "刷新令牌有效期（毫秒）"},
}};

// NULL marks a missing secret, and SweepExpired tells row kinds apart by it. A token row with ''
// as its code would count as a code row with lifetime 0 and would never be swept.
db::Value NullIfEmpty(const std::string& s) {
  if (s.empty()) return nullptr;
  return s;
}

OAuthTokens Scan(const db::Rows& r, int i) {
  OAuthTokens t;
  t.ID = r.Int(i, 0);
  t.ClientID = r.Text(i, 1);
  t.UserID = r.Text(i, 2);
  t.RedirectURI = r.Text(i, 3);
  t.Scope = r.Text(i, 4);
  t.Code = r.Text(i, 5);
  t.CodeCreatedAt = r.Int(i, 6);
  t.CodeExpiresIn = r.Int(i, 7);
  t.CodeChallenge = r.Text(i, 8);
  t.CodeChallengeMethod = r.Text(i, 9);
  t.Access = r.Text(i, 10);
  t.AccessCreatedAt = r.Int(i, 11);
  t.AccessExpiresIn = r.Int(i, 12);
  t.Refresh = r.Text(i, 13);
  t.RefreshCreatedAt = r.Int(i, 14);
  t.RefreshExpiresIn = r.Int(i, 15);
  return t;
}

// Keeps failure and absence apart: an error means the query failed, an empty optional means it ran
// and matched nothing.
Result<std::optional<OAuthTokens>> One(Result<db::Rows> rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->Empty()) return std::optional<OAuthTokens>{};
  return std::optional<OAuthTokens>{Scan(*rows, 0)};
}

// Removes and returns the lowest-id row whose `column` equals the digest. The column
// name is one of our constants, never data.
Result<std::optional<OAuthTokens>> TakeBy(db::Handle& h, std::string_view column, std::string_view digest) {
  if (digest.empty()) return std::optional<OAuthTokens>{};
  // FOR UPDATE makes a second transaction wait for the row. Once the first commits, the row is
  // gone and, at PostgreSQL's default isolation level, the second gets nothing; after a rollback
  // it can still take the row.
  std::string sql = "DELETE FROM oauth_tokens WHERE id = (SELECT id FROM oauth_tokens WHERE " + std::string(column) +
                    " = ? ORDER BY id LIMIT 1 FOR UPDATE) RETURNING " + std::string(kColumns);
  return One(h.Query(sql, {std::string(digest)}));
}

}  // namespace

// A lifetime of 0 means no expiry. With created 1000 and lifetime 500, the value is still good at
// 1500 and expired at 1501. SweepExpired repeats this rule in SQL, so the two must change
// together.
bool Expired(int64_t created_ms, int64_t lifetime_ms, int64_t now_ms) {
  return lifetime_ms != 0 && created_ms + lifetime_ms < now_ms;
}

std::string HashSecret(std::string_view secret) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(secret.data(), secret.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    // The high half of the byte goes first: 0x3c gives '3', then 'c'. A digest of 32 bytes becomes
    // 64 characters.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// Can run at each start, since existing tables, columns and indexes are skipped and comments are
// simply set again. Columns come before indexes, because an index needs its column. The first
// error ends the run.
Status MigrateTokens(db::Handle& h) {
  if (auto r = h.Exec(kCreate); !r) return std::unexpected(r.error());
  for (const auto& c : kColumnDefs) {
    // kCreate has already made id as the primary key; it is listed for its comment alone.
    if (c.name == "id") continue;
    std::string add = "ALTER TABLE oauth_tokens ADD COLUMN IF NOT EXISTS " + std::string(c.name) + " " +
                      std::string(c.type);
    if (auto r = h.Exec(add); !r) return std::unexpected(r.error());
  }
  // These indexes are not unique, which is why the lookups order by id and take one row.
  for (std::string_view col : {"client_id", "user_id", "code", "access", "refresh"}) {
    std::string idx = "CREATE INDEX IF NOT EXISTS idx_oauth_tokens_" + std::string(col) + " ON oauth_tokens (" +
                      std::string(col) + ")";
    if (auto r = h.Exec(idx); !r) return std::unexpected(r.error());
  }
  for (const auto& c : kColumnDefs) {
    std::string comment = "COMMENT ON COLUMN oauth_tokens." + std::string(c.name) + " IS '" +
                          std::string(c.comment) + "'";  // constant text without quotes
    if (auto r = h.Exec(comment); !r) return std::unexpected(r.error());
  }
  return {};
}

Status CreateToken(db::Handle& h, OAuthTokens& row) {
  auto r = h.Query(
      "INSERT INTO oauth_tokens (client_id, user_id, redirect_uri, scope, code, code_created_at, code_expires_in, "
      "code_challenge, code_challenge_method, access, access_created_at, access_expires_in, refresh, "
      "refresh_created_at, refresh_expires_in) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
      {row.ClientID, row.UserID, row.RedirectURI, row.Scope, NullIfEmpty(row.Code), row.CodeCreatedAt,
       row.CodeExpiresIn, row.CodeChallenge, row.CodeChallengeMethod, NullIfEmpty(row.Access),
       row.AccessCreatedAt, row.AccessExpiresIn, NullIfEmpty(row.Refresh), row.RefreshCreatedAt,
       row.RefreshExpiresIn});
  if (!r) return std::unexpected(r.error());
  if (!r->Empty()) row.ID = r->Int(0, 0);
  return {};
}

// Matches on the digest alone, so an expired code is returned and removed too; the caller has to
// check its lifetime.
Result<std::optional<OAuthTokens>> TakeByCode(db::Handle& h, std::string_view code_hash) {
  return TakeBy(h, "code", code_hash);
}

// The access digest sits in the same row, so taking the refresh token also ends the access token
// issued with it.
Result<std::optional<OAuthTokens>> TakeByRefresh(db::Handle& h, std::string_view refresh_hash) {
  return TakeBy(h, "refresh", refresh_hash);
}

// Leaves the row in place and returns expired rows as well, so the caller decides what expiry
// means.
Result<std::optional<OAuthTokens>> GetByAccess(db::Handle& h, std::string_view access_hash) {
  if (access_hash.empty()) return std::optional<OAuthTokens>{};
  return One(h.Query("SELECT " + std::string(kColumns) + " FROM oauth_tokens WHERE access = ? ORDER BY id LIMIT 1",
                     {std::string(access_hash)}));
}

// A pair is kept until its refresh lifetime ends: with 2 h access and 72 h refresh, a sweep at 3 h
// leaves it alone. Rows whose deciding lifetime is 0 are never removed.
Result<int64_t> SweepExpired(db::Handle& h, int64_t now_ms) {
  return h.Exec(
      "DELETE FROM oauth_tokens WHERE "
      "(code IS NOT NULL AND code_expires_in <> 0 AND code_created_at + code_expires_in < ?) OR "
      "(code IS NULL AND refresh IS NOT NULL AND refresh_expires_in <> 0 AND "
      "refresh_created_at + refresh_expires_in < ?) OR "
      "(code IS NULL AND refresh IS NULL AND access_expires_in <> 0 AND access_created_at + access_expires_in < ?)",
      {now_ms, now_ms, now_ms});
}

}  // namespace tvl::core::auth
