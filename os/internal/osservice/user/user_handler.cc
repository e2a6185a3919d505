/*
 * Keeps accounts, login devices, login history, space PINs and group-space permissions in the
 * kDBSystem SQLite database, reached through lambdas passed to ExecRead and ExecWrite. Login,
 * Passwd, Close and ResetSpacePinCode first go through CheckPwd, which counts wrong passwords and
 * locks the account for growing periods. Login then issues a token whose hash is stored in the
 * device row, and ValidateToken, RenewToken and Logout find the row again by that hash plus the
 * device id. Init must run first to fill usernames_ and admin_user_, which mu_ guards and which
 * the account changes here update after their write succeeds. PIN failures live in memory under
 * pin_mu_ instead.
 */
#include "os/internal/osservice/user/user_handler.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>

#include "common/concurrent/safe_go.h"
#include "common/db/crud.h"
#include "common/log/log.h"
#include "common/tvlerrors/codes.h"
#include "os/internal/osservice/user/secret.h"
#include "os/internal/pkg/localmodel/sqlitemodel.h"

namespace tvl::osservice {

namespace {

using sqlitemodel::User;
using sqlitemodel::UserGroupSpacePerm;
using sqlitemodel::UserLoginDevice;
using sqlitemodel::UserLoginHistory;
using sqlitemodel::UserSpaceConfig;
using UGN = osentity::UserGroupNamespace;

// Both overloads use the code kFail; the key selects the message, and the extra arguments travel
// with it, such as the minutes and seconds given with kPwdAuthWait.
Error UserErr(std::string_view key) { return I18nError(std::string(codes::kFail), std::string(key)); }
template <class... A>
Error UserErr(std::string_view key, A&&... args) {
  return I18nError(std::string(codes::kFail), std::string(key), std::forward<A>(args)...);
}

// SQLite integers are signed 64-bit, so an unsigned row id is cast before it is bound to a
// statement.
db::Value Id(uint64_t id) { return static_cast<int64_t>(id); }

// Truth words of a stored boolean setting.
std::optional<bool> ParseTruth(std::string_view s) {
  // Just these exact spellings count. Something like "yes" or "tRUE" falls through both loops and
  // gives nullopt, which leaves the default to the caller.
  for (auto w : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == w) return true;
  }
  for (auto w : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == w) return false;
  }
  return std::nullopt;
}

// The username is not part of the condition: a space is identified by group and namespace alone,
// so its PIN and snapshot switches are shared by whoever uses it. Bind the group first and the
// namespace second, after the values of any SET clause placed before it.
const std::string kSpaceWhere = "WHERE \"groupname\" = ? AND \"namespace\" = ?";

}  // namespace

int64_t SystemMillis() { return db::NowMillis(); }

// Gives the length of the lock that the given failure count triggers, or 0 when it triggers none.
// A lock starts just when the count reaches a multiple of kAttemptsPerLock, and each further
// multiple makes it five times longer, up to kMaxLockMillis. For 3 * kAttemptsPerLock failures the
// loop runs twice, giving 25 * kFirstLockMillis if that is below the cap.
int64_t LockMillis(int64_t failures) {
  if (failures <= 0 || failures % kAttemptsPerLock != 0) return 0;
  int64_t ms = kFirstLockMillis;
  for (int64_t i = 1; i < failures / kAttemptsPerLock; ++i) {
    // Testing against a fifth of the cap before multiplying keeps ms from overflowing, however
    // large the failure count gets.
    if (ms >= kMaxLockMillis / 5) return kMaxLockMillis;
    ms *= 5;
  }
  return std::min(ms, kMaxLockMillis);
}

// Adds kTokenDays calendar days in local time instead of a fixed number of milliseconds, so a
// token expires at the same wall-clock time even if daylight saving changes in between.
int64_t TokenExpiry(int64_t now_ms) {
  std::time_t t = static_cast<std::time_t>(now_ms / 1000);
  std::tm lt{};
  localtime_r(&t, &lt);
  // The day may now lie past the end of the month; mktime normalises it into the following months.
  lt.tm_mday += kTokenDays;
  // A negative value makes mktime work out whether daylight saving applies on the later date.
  // Keeping the flag of the starting date could shift the result by an hour.
  lt.tm_isdst = -1;
  std::time_t later = std::mktime(&lt);
  // The calendar functions work in whole seconds, so the milliseconds are put back here: a now_ms
  // ending in 123 gives an expiry ending in 123.
  return static_cast<int64_t>(later) * 1000 + now_ms % 1000;
}

// sqlite is dereferenced without a check and must not be null, while websocket and setting may be
// null and are tested before use. The clock drives locks and token expiry; the updated_at columns
// take db::NowMillis instead.
UserHandler::UserHandler(std::shared_ptr<SqliteService> sqlite, std::shared_ptr<WebsocketService> websocket,
                         std::shared_ptr<SettingService> setting, MillisClock clock, int bcrypt_cost)
    : sqlite_(std::move(sqlite)),
      websocket_(std::move(websocket)),
      setting_(std::move(setting)),
      clock_(std::move(clock)),
      cost_(bcrypt_cost) {}

Result<std::string> UserHandler::Hash(std::string_view secret) const { return secret::HashPassword(secret, cost_); }

// Takes mu_ itself, so call it without holding that lock. The result is a copy and is empty when
// no administrator is known.
std::string UserHandler::AdminUser() {
  std::lock_guard l(mu_);
  return admin_user_;
}

// ---------------------------------------------------------------------------------
// Accounts

Status UserHandler::Init() {
  // The rows are collected into locals first, so mu_ is not held during the read and a read that
  // breaks off halfway leaves no partial list in the members.
  std::vector<std::string> names;
  std::string admin;
  auto st = sqlite_->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    auto rows = h.Query("SELECT \"username\", \"admin\" FROM \"tarve_user\" ORDER BY \"id\"");
    if (!rows) return Err(rows.error());
    for (int r = 0; r < rows->Size(); ++r) {
      names.push_back(rows->Text(r, 0));
      // If several rows carry the flag, the one with the highest id wins.
      if (rows->Bool(r, 1)) admin = rows->Text(r, 0);
    }
    return Ok();
  });
  std::lock_guard l(mu_);
  // A failed read is logged but still reported as Ok: the service starts with an empty name list
  // and no known administrator.
  if (!st) {
    TVL_LOGE("[User Service] read users error: {}", st.error().msg);
    usernames_.clear();
    admin_user_.clear();
    return Ok();
  }
  usernames_ = std::move(names);
  admin_user_ = std::move(admin);
  return Ok();
}

Status UserHandler::Destroy() {
  std::lock_guard l(mu_);
  usernames_.clear();
  return Ok();
}

