// The device, disk, media and system calls against a recording OS service, and the
// cloud-registry calls against the local registry stand-in over TLS.
#include "core/internal/gateway/device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "common/curlhttp/shared.h"
#include "core/internal/gateway/gateway.h"
#include "core/internal/tarvehttp/testing/recording_server.h"
#include "tarveapt/testing/kup_testing.h"

namespace tvl::core::gateway {
namespace {

using tarvehttp::testing::Envelope;
using tarvehttp::testing::RecordingServer;

// gtest builds a new fixture object for each test, so a test starts with its own server and sees
// no requests or replies of an earlier one. The server is a member, so it is destroyed only after
// TearDown has put the settings back to their defaults.
class DeviceCallsTest : public ::testing::Test {
 protected:
  void SetUp() override { tarvehttp::SetOSSettings({os.Base(), std::chrono::milliseconds(3000)}); }
  void TearDown() override { tarvehttp::SetOSSettings({}); }
  RecordingServer os;
};

TEST_F(DeviceCallsTest, EachCallReachesItsRoute) {
  web::Headers incoming;
  incoming.Add("x-username", "alice");
  incoming.Add("x-namespace", "main");
  osentity::CreateStoragePoolParam pool;
  pool.PoolName = "tank";
  pool.Password = "pw";
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string method, path, query;
    bool body, identity;
  } cases[] = {
      {"GetUUID", [] { (void)GetUUID(); }, "GET", "/os/device/uuid", "", false, false},
      {"GetDiskInfo", [] { (void)GetDiskInfo(); }, "GET", "/os/disk/info", "", false, false},
      {"CreateStoragePool", [&] { (void)CreateStoragePool(incoming, pool); }, "POST", "/os/disk/pool/create", "", true,
       true},
      {"UmountBlockDevice", [] { (void)UmountBlockDevice("sdb1"); }, "POST", "/os/disk/umount", "deviceName=sdb1",
       false, false},
      {"GetTranscodingFile",
       [&] { (void)GetTranscodingFile(incoming, {{"ufi", {"/u/a.mkv"}}, {"videoLevel", {"0"}}, {"extra", {"k"}}}); },
       "GET", "/os/codec/trans/file", "extra=k&ufi=%2Fu%2Fa.mkv&videoLevel=0", false, true},
      {"RestartWeston", [] { (void)RestartWeston(); }, "POST", "/os/codec/weston/restart", "", false, false},
      {"ResetSystem", [] { (void)ResetSystem(); }, "POST", "/os/system/reset", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset the requests of earlier cases would still be recorded, and the count of
    // one below would fail from the second case on.
    os.Clear();
    c.call();
    auto reqs = os.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].path, c.path);
    // The query is compared in its encoded form: the transcoding parameters go in as ufi,
    // videoLevel, extra and must arrive sorted by key, with the slashes of /u/a.mkv as %2F.
    EXPECT_EQ(reqs[0].raw_query, c.query);
    EXPECT_EQ(!reqs[0].body.empty(), c.body);
    // Get gives an empty string for a header that was not sent, so one comparison covers the calls
    // with and without an identity.
    EXPECT_EQ(reqs[0].headers.Get("x-username"), c.identity ? "alice" : "");
  }
  os.Clear();
  (void)CreateStoragePool(incoming, pool);
  auto sent = nlohmann::json::parse(os.Last().body);
  EXPECT_EQ(sent["poolName"], "tank");
  EXPECT_EQ(sent["password"], "pw");
  // No block devices were set on the pool, and the key must then be left out, not sent as null or
  // as an empty list.
  EXPECT_FALSE(sent.contains("blockDevices"));
}

TEST_F(DeviceCallsTest, RepliesAreJudgedByTheirCodeAndData) {
  os.Set("/os/device/uuid", Envelope("A00500", nullptr, "no uuid yet"));
  auto uuid = GetUUID();
  ASSERT_FALSE(uuid.has_value());
  EXPECT_EQ(uuid.error().msg, "no uuid yet");
  os.Set("/os/device/uuid", Envelope("A00200", "0123abcd"));
  EXPECT_EQ(GetUUID().value_or(""), "0123abcd");
  // The success code alone is not enough here: with null data there is no file to give, so the
  // call fails with the reply's msg. The disk listing below gets the same null data and succeeds
  // with an empty list.
  os.Set("/os/codec/trans/file", Envelope("A00200", nullptr, "still working"));
  auto f = GetTranscodingFile({}, {});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().msg, "still working");
  os.Set("/os/disk/info", Envelope("A00200", nullptr));
  auto disks = GetDiskInfo();
  ASSERT_TRUE(disks.has_value());
  EXPECT_TRUE(disks->empty());
}

