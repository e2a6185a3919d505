// The chat on the appliance as `make run` starts it: the real `tarvelleos` (its
// message server, its database cluster behind PgBouncer once the owner's first pool
// takes it to normal mode, its accounts, login devices, robots and push hub) and the
// core it starts. Two users, each logged in on a device, chat through the core; a robot
// registered for the SDK's example app hears them on its subject and answers through
// the app route with the example's own credential. A user is online while one of his
// devices holds a push channel.
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/natsasync/bus.h"
#include "common/web/tests/test_util.h"
#include "core/modules/tvlcore/tests/core_under_os.h"
#include "core/modules/tvlcore/tests/push_channel.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::core::tvlcore {
namespace {

using namespace std::chrono_literals;
using cmd::testutil::AppEnv;
using cmd::testutil::AppPids;
using cmd::testutil::Code;
using cmd::testutil::FreePort;
using cmd::testutil::Json;
using cmd::testutil::Request;
using cmd::testutil::WaitUntil;
using testutil::Call;
using testutil::kOwner;
using Headers = std::vector<std::pair<std::string, std::string>>;
using json = nlohmann::json;

constexpr char kApp[] = "sdk-example";
constexpr char kBob[] = "bob002";

class ChatUnderTheOSServiceTest : public testutil::CoreUnderTheOSService {
 protected:
  void LayRoot() override {
    app_port_ = FreePort();
    LayExampleApp(kApp, app_port_);
  }
  // The push hub and the message server on ports the test knows.
  std::vector<std::string> MoreSettings() override {
    nats_port_ = FreePort();
    return {"TARVELLE_WS_LISTEN=127.0.0.1:" + std::to_string(FreePort()), "NATS_PORT=" + std::to_string(nats_port_)};
  }
  std::vector<std::string> AppCodes() const override { return {"tarvellecore", kApp}; }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::CoreUnderTheOSService::SetUp());
    ASSERT_NO_FATAL_FAILURE(MakeFirstPool());
    // The example runs and is enrolled in the owner's space; the core has its tables.
    const std::string who = std::string("x-username: ") + kOwner + "\r\nx-group-name: " + kOwner +
                            "\r\nx-namespace: main\r\n";
    auto enrolled = [&] {
      auto list = Json(Request(os_port_, "GET", "/os/app/installed/list", who));
      return AppPids(root_.path(), kApp).size() == 1 &&
             list.dump().find(std::string("\"") + kApp + "\"") != std::string::npos;
    };
    ASSERT_TRUE(WaitUntil(enrolled, 180s)) << root_.OsLog();
    auto tables = [&] {
      return Core("GET", "/tvl/kv/values?appCode=none", Alice()).json.value("code", "") == "A00200";
    };
    ASSERT_TRUE(WaitUntil(tables, 60s)) << root_.OsLog();
    app_cred_ = AppEnv(AppPids(root_.path(), kApp).front(), "APPCREDENTIAL");
    ASSERT_EQ(app_cred_.size(), 64u);

    std::string why;
    bob_token_ = testutil::RegisterAndLogin(client_, CoreBase(), kBob, "bob-pass", "dev2", &why);
    ASSERT_FALSE(bob_token_.empty()) << why;
  }

  Headers Alice(const std::string& lang = "en-US") const {
    return {{"x-token", token_}, {"x-device-id", "dev1"}, {"Accept-Language", lang}};
  }
  Headers Bob() const { return {{"x-token", bob_token_}, {"x-device-id", "dev2"}, {"Accept-Language", "en-US"}}; }
  testutil::Got Core(const std::string& method, const std::string& target, const Headers& h,
                     const std::string& body = "") {
    return Call(client_, CoreBase(), method, target, h, body);
  }
  // "name online" of the interlocutors of a type, in the order given.
  std::vector<std::string> Interlocutors(const Headers& who, const std::string& type) {
    std::vector<std::string> out;
    auto r = Core("GET", "/tvl/msg/interlocutors/list?type=" + type, who);
    for (const auto& i : r.json["data"])
      out.push_back(i.value("code", "") + (i.value("isOnline", false) ? " online" : " offline"));
    return out;
  }
  // The next "server_notice" on a push channel; null when none comes.
  static json NextNotice(int fd) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      auto frame = web::testing::WsRecv(fd);
      if (frame.opcode < 0) break;
      auto m = json::parse(frame.payload, nullptr, false);
      if (m.is_object() && m.value("eventName", "") == "server_notice") return m;
    }
    return nullptr;
  }

  int app_port_ = 0, nats_port_ = 0;
  std::string app_cred_, bob_token_;
};

