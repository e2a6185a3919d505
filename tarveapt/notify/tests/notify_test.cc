/*
 * Checks publishing from end to end against a real websocket server and a fake OS service, and the
 * port probe on its own. The fixture starts the server on a free port for each test; a test then
 * points KUP_OS_ADDR at the fake service or at a closed port, publishes, and compares what the
 * service and the websocket client received. The variable has to be set before publishing, because
 * the address is looked up on each publish.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tarveapt/notify/notify.h"
#include "tarveapt/tarvehttp/client.h"
#include "tarveapt/testing/kup_testing.h"
#include "tarveapt/ws/ws.h"

namespace tvl::kup::notify {
namespace {

// The tool's own service (websocket only) and a stand-in OS service.
class Publishing : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<web::App>();
    ws::StartWS(*app_);
    web::ServerOptions opts;
    opts.io_threads = 2;
    opts.handler_threads = 4;
    server_ = std::make_unique<web::Server>(app_, opts);
    // Port 0 lets the system choose a free port, and Listen returns the chosen one for the clients
    // to use.
    auto p = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(p.has_value());
    port_ = *p;
    server_->Start();
  }
  void TearDown() override { server_->Shutdown(std::chrono::milliseconds(2000)); }

  Progress SampleProgress() {
    Progress p;
    p.ID = "id1";
    p.TaskType = "tarvelle_update_pre_download";
    p.Total = 10;
    p.Current = 5;
    p.Percent = "0.5000";
    p.Status = "processing";
    return p;
  }

  std::shared_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
  int port_ = 0;
};

TEST_F(Publishing, SameRecordsToTheOsServiceAndTheWebsocketClients) {
  testing::FakeOsService os;
  testing::ScopedEnv addr("KUP_OS_ADDR", os.Addr());
  testing::WsClient client(port_, "/ws?deviceId=phone");
  ASSERT_TRUE(client.Ok());
  // Waits until the server has counted the client; a message published earlier could miss it.
  ASSERT_TRUE(testing::WaitFor([] { return ws::Clients() == 1; }));

  PublishProgressToAll(SampleProgress());
  PublishNotifyToAll(NewNotice("title", "content", "installOsUpdate"), true);

  auto notices = os.Notices();
  ASSERT_EQ(notices.size(), 2u) << "the POST is done when the call returns";
  EXPECT_EQ(notices[0]["eventName"], "server_progress_update");
  // A false persist flag is left out of the JSON altogether, while a true one is written.
  EXPECT_FALSE(notices[0].contains("persist"));
  EXPECT_EQ(notices[0]["payload"]["percent"], "0.5000");
  EXPECT_TRUE(notices[0]["payload"]["extra"].is_null());
  EXPECT_EQ(notices[1]["eventName"], "server_notice");
  EXPECT_EQ(notices[1]["persist"], true);
  const auto& n = notices[1]["payload"];
  EXPECT_EQ(n["source"], "system");
  EXPECT_EQ(n["type"], "normal");
  EXPECT_EQ(n["bizFunc"], "installOsUpdate");
  // A UUID in text form has 32 hex digits and 4 dashes, 36 characters in all.
  EXPECT_EQ(n["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(n["sendTime"], 0) << "left for the OS service to fill";
  EXPECT_EQ(n["status"], "");

  // The websocket clients get the same two records (order between them is free).
  std::vector<nlohmann::json> got;
  for (int i = 0; i < 2; ++i) {
    bool ok = false;
    got.push_back(nlohmann::json::parse(client.Read(&ok)));
    ASSERT_TRUE(ok);
  }
  // Sorting by event name removes the free order: "server_notice" comes before
  // "server_progress_update", so got[0] pairs with notices[1] and got[1] with notices[0].
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a["eventName"] < b["eventName"]; });
  EXPECT_EQ(got[0], notices[1]);
  EXPECT_EQ(got[1], notices[0]);
}

TEST_F(Publishing, NothingGoesAnywhereWhileTheOsServiceIsDown) {
  // A free port has no listener, so the probe fails and both messages below are dropped.
  testing::ScopedEnv addr("KUP_OS_ADDR", "127.0.0.1:" + std::to_string(testing::FreePort()));
  testing::WsClient client(port_, "/ws?deviceId=phone");
  ASSERT_TRUE(client.Ok());
  ASSERT_TRUE(testing::WaitFor([] { return ws::Clients() == 1; }));
  PublishProgressToAll(SampleProgress());
  PublishNotifyToAll(NewNotice("t", "c"), true);
  // A marker published once the OS service is up arrives first: nothing was queued.
  testing::FakeOsService os;
  // Overrides the closed address set above, and takes effect with the next publish.
  testing::ScopedEnv up("KUP_OS_ADDR", os.Addr());
  PublishNotifyToAll(NewNotice("marker", "c"), true);
  bool ok = false;
  auto j = nlohmann::json::parse(client.Read(&ok));
  ASSERT_TRUE(ok);
  EXPECT_EQ(j["payload"]["title"], "marker");
  // One notice only: the two earlier messages did not reach the OS service late either.
  EXPECT_EQ(os.Notices().size(), 1u);
}

TEST_F(Publishing, AnErrorAnswerOfTheOsServiceChangesNothing) {
  testing::FakeOsService os;
  // The service now answers with an error code; the second notice must still be sent after the
  // first was answered that way.
  os.SetNoticeCode("A00400");
  testing::ScopedEnv addr("KUP_OS_ADDR", os.Addr());
  PublishNotifyToAll(NewNotice("t", "c"), true);
  PublishNotifyToAll(NewNotice("t2", "c"), true);
  EXPECT_EQ(os.Notices().size(), 2u);
}

TEST(KupPortProbe, OpenAndClosedPorts) {
  testing::FakeOsService os;
  EXPECT_TRUE(checkPortListening("127.0.0.1", os.Port(), std::chrono::seconds(1)));
  EXPECT_FALSE(checkPortListening("127.0.0.1", testing::FreePort(), std::chrono::seconds(1)));
  // Covers the branch where name resolution fails and no socket is opened; the .invalid domain is
  // reserved and never resolves.
  EXPECT_FALSE(checkPortListening("no such host.invalid", 80, std::chrono::seconds(1)));
}

}  // namespace
}  // namespace tvl::kup::notify
