/*
 * Runs the connection, JetStream, consumer, subscription and message wrappers against a real
 * nats-server, and default-constructed handles without one. The fixture starts the server, dials
 * it and opens a JetStream context, in that order, since each step uses the one before. The
 * JetStream tests set up a stream, publish to it and then read the result back through stream or
 * consumer info, a fetch or an error handler. Where callbacks or a responder run beside the test
 * thread, mutexes, atomics and bounded waits join the two.
 */
#include "common/natsasync/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/natsasync/testing/nats_server.h"
#include "common/sutils/testing/wait.h"

namespace tvl::natsasync {
namespace {

using namespace std::chrono_literals;

using sutils::testing::WaitUntil;

// One nats-server, one connection and a JetStream context on it.
class TypedBusTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests use nc_ and js_ without
  // checking them again.
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    auto c = Dial(server_.url(), 5s);
    ASSERT_TRUE(c) << c.error().msg;
    nc_ = std::move(*c);
    auto js = nc_.JetStream({.wait = 5s});
    ASSERT_TRUE(js) << js.error().msg;
    js_ = std::move(*js);
  }

  // A failed lookup gives the largest uint64_t, not 0, because 0 is what a remade stream is
  // expected to hold and an error must not pass for it.
  uint64_t Msgs(const std::string& stream) {
    auto si = js_.GetStreamInfo(stream);
    return si ? si->msgs : ~0ull;
  }

  // The order matters at the end: members are destroyed in reverse, so the context goes before its
  // connection, and the connection before the server.
  testing::NatsServer server_;
  Connection nc_;
  JetStream js_;
};

TEST_F(TypedBusTest, EnsureStreamKeepsWhatItCanUpdateAndRemakesWhatItCannot) {
  struct Case {
    std::string name;
    StreamSettings then;  // the second set-up
    bool remade;          // made anew (messages gone) rather than kept
  } cases[] = {
      {"same settings twice", {.name = "S1", .subjects = {"s1.>"}, .retention = Retention::kLimits}, false},
      {"another subject", {.name = "S2", .subjects = {"s2.>", "s2b.>"}, .retention = Retention::kLimits}, false},
      {"another retention", {.name = "S3", .subjects = {"s3.>"}, .retention = Retention::kInterest}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first set-up takes only the front subject and limits retention, so the second call
    // differs from it in nothing (S1), in one more subject (S2) or in the retention (S3).
    StreamSettings first{.name = c.then.name, .subjects = {c.then.subjects.front()}, .retention = Retention::kLimits};
    std::vector<StreamRecreate> told;
    auto note = [&](StreamRecreate why, const std::string&) { told.push_back(why); };
    ASSERT_TRUE(js_.EnsureStream(first, 5s, note));
    // The first three characters of the subject make a concrete one, "s1.>" giving "s1.x". This
    // message marks the old stream: a count of 1 later means it was kept, 0 that it was replaced.
    ASSERT_TRUE(js_.Publish(c.then.subjects.front().substr(0, 3) + "x", "kept?", 5s));
    ASSERT_TRUE(js_.EnsureStream(c.then, 5s, note));
    EXPECT_EQ(Msgs(c.then.name), c.remade ? 0u : 1u);
    if (c.remade) {
      // Exactly one note is expected over both calls, so the first creation must not report a
      // remake either.
      EXPECT_EQ(told, std::vector<StreamRecreate>{StreamRecreate::kUpdateFailed});
    } else {
      EXPECT_TRUE(told.empty());
    }
    // The stream takes the subjects of its latest settings.
    EXPECT_TRUE(js_.Publish(c.then.subjects.back().substr(0, c.then.subjects.back().size() - 1) + "y", "z", 5s));
  }
}

TEST_F(TypedBusTest, EnsureStreamFailsWithTheServersTextAndLeavesOtherStreamsAlone) {
  ASSERT_TRUE(js_.EnsureStream({.name = "A", .subjects = {"a.>"}}, 5s));
  // Subjects that overlap another stream's: neither created nor made anew.
  auto st = js_.EnsureStream({.name = "B", .subjects = {"a.b"}}, 5s);
  // "a.b" falls under "a.>", which stream A already owns, so the server has to turn B down.
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().msg.find("overlap"), std::string::npos) << st.error().msg;
  EXPECT_TRUE(js_.GetStreamInfo("A"));
  EXPECT_FALSE(js_.GetStreamInfo("B"));
}