// Creates the account with its space rows and returns whether it became the administrator. mu_ is
// held from before the write until the name is cached, so two registrations cannot interleave and
// usernames_ keeps the id order that Init loads.
Result<bool> UserHandler::Register(const osentity::RegisterParam& p) {
  std::lock_guard l(mu_);
  // Hashing comes before the write, so a failure here leaves the database untouched and the slow
  // hash does not run inside the write.
  auto hash = Hash(p.Password);
  if (!hash) return Err(hash.error());
  bool admin = false;
  auto st = sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    // The administrator is decided here, from the table itself: a table that cannot
    // be read refuses the registration instead of making another administrator.
    auto same = db::Count(h, User::Def(), "WHERE \"username\" = ?", {p.Username});
    if (!same) return Err(same.error());
    if (*same > 0) return Err(UserErr(userkeys::kUserExist));
    auto admins = db::Count(h, User::Def(), "WHERE \"admin\" = 1");
    if (!admins) return Err(admins.error());
    auto all = db::Count(h, User::Def());
    if (!all) return Err(all.error());
    // Just the first account of an empty table becomes administrator. With one existing row the
    // count is 1 and the flag stays false.
    admin = *all == 0;
    User u;
    u.Username = p.Username;
    u.Password = *hash;
    u.Admin = admin;
    u.Mobile = p.Mobile;
    u.Email = p.Email;
    if (auto ins = db::Insert(h, User::Def(), u); !ins) return ins;
    // A new account gets a main and a private space, both with its own name as the group. The
    // administrator's registration also creates the shared common space, which belongs to
    // kGroupOwner rather than to a user.
    std::vector<UGN> spaces = {{p.Username, p.Username, std::string(osentity::kNamespaceMain)},
                               {p.Username, p.Username, std::string(osentity::kNamespacePrivate)}};
    if (admin) {
      spaces.push_back({std::string(osentity::kGroupOwner), std::string(osentity::kGroupOwner),
                        std::string(osentity::kNamespaceCommon)});
    }
    for (const auto& s : spaces) {
      UserSpaceConfig c;
      c.Username = s.Username;
      c.GroupName = s.GroupName;
      c.Namespace = s.Namespace;
      if (auto ins = db::Insert(h, UserSpaceConfig::Def(), c); !ins) return ins;
    }
    return Ok();
  });
  if (!st) {
    // Translated errors, such as a name already taken, are expected answers to the user and stay
    // out of the log.
    if (!st.error().IsI18n()) TVL_LOGE("Register create user error: {}", st.error().msg);
    return Err(st.error());
  }
  // The cache is touched after the write succeeded, so it does not list a name whose rows were
  // refused.
  usernames_.push_back(p.Username);
  if (admin) admin_user_ = p.Username;
  return admin;
}

// Combines the two filters with AND and returns the match with the lowest id. With an empty
// username and Admin unset there is no filter, so the oldest account is returned. No match and a
// failed read both give nullopt.
std::optional<osentity::UserInfo> UserHandler::SearchUser(const osentity::SearchUserParam& p) {
  std::optional<osentity::UserInfo> out;
  (void)sqlite_->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    std::string where;
    db::Params params;
    if (!p.Username.empty()) {
      where = "WHERE \"username\" = ?";
      params.emplace_back(p.Username);
    }
    // The username condition may or may not be there already, which decides between opening the
    // WHERE clause and extending it. The flag is a literal, so params still matches the number of
    // placeholders.
    if (p.Admin) where += where.empty() ? "WHERE \"admin\" = 1" : " AND \"admin\" = 1";
    auto row = db::First(h, User::Def(), where + " ORDER BY \"id\"", params);
    if (!row) return Err(row.error());
    if (*row) out = osentity::UserInfo{(*row)->Username, (*row)->Admin, (*row)->Mobile, (*row)->Email, {}};
    return Ok();
  });
  return out;
}

// Reads the table instead of the cached names, because the contact fields are not cached. A failed
// read gives an empty list.
std::vector<osentity::UserInfo> UserHandler::ListUser() {
  std::vector<osentity::UserInfo> out;
  (void)sqlite_->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    auto rows = db::Find(h, User::Def(), "ORDER BY \"id\"");
    if (!rows) return Err(rows.error());
    for (auto& u : *rows) out.push_back({u.Username, u.Admin, u.Mobile, u.Email, {}});
    return Ok();
  });
  return out;
}

std::vector<std::string> UserHandler::ListUsername() {
  std::lock_guard l(mu_);
  return usernames_;
}

// Checks a password and keeps the failure count and lock in the account row. An unknown account
// and a running lock are answered before the password is compared, so attempts during a lock
// neither count nor succeed.
Status UserHandler::CheckPwd(const std::string& username, const std::string& password) {
  std::optional<User> user;
  auto st = sqlite_->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    auto row = db::First(h, User::Def(), "WHERE \"username\" = ? ORDER BY \"id\"", {username});
    if (!row) return Err(row.error());
    user = std::move(*row);
    return Ok();
  });
  if (!st) return st;
  if (!user) return Err(UserErr(userkeys::kUserNotExist));
  const int64_t now = clock_();
  if (user->LimitLoginAt != 0 && now < user->LimitLoginAt) {
    // The remaining time is cut to whole seconds and split into minutes and seconds: 90500 ms left
    // becomes 90 s, shown as 1 and 30.
    int64_t r = (user->LimitLoginAt - now) / 1000;
    return Err(UserErr(userkeys::kPwdAuthWait, r / 60, r % 60));
  }
  // A correct password ends the run of failures, so the next lock starts again from the shortest
  // length. The result of this write is ignored: failing to reset the counters does not refuse the
  // login.
  if (secret::ComparePassword(user->Password, password)) {
    (void)sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
      auto r = h.Exec("UPDATE \"tarve_user\" SET \"login_err_count\" = 0, \"limit_login_at\" = 0, \"updated_at\" = ? "
                      "WHERE \"id\" = ?",
                      {db::NowMillis(), Id(user->ID)});
      if (!r) return Err(r.error());
      return Ok();
    });
    return Ok();
  }
  // The count grows inside one write, so concurrent wrong attempts each count.
  int64_t n = user->LoginErrCount + 1;
  (void)sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    auto rows = h.Query("UPDATE \"tarve_user\" SET \"login_err_count\" = \"login_err_count\" + 1, \"updated_at\" = ? "
                        "WHERE \"id\" = ? RETURNING \"login_err_count\"",
                        {db::NowMillis(), Id(user->ID)});
    if (!rows) return Err(rows.error());
    if (!rows->Empty()) n = rows->Int(0, 0);
    // The count is not reset when a lock runs out, so the next kAttemptsPerLock wrong passwords
    // reach the next multiple and bring a lock five times as long, up to the cap.
    if (int64_t lock = LockMillis(n); lock > 0) {
      auto r = h.Exec("UPDATE \"tarve_user\" SET \"limit_login_at\" = ? WHERE \"id\" = ?", {now + lock, Id(user->ID)});
      if (!r) return Err(r.error());
    }
    return Ok();
  });
  // Mirrors the condition in LockMillis: on a multiple the user hears that the account is locked,
  // otherwise how many attempts remain. One failure past a multiple leaves kAttemptsPerLock - 1.
  if (n % kAttemptsPerLock == 0) return Err(UserErr(userkeys::kPwdAuthLimited));
  return Err(UserErr(userkeys::kPwdAuthLimitedSoon, kAttemptsPerLock - n % kAttemptsPerLock));
}

