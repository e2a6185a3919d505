#include "os/internal/osservice/message/message_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/natsasync/testing/nats_server.h"
#include "common/sutils/root.h"

namespace tvl::osservice {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A systemctl for the "nats-server" unit backed by a real server of the fixture:
// start and stop run it, show reports the sub-state the test sets.
struct FakeSystemctl {
  explicit FakeSystemctl(natsasync::testing::NatsServer* s) : server(s) {}
  natsasync::testing::NatsServer* server;
  std::string sub_state = "running";
  std::string start_error;
  std::chrono::milliseconds start_delay{0};  // the server comes up this much later
  std::atomic<int> shows{0};
  std::mutex mu;  // calls and sub_state, also read and set by the handler's watcher
  std::vector<std::string> calls;
  // One start or stop at a time, as systemd runs a unit's jobs: a start that overlapped
  // a stop could lose the new server's PID file to the stop.
  std::mutex job_mu;
  std::jthread late;

  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  void SetSubState(std::string s) {
    std::lock_guard lk(mu);
    sub_state = std::move(s);
  }
  // The server's process dies (the unit's state is the test's to set).
  void Kill() {
    std::lock_guard job(job_mu);
    server->Stop();
  }
  size_t Count(const std::string& verb) {
    auto c = Calls();
    return static_cast<size_t>(std::count(c.begin(), c.end(), verb));
  }

  SystemctlFn Fn() {
    return [this](const std::vector<std::string>& args) -> tvl::Result<std::string> {
      std::unique_lock lk(mu);
      calls.push_back(args[0]);
      if (args[0] == "start" || args[0] == "restart") {
        lk.unlock();
        if (!start_error.empty()) return tvl::Err(start_error);
        std::lock_guard job(job_mu);
        if (start_delay.count() == 0) {
          if (!server->Start()) return tvl::Err("nats-server failed");
        } else {
          late = std::jthread([this] {
            std::this_thread::sleep_for(start_delay);
            server->Start();
          });
        }
        return std::string();
      }
      if (args[0] == "show") {
        ++shows;
        return sub_state + "\n";
      }
      if (args[0] == "stop") {
        lk.unlock();
        std::lock_guard job(job_mu);
        server->Stop();
        return std::string();
      }
      return tvl::Err("unknown verb");
    };
  }
};

class MessageHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { scoped_root_.emplace(server_.root()); }
  void TearDown() override { scoped_root_.reset(); }

  MessageHandler::Options Opts() {
    MessageHandler::Options o;
    o.url = server_.url();
    o.poll_pause = 20ms;
    o.ready_deadline = 5s;
    o.systemctl = ctl_.Fn();
    o.bus.fetch_wait = 100ms;
    return o;
  }

  natsasync::testing::NatsServer server_;
  FakeSystemctl ctl_{&server_};
  std::optional<sutils::ScopedRoot> scoped_root_;
};

TEST_F(MessageHandlerTest, InitConnectsAndSetsUpTheOSConsumerOfTheAsyncBus) {
  MessageHandler h(Opts());
  ASSERT_TRUE(h.Init());
  ASSERT_TRUE(h.GetNatsConn());
  ASSERT_TRUE(h.GetJetStream());
  auto ci = h.GetJetStream().GetConsumerInfo("TVL_ASYNC_STREAM", "tarvelleOSConsumer");
  ASSERT_TRUE(ci) << ci.error().msg;
  EXPECT_EQ(ci->config.filter_subject, "async.tarvelle.os");
  EXPECT_EQ(ci->config.max_deliver, 10);
  EXPECT_EQ(ci->config.max_ack_pending, 20);
  EXPECT_EQ(ci->config.ack_wait, 60s);

  // Registered after the consumer started (as the OS service does): still delivered.
  ASSERT_TRUE(h.GetAsyncBus()->PublishAsyncEvent(natsasync::kOSConsumer, natsasync::kEventDiskPoolPwdUpdate, 1));
  std::atomic<int> got{0};
  h.GetAsyncBus()->RegisterHandler(natsasync::kEventDiskPoolPwdUpdate, [&](std::string_view) {
    ++got;
    return tvl::Ok();
  });
  auto until = std::chrono::steady_clock::now() + 10s;
  while (got == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(got, 1);
  EXPECT_TRUE(h.Destroy());
  EXPECT_FALSE(h.GetNatsConn());
  EXPECT_FALSE(h.GetJetStream());
}

TEST_F(MessageHandlerTest, StartFailuresAreReturned) {
  struct Case {
    std::string start_error, sub_state, err;
  } cases[] = {
      {"Failed to start nats-server.service: Unit not found.", "running",
       "Failed to start nats-server.service: Unit not found."},
      {"", "failed", "nats start err: failed"},
      {"", "auto-restart", "nats start err: auto-restart"},
  };
  for (const auto& c : cases) {
    ctl_.start_error = c.start_error;
    ctl_.sub_state = c.sub_state;
    ctl_.shows = 0;
    MessageHandler h(Opts());
    auto st = h.Init();
    ASSERT_FALSE(st) << c.err;
    EXPECT_EQ(st.error().msg, c.err);
    EXPECT_LE(ctl_.shows, 1);  // no polling once the unit is not running
    server_.Stop();
  }
}

TEST_F(MessageHandlerTest, InitWaitsForASlowServerButNotForEver) {
  ctl_.start_delay = 500ms;
  {
    MessageHandler h(Opts());
    ASSERT_TRUE(h.Init());
    EXPECT_GT(ctl_.shows, 3);  // it polled while the server came up
  }
  server_.Stop();
  ctl_.late = {};
  ctl_.start_delay = 60s;  // "running" but never answering
  auto o = Opts();
  o.ready_deadline = 300ms;
  MessageHandler h(o);
  auto t0 = std::chrono::steady_clock::now();
  auto st = h.Init();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg.rfind("nats start err: ", 0), 0u) << st.error().msg;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ctl_.late.request_stop();
  ctl_.late.detach();
}