TEST_F(TypedBusTest, UpsertConsumerCreatesAMissingOneAndUpdatesAnExistingOne) {
  ASSERT_TRUE(js_.EnsureStream({.name = "T", .subjects = {"t.>"}, .retention = Retention::kInterest}, 5s));
  ConsumerSettings c{.durable = "d",
                     .filter_subject = "t.x",
                     .ack_wait = 60s,
                     .max_deliver = 5,
                     .max_ack_pending = 10,
                     .max_request_batch = 1,
                     .max_request_expires = 30s};
  // Shows that the consumer is missing, so the first upsert below has to create and the second,
  // with the same durable name, has to update.
  ASSERT_FALSE(js_.GetConsumerInfo("T", "d"));
  ASSERT_TRUE(js_.UpsertConsumer("T", c));
  // Only these two settings change; the checks below also read the untouched ones, to show that an
  // update does not reset them.
  c.max_ack_pending = 20;
  c.ack_wait = 90s;
  ASSERT_TRUE(js_.UpsertConsumer("T", c));
  auto ci = js_.GetConsumerInfo("T", "d");
  ASSERT_TRUE(ci) << ci.error().msg;
  EXPECT_EQ(ci->config.filter_subject, "t.x");
  EXPECT_EQ(ci->config.ack_wait, 90s);
  EXPECT_EQ(ci->config.max_deliver, 5);
  EXPECT_EQ(ci->config.max_ack_pending, 20);
  EXPECT_EQ(ci->config.max_request_batch, 1);
  EXPECT_EQ(ci->config.max_request_expires, 30s);
  auto all = js_.Consumers("T");
  ASSERT_TRUE(all);
  // Still one consumer after two upserts: the second did not add another beside the first.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().config.durable, "d");
  // A stream that is not there: the server's error, nothing made.
  EXPECT_FALSE(js_.UpsertConsumer("NOPE", c));
  EXPECT_FALSE(js_.GetStreamInfo("NOPE"));
  ASSERT_TRUE(js_.DeleteConsumer("T", "d"));
  EXPECT_FALSE(js_.GetConsumerInfo("T", "d"));
}

// Each settlement, of a message fetched through a pull subscription and of one that a
// pull request of one's own brought to a plain subscription (answered on the
// connection).
TEST_F(TypedBusTest, AMessagesSettlementDecidesWhetherItComesAgain) {
  // Interest retention keeps a message only while a consumer still wants it, so each case below
  // adds its consumer before it publishes.
  ASSERT_TRUE(js_.EnsureStream({.name = "M", .subjects = {"m.>"}, .retention = Retention::kInterest}, 5s));
  struct Case {
    std::string name;
    std::function<Status(Msg&)> settle;
    bool again;
  } cases[] = {
      {"ack", [](Msg& m) { return m.Ack(); }, false},
      {"term", [](Msg& m) { return m.Term(); }, false},
      {"nak", [](Msg& m) { return m.Nak(); }, true},
      {"nak with delay", [](Msg& m) { return m.NakWithDelay(50ms); }, true},
      {"in progress, then nak", [](Msg& m) {
         if (auto s = m.InProgress(); !s) return s;
         return m.Nak();
       }, true},
  };
  // Numbers the ten runs, five settlements in two ways of fetching, so that each has its own
  // durable and subject and gets no message of another run.
  int n = 0;
  for (const bool own_request : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (own_request ? ", own pull request" : ", pull subscription"));
      // Declarators in one declaration are evaluated left to right, so both names get the same
      // number, "c0" with "m.0", before the next run sees the increment.
      const std::string durable = "c" + std::to_string(n), subject = "m." + std::to_string(n++);
      // The ack wait of 30s is well above the 5s that next() waits, so a second delivery comes
      // from the nak and not from an expired ack.
      ASSERT_TRUE(js_.AddConsumer("M", {.durable = durable, .filter_subject = subject, .ack_wait = 30s}));
      auto sub = js_.PullSubscribe("M", durable, subject);
      ASSERT_TRUE(sub) << sub.error().msg;
      const std::string inbox = "_INBOX.settle." + durable;
      natsSubscription* plain = nullptr;
      // Subscribed before any pull request goes out; a message sent to an inbox without a listener
      // would be lost.
      ASSERT_EQ(natsConnection_SubscribeSync(&plain, nc_.Native(), inbox.c_str()), NATS_OK);
      // Failures come back as an empty Msg, which the ASSERT_TRUE on the result turns into a test
      // failure.
      auto next = [&]() -> Msg {
        if (!own_request) {
          auto got = sub->Fetch({.batch = 1, .wait = 5s});
          if (!got || got->size() != 1) return Msg();
          return std::move(got->front());
        }
        const std::string next_subject = "$JS.API.CONSUMER.MSG.NEXT.M." + durable;
        natsConnection_PublishRequestString(nc_.Native(), next_subject.c_str(), inbox.c_str(), R"({"batch":1})");
        natsMsg* raw = nullptr;
        if (natsSubscription_NextMsg(&raw, plain, 5000) != NATS_OK) return Msg();
        return Msg(raw, nc_.Native());
      };
      ASSERT_TRUE(js_.Publish(subject, "body-" + c.name, 5s));
      Msg m = next();
      ASSERT_TRUE(m);
      EXPECT_EQ(m.Data(), "body-" + c.name);
      EXPECT_EQ(m.Subject(), subject);
      EXPECT_EQ(m.NumDelivered(), 1u);
      ASSERT_TRUE(c.settle(m));
      if (c.again) {
        Msg second = next();
        ASSERT_TRUE(second);
        EXPECT_EQ(second.Data(), "body-" + c.name);
        EXPECT_EQ(second.NumDelivered(), 2u);
        ASSERT_TRUE(second.Ack());
      }
      // Settled for good: nothing waits, nothing is out.
      EXPECT_TRUE(WaitUntil([&] {
        // The server handles a settlement after the client has sent it, so the counts are polled
        // until both reach 0.
        auto ci = js_.GetConsumerInfo("M", durable);
        return ci && ci->num_pending == 0 && ci->num_ack_pending == 0;
      }));
      auto none = sub->Fetch({.batch = 1, .wait = 100ms, .no_wait = true});
      EXPECT_TRUE(!none || none->empty());
      natsSubscription_Destroy(plain);
    }
  }
}

