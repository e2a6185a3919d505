/*
 * Drives the account routes through a route server with a real UserHandler on SQLite, in a fresh
 * temporary root for each fixture test. The storage, re-keying, backup and home-clearing steps are
 * lambdas that write one string per call to a journal, and the notices go to a recorder. A test
 * sends JSON, checks the code, msg and data of the reply, then looks for side effects in the
 * journal, the recorder or the handler. The clock is a number the tests can move, and two flags
 * make the storage steps fail. Effects that may come after the reply are polled for.
 */
#include "common/sutils/testing/wait.h"
#include "os/cmd/user/routes_user.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/localize/localize.h"
#include "common/web/testing/route_server.h"
#include "os/cmd/i18n.h"
#include "os/internal/osservice/setting/setting_handler.h"
#include "os/internal/osservice/testing/fakes.h"
#include "os/internal/osservice/user/user_handler.h"
#include "common/sutils/root.h"

namespace tvl::userroutes {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using osservice::UserHandler;

// Start of the fake clock. The unit is milliseconds: the lock-out test adds 1000 and then reads a
// wait of 59 seconds.
constexpr int64_t kStart = 1'800'000'000'000;

// Records the notices the routes push.
class NoticeLog : public osservice::fakes::FakeNotification {
 public:
  // The base class gets a journal of its own, separate from the fixture's journal_, so notices do
  // not show up among the recorded storage steps.
  NoticeLog() : FakeNotification("notify", std::make_shared<osservice::fakes::Journal>()) {}
  // Guards sent. It is public because the tests must hold it too while they read the list, as a
  // route may still be pushing.
  std::mutex mu;
  std::vector<std::pair<std::string, osentity::CommonNotify>> sent;
  // Keeps a copy of the notice and answers Ok, so the route under test sees a delivery that
  // succeeded.
  Status PublishToUser(const std::string& u, const osentity::CommonNotify& n) override {
    std::lock_guard l(mu);
    sent.emplace_back(u, n);
    return Ok();
  }
};

// Polls for up to five seconds and tells whether the condition came true. The condition runs
// without any lock held here, so it has to lock whatever shared state it reads.
bool Eventually(const std::function<bool()>& cond) { return sutils::testing::WaitUntil(cond, 5s); }

// The lambdas given to the routes hold a pointer to this fixture, so its members must outlive the
// server. TearDown and the order of the members both see to that.
class UserRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal. root_ then takes a copy.
    char tmpl[] = "/tmp/tvl-userroutes-XXXXXX";
    root_ = mkdtemp(tmpl);
    scoped_root_.emplace(root_);
    // Many tests compare translated texts, so the catalogues are set up before a route can answer.
    cmd::InitCatalogues();
    sqlite_ = std::make_shared<osservice::Sqlite3Handler>();
    ASSERT_TRUE(sqlite_->Init());
    // The handler asks this lambda for the time, and the lambda reads now_ at each call. A test
    // can therefore let time pass by adding to now_, without sleeping.
    users_ = std::make_shared<UserHandler>(sqlite_, nullptr, std::make_shared<osservice::SettingSqliteHandler>(sqlite_),
                                           [this] { return now_.load(); }, 4);
    ASSERT_TRUE(users_->Init());
    notices_ = std::make_shared<NoticeLog>();

