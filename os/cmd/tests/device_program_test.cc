// The device routes through the real program: the local data travel with the disks
// from one appliance to a new one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "common/web/app.h"
#include "common/web/context.h"
#include "common/web/server.h"
#include "os/cmd/server.h"
#include "os/cmd/tests/program.h"
#include "os/cmd/tests/system_pool.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::cmd {
namespace {

using namespace testutil;

// The update tool's restart route, counting the requests it gets.
class UpdateToolStandIn {
 public:
  UpdateToolStandIn() {
    auto app = std::make_shared<web::App>();
    app->Root().POST("/restart", [this](web::Context& c) {
      restarts_++;
      c.JSON(200, nlohmann::json{{"code", "A00200"}, {"msg", "ok"}});
    });
    server_ = std::make_unique<web::Server>(app);
    port_ = server_->Listen("127.0.0.1", 0).value_or(0);
    server_->Start();
  }
  ~UpdateToolStandIn() { server_->Shutdown(std::chrono::seconds(2)); }
  std::string Listen() const { return "127.0.0.1:" + std::to_string(port_); }
  int Restarts() const { return restarts_.load(); }

 private:
  std::unique_ptr<web::Server> server_;
  int port_ = 0;
  std::atomic<int> restarts_{0};
};

TEST(DeviceProgramTest, DisksMovedToANewApplianceBringTheirLocalData) {
  TempRoot root;
  // The database cluster of the new appliance is written by the user postgres.
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  root.Write("/tarvelle-mode", "3");
  ASSERT_TRUE(MakeSystemPool(root));
  UpdateToolStandIn kup;
  const std::vector<std::string> env_base{"KUP_LISTEN=" + kup.Listen()};
  {
    const int port = FreePort();
    auto env = env_base;
    env.push_back(std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port));
    OSProgram old_appliance(root, env);
    ASSERT_GT(old_appliance.pid(), 0);
    ASSERT_TRUE(WaitReady(port, std::chrono::seconds(120))) << root.Read("/stderr.txt");
    root.Write("/userdata/tarvelle/moved-marker", "from the old appliance");

    // Import is for a new appliance only.
    auto refused = Json(Request(port, "POST", "/os/device/import?password=pw"));
    EXPECT_EQ(Code(refused), "A00500");
    EXPECT_EQ(refused.value("msg", ""), "The system has been initialized");
    auto exported = Json(Request(port, "POST", "/os/device/export"));
    ASSERT_EQ(Code(exported), "A00200") << exported.dump() << "\n" << root.OsLog();
    EXPECT_TRUE(std::filesystem::exists(root / "/tarvelle/mnt/system/backup/tarvelle.backup"));
    EXPECT_TRUE(std::filesystem::exists(root / "/root/tarvelle.backup"));
    EXPECT_EQ(old_appliance.Stop(), 0);
  }

  // The disks arrive in an appliance that has not been set up: its own local data
  // lack the marker, and the pool is not imported.
  {
    sutils::ScopedRoot scoped(root.path());
    ASSERT_TRUE(sutils::RunCmd(sutils::Cmd("zpool", {"export", "syspool"})));
  }
  std::filesystem::remove(root / "/userdata/tarvelle/moved-marker");
  std::filesystem::remove(root / "/root/tarvelle.backup");
  root.Write("/tarvelle-mode", "2");

  const int port = FreePort();
  auto env = env_base;
  env.push_back(std::string(kListenSetting) + "=127.0.0.1:" + std::to_string(port));
  OSProgram new_appliance(root, env);
  ASSERT_GT(new_appliance.pid(), 0);
  ASSERT_TRUE(WaitReady(port, std::chrono::seconds(120))) << root.Read("/stderr.txt");
  auto no_password = Json(Request(port, "POST", "/os/device/import"));
  EXPECT_EQ(Code(no_password), "A00400") << no_password.dump();
  auto not_normal = Json(Request(port, "POST", "/os/device/export"));
  EXPECT_EQ(not_normal.value("msg", ""), "The system mode is not normal");
  EXPECT_EQ(kup.Restarts(), 0);

  auto imported = Json(RawExchange(port,
                                   "POST /os/device/import?password=admin-pw HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Connection: close\r\nContent-Length: 0\r\n\r\n",
                                   std::chrono::seconds(240)));
  ASSERT_EQ(Code(imported), "A00200") << imported.dump() << "\n" << root.OsLog();
  EXPECT_TRUE(root.Read("/tarvelle-mode").starts_with("3"));
  EXPECT_EQ(root.Read("/userdata/tarvelle/moved-marker"), "from the old appliance");
  EXPECT_EQ(kup.Restarts(), 1) << "the whole service is restarted once";
  // the default host name: the board's name without blanks, "-" and the device id's
  // last four characters in upper case; also in the hosts file
  std::string host = root.Read("/etc/hostname");
  while (!host.empty() && host.back() == '\n') host.pop_back();
  EXPECT_TRUE(std::regex_match(host, std::regex("([A-Za-z0-9.]+-)?[0-9A-Z]{4}"))) << host;
  EXPECT_NE(root.Read("/etc/hosts").find(host), std::string::npos) << root.Read("/etc/hosts");
  EXPECT_EQ(new_appliance.Stop(), 0);
}

}  // namespace
}  // namespace tvl::cmd
