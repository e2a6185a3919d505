// The system-event monitor on a real nats-server with JetStream: the core's events
// for an app travel on the async bus's work-queue stream to the app's durable
// consumer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/natsasync/async.h"
#include "common/natsasync/bus.h"
#include "common/natsasync/testing/nats_server.h"
#include "common/sutils/testing/wait.h"
#include "sdk/ability/system_event_monitor.h"
#include "sdk/log/log.h"

namespace tvl::sdk::ability {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using sutils::testing::WaitUntil;
using Clock = std::chrono::steady_clock;

// Short waits for the tests that are not about them.
natsasync::Options Fast() {
  // Starts from the app's own options and changes only the waits: 200 ms instead of 5 s before a
  // refused event returns, 2 s instead of 60 s for a missing acknowledgement. Limits such as the
  // ten deliveries stay as they are.
  auto o = SystemEventMonitor::AppOptions();
  o.nak_delay = 200ms;
  o.ack_wait = 2s;
  o.fetch_wait = 100ms;
  return o;
}

// Records the spaces it was given; thread-safe. Optionally holds each call until the
// test lets it go, to watch how many run at once.
struct Recorder : IMigrator, ICleanup {
  // Guards the recorded calls and the counters. `hold` and `result` are read by the calls as well,
  // so a test sets them before it starts a monitor.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<dto::UserGroupNamespace> seen;
  std::vector<Clock::time_point> at;
  bool hold = false;
  // `running` counts the calls inside Call now, `peak` the most there were at once, and `permits`
  // the releases not yet used up.
  int running = 0, peak = 0, permits = 0;
  std::function<Status()> result = [] { return Ok(); };

  Status Call(dto::UserGroupNamespace ugn) {
    std::unique_lock lk(mu);
    seen.push_back(ugn);
    at.push_back(Clock::now());
    ++running;
    peak = std::max(peak, running);
    cv.notify_all();
    if (hold) {
      // Each waiting call uses up one permit, so Let(4) lets exactly four go on, however many
      // wait.
      cv.wait(lk, [&] { return permits > 0; });
      --permits;
    }
    --running;
    cv.notify_all();
    // The result function is the test's own code and runs without the lock.
    lk.unlock();
    return result();
  }
  Status Migrate(dto::UserGroupNamespace ugn) override { return Call(std::move(ugn)); }
  Status Cleanup(dto::UserGroupNamespace ugn) override { return Call(std::move(ugn)); }
  void Let(int n) {
    std::lock_guard lk(mu);
    permits += n;
    cv.notify_all();
  }
  // Waits up to 10 s for a moment with exactly these numbers: `started` calls begun in total and
  // `now_running` of them still inside. After four of nine calls are released, for example, that
  // is 8 and 4.
  bool Reach(size_t started, int now_running) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return seen.size() == started && running == now_running; });
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return seen.size();
  }
};

class SystemEventMonitorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nats_ = new natsasync::testing::NatsServer();
    ASSERT_TRUE(nats_->Start());
  }
  static void TearDownTestSuite() {
    delete nats_;
    nats_ = nullptr;
  }
  void SetUp() override {
    auto nc = natsasync::Dial(nats_->url(), 5s);
    ASSERT_TRUE(nc.has_value()) << nc.error().msg;
    nc_ = *nc;
    // The core's side: the stream (the system's processes make it) and the publisher.
    auto core = natsasync::AsyncHandler::Create(nc_.Native());
    ASSERT_TRUE(core.has_value());
    core_ = *core;
    // Runs before every test although the server is shared, so it has to cope with a stream that
    // already exists.
    core_->CreateOrUpdateStream();
    // Text and time are added under one lock, so that entry i of lines_ always belongs to entry i
    // of line_times_; Times() relies on it.
    log::SetSink([this](const log::Entry& e) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(e.message);
      line_times_.push_back(Clock::now());
    });
  }
  void TearDown() override {
    // The sink captures the fixture and must be removed before the members it writes to are
    // destroyed.
    log::SetSink(nullptr);
    core_.reset();
  }
  // Each test its own app, so that durables and messages never meet.
  dto::AppRegisterInfo Info(std::vector<dto::UserGroupNamespace> spaces = {}) {
    // Static, so it keeps counting across tests: the apps are "semapp1", "semapp2" and so on, on a
    // server that keeps its stream between tests.
    static std::atomic<int> n{0};
    dto::AppRegisterInfo info;
    info.AppCode = "semapp" + std::to_string(++n);
    info.UGNList = std::move(spaces);
    return info;
  }
  // The payload is sent as it stands, which lets a test publish one that no handler can decode. A
  // failed publish marks the test as failed but returns only from this helper.
  void Publish(const dto::AppRegisterInfo& info, const std::string& event, const std::string& payload_json) {
    ASSERT_TRUE(core_->PublishAsyncEventRaw(natsasync::kAppConsumer, event, payload_json, {info.AppCode}));
  }
  int Count(std::string_view prefix) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& l : lines_) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // When each line with the prefix came, in seconds after `from`: what a failed wait
  // for a count shows.
  std::string Times(std::string_view prefix, Clock::time_point from) {
    std::lock_guard lk(mu_);
    std::string out;
    for (size_t i = 0; i < lines_.size(); ++i)
      if (lines_[i].starts_with(prefix))
        out += std::to_string(std::chrono::duration<double>(line_times_[i] - from).count()) + " s; ";
    return out.empty() ? "none" : out;
  }
  // Any error counts as absent, not only an unknown consumer, so a false result is meaningful only
  // while the connection works.
  bool ConsumerExists(const std::string& code) {
    jsConsumerInfo* ci = nullptr;
    natsStatus s = js_GetConsumerInfo(&ci, core_->JetStream(), natsasync::kStreamName,
                                      (std::string(natsasync::kAppDurablePrefix) + code).c_str(), nullptr, nullptr);
    // The library hands out an info object only on success, and the caller has to free it.
    if (s == NATS_OK) jsConsumerInfo_Destroy(ci);
    return s == NATS_OK;
  }
  std::shared_ptr<SystemEventMonitor> Monitor(const dto::AppRegisterInfo& info, std::vector<SystemEventOption> opts,
                                              natsasync::Options o = Fast()) {
    return SystemEventMonitor::NewSystemEventMonitor(fs_, info, nc_, std::move(opts), o);
  }

  static natsasync::testing::NatsServer* nats_;
  natsasync::Connection nc_;
  std::shared_ptr<natsasync::AsyncHandler> core_;
  // Must stay declared before fs_, which keeps a pointer to it. The apps' own codes come from
  // Info().
  std::string code_ = "semapp";
  std::shared_ptr<FS> fs_ = std::make_shared<FS>(FS{&code_, nullptr});
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<Clock::time_point> line_times_;
};
natsasync::testing::NatsServer* SystemEventMonitorTest::nats_ = nullptr;

TEST_F(SystemEventMonitorTest, TheConsumerHasTheAppsSettings) {
  auto o = SystemEventMonitor::AppOptions();
  EXPECT_EQ(o.ack_wait, 60s);
  EXPECT_EQ(o.nak_delay, 5s);
  EXPECT_EQ(o.max_deliver, 10);
  EXPECT_EQ(o.max_ack_pending, 20);
  EXPECT_EQ(o.subscribe_timeout, 10s);
  auto info = Info();
  auto recorder = std::make_shared<Recorder>();
  // Passes the unshortened options, because the settings on the server are what is checked.
  auto m = Monitor(info, {WithCleanupOption(recorder)}, o);
  ASSERT_TRUE(m->Consuming());
  jsConsumerInfo* ci = nullptr;
  ASSERT_EQ(js_GetConsumerInfo(&ci, core_->JetStream(), natsasync::kStreamName, ("appConsumer_" + info.AppCode).c_str(),
                               nullptr, nullptr),
            NATS_OK);
  EXPECT_EQ(std::string(ci->Config->FilterSubject), "async.app." + info.AppCode);
  // The server counts in nanoseconds: 60 s are 60 * 10^9.
  EXPECT_EQ(ci->Config->AckWait, int64_t{60} * 1000 * 1000 * 1000);
  EXPECT_EQ(ci->Config->MaxDeliver, 10);
  EXPECT_EQ(ci->Config->MaxAckPending, 20);
  EXPECT_EQ(ci->Config->AckPolicy, js_AckExplicit);
  // Delivering everything lets a new consumer also get the events that were stored before it
  // existed.
  EXPECT_EQ(ci->Config->DeliverPolicy, js_DeliverAll);
  jsConsumerInfo_Destroy(ci);
}

