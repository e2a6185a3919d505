// Login devices through the core's routes against the OS service's real user routes:
// the primary-device rule, revoking and deleting, the listings, the hand-over of a
// login through the local registry stand-in (whose recorded request is opened with
// the key the test chose), and the administrator transfer.
#include <gtest/gtest.h>

#include <set>

#include "common/natsasync/base64.h"
#include "common/sutils/crypto.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "core/modules/tvlcore/tests/registry_routes_fixture.h"

namespace tvl::core::tvlcore {
namespace {

using namespace usertest;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kAuthPath = "/tvl/user/auth/send";
// The refusals as they come without an Accept-Language header. The tests compare the message
// because several different refusals share the code A00500.
constexpr const char* kNonPrimary = "主设备才能操作";
constexpr const char* kAuthFail = "授权失败";

// json's value() gives the default for a missing key but throws when the reply is not an object,
// so such a reply ends the test instead of comparing as an empty code.
std::string Code(const Got& g) { return g.json.value("code", ""); }
std::string Msg(const Got& g) { return g.json.value("msg", ""); }

class DeviceRoutesTest : public RegistryUserRoutesTest {
 protected:
  // `user` logged in on "primary" first, then on "other".
  struct Pair {
    // `primary` and `other` hold login tokens here. The device ids are the literal strings
    // "primary" and "other", the same for every account.
    std::string user, primary, other;
  };
  // The braced list is evaluated from left to right, so the account and its first login exist
  // before the second login is made. Both tokens then pass the login check once, which means the
  // check has already seen them when a test goes on to revoke one or takes the OS service away.
  Pair TwoDevices(const std::string& user) {
    Pair p{user, Account(user, "pass-" + user, "primary"), LoginOn(user, "pass-" + user, "other")};
    EXPECT_EQ(GuardedCode(user, p.primary, "primary"), "A00200");
    EXPECT_EQ(GuardedCode(user, p.other, "other"), "A00200");
    return p;
  }
  // `more` is taken by value, so the two login headers can be put in front of the extra ones
  // without touching the caller's list.
  static H On(const std::string& token, const std::string& device, H more = {}) {
    more.insert(more.begin(), {{"x-token", token}, {"x-device-id", device}});
    return more;
  }
  Got Get(const std::string& target, const H& h) { return Call(client_, core_, "GET", target, h, ""); }
  // The OS service's record of the user's device, or null.
  json OSDevice(const std::string& user, const std::string& device) {
    // Asks the OS service without the core and without a login, so it also works for a device that
    // was just logged out. A reply without `data` iterates as an empty list and gives null too.
    auto r = Call(client_, os_base_, "GET", "/os/user/device/list?username=" + user, {}, "");
    for (const auto& d : r.json["data"]) {
      if (d.value("loginDevice", "") == device) return d;
    }
    return nullptr;
  }
  static std::vector<json> HandOvers() { return Sent(kAuthPath); }
  // Undoes the sealing in reverse: base64 first, then AES with the key the test chose. A failed
  // step returns a string that names it, and a plaintext that is no JSON returns a discarded value
  // instead of throwing. Neither is an object, so callers check is_object() before they read
  // fields.
  static json Opened(const json& request, const std::string& key) {
    auto sealed = natsasync::Base64Decode(BodyOf(request).value("encryptedInfo", ""));
    if (!sealed) return "not base64";
    auto plain = sutils::AESDecrypt(*sealed, key);
    if (!plain) return "not sealed with the key";
    return json::parse(*plain, nullptr, false);
  }
  // The key is passed already encoded so that a test can also send text that is not valid base64.
  // The caller is the primary device, and the event id and name are derived from the device id:
  // "tab16" gives "ev-tab16" and "New tab16".
  Got HandOver(const Pair& p, const std::string& key_b64, const std::string& device, const std::string& region = "") {
    return Post("/tvl/user/device/auth",
                {{"eventId", "ev-" + device}, {"key", key_b64}, {"deviceId", device}, {"deviceName", "New " + device},
                 {"region", region}},
                On(p.primary, "primary"));
  }
};

// Revoke, delete and the primary change are the calling device's to make when it is
// the primary one; a rename is the renamed device's: renaming the primary device
// works from any of the user's devices.
TEST_F(DeviceRoutesTest, ThePrimaryDeviceRule) {
  // `from` picks both the token and the x-device-id header, so a case never mixes one device's
  // token with the other's id. In the four rename rows the outcome follows the deviceId in the
  // body, not the caller: "primary" is accepted from both devices, "other" from neither.
  struct Case {
    std::string what, from, method, target;
    json body;  // "@other" and "@primary" stand for the device ids
    bool allowed;
  } cases[] = {
      {"revoke from the primary device", "primary", "POST", "/tvl/user/device/revoke", {{"deviceIds", {"other"}}}, true},
      {"revoke from another device", "other", "POST", "/tvl/user/device/revoke", {{"deviceIds", {"primary"}}}, false},
      {"delete from another device", "other", "POST", "/tvl/user/device/delete", {{"deviceIds", {"primary"}}}, false},
      {"rename another device from the primary one", "primary", "POST", "/tvl/user/device/update",
       {{"deviceId", "other"}, {"deviceName", "Desk"}}, false},
      {"rename another device from itself", "other", "POST", "/tvl/user/device/update",
       {{"deviceId", "other"}, {"deviceName", "Desk"}}, false},
      {"rename the primary device from another one", "other", "POST", "/tvl/user/device/update",
       {{"deviceId", "primary"}, {"deviceName", "Desk"}}, true},
      {"rename the primary device from itself", "primary", "POST", "/tvl/user/device/update",
       {{"deviceId", "primary"}, {"deviceName", "Desk"}}, true},
      {"primary change from the primary device", "primary", "POST", "/tvl/user/device/primary/change?deviceId=other",
       json::object(), true},
      {"primary change from another device", "other", "POST", "/tvl/user/device/primary/change?deviceId=other",
       json::object(), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets its own account, user100 to user108, because an allowed revoke or primary
    // change would alter the starting state of the next one.
    const Pair p = TwoDevices("user" + std::to_string(100 + n++));
    const std::string& token = c.from == "primary" ? p.primary : p.other;
    auto got = Post(c.target, c.body, On(token, c.from));
    if (!c.allowed) {
      EXPECT_EQ(Code(got), "A00500") << got.json.dump();
      EXPECT_EQ(Msg(got), kNonPrimary);
      // A refusal must also leave the records alone: the primary role has not moved, and "Desk"
      // was not stored as the other device's name.
      EXPECT_EQ(OSDevice(p.user, "primary").value("primary", false), true);
      EXPECT_EQ(OSDevice(p.user, "other").value("loginDeviceName", ""), "");
      continue;
    }
    EXPECT_EQ(Code(got), "A00200") << got.json.dump();
  }
  // The refusal in the caller's language.
  const Pair p = TwoDevices("english1");
  auto en = Post("/tvl/user/device/revoke", {{"deviceIds", {"primary"}}}, On(p.other, "other", {{"Accept-Language", "en-US"}}));
  EXPECT_EQ(Msg(en), "Only the primary device can perform this operation");
}

TEST_F(DeviceRoutesTest, WhatTheAllowedChangesDo) {
  const Pair p = TwoDevices("carol01");
  // Renamed under the caller's own name, whatever the body's triple says.
  ASSERT_EQ(Code(Post("/tvl/user/device/update",
                      {{"ugn", {{"username", "mallory"}}}, {"deviceId", "primary"}, {"deviceName", "Desk"}},
                      On(p.other, "other"))),
            "A00200");
  EXPECT_EQ(OSDevice("carol01", "primary").value("loginDeviceName", ""), "Desk");
  // The primary role moves; the old primary device is then refused.
  ASSERT_EQ(Code(Post("/tvl/user/device/primary/change?deviceId=other", json::object(), On(p.primary, "primary"))),
            "A00200");
  EXPECT_EQ(OSDevice("carol01", "other").value("primary", false), true);
  // The defaults in these two lines are the opposite of the expected value, so a record that lacks
  // the field fails the check instead of passing by accident.
  EXPECT_EQ(OSDevice("carol01", "primary").value("primary", true), false);
  // The message is the primary-device rule and not a login error: losing the role does not log the
  // old device out.
  EXPECT_EQ(Msg(Post("/tvl/user/device/revoke", {{"deviceIds", {"other"}}}, On(p.primary, "primary"))), kNonPrimary);
  // Bad input changes nothing.
  struct Bad {
    std::string target;
    json body;
  } bad[] = {
      {"/tvl/user/device/revoke", {{"deviceIds", json::array()}}},
      {"/tvl/user/device/revoke", json::object()},
      {"/tvl/user/device/delete", {{"deviceIds", json::array()}}},
      {"/tvl/user/device/update", {{"deviceId", "other"}, {"deviceName", ""}}},
      {"/tvl/user/device/update", {{"deviceId", ""}, {"deviceName", "Desk"}}},
      {"/tvl/user/device/primary/change", json::object()},
      {"/tvl/user/device/primary/change?deviceId=", json::object()},
  };
  // Sent from "other", which holds the primary role by now. The primary-device rule therefore
  // cannot be what refuses these, and A00400 instead of A00500 shows that the input was.
  for (const auto& b : bad) {
    SCOPED_TRACE(b.target + " " + b.body.dump());
    EXPECT_EQ(Code(Post(b.target, b.body, On(p.other, "other"))), "A00400");
  }
  EXPECT_EQ(Code(Post("/tvl/user/device/revoke", "[1,", On(p.other, "other"))), "A00400");
  EXPECT_EQ(OSDevice("carol01", "other").value("primary", false), true);
}

// A revoked device is refused by the login check at once; its record stays until it
// is deleted, which the OS service allows only once it is logged out.
TEST_F(DeviceRoutesTest, RevokeEndsTheLoginAtOnceAndDeleteWaitsForIt) {
  const Pair p = TwoDevices("carol01");
  // Made by the primary device while "other" is still logged in. A00500 is also the code of the
  // primary-device rule, so the English message is compared to show that the refusal has another
  // cause.
  auto early = Post("/tvl/user/device/delete", {{"deviceIds", {"other"}}}, On(p.primary, "primary", {{"Accept-Language", "en-US"}}));
  EXPECT_EQ(Code(early), "A00500") << early.json.dump();
  EXPECT_NE(Msg(early), "");
  EXPECT_NE(Msg(early), "Only the primary device can perform this operation");
  EXPECT_FALSE(OSDevice("carol01", "other").is_null());

  ASSERT_EQ(Code(Post("/tvl/user/device/revoke", {{"deviceIds", {"other"}}}, On(p.primary, "primary"))), "A00200");
  // This token passed the login check in TwoDevices, so an answer remembered from then would still
  // be A00200. The revoke has to take effect over it, and only for the revoked device.
  EXPECT_EQ(GuardedCode("carol01", p.other, "other"), "A00401");
  EXPECT_EQ(GuardedCode("carol01", p.primary, "primary"), "A00200");
  auto none = Post("/tvl/user/device/revoke", {{"deviceIds", {"nosuch"}}}, On(p.primary, "primary"));
  EXPECT_EQ(Code(none), "A00500");
  EXPECT_NE(Msg(none), "");

  ASSERT_EQ(Code(Post("/tvl/user/device/delete", {{"deviceIds", {"other"}}}, On(p.primary, "primary"))), "A00200");
  EXPECT_TRUE(OSDevice("carol01", "other").is_null());
}

TEST_F(DeviceRoutesTest, TheListingsAnswerNullWhenTheOSServiceFails) {
  const Pair p = TwoDevices("carol01");
  (void)TwoDevices("dave001");
  auto devices = Get("/tvl/user/device/list", On(p.other, "other"));
  ASSERT_EQ(Code(devices), "A00200") << devices.json.dump();
  // The second account has devices with the same ids, so each id is paired with its user name. A
  // listing that mixed the accounts would show up as extra or wrong pairs, and the order is
  // compared as well.
  std::vector<std::string> ids;
  for (const auto& d : devices.json["data"]) ids.push_back(d.value("loginDevice", "") + "/" + d.value("username", ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"primary/carol01", "other/carol01"}));
  EXPECT_EQ(devices.json["data"][0].value("primary", false), true);

  // Page 0 is page 1; the page size goes on as asked.
  auto history = Get("/tvl/user/login/history?page=0&pageSize=1000", On(p.other, "other"));
  ASSERT_EQ(Code(history), "A00200") << history.json.dump();
  EXPECT_EQ(history.json["data"].value("page", 0), 1);
  EXPECT_EQ(history.json["data"].value("pageSize", 0), 1000);
  // Two logins by carol01; the two of dave001 are not counted.
  EXPECT_EQ(history.json["data"].value("total", 0), 2);
  ASSERT_EQ(history.json["data"]["data"].size(), 2u);
  EXPECT_EQ(history.json["data"]["data"][0].value("username", ""), "carol01");
  // What the core really asked of the OS service: page 0 has become 1, 1000 is not cut down, and
  // the user name is added although the request did not carry one.
  auto targets = OSTargets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/os/user/login/history?page=1&pageSize=1000&username=carol01"),
            targets.end());
  auto second = Get("/tvl/user/login/history?page=2&pageSize=1", On(p.other, "other"));
  EXPECT_EQ(second.json["data"].value("page", 0), 2);
  ASSERT_EQ(second.json["data"]["data"].size(), 1u);
  // With one entry a page, page 2 holds the second of the two logins. It is "primary", which
  // logged in first, so the history runs from the newest to the oldest.
  EXPECT_EQ(second.json["data"]["data"][0].value("loginDevice", ""), "primary");

