#include "common/natsasync/async.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "common/concurrent/crash_trace.h"
#include "common/natsasync/conn.h"
#include "common/natsasync/testing/nats_server.h"
#include "common/sutils/testing/wait.h"

namespace tvl::natsasync {
namespace {

using namespace std::chrono_literals;
using testing::NatsServer;

using sutils::testing::WaitUntil;

Options Fast() {
  Options o;
  o.ack_wait = 1000ms;
  o.nak_delay = 150ms;
  o.fetch_wait = 100ms;
  return o;
}

// Records what a handler saw; thread-safe.
struct Seen {
  std::mutex mu;
  std::vector<std::string> payloads;
  void Add(std::string_view p) {
    std::lock_guard lk(mu);
    payloads.emplace_back(p);
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return payloads.size();
  }
  std::vector<std::string> All() {
    std::lock_guard lk(mu);
    return payloads;
  }
};

// Lets `seen` record each payload of `event` on the bus, handled at once.
void Record(AsyncHandler& bus, Seen& seen, const std::string& event) {
  bus.RegisterHandler(event, [&seen](std::string_view p) {
    seen.Add(p);
    return tvl::Ok();
  });
}

// One nats-server, and helpers to open "processes" (a connection and a bus handle each).
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  struct Proc {
    ConnPtr conn;
    std::shared_ptr<AsyncHandler> bus;
  };
  Proc Open(Options o = Fast()) {
    auto c = Connect(server_.url(), 5s);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().msg);
    auto h = AsyncHandler::Create(c->get(), o);
    EXPECT_TRUE(h.has_value());
    (*h)->CreateOrUpdateStream();
    return Proc{std::move(*c), std::move(*h)};
  }
  uint64_t StreamMsgs(const Proc& p) {
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, p.bus->JetStream(), kStreamName, nullptr, nullptr) != NATS_OK) return ~0ull;
    uint64_t n = si->State.Msgs;
    jsStreamInfo_Destroy(si);
    return n;
  }

  NatsServer server_;
};

TEST(ConsumerSubjectTest, MapsConsumerNamesToSubjects) {
  struct Case {
    std::string consumer;
    std::vector<std::string> args;
    std::string subject, err;
  } cases[] = {
      {"tarvelleOSConsumer", {}, "async.tarvelle.os", ""},
      {"tarvelleCoreConsumer", {"ignored"}, "async.tarvelle.core", ""},
      {"appConsumer", {"pagewell"}, "async.app.pagewell", ""},
      {"appConsumer", {}, "", "app consumer need args"},
      {"otherConsumer", {}, "", "the consumer has not yet been defined"},
  };
  for (const auto& c : cases) {
    auto s = ConsumerSubject(c.consumer, c.args);
    if (c.err.empty()) {
      ASSERT_TRUE(s.has_value()) << c.consumer;
      EXPECT_EQ(*s, c.subject);
    } else {
      ASSERT_FALSE(s.has_value()) << c.consumer;
      EXPECT_EQ(s.error().msg, c.err);
    }
  }
}

TEST(ProcessingEventTest, BodyCarriesPayloadAsBase64AndBadBodiesDoNotDecode) {
  std::string body = EncodeProcessingEvent({"user_register", R"({"username":"ann","isAdmin":true})"});
  auto j = nlohmann::json::parse(body);
  EXPECT_EQ(j["eventName"], "user_register");
  EXPECT_EQ(j["payload"], "eyJ1c2VybmFtZSI6ImFubiIsImlzQWRtaW4iOnRydWV9");
  auto back = DecodeProcessingEvent(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, R"({"username":"ann","isAdmin":true})");
  for (const char* bad : {"", "not json", "[]", R"({"eventName":5})", R"({"eventName":"x","payload":"%%%"})"}) {
    EXPECT_FALSE(DecodeProcessingEvent(bad)) << bad;
  }
}

TEST(AsyncHandlerTest, NullConnectionIsRefused) {
  auto h = AsyncHandler::Create(nullptr);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().msg, "nats conn is nil");
}

