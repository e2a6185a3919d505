#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "common/natsasync/bus.h"
#include "common/natsasync/testing/nats_server.h"
#include "sdk/ability/file_event_monitor.h"
#include "sdk/log/log.h"
#include "sdk/restclient/client.h"
#include "sdk/testing/stand_in.h"
#include "sdk/utils/utils.h"

namespace tvl::sdk::ability {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using natsasync::RequestOutcome;

// A preference with the fields a test names.
PreferOptions Pref(std::string media, int64_t type, FileEventHandler h = nullptr, int64_t priority = 0,
                   std::string description = "") {
  // The folder and extension lists stay empty here; a test that needs them fills them in
  // afterwards.
  PreferOptions p;
  p.MediaType = std::move(media);
  p.FileEventType = type;
  p.Handler = std::move(h);
  p.Priority = priority;
  p.Description = std::move(description);
  return p;
}

// Its inode is not 13, the value at which the crash test's handler throws, so the same event also
// serves as the good delivery there.
const dto::FileEvent kEvent{{"alice", "alice", "main"}, "", "/ufi/pool/syspool/films/a.mp4", 77, 1, false};

// One nats-server for the suite; a stand-in of the OS service's registration route
// and the SDK's view of the environment for each test.
class MonitorTest : public ::testing::Test {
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
    ASSERT_TRUE(os_.Start());
    env_.Set("TARVELLE_OS_LISTEN", os_.Address());
    restclient::InitHttpClient();
    auto nc = natsasync::Dial(nats_->url(), 5s);
    ASSERT_TRUE(nc.has_value()) << nc.error().msg;
    nc_ = *nc;
    // Messages can come from handler tasks while the test reads the log, hence the lock here and
    // in Log().
    log::SetSink([this](const log::Entry& e) {
      std::lock_guard lk(mu_);
      log_ += std::string(e.message) + "\n";
    });
  }
  // The sink captures the fixture, so it must be gone before mu_ and log_ are destroyed.
  void TearDown() override { log::SetSink(nullptr); }

  // Blocks until a reply, a timeout or a failure. With no code the header is left out altogether,
  // while an empty string sends the header with an empty value; the tests tell the two apart. A
  // timeout means that a subscriber stayed silent, a failure that nobody listens on the subject.
  RequestOutcome Deliver(const std::string& app, std::optional<std::string> code, std::string_view body,
                         std::chrono::milliseconds wait = 10s) {
    natsasync::Headers h;
    if (code) h.emplace_back("eventCode", *code);
    return nc_.Request(app + "_event", body, h, wait);
  }
  static std::string Status(const RequestOutcome& o) { return o.reply.Header("status").value_or("(none)"); }
  std::string Log() {
    std::lock_guard lk(mu_);
    return log_;
  }

  static natsasync::testing::NatsServer* nats_;
  testing::ScopedEnvironment env_;
  testing::AppRoutes os_;
  natsasync::Connection nc_;
  std::mutex mu_;
  std::string log_;
};
natsasync::testing::NatsServer* MonitorTest::nats_ = nullptr;

// The three parts are joined without a separator: "notes", 1 and "video" give "notes1video", which
// is then hashed.
TEST(EventCode, IsTheMD5OfCodeTypeAndMediaType) {
  PreferOptions p = Pref("video", 1);
  EXPECT_EQ(p.ParseToEventCode("notes"), "170934466ea9923abe337165e756a000");
  EXPECT_EQ(p.ParseToEventCode("notes"), utils::MD5Hex("notes1video"));
  // The code follows the current fields at each call, so a changed type gives a new code from the
  // same object.
  p.FileEventType = 3;
  EXPECT_EQ(p.ParseToEventCode("notes"), utils::MD5Hex("notes3video"));
}