// Deletes the account after confirming its password; a wrong one counts towards the lock like a
// failed login.
Status UserHandler::Close(const osentity::CheckPwdParam& p) {
  if (auto st = CheckPwd(p.Username, p.Password); !st) return st;
  auto st = sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    // These tables all tie their rows to the account through a username column, so one statement
    // shape serves them all. Table names cannot be bound as parameters and are quoted into the
    // text instead. A further table keyed by username belongs in this list, or its rows outlive
    // the account.
    for (auto table : {sqlitemodel::kTableUser, sqlitemodel::kTableUserSpaceConfig, sqlitemodel::kTableLoginDevice,
                       sqlitemodel::kTableLoginHistory, sqlitemodel::kTableUserGroupPerm}) {
      auto r = h.Exec("DELETE FROM " + db::QuoteIdent(table) + " WHERE \"username\" = ?", {p.Username});
      if (!r) return Err(r.error());
    }
    return Ok();
  });
  if (!st) {
    TVL_LOGE("close user error: {}", st.error().msg);
    return st;
  }
  std::lock_guard l(mu_);
  std::erase(usernames_, p.Username);
  // With admin_user_ left in place, the name would go on receiving kPermAll in the permission
  // checks after its account is gone.
  if (admin_user_ == p.Username) admin_user_.clear();
  return Ok();
}

namespace {

// Reads the account row, writes the new hash (and clears the lock when asked) and
// ends every login of the account; returns the administrator flag.
Result<bool> ReplacePassword(SqliteService& sqlite, const std::string& username, const std::string& hash,
                             bool clear_lock) {
  bool admin = false;
  auto st = sqlite.ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    auto row = db::First(h, User::Def(), "WHERE \"username\" = ? ORDER BY \"id\"", {username});
    if (!row) return Err(row.error());
    if (!*row) return Err(std::string(userkeys::kRecordNotFound));
    admin = (*row)->Admin;
    std::string sql = "UPDATE \"tarve_user\" SET \"password\" = ?, \"updated_at\" = ?";
    // Clearing the count together with the lock matters: with the count kept, the next multiple
    // would still bring one of the longer locks.
    if (clear_lock) sql += ", \"login_err_count\" = 0, \"limit_login_at\" = 0";
    auto r = h.Exec(sql + " WHERE \"username\" = ?", {hash, db::NowMillis(), username});
    if (!r) return Err(r.error());
    // Tokens are looked up in these rows, so deleting them makes ValidateToken and RenewToken fail
    // for the old logins and forces each device to log in with the new password.
    auto d = db::Delete(h, UserLoginDevice::Def(), "WHERE \"username\" = ?", {username});
    if (!d) return Err(d.error());
    return Ok();
  });
  if (!st) return Err(st.error());
  return admin;
}

}  // namespace

// Changes the password on proof of the old one. The lock needs no clearing here, since a
// successful CheckPwd has just reset the counters.
Result<bool> UserHandler::Passwd(const osentity::PasswdParam& p) {
  if (auto st = CheckPwd(p.Username, p.OldPassword); !st) return Err(st.error());
  auto hash = Hash(p.NewPassword);
  if (!hash) return Err(hash.error());
  return ReplacePassword(*sqlite_, p.Username, *hash, false);
}

// Sets a password without asking for the old one, so the caller must have settled that the reset
// is allowed. CheckPwd does not run on this path, which is why the lock is cleared explicitly;
// otherwise the new password would be refused until the lock ran out.
Result<bool> UserHandler::ResetPwd(const osentity::ResetPwdParam& p) {
  auto hash = Hash(p.Password);
  if (!hash) return Err(hash.error());
  return ReplacePassword(*sqlite_, p.Username, *hash, true);
}

// An empty field means "leave unchanged", so this call cannot blank a stored mobile number or
// email. The number of changed rows is not looked at, and an unknown username still gives Ok.
Status UserHandler::UpdateReservedInfo(const osentity::ReservedInfoParam& p) {
  return sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    if (!p.Mobile.empty()) {
      auto r = h.Exec("UPDATE \"tarve_user\" SET \"mobile\" = ?, \"updated_at\" = ? WHERE \"username\" = ?",
                      {p.Mobile, db::NowMillis(), p.Username});
      if (!r) return Err(r.error());
    }
    if (!p.Email.empty()) {
      auto r = h.Exec("UPDATE \"tarve_user\" SET \"email\" = ?, \"updated_at\" = ? WHERE \"username\" = ?",
                      {p.Email, db::NowMillis(), p.Username});
      if (!r) return Err(r.error());
    }
    return Ok();
  });
}

// Moves the administrator flag from its current holder to another account. mu_ is held throughout,
// so admin_user_ changes in the same order as the table.
Status UserHandler::TransferAdminUser(const std::string& username) {
  std::lock_guard l(mu_);
  bool changed = false;
  auto st = sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    auto cur = db::First(h, User::Def(), "WHERE \"admin\" = 1 ORDER BY \"id\"");
    if (!cur) return Err(cur.error());
    if (!*cur) return Err(std::string(userkeys::kRecordNotFound));
    // Naming the current administrator is a successful no-op; changed stays false and the cached
    // name is left alone.
    if ((*cur)->Username == username) return Ok();
    // The target is checked before the flag is taken away, so a mistyped name cannot leave the
    // system without an administrator.
    auto target = db::Count(h, User::Def(), "WHERE \"username\" = ?", {username});
    if (!target) return Err(target.error());
    if (*target == 0) return Err(UserErr(userkeys::kUserNotExist));
    auto off = h.Exec("UPDATE \"tarve_user\" SET \"admin\" = 0, \"updated_at\" = ? WHERE \"username\" = ?",
                      {db::NowMillis(), (*cur)->Username});
    if (!off) return Err(off.error());
    auto on = h.Exec("UPDATE \"tarve_user\" SET \"admin\" = 1, \"updated_at\" = ? WHERE \"username\" = ?",
                     {db::NowMillis(), username});
    if (!on) return Err(on.error());
    changed = true;
    return Ok();
  });
  if (!st) return st;
  if (changed) admin_user_ = username;
  return Ok();
}

