/*
 * Checks notification, app and account records: the defaults and required fields of a
 * notification, and which keys appear in the JSON of each record. Init prepares a notification for
 * sending and Validate refuses one that lacks a required field, each tested on its own. Several
 * records hold another one whose keys are written at the same level, and these are checked in both
 * directions.
 */
#include <gtest/gtest.h>

#include <regex>

#include "common/osentity/account.h"
#include "common/osentity/notify.h"

namespace tvl::osentity {
namespace {

using nlohmann::json;

// The names come back in alphabetical order, since nlohmann::json sorts object keys. Expected
// lists have to be written in that order.
std::vector<std::string> Keys(const json& j) {
  std::vector<std::string> k;
  for (auto& [key, v] : j.items()) k.push_back(key);
  return k;
}

// Init fills the id and the time when they are missing but keeps the ones given, so calling it
// again doesn't give the notification a new identity. The status is the exception and is reset to
// "unread" even if it was "read".
TEST(NotifyData, InitKeepsIdAndTimeAndAlwaysMarksUnread) {
  NotifyData n;
  n.UUID = "id-1";
  n.SendTime = 42;
  n.Status = "read";
  n.Init();
  EXPECT_EQ(n.UUID, "id-1");
  EXPECT_EQ(n.SendTime, 42);
  EXPECT_EQ(n.Status, "unread");

  NotifyData fresh, other;
  fresh.Init();
  other.Init();
  // The pattern is that of a random UUID in lower case: the third group starts with the version
  // digit 4 and the fourth with one of 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(fresh.UUID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << fresh.UUID;
  EXPECT_NE(fresh.UUID, other.UUID);
  EXPECT_GT(fresh.SendTime, 1'600'000'000'000);  // milliseconds, not seconds
}

TEST(NotifyData, ValidateNeedsSourceTypeTitleAndContent) {
  NotifyData ok;
  ok.Source = "system";
  ok.Type = "normal";
  ok.Title = "t";
  ok.Content = "c";
  EXPECT_TRUE(ok.Validate().has_value());  // no BizFunc needed

  // Clears one field at a time through a pointer to member, starting from a valid record, so each
  // failure has a single cause. The error is the same for the four fields and has no arguments, so
  // it doesn't tell which one was empty.
  for (auto clear : {&NotifyData::Source, &NotifyData::Type, &NotifyData::Title, &NotifyData::Content}) {
    NotifyData n = ok;
    n.*clear = "";
    auto st = n.Validate();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().code, "A00500");
    EXPECT_EQ(st.error().i18n_key, "error.common.param_err");
    EXPECT_TRUE(st.error().args.empty());
  }
}

TEST(NotifyJson, NoticeAndPushRecords) {
  CommonNotify c{"server_notice", json{{"title", "x"}}, false};
  // "persist" is left out while false, so its absence means the notice is not to be kept.
  EXPECT_EQ(Keys(jsonrec::ToJson(c)), (std::vector<std::string>{"eventName", "payload"}));
  c.Persist = true;
  EXPECT_EQ(jsonrec::ToJson(c)["persist"], true);

  NotifyData n;
  n.UUID = "u";
  n.Title = "标题";
  json j = jsonrec::ToJson(n);
  EXPECT_EQ(j["id"], "u");
  EXPECT_EQ(j["title"], "标题");
  // Guards the number of keys, so that adding a field to the record also means deciding whether
  // clients should see it.
  EXPECT_EQ(Keys(j).size(), 9u);
  auto back = jsonrec::Decode<NotifyData>(j);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Title, "标题");
}

