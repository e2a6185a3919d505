// The token rows of the OAuth2 provider, table "oauth_tokens" in the system schema.
//
// A row holds either an authorization code (code columns) or an access token with its
// optional refresh token. Codes and tokens are kept only as their SHA-256 hex digest:
// a copy of the table lets nobody into an app. Every function below works inside the
// caller's transaction (a db::Handle) and binds every value.
//
//   OAuthTokens row; row.ClientID = "notes"; row.Code = HashSecret(code); ...
//   auto st = CreateToken(h, row);
//   auto taken = TakeByCode(h, HashSecret(code));   // the row, removed; nullopt if none
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/db/handle.h"
#include "common/tvlerrors/error.h"

namespace tvl::core::auth {

inline constexpr std::string_view kTableOAuthTokens = "oauth_tokens";
// Unix milliseconds of the year-1 zero instant: a point in time that was never set.
inline constexpr int64_t kUnsetTime = -62135596800000;

struct OAuthTokens {
  int64_t ID = 0;
  std::string ClientID;
  std::string UserID;
  std::string RedirectURI;
  std::string Scope;
  std::string Code;  // SHA-256 hex of the code, "" on a token row
  int64_t CodeCreatedAt = kUnsetTime;  // Unix ms
  int64_t CodeExpiresIn = 0;           // ms
  std::string CodeChallenge;
  std::string CodeChallengeMethod;
  std::string Access;  // SHA-256 hex of the access token
  int64_t AccessCreatedAt = kUnsetTime;
  int64_t AccessExpiresIn = 0;
  std::string Refresh;  // SHA-256 hex of the refresh token, "" when none
  int64_t RefreshCreatedAt = kUnsetTime;
  int64_t RefreshExpiresIn = 0;

  static std::string_view TableName() { return kTableOAuthTokens; }
};

// True when a lifetime is set and created + lifetime lies before now_ms (a value valid
// up to and including its last millisecond).
bool Expired(int64_t created_ms, int64_t lifetime_ms, int64_t now_ms);

// Lower-case hex SHA-256 of a code or token: the form the table keeps.
std::string HashSecret(std::string_view secret);

// Creates the table and its indexes when missing and adds missing columns.
Status MigrateTokens(db::Handle& h);

// Inserts the row (its ID is ignored; the new one is stored back).
Status CreateToken(db::Handle& h, OAuthTokens& row);

// Removes and returns the first row whose column holds the digest; nullopt when none.
// Taking is atomic: of two concurrent exchanges of one code, one gets the row.
Result<std::optional<OAuthTokens>> TakeByCode(db::Handle& h, std::string_view code_hash);
Result<std::optional<OAuthTokens>> TakeByRefresh(db::Handle& h, std::string_view refresh_hash);

// The first row (lowest id) whose access column holds the digest; nullopt when none.
Result<std::optional<OAuthTokens>> GetByAccess(db::Handle& h, std::string_view access_hash);

// Removes rows that can no longer be used at now_ms: code rows past their code
// lifetime, token rows past their refresh lifetime (or, without a refresh token, past
// their access lifetime). Returns the number removed.
Result<int64_t> SweepExpired(db::Handle& h, int64_t now_ms);

}  // namespace tvl::core::auth
