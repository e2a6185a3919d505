/*
 * Checks the gateway's account, token, device, permission and group-space calls in both
 * directions: the request a call sends, and the value or error it makes of the reply. A test
 * usually sets a canned reply for a route, makes the call and then reads what the recording server
 * saw. The calls take no server address; they find it through the settings given to SetOSSettings,
 * so these must be in place before a call and must be reset afterwards. The last two tests use no
 * fixture and handle those settings themselves, because their server stalls or is already gone.
 */
#include "core/internal/gateway/gateway.h"
#include "core/internal/gateway/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/internal/tarvehttp/testing/recording_server.h"

namespace tvl::core::gateway {
namespace {

using tarvehttp::testing::Envelope;
using tarvehttp::testing::RecordingServer;
using tarvehttp::testing::Reply;

// SetUp points the shared OS settings at this test's own server with a limit of 3000 ms per call.
// TearDown resets them while the server still runs, so the settings do not keep the address of a
// destroyed server.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override { tarvehttp::SetOSSettings({os.Base(), std::chrono::milliseconds(3000)}); }
  void TearDown() override { tarvehttp::SetOSSettings({}); }
  RecordingServer os;
};

TEST_F(GatewayTest, CallsReachTheirRoutesWithTheirBodiesAndHeaders) {
  // The three parts come back as x-username, x-group-name and x-namespace in the cases marked with
  // identity.
  const UserGroupNamespace ugn{"alice", "group", "g_1"};
  const osentity::DeviceToken dt{"dev", "tok"};
  // A case is one call and the exact request it must cause. The calls are wrapped in lambdas that
  // drop the result, since only the request matters here; what the replies turn into is tested
  // separately below.
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string method, path, query;
    nlohmann::json body;  // null: no body
    bool identity;
  } cases[] = {
      {"ValidateToken", [&] { (void)ValidateToken(dt); }, "POST", "/os/user/token/validate", "",
       {{"deviceId", "dev"}, {"token", "tok"}}, false},
      {"RenewToken", [&] { (void)RenewToken({"tok", "dev", "Phone", "ua", "10.0.0.2"}); }, "POST",
       "/os/user/token/renew", "",
       {{"token", "tok"}, {"deviceId", "dev"}, {"deviceName", "Phone"}, {"UA", "ua"}, {"ip", "10.0.0.2"}}, false},
      {"Logout", [&] { (void)Logout(dt); }, "POST", "/os/user/logout", "", {{"deviceId", "dev"}, {"token", "tok"}},
       false},
      {"ExpireToken", [&] { (void)ExpireToken(dt); }, "POST", "/os/user/token/expire", "",
       {{"deviceId", "dev"}, {"token", "tok"}}, false},
      {"RevokeDevice", [&] { (void)RevokeDevice("en-US", {"alice", {"d1", "d2"}}); }, "POST",
       "/os/user/device/revoke", "", {{"username", "alice"}, {"deviceIds", {"d1", "d2"}}}, false},
      {"GetLoginTokens", [&] { (void)GetLoginTokens("al ice"); }, "GET", "/os/user/token/list", "username=al+ice",
       nullptr, false},
      {"SearchUser", [&] { (void)SearchUser("", true); }, "GET", "/os/user/search/user", "admin=true&username=",
       nullptr, false},
      {"CheckSpacePinCode", [&] { (void)CheckSpacePinCode(ugn, ""); }, "POST", "/os/user/space/pincode/validate", "",
       {{"pinCode", ""}}, true},
      {"GetUserGroupStorageSpacePerm", [&] { (void)GetUserGroupStorageSpacePerm(ugn); }, "GET",
       "/os/fs/group/space/perm", "", nullptr, true},
      {"RegisterUser", [&] { (void)RegisterUser("en-US", {"alice01", "pw-123456", "138", "a@b.c"}); }, "POST",
       "/os/user/register", "", {{"username", "alice01"}, {"password", "pw-123456"}, {"mobile", "138"}, {"email", "a@b.c"}},
       false},
      {"Login", [&] { (void)Login("en-US", {"alice01", "pw-123456", "dev", "Phone", "ua", "10.0.0.2"}); }, "POST",
       "/os/user/login", "",
       {{"username", "alice01"}, {"password", "pw-123456"}, {"deviceId", "dev"}, {"deviceName", "Phone"}, {"UA", "ua"},
        {"ip", "10.0.0.2"}},
       false},
      {"CheckPwd", [&] { (void)CheckPwd("en-US", {"pin", "alice01", "pw-123456"}); }, "POST", "/os/user/pwd/check", "",
       {{"module", "pin"}, {"username", "alice01"}, {"password", "pw-123456"}}, false},
      {"CloseUser", [&] { (void)CloseUser("en-US", {"", "alice01", "pw-123456"}); }, "POST", "/os/user/close", "",
       {{"module", ""}, {"username", "alice01"}, {"password", "pw-123456"}}, false},
      {"AuthDevice", [&] { (void)AuthDevice("en-US", {"alice", "new-dev", "Tablet"}); }, "POST", "/os/user/device/auth",
       "", {{"username", "alice"}, {"deviceId", "new-dev"}, {"deviceName", "Tablet"}}, false},
      {"DeleteDevice", [&] { (void)DeleteDevice("en-US", {"alice", {"d1"}}); }, "POST", "/os/user/device/delete", "",
       {{"username", "alice"}, {"deviceIds", {"d1"}}}, false},
      {"UpdateDeviceName", [&] { (void)UpdateDeviceName("en-US", {ugn, "d1", "Desk"}); }, "POST",
       "/os/user/device/update", "",
       {{"ugn", {{"username", "alice"}, {"groupname", "group"}, {"namespace", "g_1"}}}, {"deviceId", "d1"},
        {"deviceName", "Desk"}},
       true},
      {"ChangePrimaryDevice", [&] { (void)ChangePrimaryDevice("en-US", {"alice", "d1", "d2"}); }, "POST",
       "/os/user/device/primary/change", "", {{"username", "alice"}, {"oldDeviceId", "d1"}, {"newDeviceId", "d2"}},
       false},
      {"GetLoginDevices", [&] { (void)GetLoginDevices("alice"); }, "GET", "/os/user/device/list", "username=alice",
       nullptr, false},
      {"IsPrimaryDevice", [&] { (void)IsPrimaryDevice("alice", "d 1"); }, "GET", "/os/user/device/primary",
       "deviceId=d+1&username=alice", nullptr, false},
      {"PageGetLoginHistory", [&] { (void)PageGetLoginHistory("alice", {1, 1000}); }, "GET", "/os/user/login/history",
       "page=1&pageSize=1000&username=alice", nullptr, false},
      {"TransferAdminUser", [&] { (void)TransferAdminUser("en-US", "bob001"); }, "POST", "/os/user/admin/transfer",
       "username=bob001", nullptr, false},
      {"UpdateReservedInfo", [&] { (void)UpdateReservedInfo("en-US", {"alice", "138", ""}); }, "POST",
       "/os/user/info/update", "", {{"username", "alice"}, {"mobile", "138"}, {"email", ""}}, false},
      {"GetUserSettings", [&] { (void)GetUserSettings(ugn); }, "GET", "/os/user/settings", "", nullptr, true},
      {"SetUserSettings", [&] { (void)SetUserSettings(ugn, {true}); }, "POST", "/os/user/settings", "",
       {{"allowRegister", true}}, true},
  };
  for (const auto& c : cases) {
    os.Clear();
    c.call();
    auto reqs = os.Requests();
    // This must be an ASSERT, because reqs[0] is read next. It also proves that a call neither
    // repeats its request nor makes a second one.
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.path, c.path) << c.name;
    // Raw queries pin the encoding: "al ice" becomes al+ice, keys are sorted, so admin comes
    // before username, and an empty value is still sent, as in admin=true&username= for
    // SearchUser.
    EXPECT_EQ(r.raw_query, c.query) << c.name;
    // A null body in the table demands that no byte is sent, which differs from a body with empty
    // fields: CheckSpacePinCode with an empty pin still sends {"pinCode":""}.
    if (c.body.is_null()) {
      EXPECT_EQ(r.body, "") << c.name;
    } else {
      // Parsing first makes the comparison independent of key order and spacing, yet an extra or
      // missing key still fails.
      EXPECT_EQ(nlohmann::json::parse(r.body), c.body) << c.name;
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json") << c.name;
    }
    EXPECT_EQ(r.headers.Get("Accept"), "application/json") << c.name;
    // Has is used and not Get, so a call without identity fails even when it sends the header with
    // an empty value.
    EXPECT_EQ(r.headers.Has("x-username"), c.identity) << c.name;
    // UpdateDeviceName carries the same identity twice, in these headers and under ugn in its
    // body, so a change to one must keep the other in step.
    if (c.identity) {
      EXPECT_EQ(r.headers.Get("x-username"), "alice") << c.name;
      EXPECT_EQ(r.headers.Get("x-group-name"), "group") << c.name;
      EXPECT_EQ(r.headers.Get("x-namespace"), "g_1") << c.name;
    }
  }
  // The account calls carry the caller's language, so the OS service answers in it.
  for (const auto& [name, call] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"RevokeDevice", [] { (void)RevokeDevice("de-DE", {"alice", {}}); }},
           {"RegisterUser", [] { (void)RegisterUser("de-DE", {}); }},
           {"Login", [] { (void)Login("de-DE", {}); }},
           {"CheckPwd", [] { (void)CheckPwd("de-DE", {}); }},
           {"CloseUser", [] { (void)CloseUser("de-DE", {}); }},
           {"AuthDevice", [] { (void)AuthDevice("de-DE", {}); }},
           {"DeleteDevice", [] { (void)DeleteDevice("de-DE", {}); }},
           {"UpdateDeviceName", [] { (void)UpdateDeviceName("de-DE", {}); }},
           {"ChangePrimaryDevice", [] { (void)ChangePrimaryDevice("de-DE", {}); }},
           {"TransferAdminUser", [] { (void)TransferAdminUser("de-DE", "bob001"); }},
           {"UpdateReservedInfo", [] { (void)UpdateReservedInfo("de-DE", {}); }}}) {
    // Clearing first means that Last can only be the request of this call. Most calls here get
    // empty records, which shows that the language header does not depend on the content of the
    // body.
    os.Clear();
    call();
    EXPECT_EQ(os.Last().headers.Get("Accept-Language"), "de-DE") << name;
  }
}

