// The pull loop on a real nats-server: a stream with one durable pull consumer, the
// loop on a thread of the test, the server stopped and started again under it.
#include "common/natsasync/pull_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/natsasync/conn.h"
#include "common/natsasync/testing/nats_server.h"
#include "common/sutils/testing/wait.h"

namespace tvl::natsasync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kStream[] = "PULL_TEST";
constexpr char kSubject[] = "pull.test";
constexpr char kDurable[] = "pullTestConsumer";

using sutils::testing::WaitUntil;

// What the loop handed on and what failed; thread-safe.
struct Record {
  struct Failure {
    natsStatus status;
    std::chrono::milliseconds pause;
    Clock::time_point at;
  };
  std::mutex mu;
  std::vector<std::vector<std::string>> batches;
  std::vector<Failure> failures;

  PullLoopHooks Hooks() {
    return {.on_messages =
                [this](std::vector<natsMsg*> msgs) {
                  std::vector<std::string> bodies;
                  for (auto* m : msgs) {
                    bodies.emplace_back(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
                    natsMsg_Ack(m, nullptr);
                    natsMsg_Destroy(m);
                  }
                  std::lock_guard l(mu);
                  batches.push_back(std::move(bodies));
                },
            .on_error =
                [this](natsStatus s, jsErrCode, std::chrono::milliseconds pause) {
                  std::lock_guard l(mu);
                  failures.push_back({s, pause, Clock::now()});
                },
            .fetch = {}};
  }
  std::vector<std::string> All() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& b : batches) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  size_t Failures() {
    std::lock_guard l(mu);
    return failures.size();
  }
  // The failures from the first of status `s` on.
  std::vector<Failure> FailuresFrom(natsStatus s) {
    std::lock_guard l(mu);
    auto it = std::find_if(failures.begin(), failures.end(), [&](const Failure& f) { return f.status == s; });
    return {it, failures.end()};
  }
};

class PullLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    // As the system connects (reconnecting for ever), but with no room for requests
    // while the server is away: a pull then fails at once instead of waiting out its
    // request in the reconnect buffer.
    natsOptions* opts = nullptr;
    ASSERT_EQ(natsOptions_Create(&opts), NATS_OK);
    natsOptions_SetURL(opts, server_.url().c_str());
    natsOptions_SetTimeout(opts, 1000);
    natsOptions_SetAllowReconnect(opts, true);
    natsOptions_SetMaxReconnect(opts, -1);
    natsOptions_SetReconnectWait(opts, 100);
    natsOptions_SetReconnectBufSize(opts, 1);
    natsConnection* nc = nullptr;
    natsStatus cs = natsConnection_Connect(&nc, opts);
    natsOptions_Destroy(opts);
    ASSERT_EQ(cs, NATS_OK) << natsStatus_GetText(cs);
    conn_.reset(nc);
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 5000;
    ASSERT_EQ(natsConnection_JetStream(&js_, conn_.get(), &jo), NATS_OK);
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    const char* subjects[] = {kSubject};
    sc.Name = kStream;
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    sc.Storage = js_FileStorage;
    jsErrCode code = static_cast<jsErrCode>(0);
    ASSERT_EQ(js_AddStream(nullptr, js_, &sc, nullptr, &code), NATS_OK) << code;
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = kDurable;
    cc.AckPolicy = js_AckExplicit;
    cc.DeliverPolicy = js_DeliverAll;
    ASSERT_EQ(js_AddConsumer(nullptr, js_, kStream, &cc, nullptr, &code), NATS_OK) << code;
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = kStream;
    so.Consumer = kDurable;
    so.ManualAck = true;
    ASSERT_EQ(js_PullSubscribe(&sub_, js_, kSubject, kDurable, nullptr, &so, &code), NATS_OK) << code;
  }
  void TearDown() override {
    StopLoop();
    if (sub_) natsSubscription_Destroy(sub_);
    if (js_) jsCtx_Destroy(js_);
  }

  void StartLoop(PullLoopOptions o) {
    loop_ = std::jthread([this, o](std::stop_token st) {
      RunPullLoop(st, sub_, o, record_.Hooks());
      returned_ = true;
    });
  }
  void StopLoop() {
    if (!loop_.joinable()) return;
    loop_.request_stop();
    loop_.join();
  }
  void Publish(const std::string& body) {
    jsErrCode code = static_cast<jsErrCode>(0);
    ASSERT_EQ(js_Publish(nullptr, js_, kSubject, body.data(), static_cast<int>(body.size()), nullptr, &code), NATS_OK)
        << code;
  }

  testing::NatsServer server_;
  ConnPtr conn_;
  jsCtx* js_ = nullptr;
  natsSubscription* sub_ = nullptr;
  Record record_;
  std::atomic<bool> returned_{false};
  std::jthread loop_;
};