    // The callables read the fixture when they are called, not when they are made, so a failure
    // flag flipped in the middle of a test counts from the next request on.
    Deps d;
    d.users = [this] { return users_; };
    d.notify = [this] { return notices_; };
    // The attempt is recorded before the flag is looked at, so "add:bob" is in the journal even
    // when the step then fails. The removal below works the same way.
    d.add_user_storage = [this](const std::string& u) -> Status {
      Record("add:" + u);
      if (fail_add_) return Err("zfs create failed");
      return Ok();
    };
    d.del_user_storage = [this](const std::string& u) -> Status {
      Record("del:" + u);
      if (fail_del_) return Err("zfs destroy failed");
      return Ok();
    };
    d.rekey_pools = [this](const std::string& pw) -> Status {
      Record("rekey:" + pw);
      return Ok();
    };
    d.backup = [this] { Record("backup"); };
    d.clear_home = [this] { Record("clear_home"); };
    // The same quota for every name; the fixed 42 lets the listing test recognise that the value
    // came from here and was attached to the right field.
    d.user_quota = [](const std::string& u) {
      osentity::StorageSpaceQuota q;
      q.Username = u;
      q.PoolName = "p1";
      q.Quota = 42;
      return std::vector<osentity::StorageSpaceQuota>{q};
    };
    // The callback takes the local d by reference and moves it into the routes, so it must run
    // within this call and only once.
    server_.emplace("/os" + std::string(kGroupUser),
                    [&](web::RouteGroup& g) { RegisterUserRoutesWith(g, std::move(d)); });
  }
  // The server goes first because its handlers use the database and the fixture's state. The
  // database is then closed before the directory that holds it is deleted.
  void TearDown() override {
    server_.reset();
    (void)sqlite_->Destroy();
    fs::remove_all(root_);
  }
  // Takes the lock because a route may call in from another thread while the test reads the
  // journal.
  void Record(std::string e) {
    std::lock_guard l(mu_);
    journal_.push_back(std::move(e));
  }
  // Returns a copy, so a caller can loop over the entries without holding the lock while later
  // ones are appended.
  std::vector<std::string> Journal() {
    std::lock_guard l(mu_);
    return journal_;
  }
  // Matches a whole entry, not a part: "del:bob" is not found by asking for "del:".
  bool Has(const std::string& e) {
    auto j = Journal();
    return std::find(j.begin(), j.end(), e) != j.end();
  }

  // Sends one request and returns the parsed reply. HTTP status 200 is expected for refusals too,
  // since the routes report errors in the "code" field of the body. An empty lang leaves the
  // language header out, and a body, when given, is sent as JSON exactly as written, so malformed
  // text can be tested.
  nlohmann::json Call(const std::string& method, const std::string& path, const std::optional<std::string>& body = {},
                      const std::string& lang = "en-US", web::Headers h = {}) {
    web::ClientRequest req;
    req.method = method;
    req.url = path;
    req.headers = h;
    if (!lang.empty()) req.headers.Set("Accept-Language", lang);
    if (body) {
      req.body = *body;
      req.headers.Set("Content-Type", "application/json");
    }
    auto r = server_->Send(std::move(req));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_FALSE(r.json.is_discarded()) << path;
    // Looking up a key in a discarded value would throw. A null value lets the test go on and
    // report its own failed expectations.
    return r.json.is_discarded() ? nlohmann::json(nullptr) : r.json;
  }
  nlohmann::json Post(const std::string& path, const nlohmann::json& body, const std::string& lang = "en-US") {
    return Call("POST", path, body.dump(), lang);
  }
  // Builds the identity headers from which the space routes take the owner.
  web::Headers As(const std::string& u, const std::string& g, const std::string& n) {
    web::Headers h;
    h.Set("x-username", u);
    h.Set("x-group-name", g);
    h.Set("x-namespace", n);
    return h;
  }
  // The first name registered in a test becomes the administrator, so the order of the calls
  // matters. A failed assertion leaves only this helper; the calling test continues.
  void Register(const std::string& u, const std::string& pw = "pw") {
    auto r = Post("/register", {{"username", u}, {"password", pw}});
    ASSERT_EQ(r["code"], "A00200") << r.dump();
  }

  std::string root_;
  // Stays in force until the fixture is destroyed, which is after TearDown has removed the
  // directory.
  std::optional<::tvl::sutils::ScopedRoot> scoped_root_;
  std::atomic<int64_t> now_{kStart};
  std::shared_ptr<osservice::Sqlite3Handler> sqlite_;
  std::shared_ptr<UserHandler> users_;
  std::shared_ptr<NoticeLog> notices_;
  std::atomic<bool> fail_add_{false}, fail_del_{false};
  std::mutex mu_;
  std::vector<std::string> journal_;
  // Optional because it can only be built once SetUp has the other members ready. As the last
  // member it would also be destroyed first.
  std::optional<web::testing::RouteServer> server_;
};

