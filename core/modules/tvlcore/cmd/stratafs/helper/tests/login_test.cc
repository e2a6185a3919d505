// The cloud-drive login routes against the providers' stand-in over verified TLS, on a
// poll clock that the test moves: a confirmed login mounts the account with its
// configuration stored sealed and pushes its success notice; refused, failed and
// expired logins end as they must; cancels stop only a poll of the caller's own space;
// two spaces log in side by side; a second login renews the mounted account. Also the
// Alipan video preview and the catalogue texts of the notices.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "core/internal/i18n/i18n.h"
#include "core/internal/tarvehttp/rest.h"
#include "core/internal/tarvehttp/testing/cloud_fake.h"
#include "common/web/testing/route_server.h"
#include "core/modules/tvlcore/cmd/stratafs/helper/login.h"
#include "core/modules/tvlcore/cmd/stratafs/helper/poll.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/testing/drive_testing.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/spaces_fixture.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/alipan/alipan.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/baidu/baidu.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/google-drive/googledrive.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/settings.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/storage_id.h"

namespace tvl::stratafs::helper {
namespace {

namespace stdfs = std::filesystem;
using core::tarvehttp::testing::CloudFake;
using nlohmann::json;
using Owner = web::testing::RouteServer::Owner;

constexpr int64_t kLimitMs = 30000;
constexpr char kPublish[] = "/os/notify/publish/to/user/namespace";

class LoginTest : public testing::SpacesTest {
 protected:
  static void SetUpTestSuite() { fake_ = CloudFake::Start().release(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    SpacesTest::SetUp();
    // The Google configuration is made once per process: every host is the stand-in's.
    for (const auto* s : {&netdisk::kAlipanAPIHost, &netdisk::kGoogleAccountsHost, &netdisk::kGoogleOAuthHost,
                          &netdisk::kGoogleAPIHost, &netdisk::kBaiduOAuthHost, &netdisk::kBaiduAPIHost,
                          &netdisk::kBaiduUploadHost}) {
      ::setenv(std::string(s->env).c_str(), fake_->Host().c_str(), 1);
    }
    ::setenv("TVL_REGISTRY_CA_FILE", fake_->CAFile().c_str(), 1);
    core::tarvehttp::SetRestForTesting(core::tarvehttp::RestConfigFromSettings());
    baidu::ResetOpenAPIForTesting();
    fake_->SetMode(json::object());
    clock_ = std::make_shared<netdisk::testing::SteppedClock>(1'700'000'000'000, 0);
    SetClock(clock_);
    srv_.emplace("/tvl/v2/fs/helper", [](web::RouteGroup& g) {
      g.POST("/baidu/verify", BaiduyunVerify);
      g.POST("/baidu/verify/cancel", BaiduyunVerifyCancel);
      g.POST("/google/verify", GoogleDriveVerify);
      g.POST("/google/verify/cancel", GoogleDriveVerifyCancel);
      g.POST("/alipan/verify", AlipanVerify);
      g.POST("/alipan/verify/cancel", AlipanVerifyCancel);
      g.POST("/alipan/video/info", GetVideoPreviewPlayInfo);
    });
  }
  void TearDown() override {
    EXPECT_TRUE(Polls().StopAll(kLimitMs));
    srv_.reset();
    for (const auto& v : vfs::AllMounts()) (void)vfs::Destroy(v);
    EXPECT_TRUE(vfs::WaitStorageEvents(std::chrono::seconds(15)));
    SetClock(nullptr);
    SpacesTest::TearDown();
  }

  web::testing::RouteServer::Reply Post(const std::string& path, const Owner& who = kAlice) {
    return srv_->Call("POST", path, who);
  }
  // The fake's user plays a pending login (code: the Alipan sid, a device or user code).
  void Play(const std::string& provider, const std::string& code, const std::string& action,
            const std::string& account = "") {
    fake_->Control("POST", "/_sim/login", {{"provider", provider}, {"code", code}, {"action", action}, {"account", account}});
  }
  // The poll has asked once and sleeps until its next question.
  void AwaitPolling(int polls = 1) { ASSERT_TRUE(clock_->AwaitSleepers(polls, kLimitMs)); }
  // Moves the clock past the next question and waits until every poll has ended.
  void StepToTheEnd(int64_t ms) {
    clock_->Advance(ms);
    ASSERT_TRUE(Polls().AwaitIdle(kLimitMs));
  }
  // The login notices pushed so far (not the mount's own): {"query": owner triple,
  // "payload": NotifyData, "persist"}.
  std::vector<json> Notices() {
    std::vector<json> out;
    for (const auto& r : os_.RequestsTo(kPublish)) {
      auto body = json::parse(r.body, nullptr, false);
      if (!body.is_object() || body.value("eventName", "") != "server_notice") continue;
      if (!body["payload"].is_object() || body["payload"].value("source", "") != "storagemana") continue;
      out.push_back({{"query", r.raw_query}, {"payload", body["payload"]}, {"persist", body["persist"]}});
    }
    return out;
  }
  static osentity::UserGroupNamespace UGN(const Owner& o) { return {o.user, o.group, o.ns}; }
  // The stored mount configuration of a storage ("" when there is none).
  std::string Stored(const std::string& type, const std::string& uuid) {
    for (const auto& e : stdfs::recursive_directory_iterator(root_ + "/tarvelle/mnt")) {
      if (e.is_regular_file() && e.path().filename() == uuid && e.path().parent_path().filename() == type) {
        std::ifstream in(e.path());
        return std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    return "";
  }
  // The device code the fake gave for a user code (the Google reply carries only the
  // user code).
  std::string DeviceCodeOf(const std::string& user_code) {
    std::ifstream in(fake_->DataDir() + "/state.json");
    auto st = json::parse(in, nullptr, false);
    for (const auto& [code, lg] : st["logins"].items()) {
      if (lg.value("user_code", "") == user_code) return code;
    }
    return "";
  }
  // A finished Alipan login of `account` for `who`; the reply's data.
  json AlipanLogin(const std::string& account, const Owner& who = kAlice) {
    auto r = Post("/alipan/verify", who);
    EXPECT_EQ(r.code(), "A00200") << r.body;
    AwaitPolling();
    Play("alipan", r.json["data"]["sid"], "confirm", account);
    StepToTheEnd(5000);
    return r.json["data"];
  }

  static inline const Owner kAlice{"alice", "alice", "main"};
  static inline const Owner kBob{"bob", "bob", "main"};
  static inline CloudFake* fake_ = nullptr;
  std::shared_ptr<netdisk::testing::SteppedClock> clock_;
  std::optional<web::testing::RouteServer> srv_;
};

TEST_F(LoginTest, AConfirmedAlipanLoginMountsTheAccountSealedAndNotifies) {
  auto r = Post("/alipan/verify");
  ASSERT_EQ(r.code(), "A00200") << r.body;
  const json data = r.json["data"];
  EXPECT_EQ(data["expireSec"], 180);
  EXPECT_EQ(data["deviceCode"].get<std::string>().size(), 36u);
  EXPECT_TRUE(data["QRCodeURL"].get<std::string>().ends_with("/_qr/" + data["sid"].get<std::string>())) << data;
  const LongPullingReq mine{UGN(kAlice), data["deviceCode"], "alipan", 0, {}, {}};
  EXPECT_EQ(mine.key(), "alice-main-alipan-" + data["deviceCode"].get<std::string>());
  AwaitPolling();
  EXPECT_TRUE(Polls().Has(mine.key()));
  EXPECT_TRUE(Notices().empty());

  Play("alipan", data["sid"], "confirm", "nick1");
  StepToTheEnd(5000);
  EXPECT_FALSE(Polls().Has(mine.key()));
  const std::string uuid = netdisk::CloudStorageID(UGN(kAlice), "alipan", "nick1");
  auto mounts = vfs::ListFS(UGN(kAlice), "alipan");
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0]->Configs().UUID, uuid);
  const auto tokens = fake_->Control("GET", "/_sim/account?provider=alipan&name=nick1");
  const std::string stored = Stored("alipan", uuid);
  ASSERT_FALSE(stored.empty());
  EXPECT_NE(stored.find("access_token_sealed"), std::string::npos);
  EXPECT_EQ(stored.find(tokens["access_token"].get<std::string>()), std::string::npos) << "tokens only sealed";
  EXPECT_EQ(stored.find(tokens["refresh_token"].get<std::string>()), std::string::npos);

  auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["query"], "groupname=alice&namespace=main&username=alice");
  EXPECT_NE(notices[0]["persist"], true) << "not kept";
  const json& p = notices[0]["payload"];
  EXPECT_EQ(p["bizFunc"], "alipan_auth_success");
  EXPECT_EQ(p["bizArgs"], data["QRCodeURL"]);
  EXPECT_EQ(p["source"], "storagemana");
  EXPECT_EQ(p["type"], "normal");
  EXPECT_EQ(p["title"], core::i18n::TrDefault("message.notify.alipan_auth_success_title"));
  EXPECT_EQ(p["content"], core::i18n::TrDefault("message.notify.alipan_auth_success_content"));
  EXPECT_EQ(p["id"], "");
  EXPECT_EQ(p["sendTime"], 0);
  EXPECT_EQ(p["status"], "");
}

// A login that nobody confirms, one the user refuses and one whose code expired ask
// every 5 s until the 180 s are over, then end without a notice; a failing token
// exchange ends the poll at once with the failure notice.
TEST_F(LoginTest, UnconfirmedRefusedAndFailedAlipanLoginsEndAsTheyMust) {
  for (const std::string action : {"", "deny", "expire"}) {
    SCOPED_TRACE(action);
    auto r = Post("/alipan/verify");
    ASSERT_EQ(r.code(), "A00200") << r.body;
    AwaitPolling();
    if (!action.empty()) Play("alipan", r.json["data"]["sid"], action);
    for (int i = 0; i < 3; ++i) {
      clock_->Advance(5000);
      AwaitPolling();
    }
    StepToTheEnd(180000);
    EXPECT_TRUE(Notices().empty());
  }
  EXPECT_TRUE(vfs::ListFS(UGN(kAlice), "alipan").empty());

  auto r = Post("/alipan/verify");
  AwaitPolling();
  Play("alipan", r.json["data"]["sid"], "confirm", "nick2");
  fake_->SetMode({{"rules", {{{"path", "/oauth/access_token"}, {"status", 400}, {"body", {{"code", "InvalidCode"}}}}}}});
  StepToTheEnd(5000);
  auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["payload"]["bizFunc"], "alipan_auth_failed");
  EXPECT_EQ(notices[0]["payload"]["bizArgs"], r.json["data"]["QRCodeURL"]);
  EXPECT_EQ(notices[0]["payload"]["title"], core::i18n::TrDefault("message.notify.alipan_auth_fail_title"));
  EXPECT_TRUE(vfs::ListFS(UGN(kAlice), "alipan").empty());

