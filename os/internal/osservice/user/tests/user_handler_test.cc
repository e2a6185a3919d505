/*
 * Drives UserHandler through registration, login, tokens, devices, PINs and permissions, checking
 * both its answers and the rows left in SQLite. The fixture gives each test its own directory,
 * database, settings handler and hub double. The handler reads its time from now_, so a test moves
 * lock-outs and token expiry by adding to that value. Restart puts a new handler over the same
 * database, which tells stored state from state held in memory. Steps within a test build on one
 * another, so their order matters.
 */
#include "os/internal/osservice/user/user_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>

#include "common/db/crud.h"
#include "os/internal/osservice/setting/setting_handler.h"
#include "os/internal/osservice/user/secret.h"
#include "os/internal/pkg/localmodel/sqlitemodel.h"
#include "common/sutils/root.h"

namespace tvl::osservice {
namespace {

namespace fs = std::filesystem;
using UGN = osentity::UserGroupNamespace;

constexpr int64_t kStart = 1'800'000'000'000;  // a fixed moment, in ms
constexpr int64_t kMinute = 60'000;

// A hub that reports the devices it is told are connected and records closes.
class HubDouble : public WebsocketService {
 public:
  // Guards online and closed, which the handler reaches through the overrides while a test may
  // also touch them.
  std::mutex mu;
  // Device ids by user name; a test fills this in to make a device count as connected.
  std::map<std::string, std::vector<std::string>> online;
  // One "user/device" entry for each close request, in the order received.
  std::vector<std::string> closed;
  void Check() override {}
  Status Init() override { return Ok(); }
  Status Destroy() override { return Ok(); }
  Status StartListener() override { return Ok(); }
  void RegisterHandler(const std::string&, WSHandlerFunc) override {}
  void UnregisterHandler(const std::string&) override {}
  Result<WsConns> GetAllConns() override { return WsConns{}; }
  Result<WsConns> GetDeviceConns(const std::string&) override { return WsConns{}; }
  Result<WsConns> GetUserConns(const std::string&) override { return WsConns{}; }
  Result<WsConns> GetUserGroupNamespaceConns(const osentity::UserGroupNamespace&) override { return WsConns{}; }
  Result<WsConns> GetUserGroupNamespaceDeviceConns(const std::string&, const osentity::UserGroupNamespace&) override {
    return WsConns{};
  }
  Result<std::vector<std::string>> GetOnlineUserDevices(const std::string& u) override {
    std::lock_guard l(mu);
    // For an unknown user operator[] inserts an empty list, so the answer is "no devices" and not
    // an error. It also means that this read changes the map and needs the lock.
    return online[u];
  }
  Status CloseDeviceConns(const std::string& u, const std::vector<std::string>& ids) override {
    std::lock_guard l(mu);
    for (const auto& id : ids) closed.push_back(u + "/" + id);
    return Ok();
  }
};

class UserHandlerTest : public ::testing::Test {
 protected:
  // The order follows the dependencies: the root directory is set before the database is opened,
  // and the database, hub and settings exist before Restart hands them to the handler.
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable array.
    // The unique result keeps tests apart.
    char tmpl[] = "/tmp/tvl-user-XXXXXX";
    root_ = mkdtemp(tmpl);
    scoped_root_.emplace(root_);
    sqlite_ = std::make_shared<Sqlite3Handler>();
    ASSERT_TRUE(sqlite_->Init());
    settings_ = std::make_shared<SettingSqliteHandler>(sqlite_);
    hub_ = std::make_shared<HubDouble>();
    Restart();
  }
  // The database is shut down first and the directory removed afterwards, so files are not deleted
  // under an open handler.
  void TearDown() override {
    (void)sqlite_->Destroy();
    fs::remove_all(root_);
  }
  // A new handler over the same database (as after a restart of the service).
  void Restart() {
    // The lambda reads now_ at the time of each call, so a later change of now_ reaches a handler
    // that already exists.
    users_ = std::make_shared<UserHandler>(sqlite_, hub_, settings_, [this] { return now_.load(); }, 4);
    ASSERT_TRUE(users_->Init());
  }
  // An ASSERT here leaves only this helper: the test is marked as failed, but its next line still
  // runs.
  void Reg(const std::string& name, const std::string& pw = "pw-secret") {
    auto r = users_->Register({name, pw, "", ""});
    ASSERT_TRUE(r) << r.error().msg;
  }
  // ASSERT macros return without a value and cannot be used in a function that has a result. A
  // failed login is therefore recorded with EXPECT and answered by an empty response.
  osentity::LoginDeviceResp LoginOk(const std::string& name, const std::string& device, const std::string& pw = "pw-secret") {
    auto r = users_->Login({name, pw, device, "name-" + device, "ua", "10.0.0.9"});
    EXPECT_TRUE(r) << r.error().msg;
    return r ? r->resp : osentity::LoginDeviceResp{};
  }
  // Reads the rows of one table straight from the system database, past the handler; tail is the
  // SQL after the table part, and an empty one selects every row. A failed read also gives an
  // empty vector, but it fails the test as well, so a check for "no rows" cannot pass unnoticed on
  // an error.
  template <class T>
  std::vector<T> Rows(const db::Table<T>& t, const std::string& tail = "", const db::Params& p = {}) {
    std::vector<T> out;
    EXPECT_TRUE(sqlite_->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
      auto r = db::Find(h, t, tail, p);
      if (!r) return Err(r.error());
      out = std::move(*r);
      return Ok();
    }));
    return out;
  }
  // Runs raw SQL to build states that the handler's own calls would not reach quickly or at all,
  // such as a missing table or a huge failure count.
  void Exec(const std::string& sql) {
    ASSERT_TRUE(sqlite_->ExecWrite(kDBSystem, [&](db::Handle& h) -> Status {
      auto r = h.Exec(sql);
      if (!r) return Err(r.error());
      return Ok();
    }));
  }

  std::string root_;
  std::optional<::tvl::sutils::ScopedRoot> scoped_root_;
  // Atomic because handler calls on other threads read the clock. It is declared before users_, so
  // it is destroyed after the handler whose clock refers to it.
  std::atomic<int64_t> now_{kStart};
  std::shared_ptr<Sqlite3Handler> sqlite_;
  std::shared_ptr<SettingSqliteHandler> settings_;
  std::shared_ptr<HubDouble> hub_;
  std::shared_ptr<UserHandler> users_;
};