// The account calls' results: the administrator flag and the login as the OS service
// gives them; a refusal with its code and message unchanged.
TEST_F(GatewayTest, AccountCallsGiveTheirDataAndTheOSRefusal) {
  os.Set("/os/user/register", Envelope("A00200", true));
  // A reply set for a route stays in force until it is replaced, so this call and the next one
  // both receive true. The first makes sure there is a value before the second is dereferenced.
  ASSERT_TRUE(RegisterUser("en-US", {"alice01", "pw", "", ""}).has_value());
  EXPECT_TRUE(*RegisterUser("en-US", {"alice01", "pw", "", ""}));
  os.Set("/os/user/register", Envelope("A00200", false));
  // false is a successful result here, an account that is not the administrator, and must not be
  // confused with a refusal, which has no value at all.
  EXPECT_FALSE(*RegisterUser("en-US", {"bob001", "pw", "", ""}));
  os.Set("/os/user/register", Envelope("A00500", nullptr, "User already exists"));
  auto taken = RegisterUser("en-US", {"bob001", "pw", "", ""});
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().code, "A00500");
  EXPECT_EQ(taken.error().Text(), "User already exists");

  os.Set("/os/user/login", Envelope("A00200", {{"username", "alice01"}, {"token", "t1"}, {"expireAt", 9}}));
  auto in = Login("en-US", {});
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->Token, "t1");
  EXPECT_EQ(in->ExpireAt, 9);
  os.Set("/os/user/login", Envelope("A00500", nullptr, "Incorrect password"));
  EXPECT_EQ(Login("en-US", {}).error().Text(), "Incorrect password");

  for (const auto& path : {"/os/user/close", "/os/user/pwd/check"}) {
    os.Set(path, Envelope("A00500", nullptr, "Incorrect password"));
  }
  EXPECT_EQ(CloseUser("en-US", {}).error().Text(), "Incorrect password");
  EXPECT_EQ(CheckPwd("en-US", {}).error().Text(), "Incorrect password");
  // Closing an account has no data to give, so null data with the success code counts as success,
  // unlike for calls that must read a record.
  os.Set("/os/user/close", Envelope("A00200", nullptr));
  EXPECT_TRUE(CloseUser("en-US", {}).has_value());
}