  // The QR code call failing is the route's error.
  fake_->SetMode({{"rules", {{{"path", "/oauth/authorize/qrcode"}, {"status", 503}}}}});
  auto refused = Post("/alipan/verify");
  EXPECT_EQ(refused.code(), "A00500");
  EXPECT_TRUE(refused.msg().starts_with(alipan::kErrQRCode)) << refused.body;
}

// A cancel names its poll by the caller's triple, the type and the code: the same code
// from another space or of another type stops nothing; a stopped poll sends no notice
// even when the user confirms afterwards; cancelling again or a code of no poll is ok.
TEST_F(LoginTest, ACancelStopsOnlyThePollOfTheCallersOwnSpace) {
  auto r = Post("/alipan/verify");
  const std::string code = r.json["data"]["deviceCode"];
  const LongPullingReq mine{UGN(kAlice), code, "alipan", 0, {}, {}};
  AwaitPolling();
  EXPECT_EQ(Post("/alipan/verify/cancel?deviceCode=" + code, kBob).code(), "A00200");
  EXPECT_EQ(Post("/alipan/verify/cancel?deviceCode=" + code, Owner{"alice", "alice", "other"}).code(), "A00200");
  EXPECT_EQ(Post("/google/verify/cancel?deviceCode=" + code).code(), "A00200");
  EXPECT_TRUE(Polls().Has(mine.key()));
  auto cancelled = Post("/alipan/verify/cancel?deviceCode=" + code);
  EXPECT_EQ(cancelled.code(), "A00200");
  EXPECT_TRUE(cancelled.json["data"].is_null());
  EXPECT_FALSE(Polls().Has(mine.key()));
  ASSERT_TRUE(Polls().AwaitIdle(kLimitMs));
  Play("alipan", r.json["data"]["sid"], "confirm", "nick3");
  clock_->Advance(5000);
  EXPECT_EQ(Post("/alipan/verify/cancel?deviceCode=" + code).code(), "A00200");
  EXPECT_EQ(Post("/alipan/verify/cancel?deviceCode=nothing").code(), "A00200");
  EXPECT_TRUE(Notices().empty());
  EXPECT_TRUE(vfs::ListFS(UGN(kAlice), "alipan").empty());
}

// Two spaces log in at the same time; each poll mounts and notifies in its own space.
// A second login of a mounted account leaves one mount, which works on the new tokens.
TEST_F(LoginTest, TwoSpacesLogInSideBySideAndASecondLoginRenewsTheMount) {
  auto a = Post("/alipan/verify", kAlice);
  auto b = Post("/alipan/verify", kBob);
  AwaitPolling(2);
  Play("alipan", a.json["data"]["sid"], "confirm", "alice-drive");
  Play("alipan", b.json["data"]["sid"], "confirm", "bob-drive");
  StepToTheEnd(5000);
  auto alices = vfs::ListFS(UGN(kAlice), "alipan"), bobs = vfs::ListFS(UGN(kBob), "alipan");
  ASSERT_EQ(alices.size(), 1u);
  ASSERT_EQ(bobs.size(), 1u);
  EXPECT_EQ(alices[0]->Configs().UUID, netdisk::CloudStorageID(UGN(kAlice), "alipan", "alice-drive"));
  EXPECT_EQ(bobs[0]->Configs().UUID, netdisk::CloudStorageID(UGN(kBob), "alipan", "bob-drive"));
  std::multiset<std::string> to;
  for (const auto& n : Notices()) {
    EXPECT_EQ(n["payload"]["bizFunc"], "alipan_auth_success");
    to.insert(n["query"].get<std::string>() + " " + n["payload"]["bizArgs"].get<std::string>());
  }
  EXPECT_EQ(to, (std::multiset<std::string>{
                    "groupname=alice&namespace=main&username=alice " + a.json["data"]["QRCodeURL"].get<std::string>(),
                    "groupname=bob&namespace=main&username=bob " + b.json["data"]["QRCodeURL"].get<std::string>()}));

  // The tokens die; the user logs in again.
  fake_->Control("POST", "/_sim/expire", {{"provider", "alipan"}, {"name", "alice-drive"}});
  AlipanLogin("alice-drive");
  auto again = vfs::ListFS(UGN(kAlice), "alipan");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].get(), alices[0].get());
  auto* drive = dynamic_cast<alipan::Alipan*>(again[0]->Backend());
  ASSERT_NE(drive, nullptr);
  const auto now = fake_->Control("GET", "/_sim/account?provider=alipan&name=alice-drive");
  EXPECT_EQ(drive->Tokens().Token, now["access_token"]);
  EXPECT_TRUE(drive->GetUserInfo().has_value());
  EXPECT_EQ(Notices().size(), 3u);
}

