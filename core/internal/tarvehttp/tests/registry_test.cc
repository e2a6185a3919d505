// The calls to the cloud registry and the cloud proxy, against the local registry
// stand-in over TLS with its test certificate authority.
#include "core/internal/tarvehttp/registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "common/curlhttp/shared.h"
#include "tarveapt/testing/kup_testing.h"

namespace tvl::core::tarvehttp {
namespace {

namespace kt = ::tvl::kup::testing;

class RegistryCallsTest : public ::testing::Test {
 protected:
  // release() leaves the suite as owner through a raw pointer, which TearDownTestSuite deletes.
  static void SetUpTestSuite() { reg_ = kt::LocalRegistry::Start().release(); }
  static void TearDownTestSuite() { delete reg_; }
  void SetUp() override {
    const std::string host = "127.0.0.1:" + std::to_string(reg_->Port());
    env_.push_back(std::make_unique<kt::ScopedEnv>("REGISTRY_URL_ENV", reg_->BaseURL()));
    env_.push_back(std::make_unique<kt::ScopedEnv>("REGISTRY_HOST_EU", host));
    env_.push_back(std::make_unique<kt::ScopedEnv>("REGISTRY_HOST_DEFAULT", host));
    // Port 1 is expected to have no listener, so a call routed to this endpoint fails to connect.
    env_.push_back(std::make_unique<kt::ScopedEnv>("REGISTRY_HOST_MANAGER", "127.0.0.1:1"));
    env_.push_back(std::make_unique<kt::ScopedEnv>(std::string(kEnvCloudProxyURL), reg_->BaseURL() + "/tvl/proxy"));
    auto c = curlhttp::DefaultClientConfig();
    c.ca_file = reg_->CAFile();
    c.connect_timeout = std::chrono::seconds(5);
    c.timeout = std::chrono::seconds(20);
    curlhttp::SetClientsForTesting(c, c);
    reg_->SetMode(nlohmann::json::object());
    reg_->ClearRequests();
  }
  void TearDown() override { env_.clear(); }

  std::vector<std::unique_ptr<kt::ScopedEnv>> env_;
  static kt::LocalRegistry* reg_;
};
kt::LocalRegistry* RegistryCallsTest::reg_ = nullptr;

TEST_F(RegistryCallsTest, RegionCodesChooseTheEndpoint) {
  struct Case {
    std::string region;
    bool reaches;  // the stand-in is the endpoint of this code
  } cases[] = {
      {"", true},             // the selected registry (the override)
      {"EU", true},           // the EU endpoint
      {"us-east", true},      // not a code: the default endpoint
      {"NOWHERE", true},      // the default endpoint
      {"MANAGER", false},     // the management endpoint, which nothing answers here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("region '" + c.region + "'");
    // Without this, the count of exactly one request below would include those of earlier regions.
    reg_->ClearRequests();
    RegistryArgs a;
    a.region = c.region;
    a.language = "de-DE";
    a.path = "/user/send/sms";
    a.method = "POST";
    a.query = {{"b", {"2"}}, {"a", {"x y"}}};
    a.body = nlohmann::json{{"mobile", "123"}};
    auto r = RegistryForward(a);
    if (!c.reaches) {
      EXPECT_EQ(r.code, "A00600");
      EXPECT_EQ(r.msg, "请求错误，请重试");
      continue;
    }
    EXPECT_EQ(r.code, "A00200");
    EXPECT_EQ(r.data["path"], "/user/send/sms");
    auto reqs = reg_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "POST");
    // The endpoint adds "/tvl" in front of the path given in the arguments.
    EXPECT_EQ(reqs[0]["path"], "/tvl/user/send/sms");
    EXPECT_EQ(reqs[0]["headers"]["accept-language"], "de-DE");
    EXPECT_EQ(reqs[0]["headers"]["accept"], "application/json");
    // Compared as parsed JSON, so spacing and key order in the sent text do not matter.
    EXPECT_EQ(nlohmann::json::parse(reqs[0]["body"].get<std::string>()), (nlohmann::json{{"mobile", "123"}}));
  }
}

// The same arguments are reused under changing reply modes. The log is not cleared between calls,
// which is why the newest entry is the one read.
TEST_F(RegistryCallsTest, RepliesAreDecodedOrAnsweredAsTheTypedCallsDo) {
  RegistryArgs a;
  a.path = "/faas/app/all";
  a.method = "GET";
  a.query = {{"isPreset", {"false"}}};
  a.body = nlohmann::json{{"ignored", true}};
  // A failure envelope is passed on with its code and msg.
  reg_->SetMode({{"forward", {{"code", "A00500"}, {"msg", "no such app"}}}});
  auto r = RegistryForward(a);
  EXPECT_EQ(r.code, "A00500");
  EXPECT_EQ(r.msg, "no such app");
  auto reqs = reg_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_FALSE(reqs.back().contains("body") && !reqs.back()["body"].get<std::string>().empty()) << "no body on GET";
  // An error status with an HTML page is not decoded: the empty envelope.
  reg_->SetMode({{"forward", {{"status", 502}, {"html", true}}}});
  r = RegistryForward(a);
  // An undecodable reply leaves the code empty, unlike a call that fails outright, which gives
  // A00600.
  EXPECT_EQ(r.code, "");
  EXPECT_TRUE(r.data.is_null());
  // Files go only with POST.
  a.method = "PUT";
  a.files = {{"f", "/etc/hostname"}};
  r = RegistryForward(a);
  EXPECT_EQ(r.code, "A00600");
}

TEST_F(RegistryCallsTest, ProxyRequestsGoToTheProxyBaseWithoutIdentity) {
  ProxyArgs p;
  p.path = "/docker/image/search";
  p.method = "GET";
  p.query = {{"q", {"nginx"}}, {"architecture", {"amd64,386"}}};
  auto r = ProxyRequest(p);
  EXPECT_EQ(r.code, "A00200");
  auto reqs = reg_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/tvl/proxy/docker/image/search");
  EXPECT_FALSE(reqs[0]["headers"].contains("accept-language"));
  EXPECT_FALSE(reqs[0]["headers"].contains("x-username"));
}

TEST_F(RegistryCallsTest, AnUntrustedCertificateIsAFailure) {
  curlhttp::SetClientsForTesting(curlhttp::DefaultClientConfig(),
                                         curlhttp::DefaultClientConfig());
  RegistryArgs a;
  a.path = "/x";
  a.method = "GET";
  auto r = RegistryForward(a);
  EXPECT_EQ(r.code, "A00600");
  EXPECT_TRUE(reg_->Requests().empty());
}

}  // namespace
}  // namespace tvl::core::tarvehttp