TEST_F(GatewayTest, OnlyTheExactSuccessCodeSucceedsAndOSErrorsArePassedOn) {
  // An empty msg means that the text of the error is not checked, either because the case succeeds
  // or because only the code matters. Cases that expect "ok" rely on Envelope using that msg when
  // none is given.
  struct Case {
    Reply reply;
    bool ok;
    std::string code, msg;
  } cases[] = {
      {Envelope("A00200", {{"username", "alice"}, {"token", "tok"}, {"expireAt", 5}}, "done"), true, "", ""},
      {Envelope("a00200", nullptr), false, "a00200", "ok"},
      {Envelope("A00201", nullptr), false, "A00201", "ok"},
      {Envelope("A00401", nullptr, "Login session has expired"), false, "A00401", "Login session has expired"},
      {[] { auto r = Envelope("A00500", nullptr, "boom"); r.status = 500; return r; }(), false, "A00500", "boom"},
      {[] { Reply r; r.status = 502; r.content_type = "text/html"; r.body = "<html>"; return r; }(), false, "A00600",
       ""},
      {[] { Reply r; r.body = ""; return r; }(), false, "A00600", "请求错误，请重试"},
      {[] { Reply r; r.body = "{not json"; return r; }(), false, "A00600", "请求错误，请重试"},
      {Envelope("A00200", "not a record"), false, "A00600", ""},
  };
  // The code in the reply decides, compared exactly: a00200 and A00201 both fail and are passed on
  // as they came. A readable envelope wins over the HTTP status, so A00500 sent with status 500
  // keeps its code and msg. When there is no usable envelope (HTML with 502, an empty body, broken
  // JSON), or when the data is a string where a record is needed, the client's own code A00600
  // appears.
  for (const auto& c : cases) {
    os.Set("/os/user/token/validate", c.reply);
    auto got = ValidateToken({"d", "t"});
    ASSERT_EQ(got.has_value(), c.ok) << c.reply.body;
    if (c.ok) {
      EXPECT_EQ(got->Username, "alice");
      EXPECT_EQ(got->ExpireAt, 5);
      // A successful result holds no error, so the checks on error() below must be skipped.
      continue;
    }
    EXPECT_EQ(got.error().code, c.code) << c.reply.body;
    if (!c.msg.empty()) {
      EXPECT_EQ(got.error().Text(), c.msg) << c.reply.body;
    }
  }
}

