/*
 * Tests the region choice from end to end against a local fake registry that also plays both
 * geo-IP services. Settings in the environment point the look-ups and registry hosts at test
 * names, and a fake pinger decides which host is reachable. The checks cover the returned code,
 * the stored file and the hosts probed. One test uses real ICMP on loopback, and the parsers are
 * also tested directly.
 */
#include "os/internal/pkg/region-helper/region.h"

#include <chrono>
#include <initializer_list>
#include <utility>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/curlhttp/shared.h"
#include "common/osentity/registry.h"
#include "tarveapt/testing/kup_testing.h"

namespace tvl::regionhelper {
namespace {

namespace kt = ::tvl::kup::testing;

// One fake registry serves the whole suite, while the root directory, environment and pinger
// belong to a single test. SetUp therefore has to clear what the previous test left in the
// registry.
class Region : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { reg_ = kt::LocalRegistry::Start().release(); }
  static void TearDownTestSuite() { delete reg_; }
  void SetUp() override {
    curlhttp::ClientConfig c = curlhttp::DefaultClientConfig();
    c.ca_file = reg_->CAFile();
    // The look-up copies the default client's configuration, so the fake registry's CA has to be
    // installed there for the look-ups to accept its certificate.
    curlhttp::SetClientsForTesting(c, c);
    envs_.push_back(std::make_unique<kt::ScopedEnv>("TVL_GEOIP_FIRST_URL", reg_->BaseURL() + "/geo/first"));
    envs_.push_back(std::make_unique<kt::ScopedEnv>("TVL_GEOIP_SECOND_URL", reg_->BaseURL() + "/geo/second"));
    // A short limit keeps the hanging-service case well below the 8 seconds the test allows.
    envs_.push_back(std::make_unique<kt::ScopedEnv>("TVL_GEOIP_TIMEOUT_MS", "1500"));
    // Each region's registry host is a name of its own, answered by the fake pinger.
    using Pair = std::pair<const char*, const char*>;
    for (const auto& [env, host] : std::initializer_list<Pair>{{"REGISTRY_HOST_CN", "cn.test"},
                                                               {"REGISTRY_HOST_SEA", "sea.test"},
                                                               {"REGISTRY_HOST_EU", "eu.test"},
                                                               {"REGISTRY_HOST_US_WEST", "usw.test"},
                                                               {"REGISTRY_HOST_US_EAST", "use.test"}}) {
      envs_.push_back(std::make_unique<kt::ScopedEnv>(env, host));
    }
    // Records each probed host in order and answers only for answering_; while that is empty, no
    // host is reachable.
    SetPingForTesting([this](const std::string& host) {
      std::lock_guard l(mu_);
      pinged_.push_back(host);
      return host == answering_;
    });
    reg_->SetMode(nlohmann::json::object());
    reg_->ClearRequests();
  }
  // The pinger captures this fixture, so it must be removed before the fixture is destroyed.
  void TearDown() override { SetPingForTesting(nullptr); }

  std::string StoredText() { return root_.Read("/tarvelle/app/registry-region.json"); }

