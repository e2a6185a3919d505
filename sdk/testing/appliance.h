// The fixture of an SDK app's program tests on the appliance as `make run` starts it:
// the real `tarvelleos` on a new virtual appliance (its own sandbox root, free
// loopback ports) with the app's preset descriptor beside the core's, the real
// `tarvellecore` started by the OS service's launcher, and the owner registered and
// logged in through the core on one device. The app itself starts once the first
// pool exists (the test creates it).
//
//   class MyAppTest : public tvl::sdk::testing::AppOnTheAppliance {
//     void SetUp() override { Start("my-app", "apps/my-app/my-app.json.in", "my-app"); }
//   };
//
// Header-only: a test that includes it links oscmd, coretvlcore, db and web.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/db/pg.h"
#include "common/sutils/fileio.h"
#include "common/web/client.h"
#include "core/modules/tvlcore/tests/program_call.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::sdk::testing {

class AppOnTheAppliance : public ::testing::Test {
 protected:
  // Lays the app's descriptor (template `descriptor` below the source tree, program
  // `bin` of the build's bin folder) into a new appliance, starts the OS service and
  // waits for the core; then registers `owner` and logs it in on `device`.
  void Start(const std::string& code, const std::string& descriptor, const std::string& bin,
             const std::string& owner = "alice01", const std::string& password = "alice-pw",
             const std::string& device = "dev1") {
    using namespace cmd::testutil;
    using namespace std::chrono_literals;
    code_ = code;
    const char* build = std::getenv("TARVELLE_BUILD_DIR");
    ASSERT_TRUE(build);
    core_port_ = FreePort();
    ASSERT_TRUE(NewApplianceWithCore(root_, core_port_));
    app_port_ = FreePort();
    auto d = PresetAppDescriptor(descriptor, std::string(build) + "/bin/" + bin, app_port_);
    ASSERT_TRUE(d.is_object());
    root_.Write("/tarvelle/app/miniapp/preset/" + code + ".json", d.dump());
    os_port_ = FreePort();
    bouncer_port_ = FreePort();
    nats_port_ = FreePort();
    std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
    std::vector<std::string> settings{std::string(cmd::kListenSetting) + "=127.0.0.1:" + std::to_string(os_port_),
                                      "PGBOUNCER_HOST=127.0.0.1", "PGBOUNCER_PORT=" + std::to_string(bouncer_port_),
                                      "NATS_PORT=" + std::to_string(nats_port_)};
    for (auto& s : CoreListenSettings(core_port_, os_port_)) settings.push_back(std::move(s));
    os_ = std::make_unique<OSProgram>(root_, settings);
    ASSERT_GT(os_->pid(), 0);
    ASSERT_TRUE(WaitReady(os_port_)) << root_.Read("/stderr.txt");
    ASSERT_TRUE(WaitUntil(
        [&] { return core::tvlcore::testutil::Call(client_, Core(), "HEAD", "/tvl/status/ready", {}, "").status == 200; },
        90s))
        << root_.OsLog();
    std::string why;
    token_ = core::tvlcore::testutil::RegisterAndLogin(client_, Core(), owner, password, device, &why);
    ASSERT_FALSE(token_.empty()) << why;
  }

  void TearDown() override {
    if (os_) {
      EXPECT_EQ(os_->Stop(), 0);
    }
    os_.reset();
    for (const std::string& code : {std::string("tarvellecore"), code_})
      for (pid_t p : cmd::testutil::AppPids(root_.path(), code)) ::kill(p, SIGKILL);
  }

  std::string Core() const { return "http://127.0.0.1:" + std::to_string(core_port_); }

  // The appliance's database as its administrator, through PgBouncer; null when it
  // cannot be opened.
  std::unique_ptr<db::PgPool> Database() {
    const std::string password(sutils::TrimSpace(root_.Read("/userdata/tarvelle/.secret/pg-password")));
    auto db = db::PgPool::Open({.conninfo = "host=127.0.0.1 port=" + std::to_string(bouncer_port_) +
                                            " user=postgres dbname=postgres sslmode=disable password=" + password});
    return db ? std::move(*db) : nullptr;
  }

  cmd::testutil::TempRoot root_;
  int os_port_ = 0, core_port_ = 0, bouncer_port_ = 0, nats_port_ = 0, app_port_ = 0;
  std::unique_ptr<cmd::testutil::OSProgram> os_;
  web::Client client_;
  std::string token_, code_;
};

}  // namespace tvl::sdk::testing
