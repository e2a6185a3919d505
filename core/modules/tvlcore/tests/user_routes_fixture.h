// The account routes' fixture: the core's route table on a running server against the
// OS service's real user routes (accounts with bcrypt hashes, device tokens, the
// failed-login lock-out and the PIN lock-out) served in this process on their own
// SQLite files, on a cache whose clock the test moves. Both servers listen on
// 127.0.0.1; the core also on a listener marked relayed, as the relay's is.
#pragma once

#include <gtest/gtest.h>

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

namespace tvl::core::tvlcore::usertest {

using namespace std::chrono_literals;
using nlohmann::json;
using H = std::vector<std::pair<std::string, std::string>>;
using testutil::Call;
using testutil::Got;

// Both values are in milliseconds, as 24 * 3600 * 1000 shows. Tests begin at this fixed time, so
// adding kDay to now_ moves the clock exactly one day whatever the real date is.
inline constexpr int64_t kStart = 1'800'000'000'000;
inline constexpr int64_t kDay = 24LL * 3600 * 1000;
inline const std::string kApplianceUUID = "5b0e6f3c2a9d4e71b8c0d1e2f3a4b5c6";

// Keeps the core log's lines.
class LogLines : public log::LineSink {
 public:
  // Appends each line as it comes, with no separator added, and under the lock because server
  // threads may log at the same time. A reader of text has to hold mu too.
  void Write(std::string_view e) override {
    std::lock_guard lk(mu);
    text.append(e);
  }
  std::mutex mu;
  std::string text;
};

// A request goes from client_ to the core server, whose handlers call the OS server over HTTP at
// os_base_, which answers from users_ on the SQLite handler. What happens on the way lands in
// journal_. Many callbacks capture this, so TearDown has to stop both servers and clear the
// environments before the members go.
class UserRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    i18n::Init();
    cmd::InitCatalogues();  // the OS service's own messages, as it answers them
  }
  void SetUp() override {
    // mkdtemp writes the chosen name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/tvl-core-users-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    scoped_root_.emplace(root_);
    // Has to run before the settings below, because it fills os_base_ with the port the system
    // picked.
    StartOS();
    os_settings_.emplace(os_base_, 10s);

    CheckEnv checks;
    checks.verifier = &verifier_;
    // The mode is read through a function at each call, so a test that stores another value in
    // mode_ changes what later checks see without a new SetUp.
    checks.mode = [this] { return mode_.load(); };
    SetCheckEnv(checks);
    user::Env env;
    env.mode = [this] { return mode_.load(); };
    env.verifier = &verifier_;
    env.codes = &codes_;
    env.sync = [this] { Note("sync"); };
    env.remove_user_other_data = [this](const std::string& u) -> Status {
      Note("remove data " + u);
      return Ok();
    };
    // The handlers' background tasks, joined before the fixture goes.
    env.spawn = [this](std::function<void()> f) {
      // The new thread may call Note at once; it then waits for mu_ until its handle is stored.
      // Handlers of concurrent requests can add tasks, hence the lock.
      std::lock_guard lk(mu_);
      tasks_.emplace_back(std::move(f));
    };
    user::SetEnv(env);
    application::HookSet hooks;
    hooks.share_close_user = [this](const std::string& u) -> Status {
      Note("close shares " + u);
      return Ok();
    };
    hooks_.emplace(std::move(hooks));

    auto app = BuildApp();
    server_ = std::make_unique<web::Server>(app);
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port.has_value());
    // The same application on a second port: the two listeners differ only in the mark, so one
    // request sent to core_ and to relayed_ shows what the mark changes.
    auto relayed = server_->Listen("127.0.0.1", 0, {.mark_tunnelled = true});
    ASSERT_TRUE(relayed.has_value());
    server_->Start();
    core_ = "http://127.0.0.1:" + std::to_string(*port);
    relayed_ = "http://127.0.0.1:" + std::to_string(*relayed);
  }
  void TearDown() override {
    // The core stops first, so that its requests add no more background tasks while the list below
    // is taken.
    server_->Shutdown(2s);
    {
      // The threads are moved out under the lock but joined after it is released, when this vector
      // is destroyed. A running task may need mu_ for Note, so joining with the lock held would
      // deadlock.
      std::vector<std::jthread> tasks;
      {
        std::lock_guard lk(mu_);
        tasks = std::move(tasks_);
      }
    }  // joined
    // Only now can the hooks and environments go: the tasks joined above could still call them.
    hooks_.reset();
    user::SetEnv({});
    SetCheckEnv({});
    os_settings_.reset();
    // Outlives the core and its tasks, which send it requests; the database is closed after it,
    // and the directory removed last.
    os_server_->Shutdown(2s);
    (void)sqlite_->Destroy();
    scoped_root_.reset();
    std::filesystem::remove_all(root_);
  }

  // The OS service: its real user routes, the device uuid and the app enrolment.
  void StartOS() {
    sqlite_ = std::make_shared<osservice::Sqlite3Handler>();
    ASSERT_TRUE(sqlite_->Init());
    // The handler takes its time from now_, as cache_ does, so one change of now_ moves the
    // account times and the cache expiry together.
    users_ = std::make_shared<osservice::UserHandler>(
        sqlite_, nullptr, std::make_shared<osservice::SettingSqliteHandler>(sqlite_), [this] { return now_.load(); }, 4);
    ASSERT_TRUE(users_->Init());
    auto app = std::make_shared<web::App>();
    app->Use([this](web::Context& c) {
      // Note takes and releases mu_ itself, so it has to come before the lock below: the mutex is
      // not recursive. The journal gets the path alone, while os_targets_ keeps the "?" even when
      // the query is empty, as in "/os/device/uuid?".
      Note("os " + c.Path());
      std::lock_guard lk(mu_);
      os_targets_.push_back(c.Path() + "?" + c.RawQuery());
    });
    userroutes::Deps d;
    d.users = [this] { return users_; };
    userroutes::RegisterUserRoutesWith(app->Group("/os").Group(userroutes::kGroupUser), std::move(d));
    app->GET("/os/device/uuid", [this](web::Context& c) {
      // The failure is told by the code in the body; the HTTP status stays 200.
      if (uuid_unknown_) return c.JSON(200, json{{"code", "A00500"}, {"data", nullptr}, {"msg", "no identity"}});
      c.JSON(200, json{{"code", "A00200"}, {"data", kApplianceUUID}, {"msg", "ok"}});
    });
    // Two links: a wired one with its IPv4 address, a wireless one without.
    app->GET("/os/ethernet/network/info", [](web::Context& c) {
      c.JSON(200, json{{"code", "A00200"},
                       {"data", {{{"name", "eth0"}, {"ipv4", "192.168.1.20"}}, {{"name", "wlan0"}, {"ipv4", ""}}}},
                       {"msg", "ok"}});
    });
    app->GET("/os/app/preset/list", [](web::Context& c) {
      c.JSON(200, json{{"code", "A00200"}, {"data", {{{"appCode", "pagewell"}}, {{"appCode", "tarvellecore"}}}}, {"msg", "ok"}});
    });
    app->POST("/os/app/user/add", [this](web::Context& c) {
      auto body = c.ReadJSON();
      // One entry for the whole request: a single user amy in namespace n1 for pagewell gives
      // "enrol pagewell:amy/n1". A body that is not an array leaves the bare "enrol".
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

  void Note(std::string s) {
    std::lock_guard lk(mu_);
    journal_.push_back(std::move(s));
  }
  // Returns a copy, so a test can walk it while server threads go on noting.
  std::vector<std::string> Journal() {
    std::lock_guard lk(mu_);
    return journal_;
  }
  // Leaves os_targets_ as it is; those add up over the whole test.
  void ClearJournal() {
    std::lock_guard lk(mu_);
    journal_.clear();
  }
  // Every request target the OS service was sent (path "?" query).
  std::vector<std::string> OSTargets() {
    std::lock_guard lk(mu_);
    return os_targets_;
  }
  // Compares whole entries, not parts: "remove data amy" does not match an entry for "amy2".
  bool Noted(const std::string& s) {
    auto j = Journal();
    return std::find(j.begin(), j.end(), s) != j.end();
  }

  Got Post(const std::string& path, const json& body, H headers = {}, const std::string& base = "") {
    // A string body is sent as it stands, so a test can send malformed JSON; dump() would put it
    // in quotes. An empty base means the plain core listener.
    return Call(client_, base.empty() ? core_ : base, "POST", path, headers, body.is_string() ? body.get<std::string>() : body.dump());
  }
  Got Register(const std::string& name, const std::string& pw, H headers = {}, const std::string& base = "") {
    return Post("/tvl/user/register", {{"username", name}, {"password", pw}}, std::move(headers), base);
  }
  // Registers and logs in on `device`; the token.
  std::string Account(const std::string& name, const std::string& pw, const std::string& device) {
    // EXPECT and not ASSERT, since ASSERT returns void and this function returns a string; after a
    // failed registration the login is still tried.
    auto r = Register(name, pw);
    EXPECT_EQ(r.json.value("code", ""), "A00200") << r.json.dump();
    return LoginOn(name, pw, device);
  }
  std::string LoginOn(const std::string& name, const std::string& pw, const std::string& device) {
    auto in = Post("/tvl/user/login", {{"username", name}, {"password", pw}}, {{"x-device-id", device}});
    EXPECT_EQ(in.json.value("code", ""), "A00200") << in.json.dump();
    // The code is checked before data is read, because value() throws on a null data. A refused
    // login gives an empty token.
    return in.json.value("code", "") == "A00200" ? in.json["data"].value("token", "") : "";
  }
  // A guarded request of the device: the token check's answer code.
  std::string GuardedCode(const std::string& name, const std::string& token, const std::string& device) {
    return Post("/tvl/user/token/validate", {{"username", name}}, {{"x-token", token}, {"x-device-id", device}})
        .json.value("code", "");
  }

  std::string root_;
  std::optional<sutils::ScopedRoot> scoped_root_;
  // Atomic because the test moves it while server threads read it.
  std::atomic<int64_t> now_{kStart};
  std::atomic<osconst::Mode> mode_{osconst::kModeNormal};
  std::atomic<bool> uuid_unknown_{false};
  std::shared_ptr<osservice::Sqlite3Handler> sqlite_;
  std::shared_ptr<osservice::UserHandler> users_;
  std::unique_ptr<web::Server> os_server_;
  std::string os_base_;
  std::optional<tarvehttp::testing::ScopedOSSettings> os_settings_;
  // Has to stay above verifier_ and codes_: members are built in declaration order and both take
  // this cache.
  cache::Cache cache_{cache::Cache::Options{.now = [this] { return now_.load(); }}};
  // The last argument runs the work it is given at once on the calling thread, so its effects are
  // there when the call returns.
  verifier::Verifier verifier_{cache_, verifier::NewGatewayAccounts(), [](std::function<void()> f) { f(); }};
  // Codes and re-entry flags of this test only, on its clock.
  user::VerifyCodes codes_{cache_};
  std::optional<application::ScopedHooks> hooks_;
  std::unique_ptr<web::Server> server_;
  std::string core_, relayed_;
  web::Client client_;
  // Guards journal_, os_targets_ and tasks_.
  std::mutex mu_;
  std::vector<std::string> journal_;
  std::vector<std::string> os_targets_;
  // Declared last, so it is destroyed first: threads left here are joined while the mutex and
  // journal they use still exist.
  std::vector<std::jthread> tasks_;
};

inline bool OSCalled(const std::vector<std::string>& journal, const std::string& path) {
  // The "os " prefix is the one the OS server's middleware notes, and the path has to come without
  // its query.
  return std::find(journal.begin(), journal.end(), "os " + path) != journal.end();
}

}  // namespace tvl::core::tvlcore::usertest