// The stored value says "disabled" while the result says "allowed", so the meaning is inverted
// here and in SetUserSettings. Registration stays allowed when the service is absent, the setting
// is missing or unreadable, or its value is not understood.
osentity::UserSettings UserHandler::GetUserSettings() {
  osentity::UserSettings s{true};
  if (!setting_) return s;
  auto v = setting_->GetSetting(std::string(kSettingGroupUser), std::string(kSettingDisableRegister));
  if (!v || !v->has_value()) return s;
  const nlohmann::json& j = **v;
  std::optional<bool> disabled;
  // The value may be stored as a boolean, a word or an integer. Integers go through ParseTruth as
  // text, so 1 disables registration, while 2 is not a truth word and leaves it allowed.
  if (j.is_boolean()) disabled = j.get<bool>();
  else if (j.is_string()) disabled = ParseTruth(j.get<std::string>());
  else if (j.is_number_integer()) disabled = ParseTruth(std::to_string(j.get<int64_t>()));
  if (disabled.value_or(false)) s.AllowRegister = false;
  return s;
}

Status UserHandler::SetUserSettings(const osentity::UserSettings& s) {
  if (!setting_) return Err("settings service is not available");
  return setting_->SetSetting(std::string(kSettingGroupUser), std::string(kSettingDisableRegister), !s.AllowRegister);
}

// ---------------------------------------------------------------------------------
// Tokens and devices

Result<LoginResult> UserHandler::Login(const osentity::LoginParam& p) {
  if (auto st = CheckPwd(p.Username, p.Password); !st) return Err(st.error());
  const int64_t now = clock_();
  const std::string token = secret::NewToken();
  const int64_t expire = TokenExpiry(now);
  UserLoginDevice dev;
  dev.Username = p.Username;
  dev.LoginTime = now;
  dev.LoginIP = p.IP;
  dev.LoginDevice = p.DeviceID;
  dev.LoginDeviceName = p.DeviceName;
  dev.LoginUserAgent = p.UA;
  dev.Token = secret::HashToken(token);
  dev.ExpireAt = expire;
  UserLoginHistory hist;
  hist.Username = p.Username;
  hist.LoginTime = now;
  hist.LoginIP = p.IP;
  hist.LoginDevice = p.DeviceID;
  hist.LoginDeviceName = p.DeviceName;
  hist.LoginUserAgent = p.UA;
  bool new_device = false;
  auto st = sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    // The first device of an account becomes its primary one, and so does the next login after the
    // primary row has been removed.
    auto primaries = db::Count(h, UserLoginDevice::Def(), "WHERE \"username\" = ? AND \"primary\" = 1", {p.Username});
    if (!primaries) return Err(primaries.error());
    if (*primaries == 0) dev.Primary = true;
    auto row = db::First(h, UserLoginDevice::Def(), "WHERE \"username\" = ? AND \"login_device\" = ? ORDER BY \"id\"",
                         {p.Username, p.DeviceID});
    if (!row) return Err(row.error());
    if (*row) {
      // A known device keeps its row and has its token replaced, which ends the device's previous
      // login. Empty request fields do not overwrite details learned earlier, and a primary device
      // stays primary.
      UserLoginDevice& old = **row;
      old.LoginTime = dev.LoginTime;
      if (!dev.LoginIP.empty()) old.LoginIP = dev.LoginIP;
      if (!dev.LoginDeviceName.empty()) old.LoginDeviceName = dev.LoginDeviceName;
      if (!dev.LoginUserAgent.empty()) old.LoginUserAgent = dev.LoginUserAgent;
      old.Primary = old.Primary || dev.Primary;
      old.Token = dev.Token;
      old.ExpireAt = dev.ExpireAt;
      auto r = db::Save(h, UserLoginDevice::Def(), old);
      if (!r) return Err(r.error());
    } else {
      // A device id the account has no row for is a new device.
      new_device = true;
      if (auto ins = db::Insert(h, UserLoginDevice::Def(), dev); !ins) return ins;
    }
    // Returning users add a history row too, in the same write as the device row.
    return db::Insert(h, UserLoginHistory::Def(), hist);
  });
  if (!st) {
    TVL_LOGE("login error: {}", st.error().msg);
    return Err(st.error());
  }
  return LoginResult{{p.Username, token, expire}, new_device};
}

// Removes the device row altogether, whereas RevokeDevice and ExpireToken keep it and blank the
// token. Matching no row is also Ok, so logging out twice does no harm.
Status UserHandler::Logout(const osentity::DeviceToken& t) {
  return sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    auto r = db::Delete(h, UserLoginDevice::Def(), "WHERE \"token\" = ? AND \"login_device\" = ?",
                        {secret::HashToken(t.Token), t.DeviceID});
    if (!r) return Err(r.error());
    return Ok();
  });
}

namespace {
// Blanks the token but keeps the row, so the device remains listed as logged out. Because the old
// hash is part of the condition, a device that has logged in again in the meantime holds a
// different hash and is not affected.
Status ExpireByHash(SqliteService& sqlite, const std::string& hash, const std::string& device) {
  return sqlite.ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    auto r = h.Exec("UPDATE \"tarve_login_device\" SET \"token\" = '', \"expire_at\" = 0, \"updated_at\" = ? "
                    "WHERE \"token\" = ? AND \"login_device\" = ?",
                    {db::NowMillis(), hash, device});
    if (!r) return Err(r.error());
    return Ok();
  });
}
}  // namespace

// Resolves a plain token to its user by hashing it and matching the hash together with the device
// id, so a token presented with another device id is not found. Unknown and expired tokens give
// the same error, while a database failure is passed on as itself.
Result<osentity::LoginDeviceResp> UserHandler::ValidateToken(const osentity::DeviceToken& t) {
  const std::string hash = secret::HashToken(t.Token);
  std::optional<UserLoginDevice> row;
  auto st = sqlite_->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    auto r = db::First(h, UserLoginDevice::Def(), "WHERE \"token\" = ? AND \"login_device\" = ? ORDER BY \"id\"",
                       {hash, t.DeviceID});
    if (!r) return Err(r.error());
    row = std::move(*r);
    return Ok();
  });
  if (!st) return Err(st.error());
  if (!row) return Err(std::string(userkeys::kLoginTokenExpired));
  // The token is still valid in the very millisecond it expires; RenewToken draws the line at the
  // same point.
  if (row->ExpireAt >= clock_()) return osentity::LoginDeviceResp{row->Username, t.Token, row->ExpireAt};
  // The cleanup runs in the background so the caller does not wait for a write. It captures copies
  // and a shared pointer, not this or t, because it may run after the method has returned. Its
  // failure does no harm: the expiry check refuses the token next time as well.
  concurrent::SafeGo([sqlite = sqlite_, hash, device = t.DeviceID] { (void)ExpireByHash(*sqlite, hash, device); });
  return Err(std::string(userkeys::kLoginTokenExpired));
}