TEST_F(GatewayTest, QuietCallsGiveEmptyValuesAndPermFailureIsAnError) {
  // These calls have no error to hand to the caller: a failed token listing looks the same as a
  // user without tokens, and SearchUser gives no value both for a failure and for null data.
  os.Set("/os/user/token/list", Envelope("A00500", nullptr, "x"));
  EXPECT_TRUE(GetLoginTokens("alice").empty());
  os.Set("/os/user/search/user", Envelope("A00200", nullptr));
  EXPECT_FALSE(SearchUser("", true).has_value());
  os.Set("/os/user/search/user", Envelope("A00200", {{"username", "root"}, {"admin", true}}));
  ASSERT_TRUE(SearchUser("", true).has_value());
  EXPECT_EQ(SearchUser("", true)->Username, "root");

  // The device listings and the primary test: none (false) after a failure.
  os.Set("/os/user/device/list", Envelope("A00500", nullptr, "x"));
  EXPECT_FALSE(GetLoginDevices("alice").has_value());
  os.Set("/os/user/device/list", Envelope("A00200", {{{"loginDevice", "d1"}, {"primary", true}, {"loginTime", 7}}}));
  auto devices = GetLoginDevices("alice");
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].LoginDevice, "d1");
  EXPECT_TRUE((*devices)[0].Primary);
  // Online: one device with status 1 is enough; none, all at 0 or a failed call is not.
  for (const auto& [reply, online] : std::vector<std::pair<Reply, bool>>{
           {Envelope("A00200", {{{"loginDevice", "d1"}, {"status", 0}}, {{"loginDevice", "d2"}, {"status", 1}}}), true},
           {Envelope("A00200", {{{"loginDevice", "d1"}, {"status", 0}}, {{"loginDevice", "d2"}, {"status", 0}}}), false},
           {Envelope("A00200", nlohmann::json::array()), false},
           {Envelope("A00200", nullptr), false},
           {Envelope("A00500", {{{"loginDevice", "d1"}, {"status", 1}}}, "x"), false}}) {
    // Clear below drops the recorded requests but keeps the replies, so the reply set here still
    // serves the call.
    os.Set("/os/user/device/list", reply);
    os.Clear();
    // In the first case d1 has status 0 and d2 has status 1, so the user is online. The last case
    // has a device with status 1 under a failure code, and the data of a failed reply must not
    // count.
    EXPECT_EQ(IsUserOnline("alice"), online) << reply.body;
    ASSERT_EQ(os.Requests().size(), 1u);
    EXPECT_EQ(os.Requests()[0].raw_query, "username=alice");
  }
  for (const auto& [reply, primary] : std::vector<std::pair<Reply, bool>>{{Envelope("A00200", true), true},
                                                                          {Envelope("A00200", false), false},
                                                                          {Envelope("A00500", true, "x"), false},
                                                                          {Envelope("A00200", "yes"), false}}) {
    os.Set("/os/user/device/primary", reply);
    // Only the success code together with a boolean true gives true. A true under A00500 is
    // ignored, and the string "yes" is not taken as a boolean.
    EXPECT_EQ(IsPrimaryDevice("alice", "d1"), primary) << reply.body;
  }
  os.Set("/os/user/login/history", Envelope("A00500", nullptr, "x"));
  EXPECT_FALSE(PageGetLoginHistory("alice", {}).has_value());
  os.Set("/os/user/login/history",
         Envelope("A00200", {{"page", 2}, {"pageSize", 5}, {"total", 6}, {"data", {{{"id", 6}, {"loginIp", "10.0.0.9"}}}}}));
  // With 6 entries and 5 to a page, the second page holds just the entry with id 6.
  auto page = PageGetLoginHistory("alice", {2, 5});
  ASSERT_TRUE(page.has_value());
  // The page is turned back into JSON to check all its fields at once. The entry comes back with
  // id and loginIp alone, so fields that were not set are left out and not written as empty
  // values.
  EXPECT_EQ(nlohmann::json(*page), nlohmann::json::parse(
                                       R"({"page":2,"pageSize":5,"total":6,"data":[{"id":6,"loginIp":"10.0.0.9"}]})"));

  const UserGroupNamespace ugn{"bob", "group", "g_1"};
  os.Set("/os/fs/group/space/perm", Envelope("A00200", 3));
  // The number in the reply is taken over as the permission value itself. A failure must stay an
  // error, as the next check shows, so that a caller can tell it from a permission that was really
  // read.
  EXPECT_EQ(GetUserGroupStorageSpacePerm(ugn), osconst::VFSPerm{3});
  os.Set("/os/fs/group/space/perm", Envelope("A00500", nullptr, "db down"));
  EXPECT_FALSE(GetUserGroupStorageSpacePerm(ugn).has_value());
}