// ---- registration ------------------------------------------------------------------

TEST_F(UserHandlerTest, FirstRegistrationMakesTheAdministratorWithThreeSpacesLaterOnesTwo) {
  // The cases share one database and run in this order, so only alice meets an empty user table.
  struct Case {
    std::string name;
    bool admin;
    std::set<std::string> spaces;
  } cases[] = {
      {"alice", true, {"alice/alice/main", "alice/alice/private", "group/group/common"}},
      {"bob", false, {"bob/bob/main", "bob/bob/private"}},
      {"carol", false, {"carol/carol/main", "carol/carol/private"}},
  };
  for (const auto& c : cases) {
    auto r = users_->Register({c.name, "pw", "", ""});
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.admin) << c.name;
    std::set<std::string> got;
    for (const auto& s : Rows(sqlitemodel::UserSpaceConfig::Def())) {
      // The common space is stored under the user name "group", so its row is counted for the
      // administrator alone. It is still in the table when bob and carol are checked, and the
      // filter leaves it out there.
      if (s.Username == c.name || (c.admin && s.Username == "group")) got.insert(s.Username + "/" + s.GroupName + "/" + s.Namespace);
    }
    EXPECT_EQ(got, c.spaces) << c.name;
  }
  auto admins = Rows(sqlitemodel::User::Def(), "WHERE \"admin\" = 1");
  ASSERT_EQ(admins.size(), 1u);
  EXPECT_EQ(admins[0].Username, "alice");
  EXPECT_EQ(users_->ListUsername(), (std::vector<std::string>{"alice", "bob", "carol"}));
  // The same list after a restart shows that the names come back from the database and not just
  // from memory.
  Restart();
  EXPECT_EQ(users_->ListUsername(), (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_EQ(users_->AdminUser(), "alice");
}

TEST_F(UserHandlerTest, ConcurrentFirstRegistrationsMakeExactlyOneAdministrator) {
  // Two handlers over one database: the in-memory lock cannot help, the transaction must.
  auto other = std::make_shared<UserHandler>(sqlite_, hub_, settings_, [this] { return now_.load(); }, 4);
  ASSERT_TRUE(other->Init());
  std::vector<std::future<Result<bool>>> f;
  for (int i = 0; i < 6; ++i) {
    // Odd numbers go to one handler and even ones to the other, three registrations each, so the
    // two compete for the first place.
    auto h = i % 2 ? users_ : other;
    // The handler pointer and i are captured by value: both change or end with the loop pass while
    // the thread may still be running.
    f.push_back(std::async(std::launch::async, [h, i] { return h->Register({"u" + std::to_string(i), "pw", "", ""}); }));
  }
  int admins = 0;
  for (auto& x : f) {
    auto r = x.get();
    ASSERT_TRUE(r) << r.error().msg;
    // A successful registration answers true for the administrator, so the sum counts how many
    // callers were told they are it.
    admins += *r ? 1 : 0;
  }
  EXPECT_EQ(admins, 1);
  EXPECT_EQ(Rows(sqlitemodel::User::Def(), "WHERE \"admin\" = 1").size(), 1u);
  // The common space is made along with the administrator; a second row here would mean that two
  // registrations both believed they were first.
  EXPECT_EQ(Rows(sqlitemodel::UserSpaceConfig::Def(), "WHERE \"namespace\" = 'common'").size(), 1u);
}

TEST_F(UserHandlerTest, RegistrationIsRefusedWhenTheUserTableCannotBeRead) {
  Reg("alice");
  // Renaming makes reads of the user table fail while its rows survive, so they can be checked
  // after the name is restored.
  Exec("ALTER TABLE \"tarve_user\" RENAME TO \"tarve_user_gone\"");
  Restart();  // the in-memory list is now empty, as after a failed read
  // With an empty list in memory and an unreadable table, "no accounts yet" would be the wrong
  // conclusion: mallory would become a second administrator.
  auto r = users_->Register({"mallory", "pw", "", ""});
  ASSERT_FALSE(r);
  Exec("ALTER TABLE \"tarve_user_gone\" RENAME TO \"tarve_user\"");
  EXPECT_EQ(Rows(sqlitemodel::User::Def(), "WHERE \"admin\" = 1").size(), 1u);
  EXPECT_TRUE(Rows(sqlitemodel::User::Def(), "WHERE \"username\" = 'mallory'").empty());
  // The space table stayed writable throughout, so this shows that the refused registration left
  // no half-made account behind.
  EXPECT_TRUE(Rows(sqlitemodel::UserSpaceConfig::Def(), "WHERE \"username\" = 'mallory'").empty());
}

TEST_F(UserHandlerTest, RegisteringAnExistingNameIsRefusedAndChangesNothing) {
  Reg("alice", "first");
  auto r = users_->Register({"alice", "second", "", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().i18n_key, userkeys::kUserExist);
  EXPECT_EQ(Rows(sqlitemodel::User::Def()).size(), 1u);
  // The first password still works, so the refused call did not overwrite the stored hash.
  EXPECT_TRUE(users_->CheckPwd("alice", "first"));
}

TEST_F(UserHandlerTest, SecretsAreStoredOnlyAsHashes) {
  // Built without the last argument, which the other handlers here pass as 4. The "$2b$10$"
  // prefixes below therefore pin the default cost, for the password and for the PIN.
  auto real = std::make_shared<UserHandler>(sqlite_, hub_, settings_, [this] { return now_.load(); });
  ASSERT_TRUE(real->Init());
  ASSERT_TRUE(real->Register({"alice", "hunter22", "", ""}));
  auto login = real->Login({"alice", "hunter22", "d1", "", "", ""});
  ASSERT_TRUE(login);
  ASSERT_TRUE(real->SetSpacePinCode({UGN{"alice", "alice", "private"}, "4711"}));
  auto u = Rows(sqlitemodel::User::Def());
  ASSERT_EQ(u.size(), 1u);
  EXPECT_TRUE(u[0].Password.starts_with("$2b$10$"));
  auto d = Rows(sqlitemodel::UserLoginDevice::Def());
  ASSERT_EQ(d.size(), 1u);
  EXPECT_NE(d[0].Token, login->resp.Token);
  // The token hash has no salt, so it can be compared exactly and used for lookup; the bcrypt
  // values can be checked here only by their prefix.
  EXPECT_EQ(d[0].Token, secret::HashToken(login->resp.Token));
  auto s = Rows(sqlitemodel::UserSpaceConfig::Def(), "WHERE \"namespace\" = 'private'");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(s[0].PinCode.starts_with("$2b$10$"));
  // The token list hands out the stored hash, never the token itself.
  auto tokens = real->GetLoginTokens("alice");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].Token, secret::HashToken(login->resp.Token));
}