Status UserHandler::ExpireToken(const osentity::DeviceToken& t) {
  return ExpireByHash(*sqlite_, secret::HashToken(t.Token), t.DeviceID);
}

// Extends the expiry of a valid token without changing the token itself. A new period of
// kTokenDays counts from now, not from the old expiry, and an expired token cannot be revived.
Result<osentity::LoginDeviceResp> UserHandler::RenewToken(const osentity::RenewTokenParam& p) {
  const std::string hash = secret::HashToken(p.Token);
  std::optional<UserLoginDevice> row;
  auto st = sqlite_->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    auto r = db::First(h, UserLoginDevice::Def(), "WHERE \"token\" = ? AND \"login_device\" = ? ORDER BY \"id\"",
                       {hash, p.DeviceID});
    if (!r) return Err(r.error());
    row = std::move(*r);
    return Ok();
  });
  if (!st) return Err(st.error());
  if (!row) return Err(std::string(userkeys::kRecordNotFound));
  const int64_t now = clock_();
  if (row->ExpireAt < now) return Err(std::string(userkeys::kLoginTokenExpired));
  const int64_t expire = TokenExpiry(now);
  st = sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    // The statement and its parameters grow side by side. Each optional column must append its
    // placeholder and its value together, and the two values of the WHERE clause must come last.
    std::string sql = "UPDATE \"tarve_login_device\" SET \"expire_at\" = ?, \"updated_at\" = ?";
    db::Params params{expire, db::NowMillis()};
    if (!p.IP.empty()) sql += ", \"login_ip\" = ?", params.emplace_back(p.IP);
    if (!p.DeviceName.empty()) sql += ", \"login_device_name\" = ?", params.emplace_back(p.DeviceName);
    if (!p.UA.empty()) sql += ", \"login_user_agent\" = ?", params.emplace_back(p.UA);
    // Only while the row still holds this token: a logout or revocation between the
    // read above and this write has cleared it, and its device stays logged out.
    params.push_back(Id(row->ID));
    params.emplace_back(hash);
    auto r = h.Exec(sql + " WHERE \"id\" = ? AND \"token\" = ?", params);
    if (!r) return Err(r.error());
    // No changed row means the token was cleared or replaced after the read; reporting success
    // would hand back an expiry that was not stored.
    if (*r == 0) return Err(std::string(userkeys::kRecordNotFound));
    return Ok();
  });
  if (!st) return Err(st.error());
  return osentity::LoginDeviceResp{row->Username, p.Token, expire};
}

// Issues a token without a password check and without a history row, so the caller must already
// have established who the user is. As in Login, the hash is stored and the plain token goes back
// in the result.
Result<osentity::LoginDeviceResp> UserHandler::AuthDevice(const osentity::AuthDeviceParam& p) {
  const int64_t now = clock_();
  const std::string token = secret::NewToken();
  UserLoginDevice dev;
  dev.Username = p.Username;
  dev.LoginTime = now;
  dev.LoginDevice = p.DeviceID;
  dev.LoginDeviceName = p.DeviceName;
  dev.Token = secret::HashToken(token);
  dev.ExpireAt = TokenExpiry(now);
  auto st = sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) { return db::Insert(h, UserLoginDevice::Def(), dev); });
  if (!st) return Err(st.error());
  return osentity::LoginDeviceResp{p.Username, token, dev.ExpireAt};
}

namespace {
// Limits the ids to rows of the given account, so a device id belonging to another user is
// ignored. An empty list returns early, as there would be nothing to place in the IN clause.
Result<std::vector<UserLoginDevice>> DevicesOf(db::Handle& h, const std::string& username,
                                               const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<UserLoginDevice>{};
  db::Params params{username};
  for (const auto& id : ids) params.emplace_back(id);
  return db::Find(h, UserLoginDevice::Def(),
                  "WHERE \"username\" = ? AND \"login_device\" IN (" + db::Marks(ids.size()) + ") ORDER BY \"id\"",
                  params);
}
}  // namespace

// Logs devices out but keeps their rows, and returns what was stored for them beforehand. The
// returned tokens are therefore hashes, collected before the update blanks them.
Result<std::vector<osentity::DeviceToken>> UserHandler::RevokeDevice(const osentity::UserDeviceParam& p) {
  std::vector<osentity::DeviceToken> noted;
  auto st = sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    auto rows = DevicesOf(h, p.Username, p.DeviceIDs);
    if (!rows) return Err(rows.error());
    // The call fails when none of the ids match; if some do, the unknown ones are passed over.
    if (rows->empty()) return Err(UserErr(userkeys::kDeviceNotExist));
    // The timestamp goes in first because its placeholder precedes those of the IN clause.
    db::Params ids{db::NowMillis()};
    for (const auto& r : *rows) {
      noted.push_back({r.LoginDevice, r.Token});
      ids.push_back(Id(r.ID));
    }
    auto r = h.Exec("UPDATE \"tarve_login_device\" SET \"token\" = '', \"expire_at\" = 0, \"updated_at\" = ? "
                    "WHERE \"id\" IN (" + db::Marks(rows->size()) + ")",
                    ids);
    if (!r) return Err(r.error());
    return Ok();
  });
  if (!st) return Err(st.error());
  // Connections are closed after the tokens are gone, so a client that reconnects at once cannot
  // get in with the old token. The result is ignored because the revocation itself is already
  // stored.
  if (websocket_) (void)websocket_->CloseDeviceConns(p.Username, p.DeviceIDs);
  return noted;
}

// Removes the rows of devices that are no longer logged in, which usually means RevokeDevice or
// expiry comes first.
Status UserHandler::DeleteDevice(const osentity::UserDeviceParam& p) {
  const int64_t now = clock_();
  return sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    auto rows = DevicesOf(h, p.Username, p.DeviceIDs);
    if (!rows) return Err(rows.error());
    if (rows->empty()) return Err(UserErr(userkeys::kDeviceNotExist));
    db::Params ids;
    for (const auto& r : *rows) {
      // One device with an unexpired login refuses the whole request, and this loop finishes
      // before anything is deleted. A revoked row has expire_at 0 and passes.
      if (r.ExpireAt > now) return Err(UserErr(userkeys::kDeviceMustOffline));
      ids.push_back(Id(r.ID));
    }
    auto r = db::Delete(h, UserLoginDevice::Def(), "WHERE \"id\" IN (" + db::Marks(ids.size()) + ")", ids);
    if (!r) return Err(r.error());
    return Ok();
  });
}

