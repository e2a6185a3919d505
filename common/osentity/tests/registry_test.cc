/*
 * Checks how the registry address is chosen, from an environment URL, the region saved in a JSON
 * file or a default, and how a chosen region is saved and read back. The fixture works below a
 * sandbox root and clears the variables that steer the choice, so each test writes only the
 * settings it needs. A plain table test covers the mapping from country code to region.
 */
#include "common/osentity/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/sutils/testing/sandbox_root.h"

namespace tvl::osentity {
namespace {

namespace fs = std::filesystem;

class RegistryTest : public sutils::testing::SandboxRootTest {
 protected:
  // Environment variables belong to the whole process, so a value left by an earlier test or by
  // the calling shell would otherwise change the results here.
  void SetUp() override {
    SandboxRootTest::SetUp();
    unsetenv("REGISTRY_URL_ENV");
    unsetenv("REGISTRY_HOST_DEFAULT");
    unsetenv("REGISTRY_HOST_EU");
  }
};

// An unusable file is not an error but leads to the default address. In the EU row the saved host
// evil.example has no effect, because the host follows from the region name alone.
TEST_F(RegistryTest, UrlFromRegionFileOrDefault) {
  struct Case {
    const char* what;
    const char* file;  // nullptr: no file
    std::string want;
  } cases[] = {
      {"no file", nullptr, "https://registry.tarvelle.com"},
      {"EU", R"({"isManual":false,"selection":"EU","selectRegistryRegion":{"name":"EU","host":"evil.example"}})",
       "https://registry-eu.tarvelle.com"},
      {"manager", R"({"selectRegistryRegion":{"name":"MANAGER"}})", "https://manager.tarvelle.com"},
      {"lower case", R"({"selectRegistryRegion":{"name":"cn"}})", "https://registry.tarvelle.com"},
      {"unknown code", R"({"selectRegistryRegion":{"name":"MARS"}})", "https://registry.tarvelle.com"},
      {"broken json", R"({"selectRegistryRegion":)", "https://registry.tarvelle.com"},
      {"wrong type", R"({"selectRegistryRegion":{"name":5}})", "https://registry.tarvelle.com"},
      {"empty file", "", "https://registry.tarvelle.com"},
  };
  for (const auto& c : cases) {
    // Keeps a row from reading its predecessor's file. A null pointer means no file, while ""
    // writes an empty one.
    fs::remove(root_ + "/tarvelle/app/registry-region.json");
    if (c.file) Write("/tarvelle/app/registry-region.json", c.file);
    EXPECT_EQ(GetRegistryUrl(), c.want) << c.what;
  }
  EXPECT_EQ(GetRegistryHost(), "registry.tarvelle.com");
}

TEST_F(RegistryTest, HostsAreSettingsAndEnvironmentUrlWins) {
  Write("/tarvelle/app/registry-region.json", R"({"selectRegistryRegion":{"name":"EU"}})");
  setenv("REGISTRY_HOST_EU", "eu.example.test", 1);
  EXPECT_EQ(GetRegistryUrl(), "https://eu.example.test");
  setenv("REGISTRY_URL_ENV", "http://127.0.0.1:8080/base", 1);
  EXPECT_EQ(GetRegistryUrl(), "http://127.0.0.1:8080/base");
  EXPECT_EQ(GetRegistryHost(), "127.0.0.1:8080");
  // Text that is set but is no URL gives an empty host, with no fall back to the region. An empty
  // variable counts as unset, so the EU host returns below.
  setenv("REGISTRY_URL_ENV", "not a url", 1);
  EXPECT_EQ(GetRegistryHost(), "");
  setenv("REGISTRY_URL_ENV", "", 1);
  EXPECT_EQ(GetRegistryUrl(), "https://eu.example.test");
}

TEST_F(RegistryTest, SetThenGetKeepsChoiceAndManualFlag) {
  RegistryRegionConf conf;
  conf.Selection = "SEA";
  conf.Region.Name = "SEA";
  conf.Region.Host = osconst::RegistryRegion("SEA").Hostname();
  ASSERT_TRUE(SetRegistry(conf, true).has_value());
  auto got = GetRegistry();
  EXPECT_TRUE(got.IsManual);
  EXPECT_EQ(got.Selection, "SEA");
  EXPECT_EQ(got.Region.Name, osconst::RegistryRegion("SEA"));
  EXPECT_FALSE(got.Region.IsAccessible);
  EXPECT_EQ(GetRegistryUrl(), "https://registry-sea.tarvelle.com");

  // The same conf is saved again, so the changed flag can only come from the second argument.
  ASSERT_TRUE(SetRegistry(conf, false).has_value());
  EXPECT_FALSE(GetRegistry().IsManual);
  auto text = std::ifstream(root_ + "/tarvelle/app/registry-region.json");
  nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(j, nlohmann::json::parse(R"({"isManual":false,"selection":"SEA",
      "selectRegistryRegion":{"name":"SEA","host":"registry-sea.tarvelle.com","isAccessible":false}})"));
  // No temporary files are left behind.
  int files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(root_ + "/tarvelle/app")) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(RegistryTest, SetFailsWhenFolderCannotBeMade) {
  // A plain file in the folder's place blocks its creation even for root, whom permission bits
  // would not stop.
  Write("/tarvelle/app", "a file where the folder should be");
  EXPECT_FALSE(SetRegistry(RegistryRegionConf{}, false).has_value());
}

// Codes must match exactly: "de" and "DE " with a trailing blank give no region. US alone gives
// none either, while US-EAST and US-WEST map to themselves.
TEST(RegistryRegion, CountryTable) {
  struct Case {
    std::string country, region;
  } cases[] = {
      {"DE", "EU"}, {"JP", "SEA"},  {"CA", "US-EAST"}, {"MX", "US-WEST"}, {"US-WEST", "US-WEST"},
      {"US-EAST", "US-EAST"}, {"CN", "CN"}, {"ZA", "EU"}, {"VN", "SEA"}, {"PE", "US-WEST"},
      {"US", ""},   {"de", ""},     {"", ""},          {"D", ""},         {"DE ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(osconst::RegistryRegionOf(c.country).Name(), c.region) << c.country;
}

}  // namespace
}  // namespace tvl::osentity