TEST_F(UserHandlerTest, BcryptByteLimitAtRegistrationAndChange) {
  // One byte on either side of the bcrypt limit: 72 is accepted and 73 is refused.
  const std::string ok(72, 'p'), too_long(73, 'p');
  EXPECT_FALSE(users_->Register({"long", too_long, "", ""}));
  EXPECT_TRUE(Rows(sqlitemodel::User::Def()).empty());
  // The refused name must be missing from memory too, or the list and the table would disagree
  // until a restart.
  EXPECT_TRUE(users_->ListUsername().empty());
  Reg("alice", ok);
  EXPECT_FALSE(users_->Passwd({"alice", ok, too_long}));
  // A refused new password leaves the old one in force.
  EXPECT_TRUE(users_->CheckPwd("alice", ok));
}

// ---- password lock-out -------------------------------------------------------------

TEST_F(UserHandlerTest, PasswordLockOutOnTheClock) {
  // Times traced from the first step: the fifth failure at 0 locks until 60,000 ms. At 1,000 there
  // are 59 seconds left; at 59,999 there is 1 ms left, shown as 0 seconds because the value is cut
  // down; at 60,000 attempts are taken again. Failures six to ten then bring a lock of five
  // minutes, so after 4 minutes 59 seconds one second is left, and 1,000 ms later the right
  // password passes.
  Reg("alice", "right");
  struct Step {
    // Relative to the step before, so inserting or moving a step shifts the time of those after
    // it.
    int64_t advance_ms;
    std::string pw;
    std::string key;  // "" = success
    // For a warning, the number of attempts left before the lock; for a wait, the time left, with
    // whole seconds last.
    std::vector<std::string> args;
  } steps[] = {
      {0, "wrong", "error.user.pwd_auth_limited_soon", {"4"}},
      {0, "wrong", "error.user.pwd_auth_limited_soon", {"3"}},
      {0, "wrong", "error.user.pwd_auth_limited_soon", {"2"}},
      {0, "wrong", "error.user.pwd_auth_limited_soon", {"1"}},
      {0, "wrong", "error.user.pwd_auth_limited", {}},
      // Locked for one minute: even the right password waits, nothing is counted.
      {1'000, "right", "error.user.pwd_auth_wait", {"0", "59"}},
      {58'999, "wrong", "error.user.pwd_auth_wait", {"0", "0"}},
      // The lock has run out; the count has not: the next lock follows 5 failures on.
      {1, "wrong", "error.user.pwd_auth_limited_soon", {"4"}},
      {0, "wrong", "error.user.pwd_auth_limited_soon", {"3"}},
      {0, "wrong", "error.user.pwd_auth_limited_soon", {"2"}},
      {0, "wrong", "error.user.pwd_auth_limited_soon", {"1"}},
      {0, "wrong", "error.user.pwd_auth_limited", {}},
      {4 * kMinute + 59'000, "right", "error.user.pwd_auth_wait", {"0", "1"}},
      {1'000, "right", "", {}},
      // A right password resets the count.
      {0, "wrong", "error.user.pwd_auth_limited_soon", {"4"}},
  };
  int i = 0;
  for (const auto& s : steps) {
    now_ += s.advance_ms;
    auto st = users_->CheckPwd("alice", s.pw);
    if (s.key.empty()) {
      EXPECT_TRUE(st) << "step " << i << ": " << st.error().msg;
    } else {
      ASSERT_FALSE(st) << "step " << i;
      EXPECT_EQ(st.error().i18n_key, s.key) << "step " << i;
      EXPECT_EQ(st.error().args, s.args) << "step " << i;
      // Warning, lock and wait share one reply code, so a client tells them apart by the key.
      EXPECT_EQ(st.error().ReplyCode(), "A00500");
    }
    ++i;
  }
  // An unknown name gets its own key and no attempt count, since there is no row to count on.
  auto nobody = users_->CheckPwd("nobody", "x");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().i18n_key, userkeys::kUserNotExist);
}

TEST_F(UserHandlerTest, LockLengthGrowsFiveFoldToItsCapWithoutOverflow) {
  struct Case {
    // The expected lock is one minute times 5 to the power (failures / 5 - 1): 20 failures give
    // 5^3 = 125 minutes. At 30 the formula would give 3,125 minutes, and the cap applies instead.
    int64_t failures, ms;
  } cases[] = {
      {1, 0}, {4, 0}, {5, kMinute}, {10, 5 * kMinute}, {15, 25 * kMinute}, {20, 125 * kMinute},
      {25, 625 * kMinute}, {30, kMaxLockMillis}, {1000, kMaxLockMillis}, {INT64_MAX - INT64_MAX % 5, kMaxLockMillis},
  };
  // The largest count is INT64_MAX - 2, the highest multiple of five. Multiplying by five for each
  // step up to it would overflow, so the cap has to stop the growth early.
  for (const auto& c : cases) EXPECT_EQ(LockMillis(c.failures), c.ms) << c.failures;
}

TEST_F(UserHandlerTest, LongLockIsCappedInTheStoredRow) {
  Reg("alice", "right");
  // One below a multiple of five, so the next wrong password starts a lock and does not merely
  // warn.
  Exec("UPDATE \"tarve_user\" SET \"login_err_count\" = 999999");
  auto st = users_->CheckPwd("alice", "wrong");  // the 1,000,000th failure
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().i18n_key, userkeys::kPwdAuthLimited);
  auto u = Rows(sqlitemodel::User::Def());
  // The clock has not moved since the start, so the stored value is the end of the lock as an
  // absolute time in ms.
  EXPECT_EQ(u[0].LimitLoginAt, kStart + kMaxLockMillis);
}

TEST_F(UserHandlerTest, PinLockOutOnTheClock) {
  Reg("alice", "pw");
  const UGN priv{"alice", "alice", "private"};
  ASSERT_TRUE(users_->SetSpacePinCode({priv, "1234"}));
  // Asking with an empty PIN (whether one is set) is no attempt, however often.
  for (int i = 0; i < 12; ++i) {
    auto asked = users_->CheckSpacePinCode({priv, ""});
    EXPECT_TRUE(asked.IfExist);
    EXPECT_FALSE(asked.IfPass);
  }
  // Four failures stay one below the lock, so the next call decides whether it starts.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(users_->CheckSpacePinCode({priv, "0000"}).IfPass);
  // The fifth failure arrives through the change call, so checking and changing must share one
  // count for the lock below to exist. The failure that starts the lock is still answered as an
  // incorrect PIN; the wait message comes with the next change.
  auto fifth = users_->UpdateSpacePinCode({priv, "0000", "9999"});
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().i18n_key, userkeys::kPinCodeIncorrect);
  // Locked: the right PIN does not pass, a change waits.
  auto locked = users_->CheckSpacePinCode({priv, "1234"});
  EXPECT_TRUE(locked.IfExist);
  EXPECT_FALSE(locked.IfPass);
  // Half of the one-minute lock has passed, which leaves the 30 seconds expected below.
  now_ += 30'000;
  auto wait = users_->UpdateSpacePinCode({priv, "1234", "9999"});
  ASSERT_FALSE(wait);
  EXPECT_EQ(wait.error().i18n_key, userkeys::kPwdAuthWait);
  EXPECT_EQ(wait.error().args, (std::vector<std::string>{"0", "30"}));
  // Exactly 60,000 ms after the fifth failure the lock is over; its end is not part of the waiting
  // time.
  now_ += 30'000;
  EXPECT_TRUE(users_->CheckSpacePinCode({priv, "1234"}).IfPass);
  // Another space is not affected by this one's failures.
  const UGN main{"alice", "alice", "main"};
  // The main space has no PIN, so any input passes, including this made-up one.
  EXPECT_TRUE(users_->CheckSpacePinCode({main, "x"}).IfPass);
}

// ---- password changes, transfer, closing -------------------------------------------

TEST_F(UserHandlerTest, PasswordChangeAndResetEndEveryLogin) {
  // As the first account alice is the administrator and bob is not, which is what the flags
  // returned below depend on.
  Reg("alice", "one");
  Reg("bob", "bob");
  LoginOk("alice", "d1", "one");
  LoginOk("alice", "d2", "one");
  LoginOk("bob", "b1", "bob");
  // The bool in a successful result is the account's administrator flag, not the success itself;
  // hence the two separate checks.
  auto admin = users_->Passwd({"alice", "one", "two"});
  ASSERT_TRUE(admin);
  EXPECT_TRUE(*admin);
  EXPECT_TRUE(Rows(sqlitemodel::UserLoginDevice::Def(), "WHERE \"username\" = 'alice'").empty());
  // Bob's login survives, so the deletion is tied to the user name.
  EXPECT_EQ(Rows(sqlitemodel::UserLoginDevice::Def(), "WHERE \"username\" = 'bob'").size(), 1u);
  EXPECT_FALSE(users_->CheckPwd("alice", "one"));
  EXPECT_TRUE(users_->CheckPwd("alice", "two"));
  // The right password just above reset the failure count, so this wrong old password is the first
  // failure again and brings a warning, not a lock.
  auto wrong_old = users_->Passwd({"alice", "nope", "three"});
  ASSERT_FALSE(wrong_old);
  EXPECT_EQ(wrong_old.error().i18n_key, userkeys::kPwdAuthLimitedSoon);
  // A reset clears the lock as well and reports the flag.
  auto reset = users_->ResetPwd({"bob", "new-bob"});
  ASSERT_TRUE(reset);
  EXPECT_FALSE(*reset);
  EXPECT_TRUE(users_->CheckPwd("bob", "new-bob"));
  auto missing = users_->ResetPwd({"nobody", "x"});
  ASSERT_FALSE(missing);
  // This error carries its key as the plain message, so the check reads msg where the others read
  // i18n_key.
  EXPECT_EQ(missing.error().msg, userkeys::kRecordNotFound);
}

TEST_F(UserHandlerTest, AdministratorTransfer) {
  Reg("alice");
  Reg("bob");
  // Handing the role to its present holder succeeds and must not clear the flag on the way.
  EXPECT_TRUE(users_->TransferAdminUser("alice"));
  EXPECT_EQ(users_->AdminUser(), "alice");
  // The target has to be found before the flag is taken from alice, or a mistyped name would leave
  // the system without an administrator.
  auto ghost = users_->TransferAdminUser("ghost");
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().i18n_key, userkeys::kUserNotExist);
  EXPECT_EQ(users_->AdminUser(), "alice");
  ASSERT_TRUE(users_->TransferAdminUser("bob"));
  EXPECT_EQ(users_->AdminUser(), "bob");
  auto admins = Rows(sqlitemodel::User::Def(), "WHERE \"admin\" = 1");
  ASSERT_EQ(admins.size(), 1u);
  EXPECT_EQ(admins[0].Username, "bob");
  // No permission row exists for g2, so full access follows from bob's new role; the handler must
  // not go on using the old administrator.
  EXPECT_EQ(users_->GetUserGroupSpacePerm({"bob", "group", "g2"}), kPermAll);
}

