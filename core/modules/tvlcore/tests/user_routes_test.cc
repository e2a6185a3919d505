// The account routes of the core ("/tvl/user": register, login, logout, token check,
// close) through the core's route table on a running server, against the OS
// service's real user routes (accounts with bcrypt hashes, device tokens, the
// failed-login lock-out) served in this process on their own SQLite files, a real
// nats-server carrying "user_register" to the core's own consumer, and a real
// PostgreSQL behind PgBouncer for the new spaces' tables. Both servers listen on
// 127.0.0.1; the core also on a listener marked relayed, as the relay's is.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/cache/cache.h"
#include "common/db/pg.h"
#include "common/db/testing/pg_env.h"
#include "common/natsasync/bus.h"
#include "common/natsasync/testing/nats_server.h"
#include "common/sutils/root.h"
#include "common/sutils/testing/wait.h"
#include "common/web/client.h"
#include "common/web/server.h"
#include "core/internal/application/application.h"
#include "core/internal/application/hooks.h"
#include "core/internal/gateway/gateway.h"
#include "core/internal/i18n/i18n.h"
#include "core/internal/log/log.h"
#include "core/internal/rdb/rdb.h"
#include "core/internal/rdb/testing/shared_pool.h"
#include "core/internal/tarvehttp/request.h"
#include "core/internal/tarvehttp/testing/os_settings.h"
#include "core/internal/verifier/gateway_accounts.h"
#include "core/modules/tvlcore/cmd/user/user.h"
#include "core/modules/tvlcore/middleware.h"
#include "core/modules/tvlcore/pkg/coreasync/coreasync.h"
#include "core/modules/tvlcore/tests/program_call.h"
#include "core/modules/tvlcore/tvlcore.h"
#include "os/cmd/i18n.h"
#include "os/cmd/user/routes_user.h"
#include "os/internal/osservice/setting/setting_handler.h"
#include "os/internal/osservice/sqlite/sqlite_handler.h"
#include "os/internal/osservice/user/user_handler.h"