TEST_F(TypedBusTest, RequestsGetTheReplyOrSayWhyNone) {
  // An echo of the body and the "eventCode" header, and a listener that never answers.
  auto echo = nc_.SubscribeSync("echo");
  auto mute = nc_.SubscribeSync("mute");
  ASSERT_TRUE(echo && mute);
  // The round trip makes sure the server knows both subscriptions before the first request;
  // otherwise "echo" could look like a subject without responders.
  ASSERT_TRUE(nc_.Flush(5s));
  // Declared after echo, so it is stopped and joined before echo is destroyed. The 100ms limit on
  // NextMsg lets the loop notice a stop while no request comes.
  std::jthread responder([&](std::stop_token st) {
    while (!st.stop_requested()) {
      auto m = echo->NextMsg(100ms);
      if (!m) continue;
      (void)nc_.Publish(m->Reply(), std::string(m->Data()) + "/" + m->Header("eventCode").value_or("none"));
    }
  });
  struct Case {
    std::string subject;
    std::chrono::milliseconds timeout;
    RequestOutcome::Kind kind;
    std::string reply;
  } cases[] = {
      {"echo", 5s, RequestOutcome::kReply, "hi/c1"},
      {"mute", 200ms, RequestOutcome::kTimeout, ""},
      {"nobody", 5s, RequestOutcome::kFailed, ""},
  };
  // For "echo" the body "hi" and the header "c1" come back as "hi/c1". "mute" has a listener and
  // runs into its timeout, while "nobody" has none and is a failure instead of a timeout.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    auto got = nc_.Request(c.subject, "hi", {{"eventCode", "c1"}}, c.timeout);
    EXPECT_EQ(got.kind, c.kind) << got.error;
    EXPECT_EQ(got.reply.Data(), c.reply);
    EXPECT_EQ(got.error.empty(), c.kind == RequestOutcome::kReply) << got.error;
  }
  // No connection at all: a failure, not a crash.
  EXPECT_EQ(Connection().Request("echo", "hi", {}, 1s).kind, RequestOutcome::kFailed);
}

TEST_F(TypedBusTest, AnAsyncPublishTheServerRefusesReachesTheErrorHandlerWithItsMessage) {
  // These three are declared before js and so outlive it, since its error handler refers to them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<OutMsg> refused;
  auto js = nc_.JetStream({.wait = 5s, .on_async_error = [&](OutMsg m, std::string error) {
                             EXPECT_FALSE(error.empty());
                             std::lock_guard l(mu);
                             refused.push_back(std::move(m));
                             cv.notify_all();
                           }});
  ASSERT_TRUE(js) << js.error().msg;
  ASSERT_TRUE(js->EnsureStream({.name = "P", .subjects = {"p.>"}}, 5s));
  ASSERT_TRUE(js->PublishAsync("p.ok", "1"));
  ASSERT_TRUE(js->PublishAsync("no.stream.here", "2"));  // no stream takes it
  auto done = js->WaitAsyncComplete(5s);
  ASSERT_TRUE(done) << done.error().msg;
  // True although one of the two publishes was refused: completion means that none is outstanding,
  // not that all were stored.
  EXPECT_TRUE(*done);
  EXPECT_TRUE(js->AsyncPending().empty());
  std::unique_lock l(mu);
  // The handler may still be on its way when the wait above returns, so the test waits for the
  // entry itself, and reads it under the lock.
  ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return !refused.empty(); }));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].subject, "no.stream.here");
  EXPECT_EQ(refused[0].data, "2");
  EXPECT_EQ(Msgs("P"), 1u);
}