Status UserHandler::UpdateDeviceName(const osentity::UpdateDeviceNameParam& p) {
  return sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    auto r = h.Exec("UPDATE \"tarve_login_device\" SET \"login_device_name\" = ?, \"updated_at\" = ? "
                    "WHERE \"username\" = ? AND \"login_device\" = ?",
                    {p.DeviceName, db::NowMillis(), p.UGN.Username, p.DeviceID});
    if (!r) return Err(r.error());
    return Ok();
  });
}

// Builds the device list for display: the primary device first, then the rest grouped by status
// with the latest logins on top. If the rows cannot be read the list is empty.
std::vector<osentity::UserLoginDeviceResp> UserHandler::GetLoginDevices(const std::string& username) {
  std::vector<UserLoginDevice> rows;
  (void)sqlite_->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    auto r = db::Find(h, UserLoginDevice::Def(), "WHERE \"username\" = ? ORDER BY \"login_time\" DESC, \"id\" DESC",
                      {username});
    if (!r) return Err(r.error());
    rows = std::move(*r);
    return Ok();
  });
  std::set<std::string> online;
  if (websocket_) {
    // Without a websocket service or its answer the set stays empty, and devices with a valid
    // token are shown as offline.
    if (auto ids = websocket_->GetOnlineUserDevices(username)) online.insert(ids->begin(), ids->end());
  }
  const int64_t now = clock_();
  std::vector<osentity::UserLoginDeviceResp> out;
  int primary = -1;
  for (const auto& r : rows) {
    osconst::DeviceStatus status = kDeviceLoggedOut;
    // A blank token outranks an open connection, so a revoked device shows as logged out even
    // before its connection closes. A token that has expired but is not yet blanked keeps the
    // initial logged-out status unless the device is connected.
    if (r.Token.empty()) status = kDeviceLoggedOut;
    else if (online.contains(r.LoginDevice)) status = kDeviceOnline;
    else if (r.ExpireAt > now) status = kDeviceOffline;
    if (r.Primary) primary = static_cast<int>(out.size());
    out.push_back({r.Username, r.LoginTime, r.LoginIP, r.LoginDevice, r.LoginDeviceName, r.LoginUserAgent, r.Primary,
                   status});
  }
  // The sort below starts at the second element, which does not exist in an empty list.
  if (out.empty()) return out;
  // Index 0 is already in place and -1 means there is no primary device. With the primary at index
  // 2, the swap moves the former first row to index 2, and the sort then puts it where it belongs.
  if (primary > 0) std::swap(out[0], out[static_cast<size_t>(primary)]);
  std::stable_sort(out.begin() + 1, out.end(), [](const auto& a, const auto& b) {
    // Lower status values come first, so the numeric order of the DeviceStatus constants
    // determines the order of the groups.
    if (a.Status != b.Status) return a.Status < b.Status;
    return a.LoginTime > b.LoginTime;
  });
  return out;
}

// The tokens are the stored hashes, not usable login tokens, and are empty for devices that were
// logged out but kept their row.
std::vector<osentity::DeviceToken> UserHandler::GetLoginTokens(const std::string& username) {
  std::vector<osentity::DeviceToken> out;
  (void)sqlite_->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    auto r = db::Find(h, UserLoginDevice::Def(), "WHERE \"username\" = ? ORDER BY \"id\"", {username});
    if (!r) return Err(r.error());
    for (const auto& d : *r) out.push_back({d.LoginDevice, d.Token});
    return Ok();
  });
  return out;
}

// Returns one page of logins, newest first, with the total count for paging. If a query fails or
// there are no entries, Data stays empty and the requested page is still echoed back.
restjson::PagingData<LoginHistoryEntry> UserHandler::PageGetLoginHistory(const std::string& username,
                                                                        const restjson::Pagination& page) {
  restjson::PagingData<LoginHistoryEntry> out;
  out.Pagination = page;
  (void)sqlite_->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    auto total = db::Count(h, UserLoginHistory::Def(), "WHERE \"username\" = ?", {username});
    if (!total) return Err(total.error());
    if (*total == 0) return Ok();
    // SQLite reads a negative LIMIT as no limit, so a negative page size is raised to 0 and yields
    // no rows.
    const int64_t size = std::max<int64_t>(page.PageSize, 0);
    // Pages count from 1: page 3 with size 20 skips 40 rows, and page 0 or below is treated as
    // page 1.
    const int64_t offset = size * (std::max<int64_t>(page.Page, 1) - 1);
    auto rows = db::Find(h, UserLoginHistory::Def(),
                         "WHERE \"username\" = ? ORDER BY \"login_time\" DESC, \"id\" DESC LIMIT ? OFFSET ?",
                         {username, size, offset});
    if (!rows) return Err(rows.error());
    out.Total = *total;
    for (const auto& r : *rows) {
      out.Data.push_back({static_cast<int64_t>(r.ID), r.CreatedAt, r.UpdatedAt, r.Username, r.LoginTime, r.LoginIP,
                          r.LoginDevice, r.LoginDeviceName, r.LoginUserAgent});
    }
    return Ok();
  });
  return out;
}

// An unknown device and a failed read both count as not primary.
bool UserHandler::IsPrimaryDevice(const std::string& username, const std::string& device_id) {
  bool primary = false;
  (void)sqlite_->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    auto r = db::First(h, UserLoginDevice::Def(), "WHERE \"username\" = ? AND \"login_device\" = ? ORDER BY \"id\"",
                       {username, device_id});
    if (!r) return Err(r.error());
    primary = *r && (*r)->Primary;
    return Ok();
  });
  return primary;
}

Status UserHandler::ChangePrimaryDevice(const osentity::ChangePrimaryDeviceParam& p) {
  return sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    // The old device is cleared before the new one is set, so passing the same id twice leaves
    // that device primary. The pairs hold pointers to avoid copying the ids.
    for (auto [id, flag] : {std::pair{&p.OldDeviceID, 0}, std::pair{&p.NewDeviceID, 1}}) {
      auto r = h.Exec("UPDATE \"tarve_login_device\" SET \"primary\" = ?, \"updated_at\" = ? "
                      "WHERE \"username\" = ? AND \"login_device\" = ?",
                      {int64_t{flag}, db::NowMillis(), p.Username, *id});
      if (!r) return Err(r.error());
    }
    return Ok();
  });
}