namespace tvl::core::tvlcore {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using H = std::vector<std::pair<std::string, std::string>>;
using testutil::Call;
using testutil::Got;

// The start of the test clock, in milliseconds as kDay below shows. now_ begins here, and both the
// OS user handler and the core's cache read now_, so token expiries are measured from this value
// and not from the machine's time.
constexpr int64_t kStart = 1'800'000'000'000;
// 86,400,000 ms. Adding it to now_ moves the OS service and the cache a day on together, without
// waiting.
constexpr int64_t kDay = 24LL * 3600 * 1000;
// What the OS service's uuid route answers as this appliance's identity. Its hex letters are lower
// case on purpose: the binding test sends the same digits in capitals and expects a refusal.
const std::string kApplianceUUID = "5b0e6f3c2a9d4e71b8c0d1e2f3a4b5c6";

// Keeps the core log's lines.
class LogLines : public log::LineSink {
 public:
  // Locked because handlers log from server threads. The pieces are joined into one text, so a
  // search covers all that was logged, whichever call wrote it.
  void Write(std::string_view e) override {
    std::lock_guard lk(mu);
    text.append(e);
  }
  std::mutex mu;
  std::string text;
};

// Each test gets its own root directory, OS service and core server. Requests go from client_ over
// HTTP to the core, whose handlers call the OS service at os_base_. What happens on the way is
// written to journal_: OS routes reached, enrolments, sync calls and clean-ups. Tests steer both
// services through now_, mode_ and uuid_unknown_, which are read anew on use, so a change takes
// effect without a restart.
class UserRoutesTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The catalogues must be loaded before any message text
  // is compared.
  static void SetUpTestSuite() {
    i18n::Init();
    cmd::InitCatalogues();  // the OS service's own messages, as it answers them
  }
  // The order matters: the root is set before the OS service opens its database, os_base_ is known
  // before the core's settings point at it, and the check, user and hook environments are in place
  // before the server starts, so no request meets a half-set one.
  void SetUp() override {
    // A writable array, since mkdtemp puts the directory's real name in place of the X's. TearDown
    // removes that directory with everything in it.
    char tmpl[] = "/tmp/tvl-core-users-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    scoped_root_.emplace(root_);
    StartOS();
    os_settings_.emplace(os_base_, 10s);

    // The login check and the user handlers share verifier_, and with it cache_. A logout or close
    // handled by one is therefore seen by the other's next token check.
    CheckEnv checks;
    checks.verifier = &verifier_;
    checks.mode = [this] { return mode_.load(); };
    SetCheckEnv(checks);
    user::Env env;
    env.mode = [this] { return mode_.load(); };
    env.verifier = &verifier_;
    // Only recorded. The registration tests look for "sync" right after the answer, without
    // waiting, so the hook has to run before the handler answers.
    env.sync = [this] { Note("sync"); };
    env.remove_user_other_data = [this](const std::string& u) -> Status {
      Note("remove data " + u);
      return Ok();
    };
    // The handlers' background tasks, joined before the fixture goes.
    env.spawn = [this](std::function<void()> f) {
      // Handlers call this from server threads, hence the lock. The jthread starts the task at
      // once, and tasks_ holds it until TearDown joins it.
      std::lock_guard lk(mu_);
      tasks_.emplace_back(std::move(f));
    };
    user::SetEnv(env);
    // Closing a user's shares is only noted and reported as done. The hooks stay installed as long
    // as hooks_ holds them.
    application::HookSet hooks;
    hooks.share_close_user = [this](const std::string& u) -> Status {
      Note("close shares " + u);
      return Ok();
    };
    hooks_.emplace(std::move(hooks));

    auto app = BuildApp();
    server_ = std::make_unique<web::Server>(app);
    // Port 0 lets the system pick a free port, so runs side by side do not collide; the chosen one
    // comes back in the result.
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port.has_value());
    // The same server and routes on a second port, whose requests carry the relayed mark. Only the
    // base address given to Post decides which way a request comes in.
    auto relayed = server_->Listen("127.0.0.1", 0, {.mark_tunnelled = true});
    ASSERT_TRUE(relayed.has_value());
    server_->Start();
    core_ = "http://127.0.0.1:" + std::to_string(*port);
    relayed_ = "http://127.0.0.1:" + std::to_string(*relayed);
  }
  // Stops things in the order of their use: the core's server first, so no handler can spawn more
  // work, then the background tasks, which may still use the hooks and call the OS service, then
  // the hooks and environments, the OS server, its database and last the files.
  void TearDown() override {
    server_->Shutdown(2s);
    {
      // The threads are moved out under the lock but joined after it is released, when this vector
      // goes. A running task may call Note, which takes mu_, so joining with mu_ held would
      // deadlock.
      std::vector<std::jthread> tasks;
      {
        std::lock_guard lk(mu_);
        tasks = std::move(tasks_);
      }
    }  // joined
    hooks_.reset();
    user::SetEnv({});
    SetCheckEnv({});
    os_settings_.reset();
    os_server_->Shutdown(2s);
    (void)sqlite_->Destroy();
    scoped_root_.reset();
    std::filesystem::remove_all(root_);
  }

  // The OS service: its real user routes, the device uuid and the app enrolment.
  void StartOS() {
    sqlite_ = std::make_shared<osservice::Sqlite3Handler>();
    ASSERT_TRUE(sqlite_->Init());
    // The handler takes its time from now_, so the expiry of the tokens it issues follows the test
    // clock. Accounts and settings share one SQLite handler.
    users_ = std::make_shared<osservice::UserHandler>(
        sqlite_, nullptr, std::make_shared<osservice::SettingSqliteHandler>(sqlite_), [this] { return now_.load(); }, 4);
    ASSERT_TRUE(users_->Init());
    auto app = std::make_shared<web::App>();
    // Runs for every route of this app and writes "os " and the path to the journal. OSCalled
    // searches for these entries to show whether the core asked the OS service at all.
    app->Use([this](web::Context& c) { Note("os " + c.Path()); });
    userroutes::Deps d;
    d.users = [this] { return users_; };
    userroutes::RegisterUserRoutesWith(app->Group("/os").Group(userroutes::kGroupUser), std::move(d));
    // A failure is told by the "code" in the body, with HTTP status 200 either way. The unknown
    // answer also has null data, so the core has no uuid to compare with.
    app->GET("/os/device/uuid", [this](web::Context& c) {
      if (uuid_unknown_) return c.JSON(200, json{{"code", "A00500"}, {"data", nullptr}, {"msg", "no identity"}});
      c.JSON(200, json{{"code", "A00200"}, {"data", kApplianceUUID}, {"msg", "ok"}});
    });
    // Two preset apps, so an enrolment for n new spaces lists 2 × n entries, app by app.
    app->GET("/os/app/preset/list", [](web::Context& c) {
      c.JSON(200, json{{"code", "A00200"}, {"data", {{{"appCode", "pagewell"}}, {{"appCode", "tarvellecore"}}}}, {"msg", "ok"}});
    });
    // Turns the enrolment's array into one journal line, such as "enrol pagewell:nick01/main
    // pagewell:nick01/private ...", in the order sent. A body that is no array leaves just
    // "enrol", which matches no expected line.
    app->POST("/os/app/user/add", [this](web::Context& c) {
      auto body = c.ReadJSON();
      std::string line = "enrol";
      if (body && body->is_array()) {
        for (const auto& u : *body) line += " " + u.value("appCode", "") + ":" + u.value("username", "") + "/" + u.value("namespace", "");
      }
      Note(line);
      c.JSON(200, json{{"code", "A00200"}, {"data", nullptr}, {"msg", "ok"}});
    });
    os_server_ = std::make_unique<web::Server>(app);
    auto port = os_server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port.has_value());
    os_server_->Start();
    os_base_ = "http://127.0.0.1:" + std::to_string(*port);
  }

  // Called from both servers' threads, from background tasks and from the bus consumer's requests,
  // so each access to the journal is locked.
  void Note(std::string s) {
    std::lock_guard lk(mu_);
    journal_.push_back(std::move(s));
  }
  // Returns a copy, so a caller can walk it while requests add more entries.
  std::vector<std::string> Journal() {
    std::lock_guard lk(mu_);
    return journal_;
  }
  // Starts a new window: what a test finds afterwards was caused by the steps after this call, not
  // by earlier registrations or logins.
  void ClearJournal() {
    std::lock_guard lk(mu_);
    journal_.clear();
  }
  // Matches a whole entry, not a part of one, against the journal as it is now. Effects of
  // background work have to be polled for with WaitUntil.
  bool Noted(const std::string& s) {
    auto j = Journal();
    return std::find(j.begin(), j.end(), s) != j.end();
  }

  // A json value holding a string is sent as its raw text, anything else is serialised. json("[")
  // thus sends a lone bracket, which lets the tables mix well-formed and broken bodies. An empty
  // base means the core's plain listener.
  Got Post(const std::string& path, const json& body, H headers = {}, const std::string& base = "") {
    return Call(client_, base.empty() ? core_ : base, "POST", path, headers, body.is_string() ? body.get<std::string>() : body.dump());
  }
  Got Register(const std::string& name, const std::string& pw, H headers = {}, const std::string& base = "") {
    return Post("/tvl/user/register", {{"username", name}, {"password", pw}}, std::move(headers), base);
  }
  // Registers and logs in on `device`; the token.
  std::string Account(const std::string& name, const std::string& pw, const std::string& device) {
    // The expectations here and in LoginOn do not stop the test. A failure shows as an empty
    // token, which callers assert on before they go on.
    auto r = Register(name, pw);
    EXPECT_EQ(r.json.value("code", ""), "A00200") << r.json.dump();
    return LoginOn(name, pw, device);
  }
  std::string LoginOn(const std::string& name, const std::string& pw, const std::string& device) {
    auto in = Post("/tvl/user/login", {{"username", name}, {"password", pw}}, {{"x-device-id", device}});
    EXPECT_EQ(in.json.value("code", ""), "A00200") << in.json.dump();
    // The code is looked at first because a refused answer may have null data, and value() throws
    // on anything but an object.
    return in.json.value("code", "") == "A00200" ? in.json["data"].value("token", "") : "";
  }
  // A guarded request of the device: the token check's answer code.
  std::string GuardedCode(const std::string& name, const std::string& token, const std::string& device) {
    // The token check passes the same login check as other guarded routes and has no lasting
    // effect on the account beyond renewal. A pass also leaves the token and device pair in the
    // cache, which the logout and close tests rely on.
    return Post("/tvl/user/token/validate", {{"username", name}}, {{"x-token", token}, {"x-device-id", device}})
        .json.value("code", "");
  }

  std::string root_;
  std::optional<sutils::ScopedRoot> scoped_root_;
  // Atomic, as server threads read it while the test moves it. It is declared before users_ and
  // cache_, whose clocks call it.
  std::atomic<int64_t> now_{kStart};
  std::atomic<osconst::Mode> mode_{osconst::kModeNormal};
  std::atomic<bool> uuid_unknown_{false};
  std::shared_ptr<osservice::Sqlite3Handler> sqlite_;
  std::shared_ptr<osservice::UserHandler> users_;
  std::unique_ptr<web::Server> os_server_;
  std::string os_base_;
  std::optional<tarvehttp::testing::ScopedOSSettings> os_settings_;
  // Runs on the same clock as the OS service, so cached tokens and stored ones age together.
  cache::Cache cache_{cache::Cache::Options{.now = [this] { return now_.load(); }}};
  // Built on cache_ and so declared after it, since members are initialised in order of
  // declaration. The function given last runs its task at once on the calling thread.
  verifier::Verifier verifier_{cache_, verifier::NewGatewayAccounts(), [](std::function<void()> f) { f(); }};
  std::optional<application::ScopedHooks> hooks_;
  std::unique_ptr<web::Server> server_;
  std::string core_, relayed_;
  web::Client client_;
  // Guards journal_ and tasks_, both written from server threads.
  std::mutex mu_;
  std::vector<std::string> journal_;
  std::vector<std::jthread> tasks_;
};