TEST_F(UserHandlerTest, ClosingRemovesOnlyThatAccountsRows) {
  Reg("alice");
  Reg("bob", "bobpw");
  LoginOk("bob", "b1", "bobpw");
  // Both users get a row in the same space, so removing bob's can be told apart from clearing the
  // space.
  ASSERT_TRUE(users_->SetGroupSpacePerm({"group", "group", "common"}, {{"bob", 1}, {"alice", 7}}));
  // A wrong password refuses the closing before any row is deleted.
  auto wrong = users_->Close({"", "bob", "nope"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(Rows(sqlitemodel::User::Def(), "WHERE \"username\" = 'bob'").size(), 1u);
  ASSERT_TRUE(users_->Close({"", "bob", "bobpw"}));
  for (auto* t : {"tarve_user", "tarve_user_space_config", "tarve_login_device", "tarve_login_history",
                  "tarve_user_group_perm"}) {
    // Starts at -1 so that a query that did not run cannot be taken for a count of zero.
    int64_t n = -1;
    ASSERT_TRUE(sqlite_->ExecRead(kDBSystem, [&](db::Handle& h) -> Status {
      auto r = h.Query(std::string("SELECT COUNT(*) FROM ") + t + " WHERE username = 'bob'");
      if (!r) return Err(r.error());
      n = r->Int(0, 0);
      return Ok();
    }));
    EXPECT_EQ(n, 0) << t;
  }
  // The shared space and alice's permission row must outlive bob's account.
  EXPECT_EQ(Rows(sqlitemodel::UserSpaceConfig::Def(), "WHERE \"username\" = 'group'").size(), 1u);
  EXPECT_EQ(Rows(sqlitemodel::UserGroupSpacePerm::Def(), "WHERE \"username\" = 'alice'").size(), 1u);
  EXPECT_EQ(users_->ListUsername(), std::vector<std::string>{"alice"});
}

TEST_F(UserHandlerTest, ReservedInfoKeepsWhatIsNotGivenAndSettingsParseTruthWords) {
  ASSERT_TRUE(users_->Register({"alice", "pw", "123", "a@x"}));
  // The empty second field means "not given": the mobile number 123 stays and the mail address
  // alone changes.
  ASSERT_TRUE(users_->UpdateReservedInfo({"alice", "", "b@x"}));
  auto u = users_->SearchUser({"alice", false});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Mobile, "123");
  EXPECT_EQ(u->Email, "b@x");
  // With the flag set, an empty name finds the administrator.
  EXPECT_EQ(users_->SearchUser({"", true})->Username, "alice");
  EXPECT_FALSE(users_->SearchUser({"ghost", false}));

  struct Case {
    // nullopt stands for a setting that is absent, which is different from a stored false even
    // though both allow registration.
    std::optional<nlohmann::json> stored;
    bool allow;
  } cases[] = {
      {std::nullopt, true}, {true, false}, {false, true}, {"true", false}, {"T", false},
      {"1", false},         {"0", true},   {"maybe", true}, {1, false},    {0, true},
  };
  for (const auto& c : cases) {
    if (c.stored) { ASSERT_TRUE(settings_->SetSetting("user", "disable-register", *c.stored)); }
    else ASSERT_TRUE(settings_->DelSetting("user", "disable-register"));
    // The stored setting says "disable" and the answer says "allow", so the two are opposites: "T"
    // or 1 gives false. Absent values and words that are not understood, such as "maybe", leave
    // registration open.
    EXPECT_EQ(users_->GetUserSettings().AllowRegister, c.allow) << (c.stored ? c.stored->dump() : "absent");
  }
  ASSERT_TRUE(users_->SetUserSettings({false}));
  EXPECT_FALSE(users_->GetUserSettings().AllowRegister);
  ASSERT_TRUE(users_->SetUserSettings({true}));
  EXPECT_TRUE(users_->GetUserSettings().AllowRegister);
}

// ---- tokens and devices ------------------------------------------------------------

TEST_F(UserHandlerTest, DeviceRowThroughItsStates) {
  Reg("alice");
  struct Step {
    std::string what;
    std::function<void()> run;
  };
  // Filled in by one step and read by later ones through the reference captures, so the steps
  // cannot be reordered or run alone.
  osentity::LoginDeviceResp first, second, renewed;
  std::vector<Step> steps = {
      {"first login makes the device primary and new",
       [&] {
         auto r = users_->Login({"alice", "pw-secret", "d1", "Phone", "ua1", "10.0.0.1"});
         ASSERT_TRUE(r);
         EXPECT_TRUE(r->new_device);
         first = r->resp;
         // The clock has not moved yet, so the expiry is worked out from the start time.
         EXPECT_EQ(first.ExpireAt, TokenExpiry(kStart));
         EXPECT_TRUE(users_->IsPrimaryDevice("alice", "d1"));
       }},
      {"second device is neither primary nor does it take over",
       [&] {
         auto r = users_->Login({"alice", "pw-secret", "d2", "", "", ""});
         ASSERT_TRUE(r);
         EXPECT_TRUE(r->new_device);
         EXPECT_FALSE(users_->IsPrimaryDevice("alice", "d2"));
       }},
      {"login again replaces the token, keeps fields and primary",
       [&] {
         // Moves the time so that the second login of d1 is later than its first.
         now_ += kMinute;
         // Name and user agent are empty here; the checks below expect the stored "Phone" and
         // "ua1" to stay.
         auto r = users_->Login({"alice", "pw-secret", "d1", "", "", ""});
         ASSERT_TRUE(r);
         EXPECT_FALSE(r->new_device);
         second = r->resp;
         EXPECT_FALSE(users_->ValidateToken({"d1", first.Token}));
         EXPECT_TRUE(users_->ValidateToken({"d1", second.Token}));
         EXPECT_FALSE(users_->ValidateToken({"d2", second.Token})) << "token bound to its device";
         auto rows = Rows(sqlitemodel::UserLoginDevice::Def(), "WHERE \"login_device\" = 'd1'");
         ASSERT_EQ(rows.size(), 1u);
         EXPECT_EQ(rows[0].LoginDeviceName, "Phone");
         EXPECT_EQ(rows[0].LoginUserAgent, "ua1");
         EXPECT_TRUE(rows[0].Primary);
         // Three password logins so far: d1, d2 and d1 again. History grows with each login, while
         // the device table keeps one row for d1.
         EXPECT_EQ(Rows(sqlitemodel::UserLoginHistory::Def()).size(), 3u);
       }},
      {"renewal keeps the token and moves the expiry",
       [&] {
         now_ += kMinute;
         auto r = users_->RenewToken({second.Token, "d1", "Tablet", "", ""});
         ASSERT_TRUE(r);
         renewed = *r;
         EXPECT_EQ(renewed.Token, second.Token);
         // The new expiry counts from the time of the renewal, two minutes after the start, and
         // not from the old expiry.
         EXPECT_EQ(renewed.ExpireAt, TokenExpiry(now_));
         EXPECT_EQ(Rows(sqlitemodel::UserLoginDevice::Def(), "WHERE \"login_device\" = 'd1'")[0].LoginDeviceName, "Tablet");
         auto none = users_->RenewToken({"no-such-token", "d1", "", "", ""});
         ASSERT_FALSE(none);
         EXPECT_EQ(none.error().msg, userkeys::kRecordNotFound);
       }},
      {"valid at expiry exactly, expired one ms later and then logged out",
       [&] {
         // The expiry moment itself still belongs to the token's life; the comparison must let
         // equality pass.
         now_ = renewed.ExpireAt;
         EXPECT_TRUE(users_->ValidateToken({"d1", second.Token}));
         now_ = renewed.ExpireAt + 1;
         auto r = users_->ValidateToken({"d1", second.Token});
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().msg, userkeys::kLoginTokenExpired);
         // An expired token is reported as a plain message and not as a translatable one, unlike
         // the lock-out errors.
         EXPECT_FALSE(r.error().IsI18n());
         auto ren = users_->RenewToken({second.Token, "d1", "", "", ""});
         ASSERT_FALSE(ren);
         EXPECT_EQ(ren.error().msg, userkeys::kLoginTokenExpired);
         // The background expiry clears the row's token.
         bool cleared = false;
         // Clearing runs in the background on real time, which now_ does not control, so the row
         // is polled for up to 500 x 10 ms = 5 seconds.
         for (int i = 0; i < 500 && !cleared; ++i) {
           cleared = Rows(sqlitemodel::UserLoginDevice::Def(), "WHERE \"login_device\" = 'd1'")[0].Token.empty();
           if (!cleared) std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }
         EXPECT_TRUE(cleared);
         auto list = users_->GetLoginDevices("alice");
         ASSERT_FALSE(list.empty());
         EXPECT_EQ(list[0].LoginDevice, "d1");
         EXPECT_EQ(list[0].Status, kDeviceLoggedOut);
       }},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.run();
    // An ASSERT inside a step leaves only its lambda. Without this check later steps would go on
    // with empty tokens and report misleading failures.
    if (HasFatalFailure()) return;
  }
}