// ---------------------------------------------------------------------------------
// Space PINs and switches

Status UserHandler::PinLocked(const std::string& space, int64_t now) {
  std::lock_guard l(pin_mu_);
  auto it = pin_attempts_.find(space);
  if (it == pin_attempts_.end() || it->second.locked_until == 0 || now >= it->second.locked_until) return Ok();
  int64_t r = (it->second.locked_until - now) / 1000;
  return Err(UserErr(userkeys::kPwdAuthWait, r / 60, r % 60));
}

// Records the outcome of a PIN check. Success forgets the space's failures and lock altogether,
// while a failure adds one and starts a lock under the same LockMillis rule as for account
// passwords.
void UserHandler::PinResult(const std::string& space, bool ok, int64_t now) {
  std::lock_guard l(pin_mu_);
  if (ok) {
    pin_attempts_.erase(space);
    return;
  }
  auto& a = pin_attempts_[space];
  a.failures++;
  if (int64_t lock = LockMillis(a.failures); lock > 0) a.locked_until = now + lock;
}

namespace {
// Leaves out the username, matching kSpaceWhere: wrong PINs from different users of a space add up
// to one shared count.
std::string SpaceKey(const UGN& u) { return u.GroupName + "/" + u.Namespace; }

Result<std::optional<UserSpaceConfig>> FirstSpace(db::Handle& h, const UGN& u) {
  return db::First(h, UserSpaceConfig::Def(), kSpaceWhere + " ORDER BY \"id\"", {u.GroupName, u.Namespace});
}
}  // namespace

// The first value returned says whether the space has a PIN, the second whether access is granted.
// A space without a PIN therefore answers false and true.
osentity::CheckSpacePinCodeResp UserHandler::CheckSpacePinCode(const osentity::SpacePinCodeParam& p) {
  const UGN u = p.UGN.value_or(UGN{});
  std::optional<UserSpaceConfig> row;
  (void)sqlite_->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    auto r = FirstSpace(h, u);
    if (!r) return Err(r.error());
    row = std::move(*r);
    return Ok();
  });
  if (!row || row->PinCode.empty()) return {false, true};
  // An empty PIN asks whether one is set (the core's status check): no attempt, so a
  // client asking often does not lock its own space.
  if (p.PinCode.empty()) return {true, false};
  const int64_t now = clock_();
  // While the space's PIN checks are locked, no PIN passes.
  if (!PinLocked(SpaceKey(u), now)) return {true, false};
  // Both outcomes are recorded, since a correct PIN must also clear earlier failures.
  const bool ok = secret::ComparePassword(row->PinCode, p.PinCode);
  PinResult(SpaceKey(u), ok, now);
  return {true, ok};
}

// Sets a PIN for the first time. An existing one is refused here and has to be changed through
// UpdateSpacePinCode or ResetSpacePinCode, which ask for the old PIN or the account password.
Status UserHandler::SetSpacePinCode(const osentity::SpacePinCodeParam& p) {
  const UGN u = p.UGN.value_or(UGN{});
  auto hash = Hash(p.PinCode);
  if (!hash) return Err(hash.error());
  return sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    auto row = FirstSpace(h, u);
    if (!row) return Err(row.error());
    if (*row && !(*row)->PinCode.empty()) return Err(UserErr(userkeys::kPinCodeSet));
    auto r = h.Exec("UPDATE \"tarve_user_space_config\" SET \"pin_code\" = ?, \"updated_at\" = ? " + kSpaceWhere,
                    {*hash, db::NowMillis(), u.GroupName, u.Namespace});
    if (!r) return Err(r.error());
    return Ok();
  });
}

// Replaces a PIN on proof of the old one, sharing failure count and lock with CheckSpacePinCode,
// so guesses made through either method add up.
Status UserHandler::UpdateSpacePinCode(const osentity::UpdatePinCodeParam& p) {
  const int64_t now = clock_();
  const std::string key = SpaceKey(p.UGN);
  if (auto st = PinLocked(key, now); !st) return st;
  auto hash = Hash(p.NewPinCode);
  if (!hash) return Err(hash.error());
  bool wrong = false;
  auto st = sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    auto row = FirstSpace(h, p.UGN);
    if (!row) return Err(row.error());
    if (!*row || (*row)->PinCode.empty()) return Err(UserErr(userkeys::kPinCodeNotSet));
    // Comparison and update sit in the same write, so the PIN that was checked is the one being
    // replaced.
    if (!secret::ComparePassword((*row)->PinCode, p.OldPinCode)) {
      wrong = true;
      return Err(UserErr(userkeys::kPinCodeIncorrect));
    }
    auto r = h.Exec("UPDATE \"tarve_user_space_config\" SET \"pin_code\" = ?, \"updated_at\" = ? WHERE \"id\" = ?",
                    {*hash, db::NowMillis(), Id((*row)->ID)});
    if (!r) return Err(r.error());
    return Ok();
  });
  // Just a success or a wrong old PIN affects the count. A database error or a space without a PIN
  // says nothing about the guess and is not recorded.
  if (st || wrong) PinResult(key, static_cast<bool>(st), now);
  return st;
}

// Replaces a forgotten PIN on the strength of the account password. PinLocked is not consulted, so
// this also works while the space is locked; wrong passwords count towards the account's lock
// instead.
Status UserHandler::ResetSpacePinCode(const osentity::ResetPinCodeParam& p) {
  if (auto st = CheckPwd(p.UGN.Username, p.Password); !st) return st;
  auto hash = Hash(p.PinCode);
  if (!hash) return Err(hash.error());
  auto st = sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    auto r = h.Exec("UPDATE \"tarve_user_space_config\" SET \"pin_code\" = ?, \"updated_at\" = ? " + kSpaceWhere,
                    {*hash, db::NowMillis(), p.UGN.GroupName, p.UGN.Namespace});
    if (!r) return Err(r.error());
    return Ok();
  });
  // Reported as a success to drop the failures and lock collected under the old PIN; otherwise the
  // new one would be refused until the lock ran out.
  if (st) PinResult(SpaceKey(p.UGN), true, clock_());
  return st;
}

// Gives nullopt when the space has no row or cannot be read.
std::optional<osentity::UserSpaceInfo> UserHandler::GetUserSpaceInfo(const UGN& ugn) {
  std::optional<osentity::UserSpaceInfo> out;
  (void)sqlite_->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    auto r = FirstSpace(h, ugn);
    if (!r) return Err(r.error());
    if (*r) out = osentity::UserSpaceInfo{(*r)->ToUGN(), (*r)->DailySnapshot, (*r)->HourlySnapshot};
    return Ok();
  });
  return out;
}