// No account exists here, yet requests naming alice get the parameter error and not "User does not
// exist": the input is checked before the user is looked up. The closing check proves that none of
// the refused registrations left a row.
TEST_F(UserRoutesTest, EveryMissingOrMalformedInputIsAParameterError) {
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    web::Headers headers;
  };
  const web::Headers none;
  const auto who = As("alice", "alice", "private");
  // Besides absent fields, the rows cover wrong JSON types (5, "yes", "no"), text that does not
  // parse ("not json", "[", "{"), names that are not allowed ("../etc", "a b") and an empty device
  // list. Rows with who carry a valid owner, so what is wrong there is the PIN or the body; rows
  // with none on the space routes lack the owner itself.
  std::vector<Case> cases = {
      {"POST", "/register", R"({"username":"alice"})", none},
      {"POST", "/register", R"({"password":"x"})", none},
      {"POST", "/register", R"({"username":"../etc","password":"x"})", none},
      {"POST", "/register", R"({"username":"a b","password":"x"})", none},
      {"POST", "/register", "not json", none},
      {"POST", "/register", R"({"username":5,"password":"x"})", none},
      {"POST", "/login", R"({"username":"alice"})", none},
      {"GET", "/login/history", std::nullopt, none},
      {"POST", "/logout", R"({"deviceId":"d"})", none},
      {"POST", "/token/validate", R"({"token":"t"})", none},
      {"POST", "/token/expire", R"({"deviceId":"d"})", none},
      {"POST", "/token/renew", R"({"token":"t"})", none},
      {"GET", "/token/list", std::nullopt, none},
      {"POST", "/device/auth", R"({"username":"alice"})", none},
      {"POST", "/device/revoke", R"({"username":"alice","deviceIds":[]})", none},
      {"POST", "/device/delete", R"({"deviceIds":["d"]})", none},
      {"POST", "/device/update", R"({"deviceId":"d"})", none},
      {"GET", "/device/list", std::nullopt, none},
      {"GET", "/device/primary?username=alice", std::nullopt, none},
      {"POST", "/device/primary/change", R"({"username":"alice","oldDeviceId":"a"})", none},
      {"GET", "/search/user", std::nullopt, none},
      {"GET", "/search/user?admin=false", std::nullopt, none},
      {"POST", "/close", R"({"username":"alice"})", none},
      {"POST", "/passwd", R"({"username":"alice","oldPassword":"a"})", none},
      {"POST", "/pwd/check", R"({"password":"a"})", none},
      {"POST", "/pwd/reset", "[", none},
      {"POST", "/info/update", "{", none},
      {"POST", "/admin/transfer", std::nullopt, none},
      {"POST", "/space/pincode/set", std::nullopt, who},
      {"POST", "/space/pincode/set?pinCode=1", std::nullopt, none},
      {"POST", "/space/pincode/set?pinCode=1", std::nullopt, As("alice", "../x", "private")},
      {"POST", "/space/pincode/validate", std::nullopt, none},
      {"POST", "/space/pincode/update", R"({"oldPinCode":"1"})", who},
      {"POST", "/space/pincode/reset", R"({"pinCode":"1"})", who},
      {"GET", "/space/config", std::nullopt, none},
      {"POST", "/space/config", R"({"dailySnapshot":"yes"})", who},
      {"POST", "/settings", R"({"allowRegister":"no"})", none},
  };
  // The code must be the same in both languages; only the text may change.
  for (const std::string lang : {"en-US", "zh-CN"}) {
    for (const auto& c : cases) {
      auto r = Call(c.method, c.path, c.body, lang, c.headers);
      EXPECT_EQ(r["code"], "A00400") << c.method << " " << c.path << " " << r.dump();
      EXPECT_EQ(r["msg"], lang == "en-US" ? "Parameter error" : "参数错误") << c.path;
    }
  }
  EXPECT_TRUE(users_->ListUsername().empty());
}