TEST_F(LoginTest, AGoogleLoginRunsTheDeviceFlowToAMountedDrive) {
  auto r = Post("/google/verify");
  ASSERT_EQ(r.code(), "A00200") << r.body;
  ASSERT_TRUE(r.json["data"].is_string()) << r.body;
  const std::string user_code = r.json["data"];
  const std::string device = DeviceCodeOf(user_code);
  ASSERT_FALSE(device.empty());
  const LongPullingReq mine{UGN(kAlice), device, "google-drive", 0, {}, {}};
  AwaitPolling();
  EXPECT_TRUE(Polls().Has(mine.key()));
  Play("google", user_code, "confirm", "gina");
  StepToTheEnd(5000);
  EXPECT_FALSE(Polls().Has(mine.key()));
  auto mounts = vfs::ListFS(UGN(kAlice), "google-drive");
  ASSERT_EQ(mounts.size(), 1u);
  const std::string uuid = netdisk::CloudStorageID(UGN(kAlice), "google-drive", "gina@example.com");
  EXPECT_EQ(mounts[0]->Configs().UUID, uuid);
  const auto tokens = fake_->Control("GET", "/_sim/account?provider=google&name=gina");
  const std::string stored = Stored("google-drive", uuid);
  EXPECT_NE(stored.find(googledrive::kSealedTokenKey), std::string::npos) << stored;
  EXPECT_EQ(stored.find(tokens["access_token"].get<std::string>()), std::string::npos) << "tokens only sealed";
  auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["payload"]["bizFunc"], "google_drive_auth_success");
  EXPECT_EQ(notices[0]["payload"]["bizArgs"], user_code);
  EXPECT_EQ(notices[0]["payload"]["content"],
            core::i18n::TrDefault("message.notify.google_drive_auth_success_content"));

  // A second login of the same account renews the running mount.
  auto again = Post("/google/verify");
  AwaitPolling();
  Play("google", again.json["data"], "confirm", "gina");
  StepToTheEnd(5000);
  auto after = vfs::ListFS(UGN(kAlice), "google-drive");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].get(), mounts[0].get());
  auto* drive = dynamic_cast<googledrive::GoogleDrive*>(after[0]->Backend());
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(drive->HeldToken().AccessToken,
            fake_->Control("GET", "/_sim/account?provider=google&name=gina")["access_token"]);
  EXPECT_EQ(Notices().size(), 2u);
}