// Compares the full path as the OS app sees it, with its "/os" prefix. It works on a copy of the
// journal, so the caller chooses the moment that is judged.
bool OSCalled(const std::vector<std::string>& journal, const std::string& path) {
  return std::find(journal.begin(), journal.end(), "os " + path) != journal.end();
}

// Every check of a registration before the OS service hears of it: the lengths as
// sent (in bytes), the name's form once lower-cased, the body's form. A refused
// request reaches no OS route.
TEST_F(UserRoutesTest, RegistrationAsOneTable) {
  // One string on each side of the upper limits: 20 bytes pass for a name and 21 do not, 40 pass
  // for a password and 41 do not. The lower limits, 6 and 8, are met by the literal rows.
  const std::string n20(20, 'n'), n21(21, 'n'), p40(40, 'p'), p41(41, 'p');
  // The rows run in order against one OS service: the last is refused as taken only because the
  // first registered "abcdef". Each badly formed name has an allowed length, so it is the form
  // that refuses it: "ab..cd" is 6 bytes, and the four Chinese characters take 3 bytes each in
  // UTF-8, 12 in all.
  struct Case {
    std::string name;
    std::string body;
    std::string code, key;  // key "": no message checked
  } cases[] = {
      {"6-byte name, 8-byte password", R"({"username":"abcdef","password":"12345678"})", "A00200", ""},
      {"20-byte name, 40-byte password", json{{"username", n20}, {"password", p40}}.dump(), "A00200", ""},
      {"5-byte name", R"({"username":"abcde","password":"12345678"})", "A00400", "error.user.username_len_incorrect"},
      {"21-byte name", json{{"username", n21}, {"password", "12345678"}}.dump(), "A00400",
       "error.user.username_len_incorrect"},
      {"empty name", R"({"username":"","password":"12345678"})", "A00400", "error.user.username_len_incorrect"},
      {"7-byte password", R"({"username":"abcdeg","password":"1234567"})", "A00400", "error.user.pwd_len_incorrect"},
      {"41-byte password", json{{"username", "abcdeh"}, {"password", p41}}.dump(), "A00400",
       "error.user.pwd_len_incorrect"},
      {"a blank in the name", R"({"username":"ab cdef","password":"12345678"})", "A00400", "error.common.param_err"},
      {"a path in the name", R"({"username":"../etc/x","password":"12345678"})", "A00400", "error.common.param_err"},
      {"two dots", R"({"username":"ab..cd","password":"12345678"})", "A00400", "error.common.param_err"},
      {"leading dash", R"({"username":"-abcdef","password":"12345678"})", "A00400", "error.common.param_err"},
      {"a quote", R"({"username":"ab\"cdef","password":"12345678"})", "A00400", "error.common.param_err"},
      {"not ASCII (12 bytes)", R"({"username":"名字名字","password":"12345678"})", "A00400", "error.common.param_err"},
      {"not JSON", "username=abcdef", "A00400", "error.common.param_err"},
      {"not an object", R"(["abcdef","12345678"])", "A00400", "error.common.param_err"},
      {"a number for the name", R"({"username":123456,"password":"12345678"})", "A00400", "error.common.param_err"},
      {"taken (the OS service refuses)", R"({"username":"abcdef","password":"12345678"})", "A00500", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearJournal();
    // The body goes out as written, broken rows included. The language is fixed so that the
    // message can be compared with the English catalogue.
    auto got = Post("/tvl/user/register", json(c.body), {{"Accept-Language", "en-US"}});
    // A refusal is no HTTP error: the status stays 200 and the verdict is in "code".
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.json.value("code", ""), c.code) << got.json.dump();
    EXPECT_TRUE(got.json.contains("data") && got.json["data"].is_null()) << got.json.dump();
    if (!c.key.empty()) {
      EXPECT_EQ(got.json.value("msg", ""), i18n::Tr("en-US", c.key));
    }
    // "A00400" is the core's own refusal; both "A00200" and "A00500" need an answer from the OS
    // service. The journal is read here, before the direct call below adds the same entry.
    const bool asked = OSCalled(Journal(), "/os/user/register");
    EXPECT_EQ(asked, c.code != "A00400") << "the OS service is asked only for a request that passed";
    if (c.code == "A00500") {
      // The OS service's own message, as it gives it to the caller's language.
      auto direct = Call(client_, os_base_, "POST", "/os/user/register", {{"Accept-Language", "en-US"}}, c.body);
      // The same body sent straight to the OS service is refused for the same reason, so equal
      // texts show that the core passes the message on unchanged.
      EXPECT_EQ(got.json.value("msg", ""), direct.json.value("msg", ""));
      EXPECT_NE(got.json.value("msg", ""), "");
    }
    if (c.code == "A00200") {
      EXPECT_TRUE(Noted("sync"));
    }
  }
}