TEST_F(SystemEventMonitorTest, MigrationAndCleanupReachTheirHandlersAndOtherEventsAreAcknowledged) {
  auto info = Info();
  auto migrator = std::make_shared<Recorder>();
  auto cleaner = std::make_shared<Recorder>();
  auto m = Monitor(info, {WithMigrationOption(migrator), WithCleanupOption(cleaner)});
  ASSERT_TRUE(m->Consuming());
  Publish(info, "app_migration", R"({"username":"group","groupname":"group","namespace":"space_1a2"})");
  Publish(info, "app_cleanup", R"({"username":"ann","groupname":"","namespace":"main"})");
  // The payload is no space either, but an event without a handler is logged and acknowledged, not
  // treated as a failure.
  Publish(info, "something_else", "1");
  ASSERT_TRUE(WaitUntil([&] { return migrator->Count() == 1 && cleaner->Count() == 1; }, 10s));
  EXPECT_EQ(migrator->seen[0], (dto::UserGroupNamespace{"group", "group", "space_1a2"}));
  EXPECT_EQ(cleaner->seen[0], (dto::UserGroupNamespace{"ann", "", "main"}));
  ASSERT_TRUE(WaitUntil([&] { return Count("SystemEventMonitor event no handler: ") == 1; }, 10s));
  // A refused event would be back after 200 ms, so one second is enough for a repeat to show up in
  // the counts.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Count("SystemEventMonitor event no handler: something_else"), 1) << "acknowledged after one delivery";
  EXPECT_EQ(migrator->Count(), 1u);
  EXPECT_EQ(cleaner->Count(), 1u);

  // An app without the migration option: "app_migration" is logged and acknowledged.
  auto other = Info();
  auto only_cleanup = Monitor(other, {WithCleanupOption(cleaner)});
  Publish(other, "app_migration", R"({"username":"ann","groupname":"ann","namespace":"main"})");
  ASSERT_TRUE(WaitUntil([&] { return Count("SystemEventMonitor event no handler: app_migration") == 1; }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Count("SystemEventMonitor event no handler: app_migration"), 1);
}

// With the SDK's own waits: a payload that is no space and a crashing handler are
// each seen again after 5 s, 10 times in all.
TEST_F(SystemEventMonitorTest, AFailureAndACrashComeBackAfterFiveSecondsTenTimesInAll) {
  auto info = Info();
  auto migrator = std::make_shared<Recorder>();
  std::mutex mu;
  std::vector<Clock::time_point> crashes;
  // An option is a function that is given the monitor and adds handlers to it. This one goes
  // through Handle directly, to plug in a handler that throws.
  SystemEventOption crashing = [&](SystemEventMonitor& m) {
    // The handler gets the undecoded payload. Its return type has to be written out, since a body
    // that only throws would be taken to return nothing.
    m.Handle("app_cleanup", [&](std::string_view) -> Status {
      {
        std::lock_guard lk(mu);
        crashes.push_back(Clock::now());
      }
      throw std::runtime_error("cleaner crashed");
    });
  };
  auto o = SystemEventMonitor::AppOptions();
  // Only the fetch wait is shortened; the nak delay, the ack wait and the number of deliveries,
  // which the test measures, stay real.
  o.fetch_wait = 100ms;
  auto m = Monitor(info, {WithMigrationOption(migrator), crashing}, o);
  // Valid JSON but not an object, so it fails when it is decoded into a space, before the migrator
  // is called.
  Publish(info, "app_migration", "[1,2]");
  Publish(info, "app_cleanup", R"({"username":"ann","groupname":"ann","namespace":"main"})");
  // Ten deliveries 5 s apart take about 50 s; the wait only bounds a hung test (a
  // delivery handed to no one comes back after the 60 s ack wait, one short of ten)
  // and stops at the tenth (more than ten fails below).
  const auto published = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return Count("SystemEventMonitor handle err: ") >= 10; }, 420s, 200ms))
      << "failures seen at " << Times("SystemEventMonitor handle err: ", published) << "crashes seen at "
      << Times("SystemEventMonitor handleEvent panic: ", published);
  // The two events are redelivered independently, so ten failures of one do not mean that the
  // other has had its ten crashes.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return crashes.size() == 10;
  }, 30s, 200ms));
  // Longer than the 5 s nak delay, so an eleventh delivery would have arrived by now.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(Count("SystemEventMonitor handle err: "), 10) << "never beyond the tenth delivery";
  EXPECT_EQ(Count("SystemEventMonitor handleEvent panic: cleaner crashed\nStack trace:\n"), 10);
  EXPECT_EQ(migrator->Count(), 0u) << "a payload that is no space never reaches the migrator";
  std::lock_guard lk(mu);
  ASSERT_EQ(crashes.size(), 10u);
  for (size_t i = 1; i < crashes.size(); ++i) {
    // The times are taken inside the handler, so the distance between two may fall slightly short
    // of 5 s; 100 ms are allowed for that.
    EXPECT_GE(crashes[i] - crashes[i - 1], 4900ms) << "after the nak delay";
    // A distance near 60 s would mean that the crash was not refused at once but left to the ack
    // wait.
    EXPECT_LT(crashes[i] - crashes[i - 1], 30s) << "long before the ack wait";
  }
}