// Refused and expired Google codes are errors of the token request: the poll asks
// again at the interval until the code's lifetime is over, then ends without a notice.
// A cancel by device code stops a poll; the authorisation failing is the route's error.
TEST_F(LoginTest, RefusedExpiredAndCancelledGoogleLoginsEndWithoutANotice) {
  for (const std::string action : {"deny", "expire"}) {
    SCOPED_TRACE(action);
    auto r = Post("/google/verify");
    AwaitPolling();
    Play("google", r.json["data"], action);
    clock_->Advance(5000);
    AwaitPolling();
    StepToTheEnd(1800 * 1000);
  }
  auto r = Post("/google/verify");
  AwaitPolling();
  const std::string device = DeviceCodeOf(r.json["data"]);
  EXPECT_EQ(Post("/google/verify/cancel?deviceCode=" + device, kBob).code(), "A00200");
  EXPECT_TRUE(Polls().Has(LongPullingReq{UGN(kAlice), device, "google-drive", 0, {}, {}}.key()));
  EXPECT_EQ(Post("/google/verify/cancel?deviceCode=" + device).code(), "A00200");
  ASSERT_TRUE(Polls().AwaitIdle(kLimitMs));
  EXPECT_TRUE(Notices().empty());
  EXPECT_TRUE(vfs::ListFS(UGN(kAlice), "google-drive").empty());

  fake_->SetMode({{"rules", {{{"path", "/device/code"}, {"status", 401}, {"body", {{"error", "invalid_client"}}}}}}});
  auto refused = Post("/google/verify");
  EXPECT_EQ(refused.code(), "A00500");
  EXPECT_EQ(refused.msg(), "auth failed");
}