  kt::TempRoot root_;
  std::vector<std::unique_ptr<kt::ScopedEnv>> envs_;
  std::mutex mu_;
  std::vector<std::string> pinged_;
  std::string answering_;
  static kt::LocalRegistry* reg_;
};
kt::LocalRegistry* Region::reg_ = nullptr;

// Each row sets the replies of the two services and the one host that answers ICMP, then names the
// expected code, stored selection and host. For Texas the look-up succeeds without a region, so
// "CN" is returned and nothing is written.
TEST_F(Region, ChoicesAsTheServicesAnswer) {
  struct Case {
    std::string name;
    nlohmann::json geo;
    std::string answering;  // the host that answers ICMP
    std::string returned;
    std::string stored;  // "" = nothing stored
    std::string host;
  } cases[] = {
      {"first maps the country", {{"first", {{"record", {{"country_code", "DE"}}}}}}, "", "EU", "EU", "eu.test"},
      {"first 429, second Oregon",
       {{"first", {{"status", 429}}}, {"second", {{"record", {{"country", "US"}, {"region", "Oregon"}}}}}},
       "", "US-WEST", "US-WEST", "usw.test"},
      {"Texas has no region",
       {{"first", {{"record", {{"country_code", "US"}, {"region_name", "Texas"}}}}}}, "", "CN", "", ""},
      {"lower-case us",
       {{"first", {{"record", {{"country_code", "us"}, {"region_name", "New York"}}}}}}, "", "US-EAST", "US-EAST",
       "use.test"},
      {"bad loc, then the probe",
       {{"first", {{"status", 500}}}, {"second", {{"loc", "unknown"}}}}, "sea.test", "SEA", "SEA", "sea.test"},
      {"nothing answers", {{"first", {{"status", 503}}}, {"second", {{"status", 503}}}}, "", "CN", "", ""},
      {"a hanging service is given up",
       {{"first", {{"hang", true}}}, {"second", {{"record", {{"country", "JP"}}}}}}, "", "SEA", "SEA", "sea.test"},
  };
  for (const auto& c : cases) {
    // A new root for each row, so that a region stored by the row before cannot pass for this
    // row's result.
    kt::TempRoot fresh;
    reg_->SetMode({{"geo", c.geo}});
    answering_ = c.answering;
    pinged_.clear();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UpdateOptimalRegistryRegion(), c.returned) << c.name;
    // Bounds the whole choice, including the row where the first service hangs until its 1.5
    // second limit and the second one answers.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << c.name;
    auto conf = osentity::GetRegistry();
    if (c.stored.empty()) {
      // The file itself is read here, since the returned "CN" alone does not tell whether anything
      // was stored.
      EXPECT_EQ(fresh.Read("/tarvelle/app/registry-region.json"), "") << c.name;
    } else {
      EXPECT_FALSE(conf.IsManual) << c.name;
      EXPECT_EQ(conf.Selection, c.stored) << c.name;
      EXPECT_EQ(conf.Region.Name.Name(), c.stored) << c.name;
      EXPECT_EQ(conf.Region.Host, c.host) << c.name;
      EXPECT_FALSE(conf.Region.IsAccessible) << c.name;
    }
    if (c.name == "bad loc, then the probe") {
      // The list ends at SEA because the probe stops at the first answer; EU and the two US hosts
      // are never asked.
      EXPECT_EQ(pinged_, (std::vector<std::string>{"cn.test", "sea.test"}));  // CN first, then SEA
    }
  }
}

// Stores EU as a manual choice, then checks that InitRegion leaves the file text unchanged and
// sends no request to either service.
TEST_F(Region, AManualChoiceIsKeptAndNothingIsFetched) {
  osentity::RegistryRegionConf conf;
  conf.Selection = "EU";
  conf.Region.Name = osconst::RegistryRegion("EU");
  conf.Region.Host = "eu.test";
  ASSERT_TRUE(osentity::SetRegistry(conf, true));
  const std::string before = StoredText();
  InitRegion();
  EXPECT_EQ(StoredText(), before);
  EXPECT_TRUE(reg_->Requests().empty());
}

TEST_F(Region, ProbeOfLoopbackHostsOverRealICMP) {
  // Without a replacement, PingHost falls through to the real ping.
  SetPingForTesting(nullptr);
  // A name that never resolves does not answer; 127.0.0.2 always does.
  kt::ScopedEnv cn("REGISTRY_HOST_CN", "registry-cn.invalid");
  kt::ScopedEnv sea("REGISTRY_HOST_SEA", "127.0.0.2");
  // Both services refuse with 429, which forces the probe: CN fails to resolve, so SEA is the
  // first to answer.
  reg_->SetMode({{"geo", {{"first", {{"status", 429}}}, {"second", {{"status", 429}}}}}});
  EXPECT_EQ(UpdateOptimalRegistryRegion(), "SEA");
  EXPECT_EQ(osentity::GetRegistry().Region.Host, "127.0.0.2");
}

// Unknown keys such as "metro_code" are ignored. The second reply goes on through
// RegionOfLocation, where US with Utah gives US-WEST. A "loc" without numbers and a body that is
// not JSON must both fail.
TEST(Parsers, ReadTheServicesKeys) {
  auto a = ParseFirst(R"({"ip":"1.2.3.4","country_code":"FR","region_name":"Île-de-France","zip_code":"75001",
                          "time_zone":"Europe/Paris","latitude":48.86,"longitude":2.34,"metro_code":0,"x":1})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->CountryCode, "FR");
  EXPECT_EQ(a->Region, "Île-de-France");
  EXPECT_DOUBLE_EQ(a->Latitude, 48.86);
  auto b = ParseSecond(R"({"ip":"1.2.3.4","country":"US","region":"Utah","loc":"40.76,-111.89","org":"AS1"})");
  ASSERT_TRUE(b);
  EXPECT_EQ(RegionOfLocation(*b), "US-WEST");
  EXPECT_DOUBLE_EQ(b->Longitude, -111.89);
  EXPECT_FALSE(ParseSecond(R"({"country":"US","loc":"unknown"})"));
  EXPECT_FALSE(ParseFirst("<html>"));
}

}  // namespace
}  // namespace tvl::regionhelper