// A renewal reads its row, then writes the new expiry. A logout or revocation that
// lands between the two must stay: the renewal fails, and the device stays logged
// out (a revoked one can be deleted). The handler's clock, read between the two
// steps, is the place the other request lands here.
TEST_F(UserHandlerTest, ARenewalRacingALogoutOrRevocationLeavesTheDeviceLoggedOut) {
  struct Case {
    std::string what;
    // Run from inside the renewing handler's clock, through the separate handler users_, so that
    // the change is in the database before the renewal writes.
    std::function<void(const osentity::LoginDeviceResp&)> cut;
    bool record_kept;  // a revoked device keeps its record; a logout removes it
  };
  const std::vector<Case> cases = {
      {"a revocation", [&](const osentity::LoginDeviceResp&) { ASSERT_TRUE(users_->RevokeDevice({"alice", {"d1"}})); },
       true},
      {"a logout", [&](const osentity::LoginDeviceResp& l) { ASSERT_TRUE(users_->Logout({"d1", l.Token})); }, false},
  };
  Reg("alice");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto login = LoginOk("alice", "d1");
    // Keeps the cut from firing on clock reads during construction and Init; it is set just before
    // the renewal.
    std::atomic<bool> armed{false};
    // A second handler over the same database, with a clock of its own. It is declared after login
    // and armed, so it is destroyed before the variables its clock refers to.
    auto renewer = std::make_shared<UserHandler>(sqlite_, hub_, settings_, [&] {
      // exchange clears the flag before the cut runs, so a further clock read in the same renewal
      // does not repeat it.
      if (armed.exchange(false)) c.cut(login);
      return now_.load();
    }, 4);
    ASSERT_TRUE(renewer->Init());
    // One minute on, a renewed expiry would differ from the one set at login.
    now_ += 60'000;
    armed = true;
    auto r = renewer->RenewToken({login.Token, "d1", "", "", ""});
    // Guards the test itself: if the clock is no longer read during a renewal, the race was not
    // played and the checks below would prove nothing.
    EXPECT_FALSE(armed) << "the clock was not read between the read and the write";
    ASSERT_FALSE(r) << "a renewal of a token that is gone answered success";
    EXPECT_EQ(r.error().msg, userkeys::kRecordNotFound);
    EXPECT_FALSE(users_->ValidateToken({"d1", login.Token}));
    auto rows = Rows(sqlitemodel::UserLoginDevice::Def(), "WHERE \"login_device\" = 'd1'");
    ASSERT_EQ(rows.size(), c.record_kept ? 1u : 0u);
    if (!c.record_kept) continue;
    // Revocation sets the expiry to 0. A renewal that updated the row without checking that the
    // token is still there would put a future time back.
    EXPECT_EQ(rows[0].ExpireAt, 0) << "the renewal brought the expiry back";
    // Deletion demands a device that is logged out, so its success confirms the state. It also
    // removes the row, so the next case starts without a d1.
    auto del = users_->DeleteDevice({"alice", {"d1"}});
    EXPECT_TRUE(del) << del.error().msg;
  }
}