std::vector<osentity::UserSpaceInfo> UserHandler::ListUserSpaceInfo() {
  std::vector<osentity::UserSpaceInfo> out;
  (void)sqlite_->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    auto r = db::Find(h, UserSpaceConfig::Def(), "ORDER BY \"id\"");
    if (!r) return Err(r.error());
    for (const auto& c : *r) out.push_back({c.ToUGN(), c.DailySnapshot, c.HourlySnapshot});
    return Ok();
  });
  return out;
}

// Writes both snapshot switches at once, so a caller changing one must pass the current value of
// the other.
Status UserHandler::SetUserSpaceInfo(const osentity::UserSpaceInfo& info) {
  return sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    auto r = h.Exec("UPDATE \"tarve_user_space_config\" SET \"daily_snapshot\" = ?, \"hourly_snapshot\" = ?, "
                    "\"updated_at\" = ? " + kSpaceWhere,
                    {int64_t{info.DailySnapshot}, int64_t{info.HourlySnapshot}, db::NowMillis(), info.UGN.GroupName,
                     info.UGN.Namespace});
    if (!r) return Err(r.error());
    return Ok();
  });
}

// ---------------------------------------------------------------------------------
// Group-space permissions

osconst::VFSPerm UserHandler::GetUserGroupSpacePerm(const UGN& ugn) {
  // The empty check is needed because AdminUser returns an empty name when there is no
  // administrator, which would otherwise match a request without a username.
  if (!ugn.Username.empty() && ugn.Username == AdminUser()) return kPermAll;
  std::optional<int64_t> perm;
  (void)sqlite_->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    auto r = h.Query("SELECT \"perm\" FROM \"tarve_user_group_perm\" WHERE \"username\" = ? AND \"groupname\" = ? "
                     "AND \"namespace\" = ? ORDER BY \"id\" LIMIT 1",
                     {ugn.Username, ugn.GroupName, ugn.Namespace});
    if (!r) return Err(r.error());
    if (!r->Empty()) perm = r->Int(0, 0);
    return Ok();
  });
  if (perm) return static_cast<osconst::VFSPerm>(*perm);
  return ugn.Namespace == osentity::kNamespaceCommon ? kPermAll : 0;
}

// Lists the permission of each cached account for one space, using the same order of rules as
// GetUserGroupSpacePerm. Stored rows for names not in the cache are left out.
std::vector<osentity::UserGroupSpacePerm> UserHandler::ListGroupSpacePerm(const UGN& ugn) {
  std::map<std::string, int64_t> stored;
  (void)sqlite_->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    auto r = h.Query("SELECT \"username\", \"perm\" FROM \"tarve_user_group_perm\" " + kSpaceWhere + " ORDER BY \"id\"",
                     {ugn.GroupName, ugn.Namespace});
    if (!r) return Err(r.error());
    // emplace keeps the first entry for a name, so with duplicates the lowest id wins, just as in
    // the single lookup.
    for (int i = 0; i < r->Size(); ++i) stored.emplace(r->Text(i, 0), r->Int(i, 1));
    return Ok();
  });
  const osconst::VFSPerm def = ugn.Namespace == osentity::kNamespaceCommon ? kPermAll : 0;
  std::vector<std::string> names;
  std::string admin;
  {
    // Names and administrator are copied under one lock so that they fit together, and the list is
    // then built without holding it.
    std::lock_guard l(mu_);
    names = usernames_;
    admin = admin_user_;
  }
  std::vector<osentity::UserGroupSpacePerm> out;
  for (const auto& n : names) {
    osconst::VFSPerm perm = def;
    if (n == admin) perm = kPermAll;
    else if (auto it = stored.find(n); it != stored.end()) perm = static_cast<osconst::VFSPerm>(it->second);
    out.push_back({n, perm});
  }
  return out;
}

// Replaces the whole permission list of a space. A user left out of perms falls back to the
// default, which in the common namespace is full access; to deny access there, pass the user with
// permission 0. An empty list has the same effect as RemoveGroupSpacePerm.
Status UserHandler::SetGroupSpacePerm(const UGN& ugn, const std::vector<osentity::UserGroupSpacePerm>& perms) {
  return sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    auto d = db::Delete(h, UserGroupSpacePerm::Def(), kSpaceWhere, {ugn.GroupName, ugn.Namespace});
    if (!d) return Err(d.error());
    for (const auto& p : perms) {
      UserGroupSpacePerm row;
      row.Username = p.Username;
      row.GroupName = ugn.GroupName;
      row.Namespace = ugn.Namespace;
      row.Perm = p.Perm;
      if (auto ins = db::Insert(h, UserGroupSpacePerm::Def(), row); !ins) return ins;
    }
    return Ok();
  });
}

// Drops the stored rows, which returns ordinary users to the namespace default. The administrator
// is unaffected, since that permission does not come from this table.
Status UserHandler::RemoveGroupSpacePerm(const UGN& ugn) {
  return sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
    auto d = db::Delete(h, UserGroupSpacePerm::Def(), kSpaceWhere, {ugn.GroupName, ugn.Namespace});
    if (!d) return Err(d.error());
    return Ok();
  });
}

// Filters the given spaces down to those the user may see, keeping their order. An empty username
// means no filtering, as does the administrator's name.
std::vector<osentity::GroupStorageSpaceInfo> UserHandler::ListUserGroupSpace(
    const std::string& username, const std::vector<osentity::GroupStorageSpaceInfo>& spaces) {
  if (username.empty() || username == AdminUser()) return spaces;
  std::map<std::string, int64_t> perms;
  (void)sqlite_->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
    auto r = h.Query("SELECT \"namespace\", \"perm\" FROM \"tarve_user_group_perm\" WHERE \"username\" = ? "
                     "AND \"groupname\" = ? ORDER BY \"id\"",
                     {username, std::string(osentity::kGroupOwner)});
    if (!r) return Err(r.error());
    for (int i = 0; i < r->Size(); ++i) perms.emplace(r->Text(i, 0), r->Int(i, 1));
    return Ok();
  });
  std::vector<osentity::GroupStorageSpaceInfo> out;
  for (const auto& s : spaces) {
    auto it = perms.find(s.Namespace);
    // A stored permission decides first, and 0 hides the space. Without a stored row, just the
    // common namespace stays visible. So a common space stored as 0 is skipped, while another
    // namespace appears once its stored value is not 0.
    if (it != perms.end() ? it->second == 0 : s.Namespace != osentity::kNamespaceCommon) continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace tvl::osservice