TEST_F(ChatUnderTheOSServiceTest, TwoUsersAndARobotChatThroughTheCore) {
  // Both are logged in, neither has a push channel open: nobody is online yet.
  EXPECT_EQ(Interlocutors(Alice(), "user"), (std::vector<std::string>{"alice01 offline", "bob002 offline"}));

  // bob's client connects to the push hub: his device is online.
  std::string why;
  int bob_push = testutil::OpenPushChannel(core_port_, bob_token_, "dev2", &why);
  ASSERT_GE(bob_push, 0) << why;
  struct Close {
    int* fd;
    ~Close() {
      if (*fd >= 0) ::close(*fd);
    }
  } close_bob{&bob_push};
  const std::vector<std::string> bob_online{"alice01 offline", "bob002 online"};
  ASSERT_TRUE(WaitUntil([&] { return Interlocutors(Alice(), "user") == bob_online; }, 30s))
      << ::testing::PrintToString(Interlocutors(Alice(), "user"));

  auto started = Core("POST", std::string("/tvl/msg/start/session?toUsername=") + kBob, Alice());
  ASSERT_EQ(started.json.value("code", ""), "A00200") << started.json.dump() << "\n" << root_.OsLog();
  auto sessions = Core("GET", "/tvl/msg/list/session", Alice());
  ASSERT_EQ(sessions.json["data"].value("total", 0), 1) << sessions.json.dump();
  const std::string id = sessions.json["data"]["data"][0].value("sessionId", "");
  ASSERT_EQ(id.size(), 36u);

  auto sent = Core("POST", "/tvl/msg/session/send?sessionId=" + id + "&content=hello%20bob", Alice("zh-CN"));
  ASSERT_EQ(sent.json.value("code", ""), "A00200") << sent.json.dump();
  // bob hears of it on his push channel, in the sender's language.
  json notice = NextNotice(bob_push);
  ASSERT_TRUE(notice.is_object()) << root_.OsLog();
  EXPECT_EQ(notice["payload"].value("bizFunc", ""), "message_page") << notice.dump();
  EXPECT_EQ(notice["payload"].value("bizArgs", ""), id);
  EXPECT_EQ(notice["payload"].value("title", ""), "聊天");
  EXPECT_EQ(notice["payload"].value("content", ""), "收到一条新的聊天消息");

  // bob finds the conversation and answers in it.
  auto bobs = Core("GET", "/tvl/msg/list/session", Bob());
  ASSERT_EQ(bobs.json["data"].value("total", 0), 1) << bobs.json.dump();
  EXPECT_EQ(bobs.json["data"]["data"][0].value("sessionId", ""), id);
  EXPECT_EQ(bobs.json["data"]["data"][0]["latestMsgEntity"].value("content", ""), "hello bob");
  auto reply = Core("POST", "/tvl/msg/session/send?sessionId=" + id + "&content=hi%20alice", Bob());
  ASSERT_EQ(reply.json.value("code", ""), "A00200") << reply.json.dump();
  auto messages = Core("GET", "/tvl/msg/session/entities?sessionId=" + id, Alice());
  ASSERT_EQ(messages.json["data"].value("total", 0), 2) << messages.json.dump();
  EXPECT_EQ(messages.json["data"]["data"][0].value("content", ""), "hello bob");
  EXPECT_EQ(messages.json["data"]["data"][1].value("content", ""), "hi alice");
  EXPECT_EQ(messages.json["data"]["data"][1].value("fromUsername", ""), kBob);

  // The example registers a robot at the OS service; alice writes to it and it
  // answers through the core with the example's credential.
  auto reg = Json(Request(os_port_, "POST", std::string("/os/app/robot/register?appCode=") + kApp +
                                                "&robotCode=echo&robotDesc=Echo"));
  ASSERT_EQ(Code(reg), "A00200") << reg.dump();
  auto nc = natsasync::Dial("nats://127.0.0.1:" + std::to_string(nats_port_), 10s);
  ASSERT_TRUE(nc) << nc.error().msg;
  auto sub = nc->SubscribeSync("echo");
  ASSERT_TRUE(sub) << sub.error().msg;
  ASSERT_TRUE(nc->Flush(5s));
  auto to_robot = Core("POST", "/tvl/msg/session/send?withRobot=true&robotCode=echo&content=ping", Alice());
  ASSERT_EQ(to_robot.json.value("code", ""), "A00200") << to_robot.json.dump();
  auto heard = sub->NextMsg(30s);
  ASSERT_TRUE(heard) << heard.error().msg;
  auto event = json::parse(heard->Data(), nullptr, false);
  ASSERT_TRUE(event.is_array() && event.size() == 1) << heard->Data();
  EXPECT_EQ(event[0].value("content", ""), "ping");
  EXPECT_EQ(event[0]["ugn"].value("username", ""), kOwner);
  const Headers example = {{"x-app-code", kApp},
                           {"x-app-credential", app_cred_},
                           {"x-app-username", kOwner},
                           {"x-app-namespace", "main"}};
  auto answer = Core("POST",
                     "/tvl/v2/app/msg/session/send?robotCode=echo&content=pong&replyToUUID=" +
                         event[0].value("uuid", ""),
                     example);
  ASSERT_EQ(answer.json.value("code", ""), "A00200") << answer.json.dump();
  const std::string robot_session = event[0].value("sessionId", "");
  auto robot_messages = Core("GET", "/tvl/msg/session/entities?sessionId=" + robot_session, Alice());
  ASSERT_EQ(robot_messages.json["data"].value("total", 0), 2) << robot_messages.json.dump();
  EXPECT_EQ(robot_messages.json["data"]["data"][1].value("content", ""), "pong");
  EXPECT_EQ(robot_messages.json["data"]["data"][1].value("fromUsername", ""), "echo");

  // alice's partners: the robot's app and bob by their recent sessions, then herself;
  // bob goes offline when his client leaves the push hub.
  EXPECT_EQ(Interlocutors(Alice(), "all"),
            (std::vector<std::string>{std::string(kApp) + " online", "bob002 online", "alice01 offline"}));
  ::close(bob_push);
  bob_push = -1;
  const std::vector<std::string> bob_gone{"bob002 offline", "alice01 offline"};
  EXPECT_TRUE(WaitUntil([&] { return Interlocutors(Alice(), "user") == bob_gone; }, 30s))
      << ::testing::PrintToString(Interlocutors(Alice(), "user"));
}

}  // namespace
}  // namespace tvl::core::tvlcore