TEST_F(BusTest, PublishErrorsSendNothing) {
  auto p = Open();
  struct Case {
    std::string consumer, event;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"appConsumer", "app_cleanup", {}, "app consumer need args"},
      {"nobody", "x", {}, "the consumer has not yet been defined"},
      {"tarvelleCoreConsumer", "", {}, "no event name"},
  };
  for (const auto& c : cases) {
    auto st = p.bus->PublishAsyncEvent(c.consumer, c.event, 1, c.args);
    ASSERT_FALSE(st) << c.consumer;
    EXPECT_EQ(st.error().msg, c.err);
  }
  EXPECT_EQ(StreamMsgs(p), 0u);
  EXPECT_FALSE(p.bus->SubscribeAsyncConsumer("appConsumer"));
  EXPECT_EQ(p.bus->SubscribeAsyncConsumer("x").error().msg, "the consumer has not yet been defined");
}

TEST_F(BusTest, EventsReachTheDurableConsumerOfAnotherProcessEvenWhenSentWhileItWasDown) {
  auto sender = Open();
  // Sent before the core process ever subscribed, and before it runs at all.
  ASSERT_TRUE(sender.bus->PublishAsyncEvent(kCoreConsumer, kEventGroupSpaceAdd, std::string("family")));
  Seen seen;
  {
    auto core = Open();
    core.bus->RegisterHandler(kEventGroupSpaceAdd, [&](std::string_view p) {
      seen.Add(p);
      return tvl::Ok();
    });
    ASSERT_TRUE(core.bus->SubscribeAsyncConsumer(kCoreConsumer));
    ASSERT_TRUE(WaitUntil([&] { return seen.Count() == 1; }));
    core.bus->Stop();
  }
  // The core process is down again: its consumer keeps what arrives meanwhile.
  ASSERT_TRUE(sender.bus->PublishAsyncEvent(kCoreConsumer, kEventGroupSpaceAdd, std::string("work")));
  // An event for the OS consumer does not reach the core's.
  ASSERT_TRUE(sender.bus->PublishAsyncEvent(kOSConsumer, kEventGroupSpaceAdd, std::string("os-only")));
  auto core2 = Open();
  core2.bus->RegisterHandler(kEventGroupSpaceAdd, [&](std::string_view p) {
    seen.Add(p);
    return tvl::Ok();
  });
  ASSERT_TRUE(core2.bus->SubscribeAsyncConsumer(kCoreConsumer));
  ASSERT_TRUE(WaitUntil([&] { return seen.Count() == 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(seen.All(), (std::vector<std::string>{"\"family\"", "\"work\""}));
}

// Runs the publishing tool in a process of its own; its exit status (bounded wait).
int PublishFromAnotherProcess(const std::vector<std::string>& args) {
  const char* build = std::getenv("TARVELLE_BUILD_DIR");
  std::string bin = std::string(build ? build : ".") + "/bin/natsasync_publish";
  std::vector<std::string> argv{bin};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, bin.c_str(), nullptr, nullptr, a.data(), environ) != 0) return -1;
  int status = 0;
  for (int i = 0; i < 300; ++i) {  // 30 s
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(100ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

TEST_F(BusTest, EventsFromAnotherProcessReachThisProcesssConsumer) {
  auto core = Open();  // the stream exists (the OS service made it); no consumer yet
  ASSERT_EQ(PublishFromAnotherProcess({server_.url(), kCoreConsumer, kEventUserRegister, R"({"username":"zoe"})", "3"}),
            0);
  ASSERT_EQ(PublishFromAnotherProcess({server_.url(), kAppConsumer, kEventAppCleanup, "{}", "1"}), 1);  // no app code
  Seen seen;
  Record(*core.bus, seen, kEventUserRegister);
  ASSERT_TRUE(core.bus->SubscribeAsyncConsumer(kCoreConsumer));
  ASSERT_TRUE(WaitUntil([&] { return seen.Count() == 3; }));
  EXPECT_EQ(seen.All()[0], R"({"username":"zoe"})");
  // And while it runs.
  ASSERT_EQ(PublishFromAnotherProcess({server_.url(), kCoreConsumer, kEventUserRegister, R"({"username":"max"})"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return seen.Count() == 4; }));
}

TEST_F(BusTest, EventsSurviveARestartOfTheServer) {
  auto core = Open();
  Seen seen;
  Record(*core.bus, seen, kEventUserRegister);
  ASSERT_TRUE(core.bus->SubscribeAsyncConsumer(kCoreConsumer));
  core.bus->Stop();  // the consumer stays on the server
  auto sender = Open();
  ASSERT_TRUE(sender.bus->PublishAsyncEvent(kCoreConsumer, kEventUserRegister, nlohmann::json{{"username", "a"}}));

  server_.Stop();
  ASSERT_TRUE(server_.Start());

  auto core2 = Open();
  Record(*core2.bus, seen, kEventUserRegister);
  ASSERT_TRUE(core2.bus->SubscribeAsyncConsumer(kCoreConsumer));
  ASSERT_TRUE(WaitUntil([&] { return seen.Count() == 1; }));
  EXPECT_EQ(seen.All()[0], R"({"username":"a"})");

  // A running reception goes on after the server comes back.
  server_.Stop();
  ASSERT_TRUE(server_.Start());
  ASSERT_TRUE(WaitUntil([&] {
    return sender.bus->PublishAsyncEvent(kCoreConsumer, kEventUserRegister, nlohmann::json{{"username", "b"}})
        .has_value();
  }));
  ASSERT_TRUE(WaitUntil([&] { return seen.Count() == 2; }, 15s));
  EXPECT_EQ(seen.All()[1], R"({"username":"b"})");
}

TEST_F(BusTest, FailingHandlerSeesTheMessageAgainUntilTheLastDelivery) {
  Options o = Fast();
  o.max_deliver = 4;
  auto core = Open(o);
  std::atomic<int> calls{0};
  std::atomic<int> ok_calls{0};
  core.bus->RegisterHandler("always_fails", [&](std::string_view) {
    ++calls;
    return tvl::Status(tvl::Err("busy"));
  });
  core.bus->RegisterHandler("fails_once", [&](std::string_view) -> tvl::Status {
    if (++ok_calls == 1) return tvl::Err("busy");
    return tvl::Ok();
  });
  ASSERT_TRUE(core.bus->SubscribeAsyncConsumer(kCoreConsumer));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(core.bus->PublishAsyncEvent(kCoreConsumer, "fails_once", 1));
  ASSERT_TRUE(core.bus->PublishAsyncEvent(kCoreConsumer, "always_fails", 1));
  ASSERT_TRUE(WaitUntil([&] { return ok_calls == 2; }));
  // The nak delay lies between the two deliveries.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, o.nak_delay);
  ASSERT_TRUE(WaitUntil([&] { return calls == 4; }));
  std::this_thread::sleep_for(o.nak_delay * 4);
  EXPECT_EQ(calls, 4);  // never beyond the delivery limit
}

TEST_F(BusTest, CrashingHandlerIsRedeliveredAfterTheAckWait) {
  auto core = Open();
  std::atomic<int> calls{0};
  std::atomic<bool> crashed_at_least_once{false};
  core.bus->RegisterHandler("crashes_once", [&](std::string_view) -> tvl::Status {
    if (++calls == 1) {
      crashed_at_least_once = true;
      throw std::runtime_error("boom");
    }
    return tvl::Ok();
  });
  Seen after;
  core.bus->RegisterHandler("next", [&](std::string_view p) {
    after.Add(p);
    return tvl::Ok();
  });
  ASSERT_TRUE(core.bus->SubscribeAsyncConsumer(kCoreConsumer));
  ASSERT_TRUE(core.bus->PublishAsyncEvent(kCoreConsumer, "crashes_once", 1));
  ASSERT_TRUE(core.bus->PublishAsyncEvent(kCoreConsumer, "next", 2));
  // The reception survives the crash and goes on with the next message.
  ASSERT_TRUE(WaitUntil([&] { return after.Count() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return calls == 2; }));
  EXPECT_TRUE(crashed_at_least_once);
  ASSERT_TRUE(WaitUntil([&] { return StreamMsgs(core) == 0; }));
}

TEST_F(BusTest, HandlerRegisteredAfterTheConsumerStartedStillGetsItsEvents) {
  auto os = Open();
  ASSERT_TRUE(os.bus->SubscribeAsyncConsumer(kOSConsumer));
  ASSERT_TRUE(os.bus->PublishAsyncEvent(kOSConsumer, kEventDiskPoolPwdUpdate, nlohmann::json{{"pwd", "x"}}));
  std::this_thread::sleep_for(300ms);  // delivered at least once with no handler
  Seen seen;
  os.bus->RegisterHandler(kEventDiskPoolPwdUpdate, [&](std::string_view p) {
    seen.Add(p);
    return tvl::Ok();
  });
  ASSERT_TRUE(WaitUntil([&] { return seen.Count() == 1; }));
}

TEST_F(BusTest, UndecodableBodiesAndNeverHandledNamesAreDropped) {
  Options o = Fast();
  o.max_deliver = 3;
  auto os = Open(o);
  ASSERT_TRUE(os.bus->SubscribeAsyncConsumer(kOSConsumer));
  jsPubAck* ack = nullptr;
  const std::string junk = "not an event";
  ASSERT_EQ(js_Publish(&ack, os.bus->JetStream(), kOSSubject, junk.data(), int(junk.size()), nullptr, nullptr),
            NATS_OK);
  jsPubAck_Destroy(ack);
  ASSERT_TRUE(os.bus->PublishAsyncEvent(kOSConsumer, "nobody_handles_this", 1));
  // Work-queue retention: acknowledged messages leave the stream.
  ASSERT_TRUE(WaitUntil([&] { return StreamMsgs(os) == 0; }));
}

// An app's consumer: bound as "appConsumer_<code>" on "async.app.<code>", with the
// app rules: an event no handler takes is reported and acknowledged at once (one
// delivery), a handler error and a crash are naked and seen again after the nak delay.
TEST_F(BusTest, AnAppsConsumerFollowsTheAppRules) {
  Options o = Fast();
  o.rules = DispatchRules::kApp;
  o.max_deliver = 3;
  o.nak_delay = 400ms;
  std::mutex mu;
  std::vector<std::string> unhandled, crashes;
  o.on_unhandled = [&](const std::string& name) {
    std::lock_guard lk(mu);
    unhandled.push_back(name);
  };
  o.on_crash = [&](const std::exception_ptr& e) {
    std::lock_guard lk(mu);
    crashes.push_back(concurrent::CrashValue(e));
  };
  auto app = Open(o);
  std::vector<std::chrono::steady_clock::time_point> crash_at, fail_at;
  app.bus->RegisterHandler("crashes", [&](std::string_view) -> tvl::Status {
    {
      std::lock_guard lk(mu);
      crash_at.push_back(std::chrono::steady_clock::now());
    }
    throw std::runtime_error("boom");
  });
  app.bus->RegisterHandler("fails", [&](std::string_view) -> tvl::Status {
    std::lock_guard lk(mu);
    fail_at.push_back(std::chrono::steady_clock::now());
    return tvl::Err("busy");
  });
  EXPECT_FALSE(app.bus->SubscribeAsyncConsumer(kAppConsumer, {""}));
  ASSERT_TRUE(app.bus->SubscribeAsyncConsumer(kAppConsumer, {"notes"}));
  // The durable's settings as the server holds them.
  jsConsumerInfo* ci = nullptr;
  ASSERT_EQ(js_GetConsumerInfo(&ci, app.bus->JetStream(), kStreamName, "appConsumer_notes", nullptr, nullptr), NATS_OK);
  EXPECT_STREQ(ci->Config->FilterSubject, "async.app.notes");
  EXPECT_EQ(ci->Config->MaxDeliver, 3);
  EXPECT_EQ(ci->Config->AckPolicy, js_AckExplicit);
  EXPECT_EQ(ci->Config->DeliverPolicy, js_DeliverAll);
  jsConsumerInfo_Destroy(ci);

  ASSERT_TRUE(app.bus->PublishAsyncEvent(kAppConsumer, "nobody_handles_this", 1, {"notes"}));
  ASSERT_TRUE(WaitUntil([&] { return StreamMsgs(app) == 0; }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(unhandled, std::vector<std::string>{"nobody_handles_this"}) << "reported once, acknowledged at once";
  }
  // Another app's events never reach this consumer.
  ASSERT_TRUE(app.bus->PublishAsyncEvent(kAppConsumer, "fails", 1, {"photos"}));
  ASSERT_TRUE(app.bus->PublishAsyncEvent(kAppConsumer, "crashes", 1, {"notes"}));
  ASSERT_TRUE(app.bus->PublishAsyncEvent(kAppConsumer, "fails", 1, {"notes"}));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return crash_at.size() == 3 && fail_at.size() == 3;
  }, 20s));
  std::this_thread::sleep_for(o.nak_delay * 3);
  std::lock_guard lk(mu);
  EXPECT_EQ(crash_at.size(), 3u) << "never beyond the delivery limit";
  EXPECT_EQ(fail_at.size(), 3u);
  EXPECT_EQ(crashes, std::vector<std::string>(3, "boom"));
  for (size_t i = 1; i < 3; ++i) {
    // Redelivered after the nak delay, long before the ack wait.
    EXPECT_GE(crash_at[i] - crash_at[i - 1], o.nak_delay - 50ms);
    EXPECT_LT(crash_at[i] - crash_at[i - 1], o.ack_wait);
    EXPECT_GE(fail_at[i] - fail_at[i - 1], o.nak_delay - 50ms);
  }
}

// Failing events whose redeliveries come due close together, over many lifetimes of
// the reception's pull requests: each is handed on at every one of its deliveries (a
// delivery that went to no one would come back only after the long ack wait), and
// the requests that wait at the server stay few.
TEST_F(BusTest, RedeliveriesReachTheHandlerAcrossManyPullRequests) {
  Options o = Fast();
  o.ack_wait = 60s;
  o.nak_delay = 200ms;
  o.max_deliver = 8;
  o.pull_expires = 600ms;
  auto core = Open(o);
  std::atomic<int> first{0}, second{0};
  core.bus->RegisterHandler("first", [&](std::string_view) {
    ++first;
    return tvl::Status(tvl::Err("busy"));
  });
  core.bus->RegisterHandler("second", [&](std::string_view) {
    ++second;
    return tvl::Status(tvl::Err("busy"));
  });
  ASSERT_TRUE(core.bus->SubscribeAsyncConsumer(kCoreConsumer));
  ASSERT_TRUE(core.bus->PublishAsyncEvent(kCoreConsumer, "first", 1));
  ASSERT_TRUE(core.bus->PublishAsyncEvent(kCoreConsumer, "second", 2));
  ASSERT_TRUE(WaitUntil([&] { return first == 8 && second == 8; }, 30s))
      << "first " << first << ", second " << second;
  // Idle for several request lifetimes, then one more event.
  std::this_thread::sleep_for(o.pull_expires * 3);
  Seen seen;
  Record(*core.bus, seen, "later");
  ASSERT_TRUE(core.bus->PublishAsyncEvent(kCoreConsumer, "later", 3));
  ASSERT_TRUE(WaitUntil([&] { return seen.Count() == 1; }));
  jsConsumerInfo* ci = nullptr;
  ASSERT_EQ(js_GetConsumerInfo(&ci, core.bus->JetStream(), kStreamName, kCoreConsumer, nullptr, nullptr), NATS_OK);
  EXPECT_LE(ci->NumWaiting, 4);
  jsConsumerInfo_Destroy(ci);
  EXPECT_EQ(first, 8);
  EXPECT_EQ(second, 8);
}

// The consumer deleted and made anew under a running reception (another process
// changed settings that cannot be updated): the reception asks the new one.
TEST_F(BusTest, TheReceptionGoesOnWhenItsConsumerIsMadeAnew) {
  auto core = Open();
  Seen seen;
  Record(*core.bus, seen, kEventUserRegister);
  ASSERT_TRUE(core.bus->SubscribeAsyncConsumer(kCoreConsumer));
  ASSERT_TRUE(core.bus->PublishAsyncEvent(kCoreConsumer, kEventUserRegister, 1));
  ASSERT_TRUE(WaitUntil([&] { return seen.Count() == 1; }));
  {
    auto other = Open();
    ASSERT_EQ(js_DeleteConsumer(other.bus->JetStream(), kStreamName, kCoreConsumer, nullptr, nullptr), NATS_OK);
    ASSERT_TRUE(other.bus->SubscribeAsyncConsumer(kCoreConsumer));
    other.bus->Stop();  // the new consumer stays on the server
  }
  ASSERT_TRUE(core.bus->PublishAsyncEvent(kCoreConsumer, kEventUserRegister, 2));
  ASSERT_TRUE(WaitUntil([&] { return seen.Count() == 2; }));
  EXPECT_EQ(seen.All()[1], "2");
}

TEST_F(BusTest, StreamWipedWhileAConsumerSurvivedIsRecreated) {
  {
    auto core = Open();
    std::atomic<int> n{0};
    core.bus->RegisterHandler("e", [&](std::string_view) {
      ++n;
      return tvl::Ok();
    });
    ASSERT_TRUE(core.bus->SubscribeAsyncConsumer(kCoreConsumer));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(core.bus->PublishAsyncEvent(kCoreConsumer, "e", i));
    ASSERT_TRUE(WaitUntil([&] { return n == 5 && StreamMsgs(core) == 0; }));
    core.bus->Stop();
  }
  // Lose the stream's messages but keep its consumers, as after a damaged store.
  server_.Stop();
  namespace fs = std::filesystem;
  fs::path stream_dir;
  for (const auto& e : fs::recursive_directory_iterator(server_.root())) {
    if (e.is_directory() && e.path().filename() == kStreamName) stream_dir = e.path();
  }
  ASSERT_FALSE(stream_dir.empty());
  for (const auto& e : fs::directory_iterator(stream_dir / "msgs")) fs::remove(e.path());
  ASSERT_TRUE(server_.Start());

  auto os = Open();  // Open ensures the stream
  // No consumer is left ahead of the stream: the stream started afresh, unless the
  // server had already brought the surviving consumer back to the stream's state
  // while it recovered them (it may, depending on how far its recovery got).
  jsStreamInfo* si = nullptr;
  ASSERT_EQ(js_GetStreamInfo(&si, os.bus->JetStream(), kStreamName, nullptr, nullptr), NATS_OK);
  const uint64_t last_seq = si->State.LastSeq;
  jsStreamInfo_Destroy(si);
  jsConsumerInfoList* list = nullptr;
  natsStatus listed = js_Consumers(&list, os.bus->JetStream(), kStreamName, nullptr, nullptr);
  if (listed == NATS_NOT_FOUND) list = nullptr;  // no consumer at all
  else ASSERT_EQ(listed, NATS_OK);
  for (int i = 0; list && i < list->Count; ++i) {
    EXPECT_LE(list->List[i]->Delivered.Stream, last_seq);
    EXPECT_LE(list->List[i]->AckFloor.Stream, last_seq);
  }
  if (list) jsConsumerInfoList_Destroy(list);
  // The processes create their consumers again and events flow.
  std::atomic<int> n{0};
  os.bus->RegisterHandler("e", [&](std::string_view) {
    ++n;
    return tvl::Ok();
  });
  ASSERT_TRUE(os.bus->SubscribeAsyncConsumer(kCoreConsumer));
  ASSERT_TRUE(os.bus->PublishAsyncEvent(kCoreConsumer, "e", 1));
  ASSERT_TRUE(WaitUntil([&] { return n == 1; }));
}

TEST_F(BusTest, HolderIsProcessWide) {
  auto c = Connect(server_.url(), 5s);
  ASSERT_TRUE(c);
  EXPECT_EQ(InitHolder(nullptr).error().msg, "nats conn is nil");
  auto h = InitHolder(c->get());
  ASSERT_TRUE(h);
  EXPECT_EQ(Holder(), *h);
}

}  // namespace
}  // namespace tvl::natsasync