// A callback subscription: messages in order on the client's thread, answered with
// headers; Unsubscribe waits for a callback that is running and stops the deliveries,
// also when called from inside the callback.
TEST_F(TypedBusTest, CallbackSubscriptionsDeliverInOrderAndUnsubscribeCleanly) {
  std::mutex mu;
  std::vector<std::string> got;
  auto sub = nc_.Subscribe("cb.echo", [&](Msg m) {
    {
      // Locked only for the push, so the reply below is published without holding the mutex.
      std::lock_guard lk(mu);
      got.emplace_back(m.Data());
    }
    if (!m.Reply().empty()) {
      (void)nc_.Publish(m.Reply(), "re:" + std::string(m.Data()), {{"status", m.Header("k").value_or("-")}});
    }
  });
  ASSERT_TRUE(sub) << sub.error().msg;
  EXPECT_TRUE(sub->Active());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(nc_.Publish("cb.echo", std::to_string(i)));
  // Sent after the 50 messages on the same connection and subject, so its reply also shows that
  // the callback has been through all of them.
  auto r = nc_.Request("cb.echo", "q", {{"k", "7"}}, 5s);
  ASSERT_EQ(r.kind, RequestOutcome::kReply) << r.error;
  EXPECT_EQ(r.reply.Data(), "re:q");
  EXPECT_EQ(r.reply.Header("status"), "7");
  {
    std::lock_guard lk(mu);
    // The 50 numbers plus the request's "q", which the callback records before it replies.
    ASSERT_EQ(got.size(), 51u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], std::to_string(i));
  }

  // A slow callback in progress: Unsubscribe returns only once it has returned.
  std::atomic<bool> in{false}, out{false};
  auto slow = nc_.Subscribe("cb.slow", [&](Msg) {
    in = true;
    std::this_thread::sleep_for(300ms);
    out = true;
  });
  ASSERT_TRUE(slow);
  ASSERT_TRUE(nc_.Publish("cb.slow", "x"));
  // Waits until the callback has begun; an earlier Unsubscribe could drop the message and would
  // prove nothing about waiting.
  ASSERT_TRUE(WaitUntil([&] { return in.load(); }, 5s));
  slow->Unsubscribe();
  EXPECT_TRUE(out.load());
  EXPECT_FALSE(slow->Active());

  // From inside its own callback.
  std::atomic<int> calls{0};
  // Holds the subscription where its own callback can reach it. The mutex covers the move into it
  // below, and the first publish comes only after that move.
  Subscription self;
  std::mutex self_mu;
  auto once = nc_.Subscribe("cb.once", [&](Msg) {
    ++calls;
    std::lock_guard lk(self_mu);
    self.Unsubscribe();
  });
  ASSERT_TRUE(once);
  {
    std::lock_guard lk(self_mu);
    self = std::move(*once);
  }
  ASSERT_TRUE(nc_.Publish("cb.once", "1"));
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }, 5s));
  ASSERT_TRUE(nc_.Publish("cb.once", "2"));
  // The round trip has the server process the second publish before the call count is checked.
  ASSERT_TRUE(nc_.Flush(5s));
  sub->Unsubscribe();
  EXPECT_EQ(nc_.Request("cb.echo", "q", {}, 2s).kind, RequestOutcome::kFailed) << "no responder left";
  EXPECT_EQ(calls.load(), 1);
}

// A plain TEST without the fixture: no server runs, so each call has to fail on the empty handle
// alone.
TEST(TypedBusHandlesTest, EmptyHandlesFailWithoutTouchingTheClient) {
  Connection nc;
  JetStream js;
  PullSubscription sub;
  Msg m;
  EXPECT_FALSE(nc.Publish("a", "b"));
  EXPECT_FALSE(nc.Flush(1s));
  EXPECT_FALSE(nc.JetStream());
  EXPECT_FALSE(nc.SubscribeSync("a"));
  EXPECT_FALSE(nc.Subscribe("a", [](Msg) {}));
  Subscription none;
  EXPECT_FALSE(none.Active());
  none.Unsubscribe();
  EXPECT_FALSE(js.EnsureStream({.name = "X", .subjects = {"x"}}, 1s));
  EXPECT_FALSE(js.Publish("a", "b", 1s));
  EXPECT_FALSE(js.PublishAsync("a", "b"));
  EXPECT_FALSE(js.PullSubscribe("X", "d", "x"));
  EXPECT_FALSE(sub.Fetch({}));
  EXPECT_FALSE(m.Ack());
  EXPECT_EQ(m.Data(), "");
  EXPECT_EQ(m.NumDelivered(), 0u);
}

}  // namespace
}  // namespace tvl::natsasync
