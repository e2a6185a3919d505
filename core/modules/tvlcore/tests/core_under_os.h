// The appliance as `make run` starts it, for the core's program tests: `tarvelleos` on
// a new appliance (system mode 2, the virtual disks) with the core's preset descriptor
// in its root, and `tarvellecore` started from it by the OS service's app daemon (the
// same sandbox root, free loopback ports). The owner "alice01" is registered and
// logged in through the core on device "dev1".
//
// A fixture that needs more of the appliance overrides LayRoot (files laid into the
// root before the OS service starts) and MoreSettings (settings both programs get).
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/web/client.h"
#include "core/modules/tvlcore/tests/program_call.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::core::tvlcore::testutil {

// The appliance's owner (the first account).
inline constexpr const char* kOwner = "alice01";
inline constexpr const char* kOwnerPassword = "alice-pw";

class CoreUnderTheOSService : public ::testing::Test {
 protected:
  void SetUp() override {
    using cmd::testutil::FreePort;
    // The preset descriptor as the run script lays it, on free ports.
    core_port_ = FreePort();
    ASSERT_TRUE(cmd::testutil::NewApplianceWithCore(root_, core_port_));
    ASSERT_NO_FATAL_FAILURE(LayRoot());

    os_port_ = FreePort();
    bouncer_port_ = FreePort();
    // The database cluster that the first pool brings is written by the user postgres,
    // who must be able to walk down into the root.
    std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
    // The core inherits the OS service's settings (bus and database ports included).
    std::vector<std::string> settings{std::string(cmd::kListenSetting) + "=127.0.0.1:" + std::to_string(os_port_),
                                      "PGBOUNCER_HOST=127.0.0.1", "PGBOUNCER_PORT=" + std::to_string(bouncer_port_)};
    for (auto& s : cmd::testutil::CoreListenSettings(core_port_, os_port_)) settings.push_back(std::move(s));
    for (auto& s : MoreSettings()) settings.push_back(std::move(s));
    os_ = std::make_unique<cmd::testutil::OSProgram>(root_, settings);
    ASSERT_GT(os_->pid(), 0);
    ASSERT_TRUE(cmd::testutil::WaitReady(os_port_)) << root_.Read("/stderr.txt");
    ASSERT_TRUE(cmd::testutil::WaitUntil(
        [&] { return Call(client_, CoreBase(), "HEAD", "/tvl/status/ready", {}, "").status == 200; },
        std::chrono::seconds(60)))
        << root_.OsLog();
    ASSERT_EQ(cmd::testutil::AppPids(root_.path(), "tarvellecore").size(), 1u) << "started once, by the OS service";
    if (!RegistersOwner()) return;
    // The owner registers and logs in through the core.
    std::string why;
    token_ = RegisterAndLogin(client_, CoreBase(), kOwner, kOwnerPassword, "dev1", &why);
    ASSERT_FALSE(token_.empty()) << why;
  }
  void TearDown() override {
    if (os_) {
      EXPECT_EQ(os_->Stop(), 0);
    }
    os_.reset();
    // On the appliance systemd ends the service's apps with it; here the test does.
    for (const std::string& code : AppCodes()) {
      for (pid_t p : cmd::testutil::AppPids(root_.path(), code)) ::kill(p, SIGKILL);
    }
  }

  // Files laid into the root before the OS service starts.
  virtual void LayRoot() {}
  // Settings of both programs beyond the listeners and the database port.
  virtual std::vector<std::string> MoreSettings() { return {}; }
  // Whether SetUp registers and logs in the owner (false: an appliance without accounts).
  virtual bool RegistersOwner() const { return true; }
  // The apps whose processes the test ends at its end.
  virtual std::vector<std::string> AppCodes() const { return {"tarvellecore"}; }

  // Lays the SDK's example app into the root's preset folder, serving on `port`
  // (from LayRoot).
  void LayExampleApp(const std::string& code, int port) {
    const char* build = std::getenv("TARVELLE_BUILD_DIR");
    ASSERT_TRUE(build);
    auto d = cmd::testutil::PresetExampleDescriptor(std::string(build) + "/bin/sdk-example", port);
    ASSERT_TRUE(d.is_object()) << "the example's descriptor template";
    root_.Write("/tarvelle/app/miniapp/preset/" + code + ".json", d.dump());
  }
  // The owner's first pool, made through the core: it takes the appliance to normal mode.
  void MakeFirstPool() {
    const std::string create = R"({"devices":["sda","sdb"],"parityShards":1,"password":"alice-pw"})";
    auto made = cmd::testutil::Json(cmd::testutil::LongPost(
        core_port_, "/tvl/disk/pool/create",
        "Content-Type: application/json\r\nx-token: " + token_ + "\r\nx-device-id: dev1\r\n", create));
    ASSERT_EQ(cmd::testutil::Code(made), "A00200") << made.dump() << "\n" << root_.OsLog();
    ASSERT_TRUE(root_.Read("/tarvelle-mode").starts_with("3"));
  }

  std::string OSBase() const { return "http://127.0.0.1:" + std::to_string(os_port_); }
  std::string CoreBase() const { return "http://127.0.0.1:" + std::to_string(core_port_); }

  cmd::testutil::TempRoot root_;
  int os_port_ = 0, core_port_ = 0, bouncer_port_ = 0;
  std::unique_ptr<cmd::testutil::OSProgram> os_;
  web::Client client_;
  std::string token_;
};

}  // namespace tvl::core::tvlcore::testutil
