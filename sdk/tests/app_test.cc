#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/concurrent/plain_log.h"
#include "common/concurrent/safe_go.h"
#include "common/db/testing/pg_env.h"
#include "common/natsasync/bus.h"
#include "common/sutils/testing/ports.h"
#include "common/sutils/testing/wait.h"
#include "sdk/app.h"
#include "sdk/builder.h"
#include "sdk/testing/services.h"
#include "sdk/testing/stand_in.h"
#include "sdk/utils/utils.h"

namespace tvl::sdk {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The OS service's app routes played by a stand-in (the records set by each test),
// with a real nats-server and a real PostgreSQL behind PgBouncer.
class AppTest : public ::testing::Test {
 protected:
  // SetUp dereferences SharedNats() without a check of its own, so a missing server has to fail
  // the suite here.
  static void SetUpTestSuite() {
    ASSERT_NE(db::testing::SharedPg(), nullptr) << db::testing::SharedPgError();
    ASSERT_NE(testing::SharedNats(), nullptr);
  }
  void SetUp() override {
    // Started before anything else, because the next line hands its address to the app through the
    // environment.
    ASSERT_TRUE(os_.Start());
    env_.Set("TARVELLE_OS_LISTEN", os_.Address());
    env_.Set("NATS_PORT", std::to_string(testing::SharedNats()->port()));
    env_.Set("APPCODE", "notes");
    env_.Set("APPCREDENTIAL", "cred-of-notes");
    SetInfo(json{{"appCode", "notes"}, {"appName", "Notes"}, {"appAddr", "127.0.0.1:1"}, {"ugnList", json::array()}});
  }
  void TearDown() override {
    // Runs after failed starts too, where GetApp() is null and nothing needs destroying. Tests
    // that call Destroy themselves get a second call from here when their app is still in the
    // slot, so Destroy has to bear repetition.
    if (auto app = GetApp()) app->Destroy();
    detail::SetApp(nullptr);
  }
  void SetInfo(json info) { os_.SetRecord("notes", std::move(info)); }
  // The start-up error of f, or "" when it threw none.
  template <class F>
  static std::string StartupError(F&& f) {
    // Only StartupError is turned into text; another exception type passes through and fails the
    // test under its own name.
    try {
      f();
    } catch (const utils::StartupError& e) {
      return e.what();
    }
    return "";
  }

