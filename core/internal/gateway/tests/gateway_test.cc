#include "core/internal/gateway/gateway.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/internal/tarvehttp/testing/recording_server.h"

namespace tvl::core::gateway {
namespace {

using tarvehttp::testing::Envelope;
using tarvehttp::testing::RecordingServer;
using tarvehttp::testing::Reply;

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override { tarvehttp::SetOSSettings({os.Base(), std::chrono::milliseconds(3000)}); }
  void TearDown() override { tarvehttp::SetOSSettings({}); }
  RecordingServer os;
};

TEST_F(GatewayTest, CallsReachTheirRoutesWithTheirBodiesAndHeaders) {
  const UserGroupNamespace ugn{"alice", "group", "g_1"};
  const osentity::DeviceToken dt{"dev", "tok"};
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
      {"CheckSpacePinCode", [&] { (void)CheckSpacePinCode(ugn, ""); }, "POST", "/os/user/space/pincode/validate",
       "pinCode=", nullptr, true},
      {"GetUserGroupStorageSpacePerm", [&] { (void)GetUserGroupStorageSpacePerm(ugn); }, "GET",
       "/os/fs/group/space/perm", "", nullptr, true},
  };
  for (const auto& c : cases) {
    os.Clear();
    c.call();
    auto reqs = os.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.path, c.path) << c.name;
    EXPECT_EQ(r.raw_query, c.query) << c.name;
    if (c.body.is_null()) {
      EXPECT_EQ(r.body, "") << c.name;
    } else {
      EXPECT_EQ(nlohmann::json::parse(r.body), c.body) << c.name;
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json") << c.name;
    }
    EXPECT_EQ(r.headers.Get("Accept"), "application/json") << c.name;
    EXPECT_EQ(r.headers.Has("x-username"), c.identity) << c.name;
    if (c.identity) {
      EXPECT_EQ(r.headers.Get("x-username"), "alice") << c.name;
      EXPECT_EQ(r.headers.Get("x-group-name"), "group") << c.name;
      EXPECT_EQ(r.headers.Get("x-namespace"), "g_1") << c.name;
    }
  }
  os.Clear();
  (void)RevokeDevice("de-DE", {"alice", {}});
  EXPECT_EQ(os.Last().headers.Get("Accept-Language"), "de-DE");
}

TEST_F(GatewayTest, OnlyTheExactSuccessCodeSucceedsAndOSErrorsArePassedOn) {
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
  for (const auto& c : cases) {
    os.Set("/os/user/token/validate", c.reply);
    auto got = ValidateToken({"d", "t"});
    ASSERT_EQ(got.has_value(), c.ok) << c.reply.body;
    if (c.ok) {
      EXPECT_EQ(got->Username, "alice");
      EXPECT_EQ(got->ExpireAt, 5);
      continue;
    }
    EXPECT_EQ(got.error().code, c.code) << c.reply.body;
    if (!c.msg.empty()) {
      EXPECT_EQ(got.error().Text(), c.msg) << c.reply.body;
    }
  }
}

TEST_F(GatewayTest, QuietCallsGiveEmptyValuesAndPermFailureIsAnError) {
  os.Set("/os/user/token/list", Envelope("A00500", nullptr, "x"));
  EXPECT_TRUE(GetLoginTokens("alice").empty());
  os.Set("/os/user/search/user", Envelope("A00200", nullptr));
  EXPECT_FALSE(SearchUser("", true).has_value());
  os.Set("/os/user/search/user", Envelope("A00200", {{"username", "root"}, {"admin", true}}));
  ASSERT_TRUE(SearchUser("", true).has_value());
  EXPECT_EQ(SearchUser("", true)->Username, "root");

  const UserGroupNamespace ugn{"bob", "group", "g_1"};
  os.Set("/os/fs/group/space/perm", Envelope("A00200", 3));
  EXPECT_EQ(GetUserGroupStorageSpacePerm(ugn), osconst::VFSPerm{3});
  os.Set("/os/fs/group/space/perm", Envelope("A00500", nullptr, "db down"));
  EXPECT_FALSE(GetUserGroupStorageSpacePerm(ugn).has_value());
}

TEST_F(GatewayTest, NoCookieCrossesBetweenCalls) {
  Reply r = Envelope("A00200", nullptr);
  r.headers = {{"Set-Cookie", "session=alice; Path=/"}};
  os.Set("/os/user/logout", r);
  ASSERT_TRUE(Logout({"d", "alice-token"}).has_value());
  ASSERT_TRUE(ExpireToken({"d", "bob-token"}).has_value());
  EXPECT_FALSE(os.Last().headers.Has("Cookie"));
}

TEST(GatewayDeadline, AStalledOSServiceEndsAtTheDeadline) {
  tarvehttp::testing::StalledServer stalled;
  tarvehttp::SetOSSettings({stalled.Base(), std::chrono::milliseconds(300)});
  auto start = std::chrono::steady_clock::now();
  auto got = ValidateToken({"d", "t"});
  auto took = std::chrono::steady_clock::now() - start;
  tarvehttp::SetOSSettings({});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "A00600");
  EXPECT_EQ(got.error().Text(), "请求错误，请重试");
  EXPECT_LT(took, std::chrono::seconds(10));  // bounded by the deadline, not by the peer
}

TEST(GatewayDown, OSServiceStoppedGivesTheTransportError) {
  std::string base;
  {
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