TEST_F(UserHandlerTest, RevokeAndDeleteDevices) {
  Reg("alice");
  Reg("bob", "bobpw");
  auto a1 = LoginOk("alice", "d1");
  auto a2 = LoginOk("alice", "d2");
  // The same device id under another user, to show that revocation matches on user and device
  // together.
  LoginOk("bob", "d1", "bobpw");
  // Deleting before revocation is refused and deletes nothing.
  auto early = users_->DeleteDevice({"alice", {"d1", "d2"}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().i18n_key, userkeys::kDeviceMustOffline);
  // The refusal covers the list as a whole: neither row is gone.
  EXPECT_EQ(Rows(sqlitemodel::UserLoginDevice::Def(), "WHERE \"username\" = 'alice'").size(), 2u);
  auto none = users_->RevokeDevice({"alice", {"zz"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().i18n_key, userkeys::kDeviceNotExist);
  auto revoked = users_->RevokeDevice({"alice", {"d1", "d2"}});
  ASSERT_TRUE(revoked);
  std::set<std::string> got;
  for (const auto& t : *revoked) got.insert(t.DeviceID + "=" + t.Token);
  // Revocation returns the stored hashes, not the tokens, so a caller holding a plain token must
  // hash it before comparing.
  EXPECT_EQ(got, (std::set<std::string>{"d1=" + secret::HashToken(a1.Token), "d2=" + secret::HashToken(a2.Token)}));
  EXPECT_FALSE(users_->ValidateToken({"d1", a1.Token}));
  // The exact list also shows that the refused request for "zz" closed nothing.
  EXPECT_EQ(hub_->closed, (std::vector<std::string>{"alice/d1", "alice/d2"}));
  // Bob's device of the same id is untouched.
  EXPECT_EQ(Rows(sqlitemodel::UserLoginDevice::Def(), "WHERE \"username\" = 'bob'")[0].ExpireAt, TokenExpiry(kStart));
  // Revoking again is no error; the token was cleared the first time, so an empty string comes
  // back.
  auto again = users_->RevokeDevice({"alice", {"d1"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at(0).Token, "");
  ASSERT_TRUE(users_->DeleteDevice({"alice", {"d1", "d2"}}));
  EXPECT_TRUE(Rows(sqlitemodel::UserLoginDevice::Def(), "WHERE \"username\" = 'alice'").empty());
  EXPECT_TRUE(users_->GetLoginDevices("alice").empty());
}

TEST_F(UserHandlerTest, AuthorisedDeviceGetsASecondRowWithoutHistory) {
  Reg("alice");
  LoginOk("alice", "d1");
  // Authorising d1 adds a second login beside the first, with its own token, where a repeated
  // login would replace the row.
  auto auth = users_->AuthDevice({"alice", "d1", "Other"});
  ASSERT_TRUE(auth);
  EXPECT_TRUE(users_->ValidateToken({"d1", auth->Token}));
  EXPECT_EQ(Rows(sqlitemodel::UserLoginDevice::Def(), "WHERE \"login_device\" = 'd1'").size(), 2u);
  // The one entry comes from the password login; an authorisation is not recorded.
  EXPECT_EQ(Rows(sqlitemodel::UserLoginHistory::Def()).size(), 1u);
  EXPECT_EQ(users_->GetLoginDevices("alice").size(), 2u);
  // Logout removes the rows of that token only.
  ASSERT_TRUE(users_->Logout({"d1", auth->Token}));
  // The remaining row is that of the original login, although both had the same device id.
  EXPECT_EQ(Rows(sqlitemodel::UserLoginDevice::Def()).size(), 1u);
}

TEST_F(UserHandlerTest, DeviceListOrderWithADeviceOnTheHub) {
  Reg("alice");
  // Login times rise with the clock: p (primary) oldest, then a, b, c, d.
  for (auto d : {"p", "a", "b", "c", "d"}) {
    LoginOk("alice", d);
    // Distinct login times make the newest-first part of the order below certain.
    now_ += kMinute;
  }
  ASSERT_TRUE(users_->ExpireToken({"b", "wrong-token"}));  // no match: no change
  ASSERT_TRUE(users_->RevokeDevice({"alice", {"c"}}));
  {
    // The braces end the lock before the list is asked for. The hub double takes the same mutex,
    // which is not recursive, so holding it longer would block.
    std::lock_guard l(hub_->mu);
    hub_->online["alice"] = {"a"};
  }
  auto list = users_->GetLoginDevices("alice");
  std::vector<std::string> order;
  std::vector<int64_t> status;
  for (const auto& d : list) {
    order.push_back(d.LoginDevice);
    status.push_back(d.Status);
  }
  // The primary device p leads although it is the oldest. Then comes a, which is on the hub, then
  // d and b, logged in but not connected, newest first, and last the revoked c.
  EXPECT_EQ(order, (std::vector<std::string>{"p", "a", "d", "b", "c"}));
  // In the same order: 1 is connected, 2 is logged in but not connected, 3 is logged out.
  EXPECT_EQ(status, (std::vector<int64_t>{2, 1, 2, 2, 3}));
  EXPECT_TRUE(list[0].Primary);
  // Primary moved to a device without a row: the next login's device becomes primary.
  ASSERT_TRUE(users_->ChangePrimaryDevice({"alice", "p", "nowhere"}));
  EXPECT_FALSE(users_->IsPrimaryDevice("alice", "p"));
  LoginOk("alice", "b");
  EXPECT_TRUE(users_->IsPrimaryDevice("alice", "b"));
  // Being primary now puts b ahead of a, which is still marked as connected on the hub.
  EXPECT_EQ(users_->GetLoginDevices("alice")[0].LoginDevice, "b");
}

TEST_F(UserHandlerTest, LoginHistoryPages) {
  Reg("alice");
  for (int i = 0; i < 25; ++i) {
    LoginOk("alice", "d" + std::to_string(i));
    // One second between logins gives the history a definite order.
    now_ += 1000;
  }
  // Page 2 of size 10, pages counted from 1 and newest first: d24 to d15 fill page 1, so this one
  // runs from d14 to d5. Total still counts all 25 entries.
  auto page = users_->PageGetLoginHistory("alice", {2, 10});
  EXPECT_EQ(page.Total, 25);
  ASSERT_EQ(page.Data.size(), 10u);
  EXPECT_EQ(page.Data.front().LoginDevice, "d14");
  EXPECT_EQ(page.Data.back().LoginDevice, "d5");
  EXPECT_EQ(users_->PageGetLoginHistory("bob", {1, 10}).Total, 0);
}

// ---- PINs, space switches and permissions ------------------------------------------

TEST_F(UserHandlerTest, SpacePinLifecycle) {
  Reg("alice");
  const UGN priv{"alice", "alice", "private"};
  // With no PIN set the space is open: IfExist is false and IfPass is true, so callers must not
  // read IfPass as "a PIN was entered".
  auto empty = users_->CheckSpacePinCode({priv, ""});
  EXPECT_FALSE(empty.IfExist);
  EXPECT_TRUE(empty.IfPass);
  auto not_set = users_->UpdateSpacePinCode({priv, "1", "2"});
  ASSERT_FALSE(not_set);
  EXPECT_EQ(not_set.error().i18n_key, userkeys::kPinCodeNotSet);
  ASSERT_TRUE(users_->SetSpacePinCode({priv, "1111"}));
  // Setting works just once; replacing a PIN needs the old one or the account password.
  auto twice = users_->SetSpacePinCode({priv, "2222"});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().i18n_key, userkeys::kPinCodeSet);
  EXPECT_TRUE(users_->CheckSpacePinCode({priv, "1111"}).IfPass);
  ASSERT_FALSE(users_->UpdateSpacePinCode({priv, "9999", "3333"}));
  EXPECT_TRUE(users_->CheckSpacePinCode({priv, "1111"}).IfPass) << "a wrong old PIN changes nothing";
  ASSERT_TRUE(users_->UpdateSpacePinCode({priv, "1111", "3333"}));
  EXPECT_TRUE(users_->CheckSpacePinCode({priv, "3333"}).IfPass);
  // A reset with a wrong password counts toward the account's lock-out.
  auto bad = users_->ResetSpacePinCode({priv, "4444", "wrong"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().i18n_key, userkeys::kPwdAuthLimitedSoon);
  // One failure out of five, counted on the account: the wrong PIN entered earlier has its own
  // count and does not lower this number.
  EXPECT_EQ(bad.error().args, std::vector<std::string>{"4"});
  ASSERT_TRUE(users_->ResetSpacePinCode({priv, "4444", "pw-secret"}));
  EXPECT_TRUE(users_->CheckSpacePinCode({priv, "4444"}).IfPass);
  EXPECT_FALSE(users_->CheckSpacePinCode({priv, "3333"}).IfPass);
}

TEST_F(UserHandlerTest, SnapshotSwitches) {
  Reg("alice");
  EXPECT_FALSE(users_->GetUserSpaceInfo({"x", "x", "main"}));
  // The empty user name is filled in, and the answer carries the complete name of the space.
  auto info = users_->GetUserSpaceInfo({"", "alice", "main"});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->UGN, (UGN{"alice", "alice", "main"}));
  EXPECT_TRUE(info->DailySnapshot && info->HourlySnapshot);
  ASSERT_TRUE(users_->SetUserSpaceInfo({{"alice", "alice", "main"}, false, false}));
  // Counts the spaces with both switches off. Alice, as first account, has three spaces, and the
  // other two must keep both switches on.
  int off = 0;
  for (const auto& s : users_->ListUserSpaceInfo()) {
    if (s.UGN.Namespace == "main") off += !s.DailySnapshot && !s.HourlySnapshot;
    else EXPECT_TRUE(s.DailySnapshot && s.HourlySnapshot);
  }
  EXPECT_EQ(off, 1);
}

TEST_F(UserHandlerTest, GroupSpacePermissionsAndVisibleSpaces) {
  Reg("admin");
  Reg("bob");
  Reg("carol");
  ASSERT_TRUE(users_->SetGroupSpacePerm({"group", "group", "common"}, {{"bob", 0}}));
  // The stored 0 for the administrator is there to be overruled by the role; carol is left out to
  // show what a missing row means.
  ASSERT_TRUE(users_->SetGroupSpacePerm({"group", "group", "g2"}, {{"bob", 3}, {"admin", 0}}));
  // The same namespace under another group must not lend its rows.
  ASSERT_TRUE(users_->SetGroupSpacePerm({"other", "other", "g3"}, {{"carol", 7}}));
  struct Case {
    UGN ugn;
    osconst::VFSPerm perm;
  } cases[] = {
      {{"admin", "group", "common"}, 7}, {{"admin", "group", "g2"}, 7},  {{"admin", "group", "none"}, 7},
      {{"bob", "group", "common"}, 0},   {{"bob", "group", "g2"}, 3},    {{"bob", "group", "g3"}, 0},
      {{"carol", "group", "common"}, 7}, {{"carol", "group", "g2"}, 0},  {{"carol", "group", "g3"}, 0},
  };
  // A stored row decides for ordinary users, so bob gets 0 in common and 3 in g2. Without a row
  // carol gets 7 in common but 0 in g2. The administrator gets 7 everywhere, even in a space that
  // does not exist.
  for (const auto& c : cases) {
    EXPECT_EQ(users_->GetUserGroupSpacePerm(c.ugn), c.perm) << c.ugn.Username << "/" << c.ugn.Namespace;
  }
  auto list = users_->ListGroupSpacePerm({"group", "group", "g2"});
  std::vector<std::string> got;
  for (const auto& p : list) got.push_back(p.Username + "=" + std::to_string(p.Perm));
  // The list covers accounts without a row as well, sorted by name, and shows the effective
  // permission: admin is 7 although 0 was stored.
  EXPECT_EQ(got, (std::vector<std::string>{"admin=7", "bob=3", "carol=0"}));

  const std::vector<osentity::GroupStorageSpaceInfo> spaces = {
      {"common", "", "p", 0}, {"g2", "", "p", 0}, {"g3", "", "p", 0}};
  struct Vis {
    std::string user;
    std::vector<std::string> visible;
  } vis[] = {
      {"", {"common", "g2", "g3"}},
      {"admin", {"common", "g2", "g3"}},
      {"bob", {"g2"}},
      {"carol", {"common"}},
  };
  // Visible means a permission above 0, so bob loses common through his stored 0 and carol sees
  // nothing but common. An empty user name applies no filter.
  for (const auto& v : vis) {
    std::vector<std::string> names;
    for (const auto& s : users_->ListUserGroupSpace(v.user, spaces)) names.push_back(s.Namespace);
    EXPECT_EQ(names, v.visible) << v.user;
  }
  ASSERT_TRUE(users_->RemoveGroupSpacePerm({"group", "group", "g2"}));
  // With his row gone bob falls back to the default for a space other than common, which is 0.
  EXPECT_EQ(users_->GetUserGroupSpacePerm({"bob", "group", "g2"}), 0);
  // Carol's row under the other group is untouched, so removal is bound to the space named in the
  // call.
  EXPECT_EQ(users_->GetUserGroupSpacePerm({"carol", "other", "g3"}), 7);
}

}  // namespace
}  // namespace tvl::osservice