  testing::ScopedEnvironment env_;
  testing::AppRoutes os_;
};

// The fixture's record has no appDSN. That is a valid start: the web server, the message
// connection and the file system ability exist, and only the database handles are null.
TEST_F(AppTest, NewAppWithoutADatabase) {
  auto app = NewApp();
  EXPECT_EQ(GetApp(), app) << "the process-wide app";
  EXPECT_EQ(app->AppCode, "notes");
  EXPECT_EQ(app->AppInfo().AppName, "Notes");
  ASSERT_NE(app->Server(), nullptr);
  EXPECT_TRUE(app->NC().Connected());
  EXPECT_EQ(app->DB(), nullptr);
  ASSERT_NE(app->Ability, nullptr);
  ASSERT_NE(app->Ability->fs, nullptr);
  EXPECT_EQ(app->Ability->fs->DB, nullptr) << "no DSN, no database handle";
  ASSERT_NE(app->Ability->fs->AppCode, nullptr);
  EXPECT_EQ(*app->Ability->fs->AppCode, "notes");
  // The monitor is not part of the start; WithFileEventMonitor creates it later.
  EXPECT_EQ(app->Ability->fem, nullptr);
  EXPECT_EQ(os_.Requests().front().raw_query, "appCode=notes");
}

TEST_F(AppTest, NewAppWithADatabaseOpensItsPool) {
  auto* pg = db::testing::SharedPg();
  // Replaced before NewApp, since the start takes the connection string from the record.
  SetInfo(json{{"appCode", "notes"}, {"appDSN", pg->BouncerConninfo()}, {"appAddr", "127.0.0.1:1"}});
  auto app = NewApp();
  ASSERT_NE(app->DB(), nullptr);
  // One pool is shared by the app and its file system ability, so closing it through the app
  // closes it for both.
  EXPECT_EQ(app->Ability->fs->DB, app->DB());
  auto rows = app->DB()->Query("SELECT 1");
  ASSERT_TRUE(rows.has_value()) << rows.error().msg;
  app->Destroy();
  // Destroy closes the pool but keeps the object: DB() can still be called, and a query returns an
  // error.
  EXPECT_EQ(app->DB()->OpenConnections(), 0);
  EXPECT_FALSE(app->DB()->Query("SELECT 1").has_value()) << "the pool is closed";
}

TEST_F(AppTest, StartUpFailuresCarryTheirText) {
  // An empty code goes to the OS service as it is; its parameter error ends the start.
  env_.Set("APPCODE", "");
  EXPECT_EQ(StartupError([] { NewApp(); }), "参数错误");
  EXPECT_EQ(os_.Requests().back().raw_query, "appCode=");
  env_.Set("APPCODE", "notes");

  // A JSON null stands for an app the service does not know.
  SetInfo(nullptr);
  EXPECT_EQ(StartupError([] { NewApp(); }), "app not exist");

  SetInfo(json{{"appCode", "notes"}, {"appAddr", "127.0.0.1:1"}});
  env_.Set("NATS_PORT", std::to_string(sutils::testing::FreeServerPort()));
  EXPECT_NE(StartupError([] { NewApp(); }), "") << "no message server";
  env_.Set("NATS_PORT", std::to_string(testing::SharedNats()->port()));

  const int closed = sutils::testing::FreeServerPort();
  // The password is there to be looked for in the error text below, and connect_timeout=2 keeps
  // the failing attempt short.
  SetInfo(json{{"appCode", "notes"},
               {"appDSN", "host=127.0.0.1 port=" + std::to_string(closed) + " user=postgres password=pw-secret "
                          "dbname=postgres connect_timeout=2"},
               {"appAddr", "127.0.0.1:1"}});
  std::string db_err = StartupError([] { NewApp(); });
  EXPECT_NE(db_err, "") << "no database";
  EXPECT_EQ(db_err.find("pw-secret"), std::string::npos) << db_err;

  os_.Stop();
  // Only the prefix is compared, as the rest depends on how the connection failed.
  EXPECT_TRUE(StartupError([] { NewApp(); }).starts_with("远程调用错误:"));
}

// The builder treats an unset and an empty APPCODE alike and stops before any request, whereas
// NewApp sends the empty code on.
TEST_F(AppTest, TheBuilderNeedsACodeBeforeAnyRequest) {
  env_.Unset("APPCODE");
  EXPECT_EQ(StartupError([] { NewAppBuilder(""); }), "appCode empty");
  EXPECT_TRUE(os_.Requests().empty()) << "no request was made";
  env_.Set("APPCODE", "");
  EXPECT_EQ(StartupError([] { NewAppBuilder(""); }), "appCode empty");
  EXPECT_TRUE(os_.Requests().empty());

  env_.Set("APPCODE", "fromenv");
  os_.SetRecord("fromenv", json{{"appCode", "fromenv"}});
  auto b = NewAppBuilder("");
  EXPECT_EQ(b.App()->AppCode, "fromenv");
  EXPECT_EQ(os_.Requests().back().raw_query, "appCode=fromenv");
  // An explicit code wins over the environment: APPCODE is still "fromenv", which has a record,
  // yet the lookup fails because "tarvellecore" has none here.
  EXPECT_EQ(StartupError([] { NewAppBuilder("tarvellecore"); }), "app not exist");
}

// The core server's use: its own code and NATS connection, no web application, no
// database, its logging left alone; Build publishes the app, on which the file-event
// monitor then runs.
TEST_F(AppTest, BuildSetsTheProcessWideApp) {
  std::mutex mu;
  std::string plain;
  // Installed before the builder runs, so that a start which redirected the plain log would lose
  // the line printed at the end.
  concurrent::SetPlainLogSink([&](std::string_view m) {
    std::lock_guard lk(mu);
    plain += m;
  });
  os_.SetRecord("tarvellecore",
                json{{"appCode", "tarvellecore"}, {"appName", "tarvellecore"}, {"appAddr", "127.0.0.1:40100"}});
  auto nc = natsasync::Dial(testing::SharedNats()->url(), 5s);
  ASSERT_TRUE(nc.has_value());
  auto b = NewAppBuilder("tarvellecore");
  auto app = b.App();
  EXPECT_EQ(app->Server(), nullptr);
  EXPECT_FALSE(app->NC());
  EXPECT_EQ(app->DB(), nullptr);
  ASSERT_NE(app->Ability, nullptr);
  EXPECT_EQ(app->Ability->fs, nullptr) << "not even the file system";
  // Until Build, the app can be reached only through the builder.
  EXPECT_EQ(GetApp(), nullptr) << "not before Build";
  b.WithNC(*nc).Build();
  EXPECT_EQ(GetApp(), app);
  EXPECT_EQ(app->NC(), *nc);
  EXPECT_EQ(app->AppInfo().AppAddr, "127.0.0.1:40100");

  std::vector<ability::PreferOptions> prefs(1);
  prefs[0].MediaType = "all";
  prefs[0].FileEventType = dto::kFileRemoved;
  prefs[0].Handler = [](const dto::FileEvent&) { return ability::ConsumeResult{ability::kConsumeDone, "gone"}; };
  GetApp()->WithFileEventMonitor(prefs);
  ASSERT_NE(app->Ability->fem, nullptr);
  EXPECT_TRUE(app->Ability->fem->Subscribed());
  EXPECT_EQ(os_.Requests().back().raw_query, "appCode=tarvellecore");
  // The event goes to the app's code plus "_event", and its eventCode header is derived from the
  // same preference that was registered. The handler's text "gone" comes back as the reply's data.
  auto got = nc->Request("tarvellecore_event", json(dto::FileEvent{}).dump(),
                         {{"eventCode", prefs[0].ParseToEventCode("tarvellecore")}}, 10s);
  ASSERT_EQ(got.kind, natsasync::RequestOutcome::kReply) << got.error;
  EXPECT_EQ(got.reply.Data(), "gone");
  // Destroy drops the subscription but leaves the monitor object in place, so it can still be
  // asked for its state.
  app->Destroy();
  EXPECT_FALSE(app->Ability->fem->Subscribed());
  EXPECT_TRUE(app->NC().Connected()) << "the host's connection stays open";

  // The host's plain log was not moved.
  concurrent::PlainPrint("still the host's");
  concurrent::SetPlainLogSink(nullptr);
  std::lock_guard lk(mu);
  EXPECT_NE(plain.find("still the host's"), std::string::npos);
}

// In the core the builder and the monitor run on a SafeGo task: a start-up failure
// (no code, an unknown app, a refused registration) ends only that task, reported as
// a crash with its text, and leaves no process-wide app behind it.
TEST_F(AppTest, UnderSafeGoAStartUpFailureEndsOnlyTheTask) {
  os_.SetRecord("tarvellecore", json{{"appCode", "tarvellecore"}, {"appAddr", "127.0.0.1:40100"}});
  auto nc = natsasync::Dial(testing::SharedNats()->url(), 5s);
  ASSERT_TRUE(nc.has_value());
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string code, want;
    bool built;  // the app was published before the failure
  } cases[] = {
      {"no code", [&] { env_.Unset("APPCODE"); }, "", "appCode empty", false},
      {"unknown app", [] {}, "ghost", "app not exist", false},
      {"refused registration", [&] { os_.SetRegisterAnswer("A00500", "app不存在"); }, "tarvellecore", "app不存在",
       true},
  };
  // The cases share one environment: APPCODE stays unset after the first, which does not matter to
  // the others because they pass a code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    std::mutex mu;
    std::string plain;
    concurrent::SetPlainLogSink([&](std::string_view m) {
      std::lock_guard lk(mu);
      plain += m;
    });
    // Tells a failure in the builder chain from one in WithFileEventMonitor, since it turns true
    // only once Build has returned.
    std::atomic<bool> after_build{false};
    std::vector<ability::PreferOptions> prefs(1);
    prefs[0].MediaType = "all";
    prefs[0].FileEventType = dto::kFileRemoved;
    concurrent::SafeGo([&] {
      NewAppBuilder(c.code).WithNC(*nc).Build();
      after_build = true;
      GetApp()->WithFileEventMonitor(prefs);
    });
    // Matching up to the stack trace heading pins the whole text: for the first case it is
    // "appCode empty" with nothing after it.
    const std::string line = "[PANIC] Recovered from panic: " + c.want + "\nStack trace:\n";
    EXPECT_TRUE(sutils::testing::WaitUntil(
        [&] {
          // The sink appends from the task's thread, so the polling reads under the same lock.
          std::lock_guard lk(mu);
          return plain.find(line) != std::string::npos;
        },
        10s));
    // Removed before the mutex and string it captures go out of scope at the end of the round.
    concurrent::SetPlainLogSink(nullptr);
    EXPECT_EQ(after_build.load(), c.built);
    if (c.built) {
      ASSERT_NE(GetApp(), nullptr);
      EXPECT_EQ(GetApp()->Ability->fem, nullptr) << "no monitor after a refused registration";
    } else {
      EXPECT_EQ(GetApp(), nullptr);
    }
    // Emptied each round, so that an app published by one case cannot be taken for the next one's.
    detail::SetApp(nullptr);
  }
}

TEST_F(AppTest, AnEmptyPreferenceListDoesNothing) {
  auto app = NewApp();
  app->WithFileEventMonitor(std::vector<ability::PreferOptions>{});
  EXPECT_EQ(app->Ability->fem, nullptr);
  // An empty list creates no monitor and does not reach the service either.
  EXPECT_EQ(os_.Count("/os/app/event/register"), 0u);
}

}  // namespace
}  // namespace tvl::sdk