// Nine spaces at four a time make the steps 4, 4 and 1. The held migrator stops each step until
// the test has looked for the consumer, which must not exist before the last space is done.
TEST_F(SystemEventMonitorTest, TheFirstMigrationRunsFourAtATimeBeforeTheConsumerStarts) {
  std::vector<dto::UserGroupNamespace> spaces;
  for (int i = 0; i < 9; ++i) spaces.push_back({"u" + std::to_string(i), "", "main"});
  auto info = Info(spaces);
  auto migrator = std::make_shared<Recorder>();
  migrator->hold = true;
  std::shared_ptr<SystemEventMonitor> m;
  // Creating the monitor blocks until the first migration is over, so it needs its own thread. `m`
  // may be read only after the join.
  std::thread start([&] { m = Monitor(info, {WithMigrationOption(migrator)}); });
  ASSERT_TRUE(migrator->Reach(4, 4));
  EXPECT_FALSE(ConsumerExists(info.AppCode));
  migrator->Let(4);
  // The four released calls have made room for four more: eight started, four inside.
  ASSERT_TRUE(migrator->Reach(8, 4));
  EXPECT_FALSE(ConsumerExists(info.AppCode));
  migrator->Let(4);
  // Only one space is left for the last step, so nine have started and one is inside.
  ASSERT_TRUE(migrator->Reach(9, 1));
  EXPECT_FALSE(ConsumerExists(info.AppCode)) << "consuming starts after every space";
  migrator->Let(1);
  start.join();
  ASSERT_TRUE(m && m->Consuming());
  // Reach can return before a surplus call begins; the peak would still show it.
  EXPECT_EQ(migrator->peak, 4);
  // The first four of the list start first (in any order among them), and every
  // space is migrated once.
  auto names = [](std::vector<dto::UserGroupNamespace> v) {
    std::vector<std::string> out;
    for (auto& s : v) out.push_back(s.Username);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<dto::UserGroupNamespace> first(migrator->seen.begin(), migrator->seen.begin() + 4);
  EXPECT_EQ(names(first), (std::vector<std::string>{"u0", "u1", "u2", "u3"}));
  EXPECT_EQ(names(migrator->seen), names(spaces));
}

TEST_F(SystemEventMonitorTest, AFailedFirstMigrationIsLoggedAndTheAppGoesOn) {
  auto info = Info({{"a", "", "main"}, {"b", "", "main"}});
  auto migrator = std::make_shared<Recorder>();
  // Every call fails, so the test sees whether the second space is still tried after the first
  // one's error.
  migrator->result = [] { return Status(Err("no schema")); };
  auto m = Monitor(info, {WithMigrationOption(migrator)});
  EXPECT_TRUE(m->Consuming());
  EXPECT_EQ(migrator->Count(), 2u);
  // Two spaces fail, but the log has a single line for the whole first migration.
  EXPECT_EQ(Count("WithMigrationHandler first migration err: no schema"), 1);
}

TEST_F(SystemEventMonitorTest, EventsSentWhileTheAppWasDownArriveAfterItsStart) {
  auto info = Info();
  auto cleaner = std::make_shared<Recorder>();
  {
    // Monitor and connection belong to this block, so both are gone at its end, as when the app's
    // process stops.
    auto app_nc = natsasync::Dial(nats_->url(), 5s);
    ASSERT_TRUE(app_nc.has_value());
    auto first = SystemEventMonitor::NewSystemEventMonitor(fs_, info, *app_nc, {WithCleanupOption(cleaner)}, Fast());
    ASSERT_TRUE(first->Consuming());
  }
  // The app is gone with its connection; the core sends meanwhile. Events for an app
  // that has never started wait in the stream too.
  Publish(info, "app_cleanup", R"({"username":"ann","groupname":"ann","namespace":"main"})");
  // No monitor has run for this app, so no durable consumer exists yet to keep its place in the
  // stream.
  auto fresh = Info();
  Publish(fresh, "app_cleanup", R"({"username":"bob","groupname":"bob","namespace":"main"})");
  // Time enough for a monitor that was still fetching to take the event; the count must stay at
  // zero.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(cleaner->Count(), 0u);
  auto app_nc = natsasync::Dial(nats_->url(), 5s);
  ASSERT_TRUE(app_nc.has_value());
  // The same app code leads to the same durable consumer, so the event sent in between is
  // delivered now.
  auto again = SystemEventMonitor::NewSystemEventMonitor(fs_, info, *app_nc, {WithCleanupOption(cleaner)}, Fast());
  auto other = SystemEventMonitor::NewSystemEventMonitor(fs_, fresh, *app_nc, {WithCleanupOption(cleaner)}, Fast());
  ASSERT_TRUE(WaitUntil([&] { return cleaner->Count() == 2; }, 10s));
}

TEST_F(SystemEventMonitorTest, WithoutAStreamTheAppGetsNoEventsAndSaysSo) {
  // Another server without the stream.
  natsasync::testing::NatsServer bare;
  ASSERT_TRUE(bare.Start());
  auto nc = natsasync::Dial(bare.url(), 5s);
  ASSERT_TRUE(nc.has_value());
  auto o = Fast();
  // Nothing will answer for the missing stream, so this bounds the start at about 2 s instead of
  // the app's 10 s.
  o.subscribe_timeout = 2s;
  auto m = SystemEventMonitor::NewSystemEventMonitor(fs_, Info(), *nc, {WithCleanupOption(std::make_shared<Recorder>())}, o);
  // A failed subscription does not throw: the app gets a monitor that does not consume, and one
  // line in the log.
  EXPECT_FALSE(m->Consuming());
  EXPECT_EQ(Count("Migrator listen err: "), 1);
}

}  // namespace
}  // namespace tvl::sdk::ability
