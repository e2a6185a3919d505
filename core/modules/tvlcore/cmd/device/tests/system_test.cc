// The factory reset, shutdown and restart, the power-save switches and the idle
// watcher, with the OS service played by a recording server and the machine by the
// stand-in platform (its `shutdown` and `reboot` record their calls in sim/power.log).
#include <algorithm>
#include <stdexcept>
#include <thread>

#include "core/internal/application/hooks.h"
#include "core/internal/tarvehttp/request.h"
#include "core/modules/tvlcore/cmd/device/tests/ops_fixture.h"
#include "tarveapt/testing/kup_testing.h"

namespace tvl::core::device {
namespace {

using namespace testing;
namespace kt = ::tvl::kup::testing;

// The stop steps of a reset as the hooks see them: each step waits until all of the
// set's steps have started (so steps run one after another never meet), then records
// its name.
class StopSteps {
 public:
  // `parallel` has to equal the number of steps that call Step with `meets` true. A higher number
  // makes them wait out their ten seconds and marks the set as not run together; a lower one lets
  // a step go on before the last has started.
  explicit StopSteps(int parallel) : parallel_(parallel) {}
  void Step(const std::string& name, bool meets = true) {
    std::unique_lock lk(mu_);
    // A step that follows another in the same chain passes false. Were it counted, the step before
    // it would wait for a start that can only come after its own return.
    if (meets) {
      ++started_;
      cv_.notify_all();
      // The wait gives up the mutex, so the other steps can enter and count themselves. A lone
      // step goes on after ten seconds with `alone_` set, so steps run in sequence fail the check
      // instead of hanging the test.
      if (!cv_.wait_for(lk, std::chrono::seconds(10), [this] { return started_ >= parallel_; })) alone_ = true;
    }
    // Recorded after the meeting, so the order among steps that met is whichever got the mutex
    // back first.
    done_.push_back(name);
  }
  std::vector<std::string> Done() {
    std::lock_guard lk(mu_);
    return done_;
  }
  bool RanTogether() {
    std::lock_guard lk(mu_);
    return !alone_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int parallel_;
  int started_ = 0;
  bool alone_ = false;
  std::vector<std::string> done_;
};

// Wires the stop hooks and the OS service's reset answer to one StopSteps: the hooks record their
// ends there, and the answer copies that record at the moment the reset is asked for. A stop that
// ended later would be absent from the copy.
class ResetTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    // These two names are what the camera hook is expected to receive.
    os_.Set("/os/user/name/list", Envelope("A00200", {"alice01", "bob02"}));
    // What had ended when the OS service was asked to reset.
    os_.SetAnswer("/os/system/reset", [this](const Recorded&) {
      // Runs while the OS service is being called, not on the test's thread, hence the mutex
      // around the copy.
      std::lock_guard lk(seen_mu_);
      // `steps_` is null in a test that never calls Hooks; the record is then empty.
      done_at_reset_ = steps_ ? steps_->Done() : std::vector<std::string>{};
      // Read at the time of the request, so a test can still replace `reset_reply_` after SetUp,
      // as long as it does so before its call.
      return reset_reply_;
    });
  }
  application::HookSet Hooks(StopSteps& s, bool shares) {
    // Only a pointer is kept, so `s` has to outlive the requests that reach the reset answer. A
    // test with several rounds calls Hooks again for its new StopSteps.
    steps_ = &s;
    application::HookSet h;
    // Without the facade the two share hooks stay unset, and the reset has to do without them.
    if (shares) {
      h.share_stop_all_srv = [&s] { s.Step("shares stopped"); };
      // Not part of the meeting, since cleaning follows stopping: three steps meet, yet four are
      // recorded.
      h.share_clean_all = [&s] { s.Step("shares cleaned", false); };
    }
    h.stop_all_camera = [&s, this](const std::vector<std::string>& users) {
      // Stored before the step is recorded; the test reads it after the reset has answered.
      camera_users_ = users;
      s.Step("cameras");
    };
    h.remove_all_download_task = [&s] {
      // The step is recorded before the throw, so the tests can tell a step that crashed from one
      // that was never run.
      s.Step("downloads");
      throw std::runtime_error("download daemon gone");  // a crash of a step is only logged
    };
    return h;
  }
  std::vector<std::string> DoneAtReset() {
    std::lock_guard lk(seen_mu_);
    return done_at_reset_;
  }