  // The OS service gone (the login check answers from its cache).
  std::optional<tarvehttp::testing::ScopedOSSettings> gone;
  // Held in an optional so that the override starts here, after the listings above were answered
  // by the real service, and lasts to the end of the test.
  gone.emplace("http://127.0.0.1:1", 2s);
  for (const std::string target : {"/tvl/user/device/list", "/tvl/user/login/history"}) {
    auto got = Get(target, On(p.other, "other"));
    EXPECT_EQ(Code(got), "A00200") << target << " " << got.json.dump();
    // contains() has to come first: operator[] on a missing key would insert a null, and an answer
    // without `data` would look like one with a null `data`.
    EXPECT_TRUE(got.json.contains("data") && got.json["data"].is_null()) << got.json.dump();
  }
  // Nor is any device the primary one then.
  EXPECT_EQ(Msg(Post("/tvl/user/device/revoke", {{"deviceIds", {"other"}}}, On(p.primary, "primary"))), kNonPrimary);
}

// The hand-over: the new login sealed with the new device's key reaches the registry
// of the request's region, and its token works for the new device.
TEST_F(DeviceRoutesTest, AHandOverReachesTheRegistrySealedWithTheNewDevicesKey) {
  const Pair p = TwoDevices("carol01");
  // The selection in this file must be in place before the first hand-over. The record's region is
  // expected to be "SEA" in each case, also for "tab24", where the request names "EU": the
  // request's region chooses the registry, not the record's content.
  ASSERT_TRUE(sutils::MkdirAll(sutils::RootPath("/tarvelle/app"), 0755));
  ASSERT_TRUE(sutils::WriteFileAtomic(sutils::RootPath("/tarvelle/app/registry-region.json"),
                                      R"({"isManual":true,"selection":"SEA","selectRegistryRegion":{"name":"SEA"}})",
                                      0644));
  const std::string registry_host = RegistryHost(), eu_host = EUHost();
  struct Case {
    std::string device, region, host;
    // 16, 24 and 32 bytes are the three key lengths AES allows.
    size_t key_size;
  } cases[] = {
      {"tab16", "", registry_host, 16},
      {"tab24", "EU", eu_host, 24},
      {"tab32", "", registry_host, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    // Drops the requests of the earlier cases, so that the count of one below is this case's own.
    reg_->ClearRequests();
    // A different fill byte for each case: 'a' + 16 is 'q', 'a' + 24 is 'y', and 'a' + 32 is 129,
    // outside ASCII, so the last key is not printable text and travels only as base64.
    const std::string key(c.key_size, static_cast<char>('a' + c.key_size));
    auto got = HandOver(p, natsasync::Base64Encode(key), c.device, c.region);
    ASSERT_EQ(Code(got), "A00200") << got.json.dump();
    auto sent = HandOvers();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["headers"].value("host", ""), c.host);
    EXPECT_EQ(BodyOf(sent[0]).value("eventId", ""), "ev-" + c.device);
    const json record = Opened(sent[0], key);
    ASSERT_TRUE(record.is_object()) << record.dump();
    std::set<std::string> keys;
    for (const auto& [k, v] : record.items()) keys.insert(k);
    // The exact set of fields, so that one added to the record fails here as well as one left out.
    EXPECT_EQ(keys, (std::set<std::string>{"username", "token", "IPs", "uuid", "region"}));
    EXPECT_EQ(record.value("username", ""), "carol01");
    EXPECT_EQ(record["IPs"], json::array({"192.168.1.20", ""}));
    EXPECT_EQ(record.value("uuid", ""), kApplianceUUID);
    EXPECT_EQ(record.value("region", ""), "SEA");
    const std::string token = record.value("token", "");
    // The token is taken from the opened record, as the new device would get it, and must pass the
    // login check together with the new device's id.
    EXPECT_EQ(GuardedCode("carol01", token, c.device), "A00200");
    EXPECT_EQ(OSDevice("carol01", c.device).value("loginDeviceName", ""), "New " + c.device);
  }
}

// A failed hand-over reports "error.user.auth_fail" and leaves no valid login behind;
// the key and the record reach no log line.
TEST_F(DeviceRoutesTest, AFailedHandOverLeavesNoLoginBehind) {
  auto sink = std::make_unique<LogLines>();
  // SetSink takes ownership, so this raw pointer is the way back to the collected lines. It stays
  // valid as long as the sink object lives.
  LogLines* seen = sink.get();
  auto old = log::Core().SetSink(std::move(sink));
  const Pair p = TwoDevices("carol01");
  const std::string key(32, 'k');
  // Not base64, and base64 of keys of other lengths.
  for (const std::string& bad : {std::string("%%%not-base64%%%"), natsasync::Base64Encode(std::string(10, 'k')),
                                natsasync::Base64Encode(std::string(33, 'k')), std::string("a2V5")}) {
    SCOPED_TRACE(bad);
    auto got = HandOver(p, bad, "tab1");
    EXPECT_EQ(Code(got), "A00500") << got.json.dump();
    EXPECT_EQ(Msg(got), kAuthFail);
    // The record exists although the hand-over failed: the login is made before the key turns out
    // to be unusable, and is then ended again.
    EXPECT_EQ(OSDevice("carol01", "tab1").value("status", 0), 3) << "logged out";
  }
  EXPECT_TRUE(HandOvers().empty());

  // The registry refuses: the login it was sent no longer works.
  reg_->SetMode({{"forward", {{"code", "A00500"}, {"msg", "event expired"}}}});
  auto refused = HandOver(p, natsasync::Base64Encode(key), "tab2");
  EXPECT_EQ(Code(refused), "A00500") << refused.json.dump();
  EXPECT_EQ(Msg(refused), kAuthFail);
  auto sent = HandOvers();
  ASSERT_EQ(sent.size(), 1u);
  // The refused request still carried a working record to the registry, so the token is read from
  // there to show that it is void from now on.
  const std::string token = Opened(sent[0], key).value("token", "");
  // An empty token would be refused by the login check anyway, and find("") matches at position 0
  // of any text, so the checks on the token below need a real one.
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(GuardedCode("carol01", token, "tab2"), "A00401");
  EXPECT_EQ(GuardedCode("carol01", p.primary, "primary"), "A00200");

  // In the caller's language; bad bodies are parameter errors.
  auto en = Post("/tvl/user/device/auth", {{"eventId", "e"}, {"key", "%%"}, {"deviceId", "t3"}, {"deviceName", "T"}},
                 On(p.other, "other", {{"Accept-Language", "en-US"}}));
  EXPECT_EQ(Msg(en), "Authorization failed");
  for (const std::string missing : {"eventId", "key", "deviceId", "deviceName"}) {
    // A fresh body in each round, so that exactly one field is blank.
    json body{{"eventId", "e"}, {"key", natsasync::Base64Encode(key)}, {"deviceId", "t4"}, {"deviceName", "T"}};
    body[missing] = "";
    EXPECT_EQ(Code(Post("/tvl/user/device/auth", body, On(p.other, "other"))), "A00400") << missing;
  }
  // Unlike an unusable key, a blank parameter is refused before any login is made, so there is not
  // even a logged-out record.
  EXPECT_TRUE(OSDevice("carol01", "t4").is_null());
  auto back = log::Core().SetSink(std::move(old));  // keeps `seen` alive
  std::lock_guard lk(seen->mu);
  // Shows that the sink did collect the failure; without this the two absences checked next would
  // also hold for an empty log.
  EXPECT_NE(seen->text.find("授权失败"), std::string::npos);
  EXPECT_EQ(seen->text.find(natsasync::Base64Encode(key)), std::string::npos);
  EXPECT_EQ(seen->text.find(token), std::string::npos);
}

TEST_F(DeviceRoutesTest, TheAdministratorRolePassesOnAndTheGuardFollowsAtOnce) {
  const std::string alice = Account("alice01", "alice-pw", "a1");
  const std::string bob = Account("bob0001", "bob-pass", "b1");
  ASSERT_EQ(verifier_.GetAdminUser(), "alice01");
  // A probe for the role: the settings route answers A00200 to the administrator and A00500 to a
  // member. Both are asked before the transfer, so a role remembered from then would show
  // afterwards.
  auto settings_code = [&](const std::string& token, const std::string& device) {
    return Code(Get("/tvl/user/settings", On(token, device)));
  };
  ASSERT_EQ(settings_code(alice, "a1"), "A00200");
  ASSERT_EQ(settings_code(bob, "b1"), "A00500");

  struct Case {
    std::string what;
    json body;
    // An empty `msg` means that some message must come back, whatever its wording.
    std::string code, msg;
  } cases[] = {
      {"to oneself", {{"password", "alice-pw"}, {"newAdmin", "alice01"}}, "A00500", "新管理员账号不能与当前账号一致"},
      {"a wrong password", {{"password", "wrong-pw"}, {"newAdmin", "bob0001"}}, "A00500", ""},
      {"no password", {{"newAdmin", "bob0001"}}, "A00400", "参数错误"},
      {"no new administrator", {{"password", "alice-pw"}}, "A00400", "参数错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = Post("/tvl/user/admin/transfer", c.body, On(alice, "a1"));
    EXPECT_EQ(Code(got), c.code) << got.json.dump();
    if (!c.msg.empty()) {
      EXPECT_EQ(Msg(got), c.msg);
    } else {
      EXPECT_NE(Msg(got), "");
    }
    // Checked after every case, since they share one administrator and each relies on the role not
    // having moved.
    EXPECT_EQ(verifier_.GetAdminUser(), "alice01");
  }
  // A member may not pass the role on.
  EXPECT_EQ(Code(Post("/tvl/user/admin/transfer", {{"password", "bob-pass"}, {"newAdmin", "bob0001"}}, On(bob, "b1"))),
            "A00500");

  ASSERT_EQ(Code(Post("/tvl/user/admin/transfer", {{"module", "admin"}, {"password", "alice-pw"}, {"newAdmin", "bob0001"}},
                      On(alice, "a1"))),
            "A00200");
  // No waiting and no new login between the transfer and these checks: the same two tokens must
  // change sides with the transfer itself.
  EXPECT_EQ(verifier_.GetAdminUser(), "bob0001");
  EXPECT_EQ(settings_code(alice, "a1"), "A00500");
  EXPECT_EQ(settings_code(bob, "b1"), "A00200");
  // The OS service's own record is asked as well, so that the core's view of the administrator and
  // the stored one agree.
  auto admin = Call(client_, os_base_, "GET", "/os/user/search/user?admin=true&username=", {}, "");
  EXPECT_EQ(admin.json["data"].value("username", ""), "bob0001");
}

}  // namespace
}  // namespace tvl::core::tvlcore