// The first and third entries share app, type and media type and therefore one code. Only the
// later of them is kept, so three entries become two in the request and in the monitor.
TEST_F(MonitorTest, RegistersThePreferencesOnceEachWithTheirCodes) {
  std::vector<PreferOptions> prefs{Pref("video", 1, nullptr, 0, "earlier"), Pref("image", 2, nullptr, 2, "gone"),
                                   Pref("video", 1, nullptr, 0, "later")};
  prefs[1].FollowDirs = {"/Photos"};
  prefs[1].ExcludeExts = {".gif"};
  auto m = FileEventMonitor::NewFileEventMonitor("notes", nc_, prefs);
  // A priority of 0 is replaced by 3 and written back into the caller's vector, for the dropped
  // duplicate too; the image entry keeps its own 2.
  EXPECT_EQ(prefs[0].Priority, 3) << "the caller's list too";
  EXPECT_EQ(prefs[2].Priority, 3);
  ASSERT_EQ(os_.Count("/os/app/event/register"), 1u);
  auto req = os_.Requests().back();
  EXPECT_EQ(req.raw_query, "appCode=notes");
  // The app registers for itself, not for a user, so no user header may go along.
  EXPECT_FALSE(req.HasHeader("x-username"));
  auto body = json::parse(req.body);
  ASSERT_TRUE(body.is_array());
  ASSERT_EQ(body.size(), 2u) << body.dump();
  std::map<std::string, json> by_media;
  // Looked up by media type because the order of the registered entries is not part of the check.
  for (const auto& p : body) by_media[p["mediaType"]] = p;
  // Empty lists must be sent as [] and not be left out.
  EXPECT_EQ(by_media["video"], json::parse(R"({"mediaType":"video","fileEventType":1,"followDirs":[],)"
                                           R"("excludeExts":[],"description":"later","priority":3})"));
  EXPECT_EQ(by_media["image"], json::parse(R"({"mediaType":"image","fileEventType":2,"followDirs":["/Photos"],)"
                                           R"("excludeExts":[".gif"],"description":"gone","priority":2})"));
  const auto& kept = m->Preferences();
  ASSERT_EQ(kept.size(), 2u);
  ASSERT_TRUE(kept.contains("170934466ea9923abe337165e756a000"));
  EXPECT_EQ(kept.at("170934466ea9923abe337165e756a000").Description, "later");
  EXPECT_TRUE(m->Subscribed());
}