// The data field tells whether the new account is the administrator: true for alice, who comes
// first, and false for bob. The first registration clears the home folders, the second one creates
// storage.
TEST_F(UserRoutesTest, RegistrationAnswersAndFollowUps) {
  auto first = Post("/register", {{"username", "alice"}, {"password", "pw"}});
  EXPECT_EQ(first["data"], true);
  EXPECT_TRUE(Has("clear_home"));
  EXPECT_FALSE(Has("add:alice")) << "the administrator gets no storage step";
  auto second = Post("/register", {{"username", "bob"}, {"password", "pw"}});
  EXPECT_EQ(second["code"], "A00200");
  EXPECT_EQ(second["data"], false);
  EXPECT_TRUE(Has("add:bob"));
  // One duplicate of the administrator and one of an ordinary user, each in another language, to
  // show that the role makes no difference.
  struct Case {
    std::string lang, name, msg;
  } cases[] = {
      {"en-US", "alice", "User already exists"},
      {"zh-CN", "bob", "用户已存在"},
  };
  for (const auto& c : cases) {
    auto r = Post("/register", {{"username", c.name}, {"password", "other"}}, c.lang);
    EXPECT_EQ(r["code"], "A00500");
    EXPECT_EQ(r["msg"], c.msg);
  }
  // Switched off only after the duplicates, because from here on a registration is refused for the
  // setting and not for the name.
  ASSERT_EQ(Post("/settings", {{"allowRegister", false}})["code"], "A00200");
  EXPECT_EQ(Call("GET", "/settings")["data"]["allowRegister"], false);
  for (auto [lang, msg] : {std::pair{"en-US", "User registration has been disabled by the administrator"},
                           std::pair{"zh-CN", "用户注册已被管理员禁用"}}) {
    auto r = Post("/register", {{"username", "carol"}, {"password", "pw"}}, lang);
    EXPECT_EQ(r["msg"], msg);
  }
  // Two entries: neither the duplicates nor carol left a row.
  auto list = Call("GET", "/list")["data"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["username"], "bob");
  EXPECT_EQ(list[1]["userStorageQuota"][0]["quota"], 42);
  EXPECT_FALSE(list[0].contains("password"));
  EXPECT_EQ(Call("GET", "/name/list")["data"], nlohmann::json({"alice", "bob"}));
  EXPECT_EQ(Call("GET", "/search/user?admin=true")["data"]["username"], "alice");
  EXPECT_EQ(Call("GET", "/search/user?username=zed")["msg"], "User does not exist");
}

// Alice has to exist first, since the administrator gets no storage step and the failure would
// never be met. Bob's account is made, his storage step fails, and the route then takes the
// account back.
TEST_F(UserRoutesTest, StorageFailureAtRegistrationClosesTheNewAccountAgain) {
  Register("alice");
  fail_add_ = true;
  auto r = Post("/register", {{"username", "bob"}, {"password", "pw"}}, "zh-CN");
  EXPECT_EQ(r["code"], "A00500");
  EXPECT_EQ(r["msg"], "用户存储创建失败");
  // The undoing may end after the error reply, so both traces are waited for: the name is gone
  // from the handler, and the storage removal was called even though creation had failed.
  EXPECT_TRUE(Eventually([&] { return users_->ListUsername() == std::vector<std::string>{"alice"}; }));
  EXPECT_TRUE(Eventually([&] { return Has("del:bob"); }));
  EXPECT_FALSE(users_->SearchUser({"bob", false}));
}