TEST_F(PullLoopTest, MessagesArriveInBatchesInStreamOrderAndAnIdlePullGoesOn) {
  std::vector<std::string> want;
  for (int i = 0; i < 7; ++i) {
    want.push_back("m" + std::to_string(i));
    Publish(want.back());
  }
  StartLoop({.batch = 3, .wait = 100ms});
  ASSERT_TRUE(WaitUntil([&] { return record_.All().size() == want.size(); })) << record_.All().size();
  EXPECT_EQ(record_.All(), want);
  {
    std::lock_guard l(record_.mu);
    ASSERT_FALSE(record_.batches.empty());
    EXPECT_EQ(record_.batches.front().size(), 3u);  // all were waiting: a full batch
    for (const auto& b : record_.batches) EXPECT_LE(b.size(), 3u);
  }
  // Several pulls find nothing and end by their wait; the loop goes on, and without
  // a pause for a failure.
  std::this_thread::sleep_for(350ms);
  Publish("late");
  want.push_back("late");
  ASSERT_TRUE(WaitUntil([&] { return record_.All().size() == want.size(); }));
  EXPECT_EQ(record_.All(), want);
  EXPECT_EQ(record_.Failures(), 0u);
}

TEST_F(PullLoopTest, AStopEndsAWaitingPullAtOnce) {
  StartLoop({.wait = 60s});
  std::this_thread::sleep_for(200ms);  // the pull is waiting for messages
  auto t0 = Clock::now();
  StopLoop();
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_TRUE(returned_);
  EXPECT_TRUE(record_.All().empty());
}

TEST_F(PullLoopTest, AFailingPullBacksOffDoublingUpToTheBoundAndRecoversWithTheServer) {
  const PullLoopOptions o{.batch = 2, .wait = 100ms, .backoff_min = 20ms, .backoff_max = 160ms};
  StartLoop(o);
  Publish("before");
  ASSERT_TRUE(WaitUntil([&] { return record_.All().size() == 1; }));

  // The pull under way when the server goes may end either way; from the first pull
  // that finds no server on, every pull fails until the server is back.
  server_.Stop();
  ASSERT_TRUE(WaitUntil([&] { return record_.FailuresFrom(NATS_INSUFFICIENT_BUFFER).size() >= 7; }, 20s))
      << record_.Failures();
  auto run = record_.FailuresFrom(NATS_INSUFFICIENT_BUFFER);
  // It starts from the shortest pause (or the next, when the pull under way failed
  // too); each pause doubles the one before up to the bound, and is waited out.
  EXPECT_TRUE(run[0].pause == o.backoff_min || run[0].pause == 2 * o.backoff_min) << run[0].pause.count();
  for (size_t i = 1; i < 7; ++i) {
    EXPECT_EQ(run[i].status, NATS_INSUFFICIENT_BUFFER) << i;
    EXPECT_EQ(run[i].pause, std::min(2 * run[i - 1].pause, o.backoff_max)) << i;
    EXPECT_GE(run[i].at - run[i - 1].at, run[i - 1].pause) << i;
  }
  EXPECT_EQ(run[6].pause, o.backoff_max);

  ASSERT_TRUE(server_.Start());
  // Publishing is the first to find the reconnected server; the loop then receives.
  ASSERT_TRUE(WaitUntil([&] {
    jsErrCode code = static_cast<jsErrCode>(0);
    return js_Publish(nullptr, js_, kSubject, "after", 5, nullptr, &code) == NATS_OK;
  }, 20s));
  ASSERT_TRUE(WaitUntil([&] { return !record_.All().empty() && record_.All().back() == "after"; }, 20s))
      << record_.All().size();
  // Once pulls succeed again, the next failure starts from the shortest pause.
  size_t seen = record_.Failures();
  server_.Stop();
  ASSERT_TRUE(WaitUntil([&] { return record_.Failures() > seen; }, 20s));
  std::lock_guard l(record_.mu);
  EXPECT_EQ(record_.failures[seen].pause, o.backoff_min);
}

}  // namespace
}  // namespace tvl::natsasync