// A name is stored lower-cased and logs in in any case; contact fields lose their
// blanks; the password goes on as sent.
TEST_F(UserRoutesTest, AMixedCaseNameIsStoredLowerCasedAndLogsInInAnyCase) {
  // The password is 11 bytes with its outer blanks and 9 without. Both lengths are allowed, so a
  // trimmed password would register unnoticed; only the logins below tell the two apart.
  auto reg = Post("/tvl/user/register",
                  {{"username", "Alice01"}, {"password", " pass word "}, {"mobile", " 13800000000\t"}, {"email", " a@b.c "}});
  ASSERT_EQ(reg.json.value("code", ""), "A00200") << reg.json.dump();
  auto info = gateway::SearchUser("alice01", false);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Username, "alice01");
  EXPECT_EQ(info->Mobile, "13800000000");
  EXPECT_EQ(info->Email, "a@b.c");
  // This lookup compares names exactly, so a miss shows that the name was not kept as typed.
  // Logins in other cases work because the login route lower-cases the name first.
  EXPECT_FALSE(gateway::SearchUser("Alice01", false).has_value());
  for (const std::string as : {"ALICE01", "alice01", "aLiCe01"}) {
    SCOPED_TRACE(as);
    auto in = Post("/tvl/user/login", {{"username", as}, {"password", " pass word "}}, {{"x-device-id", "phone"}});
    ASSERT_EQ(in.json.value("code", ""), "A00200") << in.json.dump();
    EXPECT_EQ(in.json["data"].value("username", ""), "alice01");
    EXPECT_FALSE(in.json["data"].value("token", "").empty());
    // In milliseconds on the test clock, which still stands at kStart, so any real lifetime puts
    // the expiry above it.
    EXPECT_GT(in.json["data"].value("expireAt", int64_t{0}), kStart);
  }
  auto trimmed = Post("/tvl/user/login", {{"username", "alice01"}, {"password", "pass word"}}, {{"x-device-id", "phone"}});
  EXPECT_EQ(trimmed.json.value("code", ""), "A00500") << "the password is not trimmed";
  // Login's own parameter checks, before the OS service.
  for (const std::string body : {R"({"username":"alice01"})", R"({"password":"x"})", "[1]", "{"}) {
    // The four bodies lack the password, lack the name, are an array and are cut-off JSON.
    // Clearing the journal each time ties the missing OS call to this body.
    ClearJournal();
    auto r = Post("/tvl/user/login", json(body), {{"x-device-id", "phone"}});
    EXPECT_EQ(r.json.value("code", ""), "A00400") << body;
    EXPECT_FALSE(OSCalled(Journal(), "/os/user/login")) << body;
  }
}

// The login sends the device, its name, the user agent and the caller's address that
// the OS service records; the device is what the client claimed, never an identity
// header of its own that reached the handler.
TEST_F(UserRoutesTest, LoginRecordsTheClaimedDeviceItsNameAgentAndAddress) {
  // The first login is on another device, so the account has two and the checks below can tell the
  // laptop's record from the tablet's.
  ASSERT_FALSE(Account("carol1", "carol-pw", "tablet").empty());
  // Asks the OS service's handler directly, past the core, and keys its records by device id. It
  // is called after the login, since it gives the state at the time of the call.
  auto devices = [&] {
    std::map<std::string, osentity::UserLoginDeviceResp> out;
    for (const auto& d : users_->GetLoginDevices("carol1")) out[d.LoginDevice] = d;
    return out;
  };
  auto in = Post("/tvl/user/login", {{"username", "carol1"}, {"password", "carol-pw"}},
                 {{"x-device-id", "laptop"}, {"x-device-name", "Carol's laptop"}, {"User-Agent", "tester/1.0"}});
  ASSERT_EQ(in.json.value("code", ""), "A00200") << in.json.dump();
  auto d = devices();
  ASSERT_TRUE(d.contains("laptop"));
  EXPECT_EQ(d["laptop"].LoginDeviceName, "Carol's laptop");
  EXPECT_EQ(d["laptop"].LoginUserAgent, "tester/1.0");
  // The request comes over loopback and names no other client address, so the connection's own
  // address is recorded.
  EXPECT_EQ(d["laptop"].LoginIP, "127.0.0.1");
  // The token is the laptop's: the tablet's device id does not carry it.
  const std::string token = in.json["data"].value("token", "");
  // The same token and name are sent twice and only the device differs, so the refusal can come
  // from nothing but the token's tie to its device.
  EXPECT_EQ(GuardedCode("carol1", token, "laptop"), "A00200");
  EXPECT_EQ(GuardedCode("carol1", token, "tablet"), "A00401");
}