TEST_F(MonitorTest, ADeliveryIsAnsweredWithTheHandlersStatusAndText) {
  // Declared before the monitor, because the handler holds a reference to it and runs on another
  // thread than the test.
  std::atomic<int> calls{0};
  std::vector<PreferOptions> prefs{Pref("video", 1,
                                        [&](const dto::FileEvent& ev) {
                                          ++calls;
                                          return ConsumeResult{kConsumeDone, ev.UFI};
                                        }),
                                   Pref("video", 2, [](const dto::FileEvent&) {
                                     return ConsumeResult{kConsumeRetry, "later, please"};
                                   })};
  auto m = FileEventMonitor::NewFileEventMonitor("films", nc_, prefs);
  // The first two codes find a handler, whose result gives status "1" or "2" and the text. The
  // other three (no header, an empty one, a code nobody registered) are answered by the monitor
  // itself with "3".
  struct Case {
    std::optional<std::string> code;
    std::string status, text;
  } cases[] = {
      {prefs[0].ParseToEventCode("films"), "1", kEvent.UFI},
      {prefs[1].ParseToEventCode("films"), "2", "later, please"},
      {std::nullopt, "3", "file event handler not exist"},
      {"", "3", "file event handler not exist"},
      {utils::MD5Hex("films1image"), "3", "file event handler not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code.value_or("(no header)"));
    auto got = Deliver("films", c.code, json(kEvent).dump());
    ASSERT_EQ(got.kind, RequestOutcome::kReply) << got.error;
    EXPECT_EQ(Status(got), c.status);
    EXPECT_EQ(got.reply.Data(), c.text);
  }
  // Of the five deliveries only the first carries the code of the counting handler.
  EXPECT_EQ(calls.load(), 1);
}

// The first delivery's handler waits for the second's: only handlers that run side by
// side, each on a task of its own, both finish.
TEST_F(MonitorTest, HandlersRunOnTasksOfTheirOwn) {
  // Each handler stays at the latch until both have arrived. Run one after the other, the first
  // would never get past it and both requests would run into their 20 s limit.
  std::latch both(2);
  std::vector<PreferOptions> prefs{Pref("video", 1, [&](const dto::FileEvent& ev) {
    both.arrive_and_wait();
    return ConsumeResult{kConsumeDone, ev.UFI};
  })};
  auto m = FileEventMonitor::NewFileEventMonitor("films", nc_, prefs);
  const std::string code = prefs[0].ParseToEventCode("films");
  // Deliver blocks, so the first request needs a thread of its own for the second to be sent
  // meanwhile.
  auto first = std::async(std::launch::async, [&] { return Deliver("films", code, json(kEvent).dump(), 20s); });
  auto ev2 = kEvent;
  // Different files let the replies show that neither delivery got the other's answer.
  ev2.UFI = "/ufi/pool/syspool/films/b.mp4";
  auto second = Deliver("films", code, json(ev2).dump(), 20s);
  auto one = first.get();
  ASSERT_EQ(one.kind, RequestOutcome::kReply) << one.error;
  ASSERT_EQ(second.kind, RequestOutcome::kReply) << second.error;
  EXPECT_EQ(one.reply.Data(), kEvent.UFI);
  EXPECT_EQ(second.reply.Data(), ev2.UFI);
}

TEST_F(MonitorTest, AnUndecodableDeliveryAndACrashingHandlerGetNoReply) {
  std::atomic<int> calls{0};
  // The return type is spelled out because a braced result cannot be deduced.
  std::vector<PreferOptions> prefs{Pref("video", 1, [&](const dto::FileEvent& ev) -> ConsumeResult {
    ++calls;
    if (ev.Inode == 13) throw std::runtime_error("handler boom");
    return {kConsumeDone, "fine"};
  })};
  auto m = FileEventMonitor::NewFileEventMonitor("films", nc_, prefs);
  const std::string code = prefs[0].ParseToEventCode("films");
  // Four ways to fail the decoding: no JSON, a field of the wrong type, an array in place of an
  // object, and 200 nested brackets that never close.
  for (std::string body : {std::string("not json"), std::string(R"({"ufi":5})"), std::string("[1,2]"),
                           std::string(200, '[')}) {
    // No reply is expected, so each body costs the full wait; 500 ms keeps the four to about 2 s.
    auto got = Deliver("films", code, body, 500ms);
    EXPECT_EQ(got.kind, RequestOutcome::kTimeout) << body;
  }
  // Decoding comes before the handler, so none of the four bodies may reach it.
  EXPECT_EQ(calls.load(), 0);
  auto crash = kEvent;
  crash.Inode = 13;
  auto got = Deliver("films", code, json(crash).dump(), 1s);
  EXPECT_EQ(got.kind, RequestOutcome::kTimeout);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_NE(Log().find("FileEventMonitor handleEvent panic: handler boom\nStack trace:\n"), std::string::npos)
      << Log();
  // The monitor goes on.
  auto after = Deliver("films", code, json(kEvent).dump());
  ASSERT_EQ(after.kind, RequestOutcome::kReply) << after.error;
  EXPECT_EQ(after.reply.Data(), "fine");
}

TEST_F(MonitorTest, DestroyUnsubscribes) {
  std::vector<PreferOptions> prefs{
      Pref("video", 1, [](const dto::FileEvent&) { return ConsumeResult{kConsumeDone, "ok"}; })};
  auto m = FileEventMonitor::NewFileEventMonitor("films", nc_, prefs);
  const std::string code = prefs[0].ParseToEventCode("films");
  // Shows that the subscription worked, so that the failure after Destroy means something.
  ASSERT_EQ(Deliver("films", code, json(kEvent).dump()).kind, RequestOutcome::kReply);
  m->Destroy();
  EXPECT_FALSE(m->Subscribed());
  // The flush waits for the server's answer, by which time it has taken in the unsubscribe;
  // without it the next request could still be routed to the old subscription.
  ASSERT_TRUE(nc_.Flush(5s).has_value());
  auto got = Deliver("films", code, json(kEvent).dump(), 5s);
  EXPECT_EQ(got.kind, RequestOutcome::kFailed) << "no responder is left: " << got.error;
  m->Destroy();  // twice is harmless
}

TEST_F(MonitorTest, AnEmptyListRegistersAndSubscribesNothing) {
  std::vector<PreferOptions> none;
  auto m = FileEventMonitor::NewFileEventMonitor("films", nc_, none);
  EXPECT_FALSE(m->Subscribed());
  EXPECT_EQ(os_.Count("/os/app/event/register"), 0u);
  EXPECT_EQ(Deliver("films", "x", json(kEvent).dump(), 2s).kind, RequestOutcome::kFailed);
  // Without a connection nothing is registered either.
  std::vector<PreferOptions> one{Pref("video", 1)};
  // There is a preference this time, so the missing connection alone has to stop the registration.
  auto no_bus = FileEventMonitor::NewFileEventMonitor("films", natsasync::Connection(), one);
  EXPECT_FALSE(no_bus->Subscribed());
  EXPECT_EQ(os_.Count("/os/app/event/register"), 0u);
}

// Registration comes before the subscription, and a failure there throws out of the constructor
// function, so no monitor exists and nothing listens for the app.
TEST_F(MonitorTest, ARefusedRegistrationEndsTheStart) {
  os_.SetRegisterAnswer("A00500", "app不存在");
  std::vector<PreferOptions> prefs{Pref("video", 1)};
  try {
    (void)FileEventMonitor::NewFileEventMonitor("ghost", nc_, prefs);
    ADD_FAILURE() << "no start-up error";
  } catch (const utils::StartupError& e) {
    EXPECT_STREQ(e.what(), "app不存在");
  }
  EXPECT_EQ(Deliver("ghost", prefs[0].ParseToEventCode("ghost"), json(kEvent).dump(), 2s).kind,
            RequestOutcome::kFailed)
      << "not subscribed";
  os_.Stop();
  try {
    (void)FileEventMonitor::NewFileEventMonitor("ghost", nc_, prefs);
    ADD_FAILURE() << "no start-up error";
  } catch (const utils::StartupError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("远程调用错误:")) << e.what();
  }
}

}  // namespace
}  // namespace tvl::sdk::ability