TEST_F(LoginTest, ABaiduLoginPollsEveryFiveSecondsToAMountedNetdisk) {
  auto r = Post("/baidu/verify");
  ASSERT_EQ(r.code(), "A00200") << r.body;
  const json data = r.json["data"];
  for (const char* k : {"device_code", "user_code", "verification_url", "qrcode_url"}) {
    EXPECT_TRUE(data[k].is_string() && !data[k].get<std::string>().empty()) << k << " " << data;
  }
  EXPECT_EQ(data["expires_in"], 300);
  EXPECT_EQ(data["interval"], 5);
  const LongPullingReq mine{UGN(kAlice), data["device_code"], "baiduyun", 0, {}, {}};
  EXPECT_EQ(mine.key(), "alice-main-baiduyun-" + data["device_code"].get<std::string>());
  AwaitPolling();
  EXPECT_TRUE(Polls().Has(mine.key()));
  Play("baidu", data["user_code"], "confirm", "bai");
  StepToTheEnd(5000);
  EXPECT_FALSE(Polls().Has(mine.key()));
  auto mounts = vfs::ListFS(UGN(kAlice), "baiduyun");
  ASSERT_EQ(mounts.size(), 1u);
  const std::string uuid = mounts[0]->Configs().UUID;
  EXPECT_EQ(uuid, netdisk::CloudStorageID(UGN(kAlice), "baiduyun", "bai"));
  const std::string stored = Stored("baiduyun", uuid);
  EXPECT_NE(stored.find("access_token_sealed"), std::string::npos) << stored;
  const auto tokens = fake_->Control("GET", "/_sim/account?provider=baidu&name=bai");
  EXPECT_EQ(stored.find(tokens["access_token"].get<std::string>()), std::string::npos) << "tokens only sealed";
  auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["payload"]["bizFunc"], "baiduyun_auth_success");
  EXPECT_EQ(notices[0]["payload"]["bizArgs"], data["qrcode_url"]);
  EXPECT_EQ(notices[0]["payload"]["title"], core::i18n::TrDefault("message.notify.baidu_auth_success_title"));

  // A second login of the account keeps its one mount and uuid.
  auto again = Post("/baidu/verify");
  AwaitPolling();
  Play("baidu", again.json["data"]["user_code"], "confirm", "bai");
  StepToTheEnd(5000);
  auto after = vfs::ListFS(UGN(kAlice), "baiduyun");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]->Configs().UUID, uuid);
  EXPECT_EQ(Notices().size(), 2u);
}