  tarvehttp::testing::Reply reset_reply_ = Envelope("A00200", nullptr);
  // Not owned; points at the StopSteps last given to Hooks.
  StopSteps* steps_ = nullptr;
  std::vector<std::string> camera_users_;
  std::mutex seen_mu_;
  std::vector<std::string> done_at_reset_;
};

TEST_F(ResetTest, ABodyThatIsNotAPasswordRecordIsAParameterErrorAndCallsNothing) {
  StopSteps steps(3);
  application::ScopedHooks hooks(Hooks(steps, true));
  // Text that does not parse, two JSON values that are not objects, and an object whose password
  // has the wrong type.
  for (const char* body : {"not json", "[1,2]", "\"text\"", R"({"password": 5})"}) {
    SCOPED_TRACE(body);
    auto g = Call("POST", "/tvl/tarvelle/device/reset/all", body);
    EXPECT_EQ(g.Code(), "A00400") << g.body;
    EXPECT_EQ(g.Msg(), "Parameter error");
  }
  // Not even the password check may go out for such a body.
  EXPECT_TRUE(os_.Requests().empty());
  EXPECT_TRUE(steps.Done().empty());
}

TEST_F(ResetTest, AWrongPasswordStopsBeforeAnythingIsTouched) {
  StopSteps steps(3);
  application::ScopedHooks hooks(Hooks(steps, true));
  // The code and message of this refusal are expected unchanged in the route's own answer.
  os_.Set("/os/user/pwd/check", Envelope("A00500", nullptr, "Wrong password"));
  auto g = Call("POST", "/tvl/tarvelle/device/reset/all", R"({"module":"reset","username":"alice","password":"no"})");
  EXPECT_EQ(g.Code(), "A00500");
  EXPECT_EQ(g.Msg(), "Wrong password");
  EXPECT_TRUE(steps.Done().empty());
  EXPECT_TRUE(OSRequests("/os/system/reset").empty());
}

// An administrator's token with another account's password must not wipe the
// appliance: the password checked is the caller's own.
TEST_F(ResetTest, ThePasswordCheckedIsTheCallersOwn) {
  // The body names bob02 while the login header names alice01; the check must go out with alice01
  // and the body's password.
  auto g = Call("POST", "/tvl/tarvelle/device/reset/all", R"({"module":"reset","username":"bob02","password":"pw-b"})",
                "alice01");
  EXPECT_EQ(g.Code(), "A00200") << g.body;
  auto checks = OSRequests("/os/user/pwd/check");
  ASSERT_EQ(checks.size(), 1u);
  auto sent = nlohmann::json::parse(checks[0].body);
  EXPECT_EQ(sent["username"], "alice01");
  EXPECT_EQ(sent["password"], "pw-b");
  EXPECT_EQ(sent["module"], "reset");
  // CallRoute sends en-US by default, and the password check has to carry the caller's language
  // on.
  EXPECT_EQ(checks[0].headers.Get("Accept-Language"), "en-US");
}

TEST_F(ResetTest, TheCoresStopsRunTogetherAndEndBeforeTheOSReset) {
  struct Case {
    std::string name;
    bool shares;  // the share facade exists (normal mode) or not
    std::vector<std::string> steps;
  } cases[] = {
      {"with the share facade", true, {"cameras", "downloads", "shares cleaned", "shares stopped"}},
      {"without it", false, {"cameras", "downloads"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the requests of the round before, so that the count of one reset below holds per
    // round; the answers from SetUp are still needed.
    os_.Clear();
    // Cameras, downloads and the share stop meet with the facade; only the first two without it.
    StopSteps steps(c.shares ? 3 : 2);
    application::ScopedHooks hooks(Hooks(steps, c.shares));
    auto g = Call("POST", "/tvl/tarvelle/device/reset/all", R"({"module":"reset","password":"pw"})");
    EXPECT_EQ(g.Code(), "A00200") << g.body;
    EXPECT_EQ(g.json["data"], nullptr);
    EXPECT_TRUE(steps.RanTogether());
    auto at_reset = DoneAtReset();
    // Steps that met end in no fixed order, so the names are sorted to compare with the
    // alphabetical lists of the cases.
    std::sort(at_reset.begin(), at_reset.end());
    EXPECT_EQ(at_reset, c.steps);
    // The unsorted record is needed here, because the order of ending is what is checked.
    auto done = steps.Done();
    if (c.shares) {
      // The share facade stops its services before it removes their configuration.
      auto stopped = std::find(done.begin(), done.end(), "shares stopped");
      auto cleaned = std::find(done.begin(), done.end(), "shares cleaned");
      EXPECT_LT(stopped, cleaned);
    }
    EXPECT_EQ(camera_users_, (std::vector<std::string>{"alice01", "bob02"}));
    EXPECT_EQ(OSRequests("/os/system/reset").size(), 1u);
  }
}

TEST_F(ResetTest, AFailedOSResetIsReportedAfterTheStops) {
  StopSteps steps(3);
  application::ScopedHooks hooks(Hooks(steps, true));
  reset_reply_ = Envelope("A00500", nullptr, "pool export failed");
  auto g = Call("POST", "/tvl/tarvelle/device/reset/all", R"({"module":"reset","password":"pw"})");
  EXPECT_EQ(g.Code(), "A00500");
  EXPECT_EQ(g.Msg(), "pool export failed");
  // The three stops that meet plus the cleaning: they had run before the OS service refused.
  EXPECT_EQ(steps.Done().size(), 4u);
}

TEST_F(OpsTest, ShutdownAndRestartAnswerBeforeTheMachineGoesDown) {
  localize::Controller->SetDefaultLang("de-DE");  // the notice's language, not the request's
  struct Case {
    std::string path, power_line, title, content;
  } cases[] = {
      {"/tvl/tarvelle/device/shutdown", "shutdown -h now", "Gerät heruntergefahren",
       "Gerät heruntergefahren 2026-01-02 03:04:05"},
      {"/tvl/tarvelle/device/restart", "reboot", "Gerät neugestartet", "Gerät neugestartet 2026-01-02 03:04:05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    os_.Clear();
    {
      // The round before left `released_` true, which would let the next power-down through before
      // the test has looked at the log.
      std::lock_guard lk(mu_);
      released_ = false;
    }
    ::unlink((root_ + "/sim/power.log").c_str());
    auto g = Call("POST", c.path);
    EXPECT_EQ(g.Code(), "A00200") << g.body;
    EXPECT_EQ(g.json["data"], nullptr);
    // The answer is already here while the task is still held in the fixture's pause, so no power
    // command may have been logged.
    EXPECT_EQ(Read("/sim/power.log"), "<missing>");
    Release();
    // The command runs in a background task after the release, so the log is polled.
    EXPECT_TRUE(kt::WaitFor([&] { return Read("/sim/power.log").find(c.power_line) != std::string::npos; }))
        << Read("/sim/power.log");
    ASSERT_TRUE(kt::WaitFor([&] { return !OSRequests("/os/notify/publish/to/all").empty(); }));
    auto notice = nlohmann::json::parse(OSRequests("/os/notify/publish/to/all")[0].body);
    EXPECT_EQ(notice["eventName"], "server_notice");
    EXPECT_EQ(notice["payload"]["type"], "normal");
    // The title is German although the request asked for en-US: the notice follows the default
    // language.
    EXPECT_EQ(notice["payload"]["title"], c.title);
    EXPECT_EQ(notice["payload"]["content"], c.content);
    EXPECT_EQ(notice["payload"]["bizFunc"], "");
  }
}

TEST(NoticeTimeTest, FieldsAreZeroPaddedOnA24HourClock) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using std::chrono::sys_days;
  using namespace std::chrono;
  // One-digit month, day, hour, minute and second: each must come out with a leading zero.
  EXPECT_EQ(NoticeTime(sys_days{2026y / 1 / 2} + 3h + 4min + 5s), "2026-01-02 03:04:05");
  // A twelve-hour clock would print 11 here.
  EXPECT_EQ(NoticeTime(sys_days{2025y / 12 / 31} + 23h + 59min + 59s), "2025-12-31 23:59:59");
}

// ---- power save ----

class PowerSaveTest : public OpsTest {
 protected:
  // The events and notices sent to every client, in order.
  std::vector<nlohmann::json> Published() {
    std::vector<nlohmann::json> out;
    // Events and notices share this one path, so their order of arrival shows which was sent
    // first.
    for (auto& r : OSRequests("/os/notify/publish/to/all")) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
};

TEST_F(PowerSaveTest, TheSwitchesChangeTheModeOnlyWhenItDiffers) {
  localize::Controller->SetDefaultLang("en-US");
  struct Case {
    std::string name, path;
    osconst::Mode before;
    std::string mode_after;  // the mode file afterwards
    std::string status;      // the event's status; "" when nothing happens
    std::string title, content;
  } cases[] = {
      {"on in normal mode", "/tvl/tarvelle/device/power/save/on", 3, "99", "on", "Device Entered Sleep Mode",
       "Device entered sleep mode 2026-01-02 03:04:05"},
      {"on while asleep", "/tvl/tarvelle/device/power/save/on", 99, "99", "", "", ""},
      {"off while asleep", "/tvl/tarvelle/device/power/save/off", 99, "3", "off", "Device Exited Sleep Mode",
       "Device exited sleep mode 2026-01-02 03:04:05"},
      {"off while awake", "/tvl/tarvelle/device/power/save/off", 3, "3", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os_.Clear();
    // A switch ends with a restart in the background. The wait at the end of a round keeps a late
    // one from being counted after this reset.
    restarts_ = 0;
    SetMode(c.before);
    // Mode 3 is the normal mode and 99 power save. The file is present in all four cases, as if a
    // switch to power save had gone before.
    Write("/tarvelle-prev-mode", "3");
    int shares_stopped = 0;
    application::HookSet h;
    // Captures the counter by reference; it is declared before `hooks` and so outlives the
    // installed hook.
    h.share_stop_all_srv = [&] { shares_stopped++; };
    application::ScopedHooks hooks(std::move(h));
    auto g = Call("POST", c.path);
    EXPECT_EQ(g.Code(), "A00200") << g.body;
    EXPECT_EQ(Read("/tarvelle-mode"), c.mode_after);
    if (c.status.empty()) {
      EXPECT_TRUE(Published().empty());
      EXPECT_EQ(shares_stopped, 0);
      continue;
    }
    if (c.status == "on") {
      // The file held 3 already, so this shows that entering power save did not overwrite it with
      // 99.
      EXPECT_EQ(Read("/tarvelle-prev-mode"), "3");
    }
    // Leaving power save stops the share services once; entering it does not call the hook.
    EXPECT_EQ(shares_stopped, c.status == "off" ? 1 : 0);
    auto sent = Published();
    // The change event comes first, then the notice with the localized text.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["eventName"], "server_power_save_change");
    // The timestamp is the fixture's fixed clock in milliseconds, while the notice shows the same
    // instant as text.
    EXPECT_EQ(sent[0]["payload"], (nlohmann::json{{"timestamp", kNowMs}, {"status", c.status}}));
    EXPECT_FALSE(sent[0].contains("persist"));
    EXPECT_EQ(sent[1]["payload"]["title"], c.title);
    EXPECT_EQ(sent[1]["payload"]["content"], c.content);
    EXPECT_TRUE(kt::WaitFor([&] { return restarts_ == 1; }));
  }
}

TEST_F(PowerSaveTest, TheStatusIsTrueOnlyInPowerSave) {
  for (osconst::Mode m : {2L, 3L, 99L}) {
    // Only the file is rewritten between the calls, so the route has to read the mode anew for
    // each request.
    SetMode(m);
    EXPECT_EQ(Call("POST", "/tvl/tarvelle/device/power/save/status").json["data"], m == 99) << m;
  }
}

TEST_F(PowerSaveTest, AnEventOrNoticeThatFailsDoesNotUndoTheSwitch) {
  // The event and the notice both go to this path, so both fail here, and the restart must still
  // follow.
  os_.Set("/os/notify/publish/to/all", Envelope("A00500", nullptr, "no client"));
  auto g = Call("POST", "/tvl/tarvelle/device/power/save/on");
  EXPECT_EQ(g.Code(), "A00200");
  EXPECT_EQ(Read("/tarvelle-mode"), "99");
  EXPECT_TRUE(kt::WaitFor([&] { return restarts_ == 1; }));
}

// ---- the idle watcher ----

TEST(IdleQueryTest, CountsEveryRequestButTheHealthChecksAndDropsIdleSeries) {
  // The idle time becomes the rate's window in seconds. The "> 0" removes series without requests,
  // so an empty result means that nothing was asked in the window.
  EXPECT_EQ(IdleQuery(600), R"(rate(tvl_http_request_duration_seconds_count{method!="HEAD"}[600s]) > 0)");
}

TEST_F(OpsTest, OnlyAnEmptySampleListIsIdle) {
  const nlohmann::json sample = {{"metric", {{"handler", "tvl"}, {"instance", "127.0.0.1:2019"}, {"job", "core"},
                                            {"server", "srv0"}}},
                                 {"value", {1767323045.0, "0"}}};
  // Builds a reply without the usual code and data envelope.
  auto raw = [](int status, const std::string& body) {
    tarvehttp::testing::Reply r;
    r.status = status;
    r.body = body;
    return r;
  };
  // Only a successful answer with an empty list counts as idle. A failed or malformed one counts
  // as active, so a broken query cannot put the device to sleep. The refusal carries an empty list
  // too, which shows that its code matters as well as its data.
  struct Case {
    std::string name;
    tarvehttp::testing::Reply reply;
    bool idle;
  } cases[] = {
      {"an empty list", Envelope("A00200", nlohmann::json::array()), true},
      {"one sample of value 0", Envelope("A00200", nlohmann::json::array({sample})), false},
      {"no list", Envelope("A00200", nullptr), false},
      {"a refusal", Envelope("A00500", nlohmann::json::array(), "query failed"), false},
      {"an empty body", raw(200, ""), false},
      {"a body that is not JSON", raw(200, "[[["), false},
      {"a list that is no list of samples", Envelope("A00200", {{"result", nlohmann::json::array()}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os_.Clear();
    os_.Set(std::string(kPrometheusQueryPath), c.reply);
    EXPECT_EQ(FindsNoRequest(900), c.idle);
    auto asked = OSRequests(std::string(kPrometheusQueryPath));
    // One check makes one request, also when the answer is a refusal or unreadable.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, "GET");
    // Compared in encoded form, since the braces, quotes and spaces of the query do not travel as
    // they are.
    EXPECT_NE(asked[0].raw_query.find(tarvehttp::EncodeQuery({{"query", {IdleQuery(900)}}})), std::string::npos)
        << asked[0].raw_query;
    EXPECT_NE(asked[0].raw_query.find("ts=" + std::to_string(kNowMs)), std::string::npos) << asked[0].raw_query;
  }
  // An OS service that cannot be reached.
  std::string gone;
  {
    // Lives only for this block: its address is kept, and once it is gone nothing of the test
    // answers there.
    tarvehttp::testing::RecordingServer stopped;
    gone = stopped.Base();
  }
  tarvehttp::testing::ScopedOSSettings unreachable(gone, std::chrono::milliseconds(2000));
  EXPECT_FALSE(FindsNoRequest(900));
}

// The watcher on a clock of the test: each wait moves the clock on at once, and the
// wait after the last one the test wants blocks until the watcher is ended.
class WatcherTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    UseEnv([this](Env& e) {
      // Returns true when the watcher may go on and false when it has been told to end.
      e.wait = [this](std::stop_token stop, std::chrono::seconds d) {
        std::unique_lock lk(clock_mu_);
        waits_.push_back(d);
        // The clock moves by the full wait at once, so fifteen minutes of idle time cost the test
        // nothing.
        clock_ += d;
        clock_cv_.notify_all();
        // With a limit of 4 the first four waits return at once and the fifth blocks.
        if (int(waits_.size()) > wait_limit_) {
          // The predicate is never true, so only the stop request ends this wait; a notify meant
          // for Parked does not.
          clock_cv_.wait(lk, stop, [] { return false; });
          return false;
        }
        return !stop.stop_requested();
      };
    });
    // Each query records the watcher's clock.
    os_.SetAnswer(std::string(kPrometheusQueryPath), [this](const Recorded&) {
      std::lock_guard lk(clock_mu_);
      // Between two waits the clock stands still, so this is the time at which the watcher made
      // its check.
      queried_at_.push_back(clock_);
      return answer_;
    });
  }
  // Waits until the watcher has used up its waits.
  bool Parked() {
    std::unique_lock lk(clock_mu_);
    // The blocked wait is counted before it blocks, hence "greater than" and not "equal".
    return clock_cv_.wait_for(lk, std::chrono::seconds(20), [this] { return int(waits_.size()) > wait_limit_; });
  }
  std::vector<std::chrono::seconds> QueriedAt() {
    std::lock_guard lk(clock_mu_);
    return queried_at_;
  }
  std::vector<std::chrono::seconds> Waits() {
    std::lock_guard lk(clock_mu_);
    return waits_;
  }

  // Guards the clock and both lists, which the watcher, the recording server and the test use from
  // different threads.
  std::mutex clock_mu_;
  std::condition_variable_any clock_cv_;
  std::chrono::seconds clock_{0};
  std::vector<std::chrono::seconds> waits_, queried_at_;
  // How many waits return at once, counted over all watchers of the test and not per watcher.
  int wait_limit_ = 4;
  tarvehttp::testing::Reply answer_;
};

TEST_F(WatcherTest, AnActiveCoreIsCheckedIdleTimePlusAMinuteAfterTheStartThenEveryMinute) {
  using std::chrono::seconds;
  answer_ = Envelope("A00200", nlohmann::json::array({nlohmann::json{{"value", {1, "3"}}}}));
  StartAutoPowerSave(900);
  ASSERT_TRUE(Parked());
  // Ends the parked watcher before its records are compared.
  StopAutoPowerSave();
  EXPECT_EQ(Waits(), (std::vector<seconds>{seconds(900), seconds(60), seconds(60), seconds(60), seconds(60)}));
  // 900 + 60 gives the first check at 960, and the next two waits give 1020 and 1080. The fifth
  // wait blocks, so no check follows it.
  EXPECT_EQ(QueriedAt(), (std::vector<seconds>{seconds(960), seconds(1020), seconds(1080)}));
  EXPECT_EQ(Read("/tarvelle-mode"), "3");
}

TEST_F(WatcherTest, AnIdleCoreSleepsOnceAndTheWatcherSkipsItsTicksInPowerSave) {
  answer_ = Envelope("A00200", nlohmann::json::array());
  StartAutoPowerSave(300);
  ASSERT_TRUE(Parked());
  StopAutoPowerSave();
  // The single check falls at 300 + 60 = 360 and finds no request; the ticks at 420 and 480 make
  // no query. The restart only counts in this fixture, which is why the watcher lives on to reach
  // them.
  EXPECT_EQ(QueriedAt().size(), 1u);  // the ticks after it fell in mode 99
  EXPECT_EQ(Read("/tarvelle-mode"), "99");
  EXPECT_EQ(Read("/tarvelle-prev-mode"), "3");
  EXPECT_TRUE(kt::WaitFor([&] { return restarts_ == 1; }));
}

TEST_F(WatcherTest, ANewWatcherEndsTheRunningOne) {
  // The first wait of 600 returns and the second, of 60, blocks before any check is made.
  wait_limit_ = 1;
  answer_ = Envelope("A00200", nlohmann::json::array({nlohmann::json{{"value", {1, "1"}}}}));
  StartAutoPowerSave(600);
  ASSERT_TRUE(Parked());  // the first is parked in its first minute
  {
    std::lock_guard lk(clock_mu_);
    // Raised before the new watcher starts: with the limit still at 1, the two waits already
    // recorded would make the next Parked return at once. Three lets the wait of 1200 through and
    // blocks the fourth.
    wait_limit_ = 3;
  }
  StartAutoPowerSave(1200);  // returns once the first has ended
  ASSERT_TRUE(Parked());
  StopAutoPowerSave();
  using std::chrono::seconds;
  EXPECT_EQ(Waits(), (std::vector<seconds>{seconds(600), seconds(60), seconds(1200), seconds(60)}));
  // Both watchers were ended in the minute before their first check.
  EXPECT_TRUE(QueriedAt().empty());
}

}  // namespace
}  // namespace tvl::core::device