// Follows the order of the checks in closing: role, existence, password, storage, and last the
// rows. Each refusal stops before the next stage.
TEST_F(UserRoutesTest, ClosingRemovesStorageBeforeRowsSoAFailedRemovalCanBeRetried) {
  Register("alice");
  Register("bob", "bobpw");
  // The password is wrong as well, but the reply speaks of the role, so the role is looked at
  // first.
  auto admin = Post("/close", {{"username", "alice"}, {"password", "wrong"}});
  EXPECT_EQ(admin["msg"], "Cannot deactivate an administrator account");
  EXPECT_EQ(Post("/close", {{"username", "zed"}, {"password", "x"}})["msg"], "User does not exist");
  auto wrong = Post("/close", {{"username", "bob"}, {"password", "nope"}});
  // The first of five tries is used up, which leaves 4. The lock-out test shows what the fifth one
  // brings.
  EXPECT_EQ(wrong["msg"], "Password incorrect, retrying 4 more times will restrict operations");
  EXPECT_FALSE(Has("del:bob")) << "no storage step before the password is right";
  // Now the password is right and the removal is tried, but it fails. The row has to survive this,
  // or there would be no account left to send the request for again.
  fail_del_ = true;
  auto failed = Post("/close", {{"username", "bob"}, {"password", "bobpw"}});
  EXPECT_EQ(failed["msg"], "Failed to remove user storage");
  EXPECT_TRUE(users_->SearchUser({"bob", false})) << "the account stays for another try";
  // The very same request succeeds once the removal works, as the account and its password were
  // left as they were.
  fail_del_ = false;
  auto ok = Post("/close", {{"username", "bob"}, {"password", "bobpw"}});
  EXPECT_EQ(ok["code"], "A00200");
  EXPECT_FALSE(users_->SearchUser({"bob", false}));
}

// Only the administrator's password may reach the pools. Bob changes his in both ways first, so a
// wrong re-keying for him would stand in the journal ahead of alice's.
TEST_F(UserRoutesTest, AdministratorPasswordGoesToReKeyingInProcessOnly) {
  Register("alice", "old-admin");
  Register("bob", "old-bob");
  ASSERT_EQ(Post("/passwd", {{"username", "bob"}, {"oldPassword", "old-bob"}, {"newPassword", "new-bob"}})["code"], "A00200");
  ASSERT_EQ(Post("/pwd/reset", {{"username", "bob"}, {"password", "reset-bob"}})["code"], "A00200");
  ASSERT_EQ(Post("/passwd", {{"username", "alice"}, {"oldPassword", "old-admin"}, {"newPassword", "new-admin"}})["code"], "A00200");
  // Re-keying may run after the reply. Waiting for it before the next change fixes the order of
  // the two entries compared below.
  EXPECT_TRUE(Eventually([&] { return Has("rekey:new-admin"); }));
  ASSERT_EQ(Post("/pwd/reset", {{"username", "alice"}, {"password", "reset-admin"}})["code"], "A00200");
  EXPECT_TRUE(Eventually([&] { return Has("rekey:reset-admin"); }));
  // Compares the full list, not just the presence of two entries, so an additional "rekey:new-bob"
  // or a repeated call would fail the test.
  std::vector<std::string> rekeys;
  for (const auto& e : Journal()) {
    if (e.starts_with("rekey:")) rekeys.push_back(e);
  }
  EXPECT_EQ(rekeys, (std::vector<std::string>{"rekey:new-admin", "rekey:reset-admin"}));
  // The account itself must have the new password too, not only the pools.
  EXPECT_EQ(Post("/pwd/check", {{"username", "alice"}, {"password", "reset-admin"}})["code"], "A00200");
}

