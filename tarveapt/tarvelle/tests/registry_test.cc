/*
 * Checks Diff and doGetDownloadLink against the local registry, from both ends: the record or
 * error the caller gets, and the query string or number of requests the registry logged. The
 * fixture clears the log before each test, and SetMode makes the registry answer with errors or
 * empty addresses.
 */
#include "tarveapt/tarvelle/tests/fixture.h"
#include "tarveapt/utils/files.h"

namespace tvl::kup::tarvelle {
namespace {

using testfix::RegistryFixture;
using DiffTest = RegistryFixture;

TEST_F(DiffTest, RecordsAndItsHashMD5) {
  root_.Write("/oem/main-device-model", "TV-1\n");
  auto d = Diff("rootfs", "1.0.0");
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(d->ModuleLatestVersion, "1.1.0");
  EXPECT_TRUE(d->NeedUpdate);
  EXPECT_FALSE(d->Ready);
  EXPECT_EQ(d->Hash, "abc");
  // The fixture's release carries the hashMD5 "registry-made", so this value can only have been
  // set on the client side.
  EXPECT_EQ(d->HashMD5, "900150983cd24fb0d6963f7d28e17f72") << "the registry's own hashMD5 is replaced";
  ASSERT_EQ(d->Requires.size(), 1u);
  EXPECT_EQ(d->Requires[0].Name, "rootfs");
  EXPECT_EQ(d->Requires[0].RestartLevel, 2);
  EXPECT_EQ(d->Requires[0].Hash.size(), 32u) << "the module archive's MD5";
  ASSERT_EQ(d->RemovedRequires.size(), 1u);
  EXPECT_EQ(d->RemovedRequires[0].Name, "oldapp");

  auto reqs = reg_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Only main-device-model was written under the temporary root; the sub model and the current
  // version are still sent, with empty values.
  EXPECT_EQ(reqs[0]["query"],
            "mainDeviceModel=TV-1&subDeviceModel=&moduleName=rootfs&srcModuleVersion=1.0.0&currentVersion=");
}

TEST_F(DiffTest, ValuesCannotAddQueryParameters) {
  auto d = Diff("tarvelle&moduleName=kup", "1.0 beta");
  ASSERT_TRUE(d.has_value());
  // An unknown module is a successful answer without an update, not an error.
  EXPECT_FALSE(d->NeedUpdate) << "no release is named like that";
  auto reqs = reg_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::string q = reqs[0]["query"];
  // Left unencoded, the & in the module name would add a second moduleName parameter.
  EXPECT_NE(q.find("moduleName=tarvelle%26moduleName%3Dkup&srcModuleVersion=1.0%20beta"), std::string::npos) << q;
}

TEST_F(DiffTest, FailuresCarryTheMessage) {
  reg_->SetMode({{"api", {{"code", "A00500"}, {"msg", "模块不存在"}}}});
  auto d = Diff("tarvelle", "1.0.0.0001");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "模块不存在");

  // No server listens there, so no envelope arrives and the fixed text stands in for its message.
  testing::ScopedEnv dead("REGISTRY_URL_ENV", "https://127.0.0.1:" + std::to_string(testing::FreePort()));
  d = Diff("tarvelle", "1.0.0.0001");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "InvokeRegistryError");
}

TEST_F(DiffTest, DownloadLinkRetries) {
  // Two empty addresses use up queries one and two and the third succeeds; three use up all tries.
  // An error envelope is retried just the same.
  struct Case {
    const char* name;
    nlohmann::json mode;
    bool ok;
    size_t queries;
    std::string error;
  } cases[] = {
      {"first answer", nlohmann::json::object(), true, 1, ""},
      {"empty twice, then the address", {{"api", {{"emptyUrl", 2}}}}, true, 3, ""},
      {"empty three times", {{"api", {{"emptyUrl", 3}}}}, false, 3, "package address not ready"},
      {"error envelope", {{"api", {{"code", "A00500"}, {"msg", "building"}}}}, false, 3, "building"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reg_->ClearRequests();
    auto mode = c.mode;
    mode["case"] = c.name;
    reg_->SetMode(mode);
    auto link = doGetDownloadLink("tarvelle", "1.0.0.0001");
    EXPECT_EQ(link.has_value(), c.ok);
    if (link) { EXPECT_EQ(*link, reg_->BaseURL() + "/dl/tarvelle-2.0.0.zip"); }
    if (!link) { EXPECT_EQ(link.error().Text(), c.error); }
    EXPECT_EQ(reg_->Requests().size(), c.queries);
  }
}

}  // namespace
}  // namespace tvl::kup::tarvelle
