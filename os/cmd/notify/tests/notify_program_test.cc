// The push channel through the real tarvelleos: a logged-in device connects to the
// hub with its real token, gets a notice posted to "/os/notify", and lists, reads
// and clears it.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/test_util.h"
#include "os/internal/osservice/websocket/testing/hub_fixture.h"
#include "os/internal/osservice/websocket/websocket_handler.h"

namespace tvl::cmd {
namespace {

using namespace testutil;
using namespace std::chrono_literals;
using osservice::testing::HubClient;

nlohmann::json OkJson(const RawReply& r) {
  EXPECT_EQ(r.status, 200) << r.head;
  // Parsing without exceptions gives a discarded value for a bad body. EXPECT only records the
  // failure, so the test goes on with that value.
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.body;
  return j;
}

// One account and one connection are carried through the whole test: the token from the login
// opens the hub connection, the notice arrives on it, and the read and clear steps act on that
// same notice.
TEST(NotifyProgram, NoticesReachALoggedInDeviceThroughTheRealService) {
  TempRoot root;
  root.Write("/tarvelle-mode", "2");
  const std::string secret = root.path() + "/userdata/tarvelle/.secret";
  // The folder and certificate are made before the program starts, so the hub can find them when
  // it comes up.
  std::filesystem::create_directories(secret);
  ASSERT_TRUE(osservice::testing::MakeHubCert(secret).has_value());
  int port = FreePort(), hub_port = FreePort();
  OSProgram os(root,
               {std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port),
                std::string(osservice::kHubListenSetting) + "=127.0.0.1:" + std::to_string(hub_port)},
               {"test"});
  ASSERT_GT(os.pid(), 0);
  ASSERT_TRUE(WaitReady(port)) << root.Read("/stderr.txt");
  const std::string json = "Content-Type: application/json\r\n";
  auto post = [&](const std::string& path, const std::string& body, const std::string& extra = "") {
    return OkJson(Request(port, "POST", path, json + extra, body));
  };
  ASSERT_EQ(post("/os/user/register", R"({"username":"alice","password":"pw"})")["code"], "A00200");
  auto login = post("/os/user/login", R"({"username":"alice","password":"pw","deviceId":"phone"})");
  ASSERT_EQ(login["code"], "A00200") << login.dump();
  const std::string token = login["data"]["token"];

  // These headers differ from the accepted ones below only in the token, so the 401 is due to the
  // token alone.
  HubClient bad;
  EXPECT_EQ(bad.Connect(hub_port, "/ws",
                        {{"x-username", "alice"}, {"x-group-name", "alice"}, {"x-namespace", "main"},
                         {"x-device-id", "phone"}, {"x-token", "forged"}}),
            401);
  HubClient c;
  ASSERT_EQ(c.Connect(hub_port, "/ws",
                      {{"x-username", "alice"}, {"x-group-name", "alice"}, {"x-namespace", "main"},
                       {"x-device-id", "phone"}, {"x-token", token}}),
            101)
      << root.Read("/stderr.txt");
  // The greeting is taken off the connection here, so that the next Recv returns the notice.
  ASSERT_EQ(c.Recv().value_or(""), "connected");
  auto online = OkJson(Request(port, "GET", "/os/user/device/list?username=alice"));
  ASSERT_EQ(online["data"].size(), 1u);

  const std::string notice =
      R"({"eventName":"server_notice","payload":{"source":"system","type":"normal","title":"hello","content":"c"},"persist":true})";
  ASSERT_EQ(post("/os/notify/publish/to/user?username=alice", notice)["code"], "A00200");
  // If nothing arrives within 20 seconds, the empty object makes the checks below fail on missing
  // fields instead of failing in the parser.
  auto pushed = nlohmann::json::parse(c.Recv(20s).value_or("{}"));
  EXPECT_EQ(pushed["eventName"], "server_notice");
  EXPECT_EQ(pushed["payload"]["title"], "hello");
  // Requests straight to the OS service carry the identity headers without a token, in the form
  // the core would send after its own check.
  const std::string who = "x-username: alice\r\nx-group-name: alice\r\nx-namespace: main\r\nx-device-id: phone\r\n";
  auto latest = OkJson(Request(port, "GET", "/os/notify/latest", who));
  ASSERT_EQ(latest["data"].size(), 1u) << latest.dump();
  // The posted notice had no id. The service assigned one, and the pushed and stored copies must
  // share it so that a client can refer to the notice it received.
  EXPECT_EQ(latest["data"][0]["id"], pushed["payload"]["id"]);
  EXPECT_EQ(OkJson(Request(port, "GET", "/os/notify/latest", "x-username: bob\r\nx-group-name: bob\r\nx-namespace: main\r\n"))["data"],
            nullptr);
  EXPECT_EQ(post("/os/notify/read?all=true", "", who)["code"], "A00200");
  // Marking as read also sends an event to the connected device. It must be the next message, so a
  // second push of the notice would fail the test here.
  auto status = nlohmann::json::parse(c.Recv(20s).value_or("{}"));
  EXPECT_EQ(status["eventName"], "notify_read_status_change");
  // "/latest" leaves out notices that have been read, so it is empty before anything is cleared.
  EXPECT_EQ(OkJson(Request(port, "GET", "/os/notify/latest", who))["data"], nullptr);
  EXPECT_EQ(post("/os/notify/clear?all=true", "", who)["code"], "A00200");
  // The paged list is checked as well, and its total must be 0 once everything has been cleared.
  EXPECT_EQ(OkJson(Request(port, "GET", "/os/notify/latest/list", who))["data"]["total"], 0);
  // The notice itself is valid; only the username is missing from the query.
  auto bad_param = post("/os/notify/publish/to/user", notice, "Accept-Language: de-DE\r\n");
  EXPECT_EQ(bad_param["code"], "A00400");
  EXPECT_EQ(bad_param["msg"], "Parameterfehler");

  // The device routes of the same program: not set up yet (mode 2).
  auto uuid = OkJson(Request(port, "GET", "/os/device/uuid"));
  EXPECT_EQ(uuid["code"], "A00200");
  EXPECT_FALSE(uuid["data"].get<std::string>().empty());
  EXPECT_EQ(post("/os/device/export", "")["msg"], "The system mode is not normal");
  auto no_pw = post("/os/device/import", "", "Accept-Language: en-US\r\n");
  EXPECT_EQ(no_pw["code"], "A00400");
  EXPECT_EQ(no_pw["msg"], "Parameter error");
  // The refused export and import must leave the stored mode as it was, still 2.
  EXPECT_TRUE(root.Read("/tarvelle-mode").starts_with("2"));
}

}  // namespace
}  // namespace tvl::cmd