// Five wrong passwords lock the account. The first four replies are ignored here; the fifth
// already carries the text of the restriction.
TEST_F(UserRoutesTest, LockOutTextsInTwoLanguages) {
  Register("alice", "right");
  for (int i = 0; i < 4; ++i) Post("/pwd/check", {{"username", "alice"}, {"password", "wrong"}});
  auto fifth = Post("/pwd/check", {{"username", "alice"}, {"password", "wrong"}}, "zh-CN");
  EXPECT_EQ(fifth["msg"], "错误次数过多，您已被限制操作");
  // One second passes on the fake clock. Of a lock of 60 seconds, 60 - 1 = 59 remain, shown as 0
  // minutes 59 seconds.
  now_ += 1000;
  struct Case {
    std::string lang, msg;
  } cases[] = {
      {"en-US", "Too many failed attempts, please try again in 0 minutes 59 seconds"},
      {"zh-CN", "错误次数过多，请 0分59秒 后重试"},
  };
  for (const auto& c : cases) {
    // The password is right and still refused, so the lock is checked before it. The wrong tries
    // were made on another route, which shows that password check and login share one count.
    auto r = Post("/login", {{"username", "alice"}, {"password", "right"}, {"deviceId", "d1"}}, c.lang);
    EXPECT_EQ(r["code"], "A00500");
    EXPECT_EQ(r["msg"], c.msg);
  }
}

// Takes one device through its life: first login with a notice, second login with a new token,
// renewal, revocation and deletion. The steps build on each other and cannot be reordered.
TEST_F(UserRoutesTest, LoginTokensDevicesAndTheNewDeviceNotice) {
  Register("alice");
  // The device name arrives encoded as in a query: "%27" stands for an apostrophe and "+" for a
  // space. The notice shows it decoded, while the device list further down still has the encoded
  // form.
  auto login = Post("/login", {{"username", "alice"}, {"password", "pw"}, {"deviceId", "d1"},
                               {"deviceName", "Ann%27s+Phone"}, {"UA", "ua"}, {"ip", "10.0.0.2"}});
  ASSERT_EQ(login["code"], "A00200") << login.dump();
  const std::string token = login["data"]["token"];
  // The notice may be pushed after the login has been answered.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard l(notices_->mu);
    return notices_->sent.size() == 1;
  }));
  {
    // Held for the whole block, because the names bound below refer into the list and another push
    // could move its elements.
    std::lock_guard l(notices_->mu);
    // Fatal, since the next line would otherwise read past the end of an empty list.
    ASSERT_EQ(notices_->sent.size(), 1u);
    const auto& [user, n] = notices_->sent[0];
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(n.EventName, "server_notice");
    EXPECT_FALSE(n.Persist);
    EXPECT_EQ(n.Payload["title"], "New Device Login Notification");
    EXPECT_EQ(n.Payload["content"],
              "A new device has logged into the current account. Device Name: Ann's Phone, Device ID: d1");
    EXPECT_EQ(n.Payload["source"], "system");
    EXPECT_EQ(n.Payload["type"], "normal");
  }
  // A second login of the same device is not new: no second notice.
  auto again = Post("/login", {{"username", "alice"}, {"password", "pw"}, {"deviceId", "d1"}});
  const std::string token2 = again["data"]["token"];
  auto valid = Post("/token/validate", {{"deviceId", "d1"}, {"token", token2}});
  EXPECT_EQ(valid["data"]["username"], "alice");
  // The second login on the same device replaced the token, so the first one no longer passes.
  auto stale = Post("/token/validate", {{"deviceId", "d1"}, {"token", token}});
  EXPECT_EQ(stale["code"], "A00500");
  EXPECT_EQ(stale["msg"], "error.user.login_token_expired");
  auto renewed = Post("/token/renew", {{"deviceId", "d1"}, {"token", token2}});
  // Renewing gives back the same token and not a new one, so a client can keep what it has stored.
  EXPECT_EQ(renewed["data"]["token"], token2);
  EXPECT_EQ(Post("/token/renew", {{"deviceId", "d1"}, {"token", token}})["msg"], "record not found");
  // It is the only device of the account and counts as the primary one without being chosen.
  EXPECT_EQ(Call("GET", "/device/primary?username=alice&deviceId=d1")["data"], true);
  auto list = Call("GET", "/device/list?username=alice")["data"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"], 2);
  EXPECT_EQ(list[0]["loginDeviceName"], "Ann%27s+Phone");
  // History counts logins, not devices: two logins of d1 make a total of 2. The page size of 1
  // limits the rows returned but not the total.
  auto history = Call("GET", "/login/history?username=alice&page=1&pageSize=1")["data"];
  EXPECT_EQ(history["total"], 2);
  EXPECT_EQ(history["data"].size(), 1u);
  // A device that is logged in cannot be deleted. It has to be revoked first, after which the same
  // deletion is accepted.
  EXPECT_EQ(Post("/device/delete", {{"username", "alice"}, {"deviceIds", {"d1"}}})["msg"], "Device must be offline first");
  auto revoked = Post("/device/revoke", {{"username", "alice"}, {"deviceIds", {"d1"}}});
  ASSERT_EQ(revoked["code"], "A00200");
  EXPECT_EQ(revoked["data"][0]["deviceId"], "d1");
  EXPECT_NE(revoked["data"][0]["token"], token2) << "the stored hash, not the token";
  EXPECT_EQ(Post("/device/delete", {{"username", "alice"}, {"deviceIds", {"zz"}}})["msg"], "Device does not exist");
  EXPECT_EQ(Post("/device/delete", {{"username", "alice"}, {"deviceIds", {"d1"}}})["code"], "A00200");
  {
    // Still one notice after the second login, the revocation and the deletion.
    std::lock_guard l(notices_->mu);
    EXPECT_EQ(notices_->sent.size(), 1u);
  }
}