namespace kt = ::tvl::kup::testing;

// One registry serves the whole suite, while the environment overrides, the HTTP clients and the
// reply mode are set anew for each test.
class RegistryCallsOfTheClientTest : public ::testing::Test {
 protected:
  // release passes ownership from the smart pointer to the static raw pointer, so
  // TearDownTestSuite has to delete it.
  static void SetUpTestSuite() { reg_ = kt::LocalRegistry::Start().release(); }
  static void TearDownTestSuite() { delete reg_; }
  void SetUp() override {
    env_.push_back(std::make_unique<kt::ScopedEnv>("REGISTRY_URL_ENV", reg_->BaseURL()));
    env_.push_back(std::make_unique<kt::ScopedEnv>("REGISTRY_HOST_SEA", "127.0.0.1:" + std::to_string(reg_->Port())));
    auto c = curlhttp::DefaultClientConfig();
    // The registry is reached over TLS, so the clients need its own CA file to accept its
    // certificate.
    c.ca_file = reg_->CAFile();
    curlhttp::SetClientsForTesting(c, c);
    // The registry outlives a single test, so a reply forced by an earlier one has to be dropped
    // here.
    reg_->SetMode(nlohmann::json::object());
    reg_->ClearRequests();
  }
  void TearDown() override { env_.clear(); }
  std::vector<std::unique_ptr<kt::ScopedEnv>> env_;
  static kt::LocalRegistry* reg_;
};
kt::LocalRegistry* RegistryCallsOfTheClientTest::reg_ = nullptr;

TEST_F(RegistryCallsOfTheClientTest, EachCallSendsItsRecord) {
  osentity::SmsRequest sms;
  sms.Mobile = "123";
  sms.SignName = "never sent";
  ASSERT_TRUE(SendSms(sms).has_value());
  auto r = reg_->Requests().back();
  EXPECT_EQ(r["path"], "/tvl/user/send/sms");
  // The whole object is compared, so a signName or an empty optional field in the body would fail
  // the test.
  EXPECT_EQ(nlohmann::json::parse(r["body"].get<std::string>()), (nlohmann::json{{"mobile", "123"}}));

  osentity::EmailRequest mail;
  mail.Recipient = "a@example.org";
  ASSERT_TRUE(SendEmail("ja-JP", mail).has_value());
  r = reg_->Requests().back();
  EXPECT_EQ(r["path"], "/tvl/user/send/email");
  EXPECT_EQ(r["headers"]["accept-language"], "ja-JP");

  reg_->ClearRequests();
  ASSERT_TRUE(SendAuthorization("SEA", {"ev1", "sealed"}).has_value());
  r = reg_->Requests().back();
  EXPECT_EQ(r["path"], "/tvl/user/auth/send");
  EXPECT_EQ(nlohmann::json::parse(r["body"].get<std::string>()),
            (nlohmann::json{{"eventId", "ev1"}, {"encryptedInfo", "sealed"}}));

  // The catalogue: "data is empty" for a success without data, the msg of a failure.
  reg_->SetMode({{"forward", {{"code", "A00200"}, {"data", {{{"appCode", "notes"}}}}}}});
  auto apps = GetRegistryAllAppInfo(false);
  r = reg_->Requests().back();
  EXPECT_EQ(r["path"], "/tvl/faas/app/all");
  EXPECT_EQ(r["query"], "isPreset=false");
  // The streamed text is evaluated only when the assertion fails, which is the only time error()
  // may be read.
  ASSERT_TRUE(apps.has_value()) << apps.error().msg;
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ((*apps)[0].AppCode, "notes");
  reg_->SetMode({{"forward", {{"code", "A00200"}, {"data", nullptr}}}});
  apps = GetRegistryAllAppInfo(true);
  ASSERT_FALSE(apps.has_value());
  EXPECT_EQ(apps.error().msg, "data is empty");
  reg_->SetMode({{"forward", {{"code", "A00500"}, {"msg", "catalogue down"}}}});
  apps = GetRegistryAllAppInfo(true);
  ASSERT_FALSE(apps.has_value());
  EXPECT_EQ(apps.error().msg, "catalogue down");
}

}  // namespace
}  // namespace tvl::core::gateway