// The first list holds the keys that vanish when unset, the second those that are written even
// when empty or false. A new field belongs in one of the two.
TEST(NotifyJson, AppInfoOmitsOnlyItsOptionalKeys) {
  AppInfo a;
  a.AppCode = "pagewell";
  json j = jsonrec::ToJson(a);
  for (const char* k : {"appContainer", "appDSN", "appAddr", "appStartCmd", "healthCheckUrl", "ugnList"})
    EXPECT_FALSE(j.contains(k)) << k;
  for (const char* k : {"appCode", "appName", "isPreset", "appDesc", "appVer", "verDesc", "needUpdate", "latestVersion"})
    EXPECT_TRUE(j.contains(k)) << k;

  auto parsed = jsonrec::Parse<AppInfo>(
      R"({"appCode":"c","appContainer":{"appImage":"img","privileged":true},"ugnList":[{"username":"a","namespace":"main"}]})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().msg;
  ASSERT_TRUE(parsed->AppContainerInfo.has_value());
  EXPECT_EQ(parsed->AppContainerInfo->AppImage, "img");
  ASSERT_EQ(parsed->UGNList.size(), 1u);
  EXPECT_EQ(parsed->UGNList[0].Username, "a");
  EXPECT_EQ(jsonrec::ToJson(*parsed)["appContainer"]["privileged"], true);
}

TEST(NotifyJson, UserAppEventInfoFlattensItsSubscription) {
  auto u = jsonrec::Parse<UserAppEventInfo>(
      R"({"appCode":"a","eventType":3,"excludeExts":[".tmp",".tmp"],"userFollowDirs":["/x"],"priority":1})");
  ASSERT_TRUE(u.has_value()) << u.error().msg;
  EXPECT_EQ(u->AppCode, "a");
  EXPECT_EQ(u->UserFollowDirs, std::vector<std::string>{"/x"});
  // Decoding fills the list of extensions but not the set, so this call has to come before any
  // lookup. The doubled ".tmp" becomes one entry. The set is derived data and is not written.
  u->BuildExcludeExtSet();
  EXPECT_EQ(u->ExcludeExtSet.size(), 1u);
  json j = jsonrec::ToJson(*u);
  EXPECT_EQ(j["eventType"], 3);
  EXPECT_FALSE(j.contains("ExcludeExtSet"));
}

// In the first case the last text, "sig", is set but absent from the JSON, so it is an internal
// field, whereas the other empty texts are dropped for being empty. An unset password check adds
// no keys at all, yet an unset ugn is written as null.
TEST(AccountJson, OmittedAndEmbeddedKeys) {
  struct Case {
    const char* name;
    json got;
    json want;
  } cases[] = {
      {"sms with mobile only", jsonrec::ToJson(SmsRequest{"138", "", "", "", "sig"}), json{{"mobile", "138"}}},
      {"sms with code", jsonrec::ToJson(SmsRequest{"138", "1234", "", "", ""}),
       json{{"mobile", "138"}, {"verifyCode", "1234"}}},
      {"transfer without check", jsonrec::ToJson(TransferAdminParam{std::nullopt, "bob"}), json{{"newAdmin", "bob"}}},
      {"transfer with check", jsonrec::ToJson(TransferAdminParam{CheckPwdParam{"m", "alice", "pw"}, "bob"}),
       json{{"module", "m"}, {"username", "alice"}, {"password", "pw"}, {"newAdmin", "bob"}}},
      {"pin with null ugn", jsonrec::ToJson(SpacePinCodeParam{std::nullopt, "1234"}),
       json{{"ugn", nullptr}, {"pinCode", "1234"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(AccountJson, DecodeAcceptsNullTripleAndEmbeddedCheck) {
  auto pin = jsonrec::Parse<SpacePinCodeParam>(R"({"ugn":null,"pinCode":"1"})");
  ASSERT_TRUE(pin.has_value());
  EXPECT_FALSE(pin->UGN.has_value());

  auto t = jsonrec::Parse<TransferAdminParam>(R"({"newAdmin":"bob"})");
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->Check.has_value());
  // The embedded check exists once some of its keys are present: "module" is missing here and the
  // check is still filled. With "newAdmin" alone it stays unset, so code must test for it before
  // reading the user name.
  t = jsonrec::Parse<TransferAdminParam>(R"({"username":"alice","password":"pw","newAdmin":"bob"})");
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(t->Check.has_value());
  EXPECT_EQ(t->Check->Username, "alice");

  auto user = jsonrec::Parse<UserInfo>(
      R"({"username":"a","admin":true,"userStorageQuota":[{"username":"a","namespace":"main","poolName":"tank","quota":5}]})");
  ASSERT_TRUE(user.has_value()) << user.error().msg;
  ASSERT_EQ(user->UserStorageQuota.size(), 1u);
  EXPECT_EQ(user->UserStorageQuota[0].Quota, 5u);

  // Text that is not a time is an error that names the key, not a silent default time.
  auto dev = jsonrec::Parse<UserLoginDeviceResp>(R"({"loginTime":"yesterday"})");
  ASSERT_FALSE(dev.has_value());
  EXPECT_NE(dev.error().msg.find("loginTime"), std::string::npos);
}

}  // namespace
}  // namespace tvl::osentity
