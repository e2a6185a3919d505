// The account routes' fixture with the local registry stand-in (platform/sim/registry)
// started once per suite: the configured registry is its address, the EU region's
// host names it as "localhost" (so the host each recorded request names tells the two
// apart), and the registry client trusts its test CA. Every test starts without
// faults and without recorded requests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/modules/tvlcore/tests/user_routes_fixture.h"
#include "tarveapt/testing/kup_testing.h"

namespace tvl::core::tvlcore::usertest {

class RegistryUserRoutesTest : public UserRoutesTest {
 protected:
  static void SetUpTestSuite() {
    UserRoutesTest::SetUpTestSuite();
    reg_ = kup::testing::LocalRegistry::Start().release();
  }
  static void TearDownTestSuite() {
    delete reg_;
    reg_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(reg_, nullptr);
    env_.emplace_back(std::make_unique<kup::testing::ScopedEnv>("REGISTRY_URL_ENV", reg_->BaseURL()));
    env_.emplace_back(std::make_unique<kup::testing::ScopedEnv>("REGISTRY_HOST_EU", EUHost()));
    kup::testing::UseLocalRegistryOnSharedClients(*reg_);
    UserRoutesTest::SetUp();
  }
  void TearDown() override {
    UserRoutesTest::TearDown();
    env_.clear();
  }

  static std::string RegistryHost() { return "127.0.0.1:" + std::to_string(reg_->Port()); }
  static std::string EUHost() { return "localhost:" + std::to_string(reg_->Port()); }
  // The requests the registry saw on `path`, oldest first.
  static std::vector<json> Sent(const std::string& path) {
    std::vector<json> out;
    for (auto& r : reg_->Requests()) {
      if (r.value("path", "") == path) out.push_back(r);
    }
    return out;
  }
  static json BodyOf(const json& request) { return json::parse(request.value("body", "{}"), nullptr, false); }

  static inline kup::testing::LocalRegistry* reg_ = nullptr;
  std::vector<std::unique_ptr<kup::testing::ScopedEnv>> env_;
};

}  // namespace tvl::core::tvlcore::usertest
