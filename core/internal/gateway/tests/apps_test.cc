// The app, notice and task-store calls of the typed OS client against a recording OS
// service.
#include "core/internal/gateway/apps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/internal/gateway/gateway.h"
#include "core/internal/tarvehttp/testing/recording_server.h"

namespace tvl::core::gateway {
namespace {

using tarvehttp::testing::Envelope;
using tarvehttp::testing::RecordingServer;

// Points the OS settings of tarvehttp at a local recording server for the length of one test.
// Those settings are shared by the gateway calls, so TearDown puts the defaults back before the
// server member is destroyed.
class AppCallsTest : public ::testing::Test {
 protected:
  void SetUp() override { tarvehttp::SetOSSettings({os.Base(), std::chrono::milliseconds(3000)}); }
  void TearDown() override { tarvehttp::SetOSSettings({}); }
  RecordingServer os;
};

// Runs every row of one table through the same checks: a call must produce exactly one request
// with the expected method, path, query, identity headers and body. The results are cast to void
// because only the request matters here. A new gateway call is covered by adding a row.
TEST_F(AppCallsTest, EachCallReachesItsRouteWithItsQueryHeadersAndBody) {
  const osentity::UserGroupNamespace ugn{"alice", "alice", "main"};
  taskcenter::TaskDO task;
  task.UUID = "u-1";
  task.TaskType = "copy";
  task.Status = taskcenter::kStatusWaiting;
  taskcenter::TaskTypeDO type;
  type.TaskType = "copy";
  type.TaskName = "Copy";
  osentity::AppUserInfo au;
  au.AppCode = "notes";
  au.Username = "alice";
  au.GroupName = "alice";
  au.Namespace = "main";
  struct Case {
    std::string name;
    std::function<void()> call;
    // `query` is compared with the raw, encoded text, so a row lists its keys in alphabetical
    // order: limit, status, taskType, although ExtractTasksByType names taskType first.
    std::string method, path, query;
    nlohmann::json body;  // null: no body
    // Whether the owner triple must be sent; false also demands that "x-username" is absent.
    bool identity;
  } cases[] = {
      {"GetAppInfoByUser", [] { (void)GetAppInfoByUser("notes"); }, "GET", "/os/app/info/by/user", "appCode=notes",
       nullptr, false},
      {"GetInstalledAppList", [&] { (void)GetInstalledAppList(ugn); }, "GET", "/os/app/installed/list", "", nullptr,
       true},
      {"GetPresetAppList", [] { (void)GetPresetAppList(); }, "GET", "/os/app/preset/list", "", nullptr, false},
      {"GetNormalAppList", [] { (void)GetNormalAppList(); }, "GET", "/os/app/normal/list", "", nullptr, false},
      {"AddAppUser", [&] { (void)AddAppUser({au}); }, "POST", "/os/app/user/add", "", nlohmann::json::array({nlohmann::json(au)}), false},
      {"InstallApp", [&] { (void)InstallApp(ugn, "notes"); }, "POST", "/os/app/install", "appCode=notes", nullptr,
       true},
      {"UpdateApp", [&] { (void)UpdateApp(ugn, "notes"); }, "POST", "/os/app/update", "appCode=notes", nullptr, true},
      {"GetAppMessageRobotInfo without a filter", [&] { (void)GetAppMessageRobotInfo(ugn, std::nullopt); }, "GET",
       "/os/app/robot/info", "", nullptr, true},
      {"GetAppMessageRobotInfo with a filter",
       [&] {
         osentity::GetMessageRobotParam f;
         // The two codes are joined by a comma, which is encoded, giving appCodes=a%2Cb. The robot
         // code is left unset and still appears as an empty robotCode=, unlike the row without a
         // filter, whose query is empty.
         f.AppCodes = {"a", "b"};
         (void)GetAppMessageRobotInfo(ugn, f);
       },
       "GET", "/os/app/robot/info", "appCodes=a%2Cb&robotCode=", nullptr, true},
      {"SaveTaskType", [&] { (void)SaveTaskType(type); }, "POST", "/os/task/type/save", "", nlohmann::json(type),
       false},
      {"SaveTask", [&] { (void)SaveTask(task); }, "POST", "/os/task/save", "", nlohmann::json(task), false},
      {"UpdateTask", [&] { (void)UpdateTask(task, false); }, "POST", "/os/task/update", "persistent=false",
       nlohmann::json(task), false},
      {"PublishTaskStatusChange", [&] { (void)PublishTaskStatusChange(task, 2); }, "POST", "/os/task/status/change",
       "notifyType=2", nlohmann::json(task), false},
      {"ExtractTasksByType", [] { (void)ExtractTasksByType("copy", "waiting", 10); }, "GET", "/os/task/extract",
       "limit=10&status=waiting&taskType=copy", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the previous row's request, so that the count below belongs to this call alone.
    os.Clear();
    c.call();
    auto reqs = os.Requests();
    // ASSERT and not EXPECT: reqs[0] below would be out of range if nothing had been sent.
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.raw_query, c.query);
    EXPECT_EQ(r.headers.Has("x-username"), c.identity);
    if (c.identity) {
      EXPECT_EQ(r.headers.Get("x-namespace"), "main");
    }
    // A null body in the row means the request must have no body at all, which is checked as text
    // because an empty string is not valid JSON.
    if (c.body.is_null()) {
      EXPECT_EQ(r.body, "");
    } else {
      // Comparing parsed JSON keeps key order and spacing out of the test.
      EXPECT_EQ(nlohmann::json::parse(r.body), c.body);
    }
  }
}

// Follows a notice from SystemNotify through PublishToAll to the wire, where the event name, the
// persist flag and the payload are checked.
TEST_F(AppCallsTest, SystemNotifySendsAStoredSystemNoticeToEverybody) {
  ASSERT_TRUE(SystemNotify("normal", "Started", "The appliance started", "", "").has_value());
  auto r = os.Last();
  EXPECT_EQ(r.path, "/os/notify/publish/to/all");
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["eventName"], "server_notice");
  EXPECT_EQ(j["persist"], true);
  // The payload is compared as a whole, so a missing or extra key fails too. The id, sendTime and
  // status that SystemNotify leaves unset must still be present, as "", 0 and "".
  EXPECT_EQ(j["payload"], (nlohmann::json{{"id", ""}, {"sendTime", 0}, {"status", ""}, {"bizFunc", ""},
                                          {"bizArgs", ""}, {"source", "system"}, {"type", "normal"},
                                          {"title", "Started"}, {"content", "The appliance started"}}));
}

// Covers both error styles: the list calls hide a failure behind an empty list, while InstallApp
// returns the msg and code of the reply.
TEST_F(AppCallsTest, QuietListsAreEmptyOnFailureAndErrorsCarryTheReply) {
  for (const char* path : {"/os/app/preset/list", "/os/app/normal/list", "/os/app/robot/info", "/os/task/extract"}) {
    // The failing replies carry a non-empty list on purpose: an empty result then proves that the
    // reply code was checked, and not merely that there was no data.
    os.Set(path, Envelope("A00500", {{{"appCode", "x"}}}, "down"));
  }
  EXPECT_TRUE(GetPresetAppList().empty());
  EXPECT_TRUE(GetNormalAppList().empty());
  EXPECT_TRUE(GetAppMessageRobotInfo({"alice", "alice", "main"}, std::nullopt).empty());
  EXPECT_TRUE(ExtractTasksByType("copy", "waiting", 1).empty());
  // The route that failed above now succeeds with one robot, which shows that the earlier empty
  // list came from the failure and not from the decoding.
  os.Set("/os/app/robot/info", Envelope("A00200", {{{"appCode", "a"}, {"robotCode", "r"}, {"robotDesc", "d"}}}));
  auto robots = GetAppMessageRobotInfo({"alice", "alice", "main"}, std::nullopt);
  ASSERT_EQ(robots.size(), 1u);
  EXPECT_EQ(robots[0].RobotCode, "r");
  os.Set("/os/app/install", Envelope("A00500", nullptr, "应用不存在"));
  auto st = InstallApp({"alice", "alice", "main"}, "nope");
  // Stops here on an unexpected success, since error() may be read only when the Status holds an
  // error.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().msg, "应用不存在");
  EXPECT_EQ(st.error().code, "A00500");
}

}  // namespace
}  // namespace tvl::core::gateway