// A refused or expired Baidu code, or one nobody confirms, is asked for every 5 s until
// the answer's lifetime (300 s) is over; the poll then ends without a notice. A cancel
// stops a poll; the device-code call failing is the route's error.
TEST_F(LoginTest, RefusedExpiredAndCancelledBaiduLoginsEndWithoutANotice) {
  for (const std::string action : {"", "deny", "expire"}) {
    SCOPED_TRACE(action);
    auto r = Post("/baidu/verify");
    ASSERT_EQ(r.code(), "A00200") << r.body;
    AwaitPolling();
    if (!action.empty()) Play("baidu", r.json["data"]["user_code"], action);
    clock_->Advance(5000);
    AwaitPolling();
    clock_->Advance(290000);
    AwaitPolling();
    EXPECT_TRUE(Polls().Has(LongPullingReq{UGN(kAlice), r.json["data"]["device_code"], "baiduyun", 0, {}, {}}.key()));
    StepToTheEnd(5000);
  }
  auto r = Post("/baidu/verify");
  AwaitPolling();
  const std::string device = r.json["data"]["device_code"];
  EXPECT_EQ(Post("/baidu/verify/cancel?deviceCode=" + device, kBob).code(), "A00200");
  EXPECT_EQ(Post("/baidu/verify/cancel?deviceCode=" + device).code(), "A00200");
  ASSERT_TRUE(Polls().AwaitIdle(kLimitMs));
  EXPECT_TRUE(Notices().empty());
  EXPECT_TRUE(vfs::ListFS(UGN(kAlice), "baiduyun").empty());

  fake_->SetMode({{"rules", {{{"path", "/oauth/2.0/device/code"}, {"status", 401}, {"body", {{"error", "invalid_client"}}}}}}});
  auto refused = Post("/baidu/verify");
  EXPECT_EQ(refused.code(), "A00500");
  EXPECT_EQ(refused.msg(), "百度网盘认证失败");
}

