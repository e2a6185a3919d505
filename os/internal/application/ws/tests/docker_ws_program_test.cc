// The "docker." methods through the real tarvelleos as `make run` starts it: a logged-in
// device on the hub is answered in normal mode, and not at all before the appliance
// is set up.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/system_pool.h"
#include "os/cmd/tests/test_util.h"
#include "os/internal/osservice/websocket/testing/hub_fixture.h"
#include "os/internal/osservice/websocket/websocket_handler.h"

namespace tvl::cmd {
namespace {

using namespace testutil;
using namespace std::chrono_literals;
using nlohmann::json;
using osservice::testing::HubClient;

std::string Req(std::string_view method, std::string_view request_id, json params) {
  return json{{"eventName", "client_business_operation"},
              {"payload", {{"method", method}, {"requestId", request_id}, {"params", std::move(params)}}}}
      .dump();
}

// The program in `mode` with its hub, and a device of alice's personal space on it.
struct Running {
  std::unique_ptr<OSProgram> os;
  std::unique_ptr<HubClient> client;
};

Running Start(const TempRoot& root, const char* mode) {
  Running r;
  root.Write("/tarvelle-mode", mode);
  root.Write("/userdata/tarvelle/tarvelle-locale", "en-US");
  const std::string secret = root.path() + "/userdata/tarvelle/.secret";
  std::filesystem::create_directories(secret);
  if (!osservice::testing::MakeHubCert(secret)) return r;
  const int port = FreePort(), hub_port = FreePort();
  r.os = std::make_unique<OSProgram>(
      root, std::vector<std::string>{std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port),
                                     std::string(osservice::kHubListenSetting) + "=127.0.0.1:" + std::to_string(hub_port)});
  if (r.os->pid() <= 0 || !WaitReady(port, 120s)) return r;
  const std::string type = "Content-Type: application/json\r\n";
  if (Json(Request(port, "POST", "/os/user/register", type, R"({"username":"alice","password":"pw"})")).value("code", "") !=
      "A00200") {
    return r;
  }
  auto login = Json(Request(port, "POST", "/os/user/login", type,
                            R"({"username":"alice","password":"pw","deviceId":"phone"})"));
  if (login.value("code", "") != "A00200") return r;
  auto c = std::make_unique<HubClient>();
  if (c->Connect(hub_port, "/ws",
                 {{"x-username", "alice"}, {"x-group-name", "alice"}, {"x-namespace", "main"},
                  {"x-device-id", "phone"}, {"x-token", login["data"]["token"].get<std::string>()}}) != 101) {
    return r;
  }
  if (c->Recv(20s).value_or("") != "connected") return r;
  r.client = std::move(c);
  return r;
}

TEST(DockerWsProgram, NormalModeAnswersInTheDefaultLanguageAndReachesTheRuntime) {
  TempRoot root;
  ASSERT_TRUE(MakeSystemPool(root));
  auto r = Start(root, "3");
  ASSERT_TRUE(r.client) << root.Read("/stderr.txt");
  // the methods are registered by a background task of the start: ask until answered
  std::optional<std::string> answer;
  for (int i = 0; i < 120 && !answer; ++i) {
    ASSERT_TRUE(r.client->Send(Req("docker.LogsContainer", "", {{"containerId", "c1"}})));
    answer = r.client->Recv(500ms);
  }
  ASSERT_TRUE(answer) << root.Read("/stderr.txt");
  auto m = json::parse(*answer);
  EXPECT_EQ(m["eventName"], "server_business_operation");
  EXPECT_EQ(m["payload"]["method"], "docker.LogsContainer");
  EXPECT_EQ(m["payload"]["response"], "Parameter error");
  // the container handler of the program answers for alice's space
  ASSERT_TRUE(r.client->Send(Req("docker.ComposeLogs", "p1", {{"projectId", 7}})));
  for (;;) {
    auto next = r.client->Recv(60s);
    ASSERT_TRUE(next);
    auto j = json::parse(*next);
    if (j["payload"]["method"] != "docker.ComposeLogs") continue;  // late answers of the loop above
    EXPECT_EQ(j["payload"]["requestId"], "p1");
    EXPECT_EQ(j["payload"]["response"],
              json({{"code", "A00500"}, {"data", nullptr}, {"msg", "error.docker.project_not_exist"}}))
        << root.Read("/stderr.txt");
    break;
  }
}

TEST(DockerWsProgram, NoAnswerBeforeTheApplianceIsSetUp) {
  TempRoot root;
  auto r = Start(root, "2");
  ASSERT_TRUE(r.client) << root.Read("/stderr.txt");
  for (const char* method : {"docker.LogsContainer", "docker.PullImage", "docker.ComposeLogs"}) {
    ASSERT_TRUE(r.client->Send(Req(method, "", json::object())));
  }
  EXPECT_FALSE(r.client->Recv(2s).has_value());
}

}  // namespace
}  // namespace tvl::cmd