// Mode 10 refuses before anything; in mode 2 the first account (the administrator)
// comes only from the local network, then anyone may register as in every mode.
TEST_F(UserRoutesTest, ModeDecidesWhoMayRegister) {
  mode_ = osconst::kModeAbnormal;
  ClearJournal();
  auto abnormal = Register("dora01", "dora-pw1", {{"Accept-Language", "en-US"}});
  EXPECT_EQ(abnormal.json.value("code", ""), "A00500");
  EXPECT_EQ(abnormal.json.value("msg", ""), "The system is in abnormal mode and cannot perform this operation");
  // Looks for any OS call, not just the registration, so even a lookup made ahead of the refusal
  // would fail the test.
  for (const auto& line : Journal()) EXPECT_FALSE(line.starts_with("os ")) << line;

  mode_ = osconst::kModeInitial;
  // The two ways of being outside are tried one at a time. The relayed request comes from loopback
  // and has no address header, so only the listener's mark can refuse it; the other uses the plain
  // listener and is refused for the address in X-Real-IP.
  struct Case {
    std::string name, base;
    H headers;
  } refused[] = {
      {"over the relayed listener", relayed_, {}},
      {"from outside the local network", core_, {{"X-Real-IP", "203.0.113.7"}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ClearJournal();
    H h = c.headers;
    h.emplace_back("Accept-Language", "en-US");
    auto got = Register("dora01", "dora-pw1", h, c.base);
    EXPECT_EQ(got.json.value("code", ""), "A00403") << got.json.dump();
    EXPECT_EQ(got.json.value("msg", ""), "Permission denied");
    EXPECT_FALSE(OSCalled(Journal(), "/os/user/register"));
  }
  // The refused attempts left no account, so the local registration that follows is still the
  // first one. The same name is used throughout, and a leftover would make it fail as taken.
  EXPECT_FALSE(gateway::SearchUser("dora01", false).has_value());
  auto local = Register("dora01", "dora-pw1", {{"X-Real-IP", "192.168.77.20"}});
  ASSERT_EQ(local.json.value("code", ""), "A00200") << local.json.dump();
  ASSERT_TRUE(gateway::SearchUser("dora01", true).has_value()) << "the first account is the administrator";
  // With an administrator the appliance takes registrations from anywhere.
  EXPECT_EQ(Register("erin01", "erin-pw1", {}, relayed_).json.value("code", ""), "A00200");
  // Repeats the outside address that was refused above. The mode has not been changed by the test,
  // so the difference is the administrator that now exists.
  EXPECT_EQ(Register("fred01", "fred-pw1", {{"X-Real-IP", "203.0.113.7"}}).json.value("code", ""), "A00200");
}

// Every message the account routes answer by key, in the default language and in
// English, as the account API's table gives them.
TEST_F(UserRoutesTest, MessagesInChineseAndEnglish) {
  // Done while the mode is still normal, because the rows below change it, and one of them sets
  // the mode that refuses registration.
  const std::string token = Account("gina01", "gina-pw1", "phone");
  ASSERT_FALSE(token.empty());
  const H login{{"x-token", token}, {"x-device-id", "phone"}};
  // The texts are written out rather than taken from the catalogue, so a changed translation fails
  // here. Each row is a refusal and changes no account, which is why it can be sent once per
  // language and why the order of the rows does not matter.
  struct Case {
    std::string name, path, body;
    H headers;
    osconst::Mode mode;
    std::string code, zh, en;
  } cases[] = {
      {"name length", "/tvl/user/register", R"({"username":"abc","password":"12345678"})", {}, 3, "A00400",
       "用户名长度应该在6-20位之间", "Username length should be between 6 and 20 characters"},
      {"password length", "/tvl/user/register", R"({"username":"abcdef","password":"1"})", {}, 3, "A00400",
       "密码长度应该在8-40位之间", "Password length should be between 8 and 40 characters"},
      {"parameter", "/tvl/user/register", "[", {}, 3, "A00400", "参数错误", "Parameter error"},
      {"abnormal mode", "/tvl/user/register", R"({"username":"abcdef","password":"12345678"})", {}, 10, "A00500",
       "系统处于异常模式，无法执行此操作", "The system is in abnormal mode and cannot perform this operation"},
      {"another user", "/tvl/user/close", R"({"username":"someone","password":"gina-pw1"})", login, 3, "A00400",
       "不能注销其他用户", "Cannot deactivate other users"},
      {"binding", "/tvl/user/login", R"({"username":"gina01","password":"gina-pw1"})", {{"x-uuid", "other"}}, 3,
       "A00996", "客户端绑定ID错误", "Client binding ID is incorrect"},
      {"token of another name", "/tvl/user/token/validate", R"({"username":"GINA01"})", login, 3, "A00401",
       "登录已过期，请重新登录", "Login session has expired, please log in again"},
  };
  for (const auto& c : cases) {
    // Set for each row, so the abnormal mode does not carry over to the rows after it.
    mode_ = c.mode;
    for (const auto& [lang, want] : {std::pair{std::string("zh-CN"), c.zh}, std::pair{std::string("en-US"), c.en}}) {
      SCOPED_TRACE(c.name + " " + lang);
      H h = c.headers;
      h.emplace_back("Accept-Language", lang);
      auto got = Post(c.path, json(c.body), h);
      EXPECT_EQ(got.json.value("code", ""), c.code) << got.json.dump();
      EXPECT_EQ(got.json.value("msg", ""), want);
    }
  }
}

// The client's binding: none sent is never refused, the appliance's own passes,
// another answers "A00996"; an appliance uuid the OS service cannot give skips the
// check. Alike at login and at the token check.
TEST_F(UserRoutesTest, ClientBindingAtLoginAndTokenCheck) {
  const std::string token = Account("hank01", "hank-pw1", "phone");
  ASSERT_FALSE(token.empty());
  // The third and the last row send the same foreign uuid. The third is refused; the last passes
  // only because the OS service gives no uuid then. The row in capitals shows that the binding is
  // compared exactly, without folding case.
  struct Case {
    std::string name, uuid;
    bool unknown;
    std::string code;
  } cases[] = {
      {"no binding", "", false, "A00200"},
      {"the appliance's", kApplianceUUID, false, "A00200"},
      {"another appliance's", "0f0f0f0f0f0f4f0f8f0f0f0f0f0f0f0f", false, "A00996"},
      {"the appliance's in capitals", "5B0E6F3C2A9D4E71B8C0D1E2F3A4B5C6", false, "A00996"},
      {"unknown appliance uuid", "0f0f0f0f0f0f4f0f8f0f0f0f0f0f0f0f", true, "A00200"},
  };
  std::string current = token;  // each login of the device replaces its token
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier rows have already had the uuid from the OS service, so the last row also shows
    // that a remembered one is not used once the service cannot give it.
    uuid_unknown_ = c.unknown;
    H bound;
    if (!c.uuid.empty()) bound.emplace_back("x-uuid", c.uuid);
    H h = bound;
    h.emplace_back("x-device-id", "phone");
    auto in = Post("/tvl/user/login", {{"username", "hank01"}, {"password", "hank-pw1"}}, h);
    EXPECT_EQ(in.json.value("code", ""), c.code) << in.json.dump();
    // A refused login issues no token and leaves the previous one valid. The check below then
    // sends a good token, so its "A00996" can only come from the binding.
    if (in.json.value("code", "") == "A00200") current = in.json["data"].value("token", "");
    h = bound;
    h.emplace_back("x-token", current);
    h.emplace_back("x-device-id", "phone");
    auto check = Post("/tvl/user/token/validate", {{"username", "hank01"}}, h);
    EXPECT_EQ(check.json.value("code", ""), c.code) << check.json.dump();
  }
}

// A token check answers at once and renews the token in the background: the OS
// service and the cache then hold the new expiry. Names compare by their bytes.
TEST_F(UserRoutesTest, TokenCheckRenewsInTheBackgroundAndComparesTheNameAsSent) {
  const std::string token = Account("ivan01", "ivan-pw1", "phone");
  ASSERT_FALSE(token.empty());
  // Asks the OS service's handler directly, past the core and its cache, so it shows the stored
  // expiry.
  auto at_os = [&] { return users_->ValidateToken({"phone", token}); };
  ASSERT_TRUE(at_os().has_value());
  const int64_t first = at_os()->ExpireAt;
  // The token has to outlive this day for the check to pass, and the step makes a renewed expiry
  // differ clearly from the first.
  now_ += kDay;  // a day later the client checks its token
  const H login{{"x-token", token}, {"x-device-id", "phone"}, {"x-device-name", "Ivan's phone"},
                {"User-Agent", "phone-app/2"}};
  auto ok = Post("/tvl/user/token/validate", {{"username", "ivan01"}}, login);
  ASSERT_EQ(ok.json.value("code", ""), "A00200") << ok.json.dump();
  EXPECT_TRUE(ok.json["data"].is_null());
  // The answer does not wait for the renewal, so the stored expiry is polled. It is read twice in
  // the condition, the first time to make sure there is a token.
  ASSERT_TRUE(sutils::testing::WaitUntil([&] { return at_os() && at_os()->ExpireAt > first; }, 20s))
      << "renewed at the OS service";
  const int64_t renewed = at_os()->ExpireAt;
  // An hour of slack: with kDay at 86,400,000 ms, the new expiry must be at least 82,800,000 ms
  // past the first.
  EXPECT_GE(renewed, first + kDay - 3600'000) << "about a day later than the first expiry";
  // A wait of its own, since the cached entry need not change at the same moment as the stored
  // one. The key is made of token and device, and the entry must hold exactly the expiry stored by
  // the OS service.
  ASSERT_TRUE(sutils::testing::WaitUntil(
      [&] {
        auto hit = cache_.Get<verifier::TokenDeviceCache>(verifier::Verifier::TokenKey(token, "phone"));
        return hit && hit->ExpireAt == renewed && hit->Username == "ivan01";
      },
      20s))
      << "the cache holds the new expiry";
  for (const auto& d : users_->GetLoginDevices("ivan01")) {
    if (d.LoginDevice == "phone") {
      // The login in Account sent no device name, so this name can only have come with the token
      // check.
      EXPECT_EQ(d.LoginDeviceName, "Ivan's phone");
    }
  }

  // A body that cannot be parsed is a parameter error, while a parsed one with a missing or
  // different name counts as not logged in. "IVAN01" is refused although a login with it would
  // work, since the token check does not lower-case.
  struct Case {
    std::string name, body;
    H headers;
    std::string code;
  } cases[] = {
      {"the name in capitals", R"({"username":"IVAN01"})", login, "A00401"},
      {"another name", R"({"username":"ivan02"})", login, "A00401"},
      {"no name", R"({})", login, "A00401"},
      {"not a body", "nope", login, "A00400"},
      {"no token", R"({"username":"ivan01"})", {}, "A00401"},
      {"a token of nobody", R"({"username":"ivan01"})", {{"x-token", "forged"}, {"x-device-id", "phone"}}, "A00401"},
      {"token and device in the query", R"({"username":"ivan01"})", {}, "A00200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is picked out by the word "query" in its name, so renaming it changes the request.
    // It sends no headers, which leaves the query as the only source of token and device.
    const std::string path = c.name.find("query") != std::string::npos
                                 ? "/tvl/user/token/validate?token=" + token + "&deviceId=phone"
                                 : "/tvl/user/token/validate";
    auto got = Post(path, json(c.body), c.headers);
    EXPECT_EQ(got.json.value("code", ""), c.code) << got.json.dump();
  }
}

// A logout by header and one by query both end the device's login: its next guarded
// request is refused, at the OS service and in the cache; another device stays in.
TEST_F(UserRoutesTest, LogoutByHeaderAndByQueryBothEndTheLogin) {
  // This device is never logged out. It shows at the end that a logout ends one device's login and
  // not the whole account's.
  const std::string kept = Account("judy01", "judy-pw1", "keep");
  ASSERT_FALSE(kept.empty());
  ASSERT_EQ(GuardedCode("judy01", kept, "keep"), "A00200");
  struct Case {
    std::string name;
    bool by_query;
  } cases[] = {{"by header", false}, {"by query", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each way of logging out has its own device, so the second login replaces no token of the
    // first.
    const std::string device = c.by_query ? "dev-q" : "dev-h";
    const std::string token = LoginOn("judy01", "judy-pw1", device);
    ASSERT_FALSE(token.empty());
    ASSERT_EQ(GuardedCode("judy01", token, device), "A00200");  // cached now
    // The query form sends neither header, so it passes only if the route reads both values from
    // the query.
    Got out = c.by_query ? Post("/tvl/user/logout?token=" + token + "&deviceId=" + device, json::object())
                         : Post("/tvl/user/logout", json::object(), {{"x-token", token}, {"x-device-id", device}});
    EXPECT_EQ(out.json.value("code", ""), "A00200") << out.json.dump();
    // The cache is looked at first, then the OS service, and the core's answer last, because a
    // guarded request goes through the cache itself and could change what it holds.
    EXPECT_FALSE(cache_.Has(verifier::Verifier::TokenKey(token, device)));
    EXPECT_FALSE(users_->ValidateToken({device, token}).has_value());
    EXPECT_EQ(GuardedCode("judy01", token, device), "A00401");
  }
  // Without this the kept token could pass from its cached pair alone, even if the OS service had
  // dropped it with the others.
  cache_.Delete(verifier::Verifier::TokenKey(kept, "keep"));  // asked at the OS service again
  EXPECT_EQ(GuardedCode("judy01", kept, "keep"), "A00200");
}

// Closing: only one's own account; a wrong password leaves everything; the right one
// removes the account and every cached token of it, and starts the clean-ups.
TEST_F(UserRoutesTest, CloseOnlyOnesOwnAccountWithItsPassword) {
  // Registered first and so made the administrator. That leaves "liam01" an ordinary member whose
  // account can be closed, and gives the refusal for an administrator someone to try it on.
  ASSERT_FALSE(Account("kate01", "kate-pw1", "admin-phone").empty());  // the administrator
  const std::string phone = Account("liam01", "liam-pw1", "phone");
  const std::string laptop = LoginOn("liam01", "liam-pw1", "laptop");
  ASSERT_FALSE(phone.empty());
  ASSERT_FALSE(laptop.empty());
  // Puts both devices' pairs in the cache, so the close has more than the calling device's own to
  // remove.
  ASSERT_EQ(GuardedCode("liam01", phone, "phone"), "A00200");
  ASSERT_EQ(GuardedCode("liam01", laptop, "laptop"), "A00200");
  const H as_liam{{"x-token", phone}, {"x-device-id", "phone"}, {"Accept-Language", "en-US"}};
  auto close = [&](const json& body) { return Post("/tvl/user/close", body, as_liam); };

  ClearJournal();
  // The password is right for the named account, so the refusal rests on the name not being the
  // caller's.
  auto other = close({{"username", "kate01"}, {"password", "kate-pw1"}});
  EXPECT_EQ(other.json.value("code", ""), "A00400");
  EXPECT_EQ(other.json.value("msg", ""), "Cannot deactivate other users");
  // The name is compared with that of the login as it was sent. Close does not fold case, though
  // login does.
  EXPECT_EQ(close({{"username", "LIAM01"}, {"password", "liam-pw1"}}).json.value("code", ""), "A00400")
      << "the name as the login check gave it";
  EXPECT_FALSE(OSCalled(Journal(), "/os/user/close"));
  // One body lacks the password and the other the name; either is refused as a parameter error.
  for (const auto& b : {json{{"username", "liam01"}}, json{{"password", "x"}}}) {
    EXPECT_EQ(close(b).json.value("code", ""), "A00400") << b.dump();
  }

  auto wrong = close({{"username", "liam01"}, {"password", "not-liams"}});
  EXPECT_EQ(wrong.json.value("code", ""), "A00500");
  // The OS service's own words (a failed attempt with the attempts left), not a key.
  EXPECT_NE(wrong.json.value("msg", ""), "");
  // The catalogue's keys start with "error.", so finding that in the answer would mean an
  // untranslated key had been passed on.
  EXPECT_EQ(wrong.json.value("msg", "").find("error."), std::string::npos) << wrong.json.dump();
  EXPECT_FALSE(Noted("close shares liam01"));
  EXPECT_TRUE(gateway::SearchUser("liam01", false).has_value());
  // The cache lost the pairs before the OS service refused; the tokens still hold.
  EXPECT_EQ(GuardedCode("liam01", phone, "phone"), "A00200");
  EXPECT_EQ(GuardedCode("liam01", laptop, "laptop"), "A00200");

  // The administrator logs in afresh for this, with the right name and password, so nothing but
  // the account's role is left as the reason to refuse.
  auto admin_close = Post("/tvl/user/close", {{"username", "kate01"}, {"password", "kate-pw1"}},
                          {{"x-token", LoginOn("kate01", "kate-pw1", "admin-phone")}, {"x-device-id", "admin-phone"}});
  EXPECT_EQ(admin_close.json.value("code", ""), "A00500") << "the OS service keeps its administrator";
  EXPECT_TRUE(gateway::SearchUser("kate01", true).has_value());

  // Drops the entries of the refused attempts, so the clean-ups found below belong to the close
  // that succeeded.
  ClearJournal();
  auto done = close({{"username", "liam01"}, {"password", "liam-pw1"}});
  ASSERT_EQ(done.json.value("code", ""), "A00200") << done.json.dump();
  EXPECT_FALSE(gateway::SearchUser("liam01", false).has_value());
  EXPECT_FALSE(cache_.Has(verifier::Verifier::TokenKey(phone, "phone")));
  EXPECT_FALSE(cache_.Has(verifier::Verifier::TokenKey(laptop, "laptop")));
  EXPECT_EQ(GuardedCode("liam01", phone, "phone"), "A00401");
  EXPECT_EQ(GuardedCode("liam01", laptop, "laptop"), "A00401");
  // Checked without waiting: the shares are closed before the answer is sent. The removal of the
  // other data on the next line runs as a background task and is polled for.
  EXPECT_TRUE(Noted("close shares liam01"));
  EXPECT_TRUE(sutils::testing::WaitUntil([&] { return Noted("remove data liam01"); }, 20s));
  EXPECT_EQ(Post("/tvl/user/login", {{"username", "liam01"}, {"password", "liam-pw1"}}, {{"x-device-id", "phone"}})
                .json.value("code", ""),
            "A00500");
}

// On the real bus: each registration publishes "user_register" to the core's own
// consumer (the first account as the administrator), and in normal mode the consumer
// gives the new user's spaces the core's tables in the database and enrols the preset
// apps for them.
TEST_F(UserRoutesTest, RegistrationsReachTheCoresConsumerAndTheNewSpacesGetTheirTables) {
  // Declared before the Stop guard below, so it is destroyed after it: the consumer has been shut
  // down by the time the bus server goes.
  natsasync::testing::NatsServer nats;
  ASSERT_TRUE(nats.Start()) << "nats-server did not start";
  auto db = rdb::testing::OpenSharedPool({}, {}, false, false);
  ASSERT_NE(db.pool, nullptr) << db::testing::SharedPgError();
  ASSERT_NE(db.admin, nullptr);
  db::PgPool* admin = db.admin;
  rdb::PostgresqlHandler& pool = *db.pool;
  // The OS service makes the spaces' schemas; the core fills them.
  for (const char* s : {"tarve_mona01_main", "tarve_mona01_private", "tarve_group_common", "tarve_nick01_main",
                        "tarve_nick01_private"}) {
    // The database may hold what an earlier run left. Dropping and making each schema anew means
    // that the tables counted at the end were created by this test.
    ASSERT_TRUE(admin->Exec(fmt::format("DROP SCHEMA IF EXISTS \"{}\" CASCADE", s)));
    ASSERT_TRUE(admin->Exec(fmt::format("CREATE SCHEMA \"{}\"", s)));
  }
  // Guards prepared, which the consumer's thread fills while the test polls it.
  std::mutex mu;
  std::vector<std::string> prepared;
  coreasync::Hooks hooks;
  hooks.mode = [this] { return mode_.load(); };
  hooks.sync = [] {};
  // Runs on the consumer's side and uses this test's locals by reference, so the consumer must be
  // stopped before they go. It records the spaces and then does the real preparation with the
  // test's own database pool.
  hooks.init_new_spaces = [&](const std::vector<application::UGN>& spaces) {
    std::string line;
    for (const auto& s : spaces) line += (line.empty() ? "" : " ") + s.Username + "/" + s.Namespace;
    {
      // Held only for the push, so the polling test is not blocked while the tables are made. An
      // entry in prepared therefore means that the work has begun, not that it is done.
      std::lock_guard lk(mu);
      prepared.push_back(line);
    }
    application::NewSpaceEnv env;
    env.migrate = [&pool](const std::vector<application::UGN>& s) { pool.GetMigrator(true)->MigrateUserSchema(s); };
    env.publish_migration = [](const std::string&, const application::UGN&) {};
    return application::InitNewUGNData(spaces, env);
  };
  coreasync::SetHooks(hooks);
  // Stops the consumer and then clears its hooks, also when an ASSERT leaves the test early. Being
  // declared after the locals the hooks refer to, it is destroyed before them.
  struct Stop {
    ~Stop() {
      coreasync::Shutdown();
      coreasync::SetHooks({});
    }
  } stop;
  auto conn = natsasync::Dial(nats.url(), 5s);
  ASSERT_TRUE(conn.has_value()) << conn.error().msg;
  natsasync::Options fast;
  // A message the consumer hands back is delivered again after 100 ms, which keeps a retry well
  // inside the waits below.
  fast.nak_delay = 100ms;
  ASSERT_TRUE(coreasync::Init(std::move(*conn), fast));

  // The mixed-case name shows that the event carries the stored form: the spaces below are those
  // of "mona01". As the first account it also brings the group space.
  ASSERT_EQ(Register("Mona01", "mona-pw1").json.value("code", ""), "A00200");
  ASSERT_EQ(Register("nick01", "nick-pw1").json.value("code", ""), "A00200");
  ASSERT_TRUE(sutils::testing::WaitUntil(
      [&] {
        std::lock_guard lk(mu);
        return prepared.size() == 2;
      },
      30s));
  {
    std::lock_guard lk(mu);
    // A set, because the test does not depend on which registration is handled first. Within an
    // entry the order of the spaces is fixed.
    std::set<std::string> got(prepared.begin(), prepared.end());
    EXPECT_EQ(got, (std::set<std::string>{"mona01/main mona01/private group/common", "nick01/main nick01/private"}))
        << "the administrator's spaces with the group space, the member's two";
  }
  // The administrator's line has six entries, two apps for three spaces, and the member's has
  // four. The tables are counted right after this wait without a further one, so the count relies
  // on the migration being finished before the enrolment is sent.
  ASSERT_TRUE(sutils::testing::WaitUntil(
      [&] {
        return Noted("enrol pagewell:mona01/main pagewell:mona01/private pagewell:group/common "
                     "tarvellecore:mona01/main tarvellecore:mona01/private tarvellecore:group/common") &&
               Noted("enrol pagewell:nick01/main pagewell:nick01/private tarvellecore:nick01/main "
                     "tarvellecore:nick01/private");
      },
      30s))
      << "the preset apps enrolled for the new spaces";
  for (const char* s : {"tarve_mona01_main", "tarve_mona01_private", "tarve_group_common", "tarve_nick01_main",
                        "tarve_nick01_private"}) {
    auto n = admin->Query(fmt::format(
        "SELECT count(*) FROM information_schema.tables WHERE table_schema = '{}' AND table_name LIKE 'tarve_%'", s));
    ASSERT_TRUE(n.has_value());
    // The same eight tables are expected in every space, the group's included. Adding a table for
    // each space to the core changes this number.
    EXPECT_EQ(n->Int(0, 0), 8) << s;
  }
}

// A bus that is not there fails no registration.
TEST_F(UserRoutesTest, ARegistrationWithoutTheBusStillSucceeds) {
  // Makes sure that no consumer is running, whatever ran before in this process; the next line
  // confirms it.
  coreasync::Shutdown();
  ASSERT_FALSE(coreasync::Running());
  auto r = Register("olga01", "olga-pw1");
  EXPECT_EQ(r.json.value("code", ""), "A00200") << r.json.dump();
  // The rest of the registration's follow-up still happens: the sync hook runs even though the
  // event could not be published.
  EXPECT_TRUE(Noted("sync"));
}

// Passwords and tokens never reach the core's log, also when calls fail.
TEST_F(UserRoutesTest, NoPasswordOrTokenReachesALogLine) {
  auto lines = std::make_unique<LogLines>();
  LogLines* seen = lines.get();
  auto old = log::Core().SetSink(std::move(lines));
  // The wrong passwords below are this one with a letter added, so a single search for it finds
  // those as well.
  const std::string pw = "Secret-Pw-4711";
  // The calls that follow cover successes and refusals: a name already taken, a wrong password at
  // login and at close, a valid token check, a logout with the token in the URL, and a check with
  // the token that logout ended.
  const std::string token = Account("paul01", pw, "phone");
  (void)Register("paul01", pw);  // taken
  (void)Post("/tvl/user/login", {{"username", "paul01"}, {"password", pw + "x"}}, {{"x-device-id", "phone"}});
  (void)Post("/tvl/user/token/validate", {{"username", "paul01"}}, {{"x-token", token}, {"x-device-id", "phone"}});
  (void)Post("/tvl/user/close", {{"username", "paul01"}, {"password", pw + "y"}},
             {{"x-token", token}, {"x-device-id", "phone"}});
  (void)Post("/tvl/user/logout?token=" + token + "&deviceId=phone", json::object());
  (void)Post("/tvl/user/token/validate", {{"username", "paul01"}}, {{"x-token", token}, {"x-device-id", "phone"}});
  log::Core().SetSink(std::move(old));
  // Searching for an empty string matches at once, so without a token the search below would
  // report a leak that is none.
  ASSERT_FALSE(token.empty());
  std::lock_guard lk(seen->mu);
  EXPECT_EQ(seen->text.find(pw), std::string::npos) << seen->text;
  EXPECT_EQ(seen->text.find(token), std::string::npos) << seen->text;
}

}  // namespace
}  // namespace tvl::core::tvlcore