// Google and Baidu logins of two spaces at once: each poll mounts its own account in
// its own space and notifies only that space.
TEST_F(LoginTest, DeviceCodeLoginsOfTwoSpacesRunSideBySide) {
  auto ga = Post("/google/verify", kAlice), gb = Post("/google/verify", kBob);
  auto ba = Post("/baidu/verify", kAlice), bb = Post("/baidu/verify", kBob);
  AwaitPolling(4);
  Play("google", ga.json["data"], "confirm", "g-alice");
  Play("google", gb.json["data"], "confirm", "g-bob");
  Play("baidu", ba.json["data"]["user_code"], "confirm", "b-alice");
  Play("baidu", bb.json["data"]["user_code"], "confirm", "b-bob");
  StepToTheEnd(5000);
  struct Case {
    Owner who;
    std::string type, account;
  } cases[] = {{kAlice, "google-drive", "g-alice@example.com"},
               {kBob, "google-drive", "g-bob@example.com"},
               {kAlice, "baiduyun", "b-alice"},
               {kBob, "baiduyun", "b-bob"}};
  for (const auto& c : cases) {
    auto mounts = vfs::ListFS(UGN(c.who), c.type);
    ASSERT_EQ(mounts.size(), 1u) << c.account;
    EXPECT_EQ(mounts[0]->Configs().UUID, netdisk::CloudStorageID(UGN(c.who), c.type, c.account));
  }
  std::multiset<std::string> to;
  for (const auto& n : Notices()) to.insert(n["query"].get<std::string>() + " " + n["payload"]["bizFunc"].get<std::string>());
  EXPECT_EQ(to, (std::multiset<std::string>{"groupname=alice&namespace=main&username=alice google_drive_auth_success",
                                            "groupname=bob&namespace=main&username=bob google_drive_auth_success",
                                            "groupname=alice&namespace=main&username=alice baiduyun_auth_success",
                                            "groupname=bob&namespace=main&username=bob baiduyun_auth_success"}));
}