// The owner of a space is taken from the headers in each request. The PIN is used in the "private"
// space and the snapshot settings in "main".
TEST_F(UserRoutesTest, SpacePinAndConfigFromTheIdentityHeaders) {
  Register("alice");
  const auto priv = As("alice", "alice", "private");
  // Without a PIN there is nothing to fail: the check passes, and ifExist tells the client why.
  auto none = Call("POST", "/space/pincode/validate", std::nullopt, "en-US", priv);
  EXPECT_EQ(none["data"], nlohmann::json({{"ifExist", false}, {"ifPass", true}}));
  // The body's owner triple is replaced by the headers'.
  EXPECT_EQ(Call("POST", "/space/pincode/set?pinCode=2468", std::nullopt, "en-US", priv)["code"], "A00200");
  // Setting works only once; an existing PIN is not overwritten by it. Changing it takes the
  // update route, which asks for the old PIN.
  EXPECT_EQ(Call("POST", "/space/pincode/set?pinCode=1", std::nullopt, "ja-JP", priv)["msg"],
            "スペースのパスワードは既に設定されています");
  auto bad = Call("POST", "/space/pincode/validate?pinCode=1111", std::nullopt, "en-US", priv);
  EXPECT_EQ(bad["data"]["ifPass"], false);
  // The PIN is accepted in the body as well as in the query.
  auto in_body = Call("POST", "/space/pincode/validate", R"({"pinCode":"2468"})", "en-US", priv);
  EXPECT_EQ(in_body["data"]["ifPass"], true);
  // The body names bob as owner while the headers name alice. The new PIN is then checked with
  // alice's headers, which proves that the change went to her space.
  auto update = Call("POST", "/space/pincode/update",
                     nlohmann::json{{"ugn", {{"username", "bob"}, {"groupname", "bob"}, {"namespace", "private"}}},
                                    {"oldPinCode", "2468"},
                                    {"newPinCode", "1357"}}
                         .dump(),
                     "en-US", priv);
  EXPECT_EQ(update["code"], "A00200");
  EXPECT_EQ(Call("POST", "/space/pincode/validate?pinCode=1357", std::nullopt, "en-US", priv)["data"]["ifPass"], true);
  // Resetting asks for the account password in place of the old PIN. One wrong try leaves 4, as it
  // does when closing an account.
  auto reset = Call("POST", "/space/pincode/reset", R"({"pinCode":"0000","password":"bad"})", "de-DE", priv);
  EXPECT_EQ(reset["msg"], "Falsches Passwort, nach 4 weiteren Versuchen werden Aktionen eingeschränkt");
  // A space without stored settings answers null, not a set of defaults.
  EXPECT_EQ(Call("GET", "/space/config", std::nullopt, "en-US", As("x", "x", "main"))["data"], nullptr);
  // The two switches get different values, so the reading below would notice if they were swapped
  // or if false were dropped as though it were absent.
  EXPECT_EQ(Call("POST", "/space/config", R"({"dailySnapshot":false,"hourlySnapshot":true})", "en-US",
                 As("alice", "alice", "main"))["code"],
            "A00200");
  auto cfg = Call("GET", "/space/config", std::nullopt, "en-US", As("alice", "alice", "main"))["data"];
  EXPECT_EQ(cfg["dailySnapshot"], false);
  EXPECT_EQ(cfg["hourlySnapshot"], true);
}