// The group-space list is asked as the administrator (the route shows a user only the
// spaces they may see); without an administrator or an answer there is none.
TEST_F(GatewayTest, GroupSpacesAreListedAsTheAdministrator) {
  os.Set("/os/user/search/user", Envelope("A00200", {{"username", "root"}, {"admin", true}}));
  os.Set("/os/fs/group/space/list",
         Envelope("A00200", nlohmann::json::array({{{"namespace", "common"}, {"poolName", "syspool"}},
                                                   {{"namespace", "space_a1f"}, {"poolName", "pool-1"}},
                                                   {{"namespaceAlias", "no name"}}})));
  // The third entry has an alias but no namespace and is left out; the other two keep the order of
  // the reply.
  EXPECT_EQ(ListGroupSpace(), (std::vector<std::string>{"common", "space_a1f"}));
  auto reqs = os.Requests();
  // Two requests in a fixed order: the administrator is looked up first, because the name found,
  // root, is then sent as x-username with the listing.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/os/user/search/user");
  EXPECT_EQ(reqs[0].raw_query, "admin=true&username=");
  EXPECT_EQ(reqs[1].path, "/os/fs/group/space/list");
  EXPECT_EQ(reqs[1].headers.Get("x-username"), "root");

  os.Set("/os/fs/group/space/list", Envelope("A00500", nullptr, "db down"));
  EXPECT_TRUE(ListGroupSpace().empty());
  // The requests recorded so far include the listing route, so without this the loop at the end
  // would fail on old entries.
  os.Clear();
  os.Set("/os/user/search/user", Envelope("A00500", nullptr, "用户不存在"));
  EXPECT_TRUE(ListGroupSpace().empty());
  // An empty result alone would also fit a listing that was sent and failed; this shows that it is
  // not even tried without an administrator.
  for (const auto& r : os.Requests()) EXPECT_NE(r.path, "/os/fs/group/space/list");
}