TEST_F(LoginTest, TheVideoRouteAnswersTheTranscodingTasksOfAnAlipanVideo) {
  AlipanLogin("viewer");
  const auto acc = fake_->Control("GET", "/_sim/account?provider=alipan&name=viewer");
  testing::Put(acc["drive"].get<std::string>() + "/films/a.mp4", std::string(2048, 'v'));
  testing::Put(acc["drive"].get<std::string>() + "/films/a.txt", "text");
  const std::string uuid = netdisk::CloudStorageID(UGN(kAlice), "alipan", "viewer");
  auto ok = Post("/alipan/video/info?ufi=/ufi/alipan/" + uuid + "/films/a.mp4");
  ASSERT_EQ(ok.code(), "A00200") << ok.body;
  ASSERT_TRUE(ok.json["data"]["transcoding_tasks"].is_array()) << ok.body;
  EXPECT_FALSE(ok.json["data"]["transcoding_tasks"].empty()) << ok.body;
  EXPECT_TRUE(ok.json["data"]["transcoding_subtitle_tasks"].is_array()) << ok.body;

  const std::string param_err = core::i18n::Tr("en-US", "error.common.param_err");
  struct Case {
    std::string ufi, code, msg;
  } cases[] = {
      {"nonsense", "A00400", param_err},
      {"/ufi/alipan/" + uuid, "A00400", param_err},
      {"/ufi/alipan/deadbeef/films/a.mp4", "A00400", param_err},
      {"/ufi/google-drive/" + uuid + "/films/a.mp4", "A00500", "unsupported"},
  };
  for (const auto& c : cases) {
    web::ClientRequest req;
    req.method = "POST";
    req.url = "/alipan/video/info?ufi=" + c.ufi;
    req.headers.Set("x-username", "alice");
    req.headers.Set("x-group-name", "alice");
    req.headers.Set("x-namespace", "main");
    req.headers.Set("Accept-Language", "en-US");
    auto got = srv_->Send(std::move(req));
    EXPECT_EQ(got.code(), c.code) << c.ufi << " " << got.body;
    EXPECT_EQ(got.msg(), c.msg) << c.ufi;
  }
  auto not_video = Post("/alipan/video/info?ufi=/ufi/alipan/" + uuid + "/films/a.txt");
  EXPECT_EQ(not_video.code(), "A00500");
  EXPECT_FALSE(not_video.msg().empty());
}

// The notices' texts in the four catalogues: the title and the content of one outcome
// are the same words (in English the content in lower case after the provider name).
TEST(LoginCatalogueTest, EachNoticeTextInTheFourLanguages) {
  static std::once_flag once;
  std::call_once(once, [] { core::i18n::Init(); });
  struct Case {
    std::string key, zh, en, de, ja;
  } cases[] = {
      {"alipan_auth_success", "阿里云盘认证成功", "Aliyun Drive Authentication Successful",
       "Aliyun Drive Authentifizierung erfolgreich", "Aliyun Drive認証成功"},
      {"alipan_auth_fail", "阿里云盘认证失败", "Aliyun Drive Authentication Failed",
       "Aliyun Drive Authentifizierung fehlgeschlagen", "Aliyun Drive認証失敗"},
      {"baidu_auth_success", "百度网盘认证成功", "Baidu Netdisk Authentication Successful",
       "Baidu Netdisk Authentifizierung erfolgreich", "Baidu Netdisk認証成功"},
      {"baidu_auth_fail", "百度网盘认证失败", "Baidu Netdisk Authentication Failed",
       "Baidu Netdisk Authentifizierung fehlgeschlagen", "Baidu Netdisk認証失敗"},
      {"google_drive_auth_success", "Google Drive 认证成功", "Google Drive Authentication Successful",
       "Google Drive Authentifizierung erfolgreich", "Google Drive 認証成功"},
      {"google_drive_auth_fail", "Google Drive 认证失败", "Google Drive Authentication Failed",
       "Google Drive Authentifizierung fehlgeschlagen", "Google Drive 認証失敗"},
  };
  for (const auto& c : cases) {
    const std::string title = "message.notify." + c.key + "_title", content = "message.notify." + c.key + "_content";
    EXPECT_EQ(core::i18n::Tr("zh-CN", title), c.zh);
    EXPECT_EQ(core::i18n::Tr("zh-CN", content), c.zh);
    EXPECT_EQ(core::i18n::Tr("en-US", title), c.en);
    const auto cut = c.en.find(" Authentication");
    std::string lower = c.en.substr(cut);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(core::i18n::Tr("en-US", content), c.en.substr(0, cut) + lower);
    EXPECT_EQ(core::i18n::Tr("de-DE", title), c.de);
    EXPECT_EQ(core::i18n::Tr("de-DE", content), c.de);
    EXPECT_EQ(core::i18n::Tr("ja-JP", title), c.ja);
    EXPECT_EQ(core::i18n::Tr("ja-JP", content), c.ja);
  }
}

}  // namespace
}  // namespace tvl::stratafs::helper