// Removing the table makes the change fail inside the database rather than in a check of the
// route, and the error text then reaches the caller as it is.
TEST_F(UserRoutesTest, PrimaryChangeAnswersTheDatabaseErrorUntranslated) {
  Register("alice");
  ASSERT_TRUE(sqlite_->ExecWrite(osservice::kDBSystem, [](db::Handle& h) -> Status {
    auto r = h.Exec("DROP TABLE \"tarve_login_device\"");
    if (!r) return Err(r.error());
    return Ok();
  }));
  auto r = Post("/device/primary/change", {{"username", "alice"}, {"oldDeviceId", "a"}, {"newDeviceId", "b"}});
  EXPECT_EQ(r["code"], "A00500");
  // Looks only for the table name, because the rest of the sentence is worded by the database
  // library.
  EXPECT_NE(r["msg"].get<std::string>().find("tarve_login_device"), std::string::npos) << r.dump();
}

// An unknown target is refused before anything changes. After the transfer the search for the
// administrator finds bob in place of alice.
TEST_F(UserRoutesTest, AdministratorTransferAndReservedInfo) {
  Register("alice");
  Register("bob");
  EXPECT_EQ(Call("POST", "/admin/transfer?username=ghost")["msg"], "User does not exist");
  EXPECT_EQ(Call("POST", "/admin/transfer?username=bob")["code"], "A00200");
  // "1" is taken as true here, just as "true" is in the registration test.
  EXPECT_EQ(Call("GET", "/search/user?admin=1")["data"]["username"], "bob");
  EXPECT_EQ(Post("/info/update", {{"username", "bob"}, {"email", "b@x"}})["code"], "A00200");
  EXPECT_EQ(Call("GET", "/search/user?username=bob")["data"]["email"], "b@x");
}

// A plus sign becomes a space and each %XX becomes one byte, so "%E6%89%8B" is one character of
// three bytes. A broken escape, such as "%zz" or a cut "%4", empties the whole result: "bad%zz"
// does not give "bad".
TEST(DeviceName, DecodesAsAQueryComponent) {
  struct Case {
    std::string in, out;
  } cases[] = {{"My+Phone", "My Phone"}, {"a%20b", "a b"}, {"%E6%89%8B%E6%9C%BA", "手机"}, {"bad%zz", ""},
               {"cut%4", ""},           {"plain", "plain"}};
  for (const auto& c : cases) EXPECT_EQ(DecodeDeviceName(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tvl::userroutes