TEST_F(MessageHandlerTest, PublishingPlainAndThroughJetStream) {
  MessageHandler h(Opts());
  ASSERT_TRUE(h.Init());
  auto sub = h.GetNatsConn().SubscribeSync("tarve_task_center.consumer");
  ASSERT_TRUE(sub) << sub.error().msg;
  ASSERT_TRUE(h.GetNatsConn().Flush(5s));
  ASSERT_TRUE(h.Publish("tarve_task_center.consumer", nlohmann::json{{"a", 1}}));
  auto m = sub->NextMsg(5s);
  ASSERT_TRUE(m) << m.error().msg;
  EXPECT_EQ(m->Data(), R"({"a":1})");
  EXPECT_EQ(m->Reply(), "");

  auto ack = h.JetStreamPublish("async.tarvelle.core", "x");
  ASSERT_TRUE(ack) << ack.error().msg;
  EXPECT_EQ(ack->stream, "TVL_ASYNC_STREAM");
  EXPECT_EQ(ack->sequence, 1u);
  EXPECT_TRUE(h.JetStreamPublishAsync("async.tarvelle.core", "y"));
  // A subject that no stream holds: the server answers that nothing is there.
  auto none = h.JetStreamPublish("no.stream.here", "z");
  EXPECT_FALSE(none);
}

TEST_F(MessageHandlerTest, ResetStopsTheUnitAndWipesTheStoreWithoutRestarting) {
  const fs::path store = fs::path(server_.root()) / "userdata/tarvelle/nats/jetstream";
  {
    MessageHandler h(Opts());
    ASSERT_TRUE(h.Init());
    ASSERT_TRUE(h.JetStreamPublish("async.tarvelle.core", "x"));
    ASSERT_TRUE(fs::exists(store));
    ASSERT_TRUE(h.ResetNats());
    EXPECT_FALSE(h.GetNatsConn());
    EXPECT_FALSE(fs::exists(store));
    EXPECT_EQ(ctl_.calls.back(), "stop");
  }
  // Again while the unit is stopped already: still succeeds, store stays gone.
  fs::create_directories(store);
  MessageHandler h(Opts());
  ASSERT_TRUE(h.ResetNats());
  EXPECT_FALSE(fs::exists(store));
}

// While the handler lives a server whose process died is started again through its
// unit (the client then reconnects by itself); one whose unit runs but that keeps the
// client out is restarted after a while; one stopped on purpose, and anything after
// the reset, is left stopped.
TEST_F(MessageHandlerTest, TheWatcherBringsAKilledServerBack) {
  auto o = Opts();
  o.watch_interval = 50ms;
  o.stale_after = 1s;
  MessageHandler h(o);
  ASSERT_TRUE(h.Init());
  const size_t starts = ctl_.Count("start");

  // The server dies: its unit has failed.
  ctl_.SetSubState("failed");
  ctl_.Kill();
  auto back = [&](std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (h.GetNatsConn().Connected()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  for (auto until = std::chrono::steady_clock::now() + 10s;
       ctl_.Count("start") == starts && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(ctl_.Count("start"), starts);
  ctl_.SetSubState("running");
  ASSERT_TRUE(back(15s));
  EXPECT_TRUE(h.JetStreamPublish("async.tarvelle.core", "after"));

  // The unit says running, but the server is gone: restarted after stale_after.
  ctl_.Kill();
  for (auto until = std::chrono::steady_clock::now() + 10s;
       ctl_.Count("restart") == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ctl_.Count("restart"), 1u);
  ASSERT_TRUE(back(15s));

  // Stopped on purpose by another program: left stopped.
  ctl_.SetSubState("dead");
  const size_t before_stop = ctl_.Count("start") + ctl_.Count("restart");
  ctl_.Kill();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ctl_.Count("start") + ctl_.Count("restart"), before_stop);
  EXPECT_FALSE(h.GetNatsConn().Connected());

  // After the reset the unit stays stopped.
  ASSERT_TRUE(h.ResetNats());
  const size_t after_reset = ctl_.Calls().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ctl_.Calls().size(), after_reset);
  EXPECT_EQ(ctl_.Calls().back(), "stop");
}

// The real path: systemctl (the platform's stand-in here) runs the "nats-server" unit
// through scripts/nats.sh under the run's root, on the port in NATS_PORT.
TEST(MessageHandlerUnitTest, StartsAndResetsTheUnitThroughSystemctl) {
  natsasync::testing::NatsServer scratch;  // only for its free port and fresh root
  sutils::ScopedRoot scoped_root(scratch.root());
  setenv("NATS_PORT", std::to_string(scratch.port()).c_str(), 1);
  {
    MessageHandler h;  // default URL and systemctl
    auto st = h.Init();
    ASSERT_TRUE(st) << st.error().msg;
    ASSERT_TRUE(h.JetStreamPublish("async.tarvelle.os", "x"));
    const fs::path store = fs::path(scratch.root()) / "userdata/tarvelle/nats/jetstream";
    ASSERT_TRUE(fs::exists(store));
    ASSERT_TRUE(h.ResetNats());
    EXPECT_FALSE(fs::exists(store));
    auto state = RunSystemctl({"show", "--property=SubState", "--value", "nats-server"});
    ASSERT_TRUE(state);
    EXPECT_NE(*state, "running\n");  // stopped, not started again
  }
  RunSystemctl({"stop", "nats-server"});
  unsetenv("NATS_PORT");
}

}  // namespace
}  // namespace tvl::osservice