TEST_F(GatewayTest, NoCookieCrossesBetweenCalls) {
  Reply r = Envelope("A00200", nullptr);
  // Path=/ makes the cookie valid for every route of the host, so a client that keeps cookies
  // would send it with the ExpireToken call below, made for another user's token.
  r.headers = {{"Set-Cookie", "session=alice; Path=/"}};
  os.Set("/os/user/logout", r);
  ASSERT_TRUE(Logout({"d", "alice-token"}).has_value());
  ASSERT_TRUE(ExpireToken({"d", "bob-token"}).has_value());
  EXPECT_FALSE(os.Last().headers.Has("Cookie"));
}

TEST(GatewayDeadline, AStalledOSServiceEndsAtTheDeadline) {
  tarvehttp::testing::StalledServer stalled;
  tarvehttp::SetOSSettings({stalled.Base(), std::chrono::milliseconds(300)});
  // The steady clock is not moved by changes to the system time, so the measured span can be
  // relied on.
  auto start = std::chrono::steady_clock::now();
  auto got = ValidateToken({"d", "t"});
  auto took = std::chrono::steady_clock::now() - start;
  // Reset before the assertions, because a failing ASSERT leaves the test at once and would skip
  // it, leaving the 300 ms limit and the stalled address to later tests.
  tarvehttp::SetOSSettings({});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "A00600");
  EXPECT_EQ(got.error().Text(), "请求错误，请重试");
  EXPECT_LT(took, std::chrono::seconds(10));  // bounded by the deadline, not by the peer
}

TEST(GatewayDown, OSServiceStoppedGivesTheTransportError) {
  std::string base;
  {
    // The inner scope yields an address that was really in use but has no listener any more once
    // the server is destroyed, so the call fails at the connection and gets no reply.
    RecordingServer gone;
    base = gone.Base();
  }
  tarvehttp::SetOSSettings({base, std::chrono::milliseconds(1000)});
  auto got = ExpireToken({"d", "t"});
  tarvehttp::SetOSSettings({});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "A00600");
  EXPECT_EQ(got.error().Text(), "请求错误，请重试");
  EXPECT_TRUE(GetLoginTokens("alice").empty());
}

}  // namespace
}  // namespace tvl::core::gateway
