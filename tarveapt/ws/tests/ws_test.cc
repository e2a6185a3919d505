/*
 * Tests the push channel end to end: a real server on a loopback port, raw websocket clients, and
 * PublishMsg called directly from the test. The client table is global to the process and shared
 * by these tests, so the exact counts they expect need a table that earlier tests left empty.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "common/concurrent/plain_log.h"
#include "tarveapt/testing/kup_testing.h"
#include "tarveapt/ws/ws.h"

namespace tvl::kup::ws {
namespace {

osentity::CommonNotify Notice(const std::string& name, int n) {
  osentity::CommonNotify msg;
  msg.EventName = name;
  msg.Payload = {{"n", n}};
  return msg;
}

class ProgressSocket : public ::testing::Test {
 protected:
  // The route is bound before the server starts. Port 0 lets the system pick a free port, which
  // Listen returns and the clients then connect to.
  void SetUp() override {
    app_ = std::make_shared<web::App>();
    StartWS(*app_);
    web::ServerOptions opts;
    opts.io_threads = 2;
    opts.handler_threads = 4;
    server_ = std::make_unique<web::Server>(app_, opts);
    auto p = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(p.has_value());
    port_ = *p;
    server_->Start();
  }
  void TearDown() override { server_->Shutdown(std::chrono::milliseconds(2000)); }

  std::shared_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
  int port_ = 0;
};

// Client a sends id 1 in the header and 2 in the query, b sends only 2. If the query won, b would
// replace a and the count would stay at 1 instead of reaching 2.
TEST_F(ProgressSocket, HeaderIdWinsOverQueryAndEveryClientGetsEachNotice) {
  testing::WsClient a(port_, "/ws?deviceId=2", "x-device-id: 1\r\n");
  testing::WsClient b(port_, "/ws?deviceId=2");
  ASSERT_TRUE(a.Ok());
  ASSERT_TRUE(b.Ok());
  // The handshake reply can reach the client before the server has stored the connection, so the
  // test waits for the table; publishing earlier could miss a client.
  ASSERT_TRUE(testing::WaitFor([] { return Clients() == 2; })) << "stored under 1 and 2";
  PublishMsg(Notice("server_progress_update", 7));
  for (auto* c : {&a, &b}) {
    bool ok = false;
    auto j = nlohmann::json::parse(c->Read(&ok));
    ASSERT_TRUE(ok);
    EXPECT_EQ(j["eventName"], "server_progress_update");
    EXPECT_EQ(j["payload"]["n"], 7);
    EXPECT_FALSE(j.contains("persist")) << "persist is left out when false";
  }
}

TEST_F(ProgressSocket, SameDeviceIdReplacesTheOlderConnection) {
  testing::WsClient first(port_, "/ws?deviceId=d1");
  ASSERT_TRUE(first.Ok());
  ASSERT_TRUE(testing::WaitFor([] { return Clients() == 1; }));
  testing::WsClient second(port_, "/ws", "x-device-id: d1\r\n");
  ASSERT_TRUE(second.Ok());
  EXPECT_TRUE(first.WaitClosed(std::chrono::seconds(5))) << "the replaced connection is closed";
  // The new connection takes over the slot before the old one is closed, and the old one's close
  // handler must not remove it, so the count stays at 1.
  EXPECT_EQ(Clients(), 1u);
  PublishMsg(Notice("server_notice", 1));
  bool ok = false;
  EXPECT_EQ(nlohmann::json::parse(second.Read(&ok))["payload"]["n"], 1);
  EXPECT_TRUE(ok);
}

TEST_F(ProgressSocket, ClientWithoutDeviceIdIsRefused) {
  std::mutex mu;
  std::string log;
  concurrent::SetPlainLogSink([&](std::string_view m) {
    std::lock_guard l(mu);
    log += m;
  });
  testing::WsClient anon(port_, "/ws");
  // The handshake succeeds even without an id; the refusal comes afterwards as a close, which is
  // why both checks are needed.
  EXPECT_TRUE(anon.Ok());
  EXPECT_TRUE(anon.WaitClosed(std::chrono::seconds(5)));
  EXPECT_EQ(Clients(), 0u);
  // The sink refers to the local mutex and string, so it is removed before they go out of scope.
  concurrent::SetPlainLogSink({});
  std::lock_guard l(mu);
  EXPECT_NE(log.find("Missing deviceId-400"), std::string::npos) << log;
}

TEST_F(ProgressSocket, ClientThatHasGoneIsDroppedAndOthersStillReceive) {
  testing::WsClient gone(port_, "/ws?deviceId=gone");
  testing::WsClient stays(port_, "/ws?deviceId=stays");
  ASSERT_TRUE(gone.Ok() && stays.Ok());
  ASSERT_TRUE(testing::WaitFor([] { return Clients() == 2; }));
  gone.Close();
  PublishMsg(Notice("server_notice", 3));
  bool ok = false;
  EXPECT_EQ(nlohmann::json::parse(stays.Read(&ok))["payload"]["n"], 3);
  EXPECT_TRUE(ok);
  // A first write to a closed peer can still succeed locally, so the condition publishes again on
  // every poll until the server notices that the client has gone.
  EXPECT_TRUE(testing::WaitFor([] {
    PublishMsg(Notice("server_notice", 0));
    return Clients() == 1;
  })) << "the dead connection leaves the table";
}

TEST_F(ProgressSocket, ConcurrentPublicationsArriveWhole) {
  testing::WsClient c(port_, "/ws?deviceId=x");
  ASSERT_TRUE(c.Ok());
  ASSERT_TRUE(testing::WaitFor([] { return Clients() == 1; }));
  // A message of 200000 characters is unlikely to leave in one socket write, which gives eight
  // parallel publications a chance to interleave if sends were not kept apart.
  const std::string big(200000, 'z');
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([i, &big] {
      auto msg = Notice("server_notice", i);
      msg.Payload["fill"] = big;
      PublishMsg(msg);
    });
  }
  for (auto& t : ts) t.join();
  std::set<int> seen;
  for (int i = 0; i < 8; ++i) {
    bool ok = false;
    // With exceptions off, a garbled text gives a discarded value that the assertion below can
    // report.
    auto j = nlohmann::json::parse(c.Read(&ok), nullptr, false);
    ASSERT_TRUE(ok);
    ASSERT_FALSE(j.is_discarded()) << "a message arrived mixed with another";
    EXPECT_EQ(j["payload"]["fill"], big);
    seen.insert(j["payload"]["n"].get<int>());
  }
  // The threads finish in no fixed order, so a set checks that each number from 0 to 7 arrived,
  // whatever the sequence.
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace tvl::kup::ws
