// The real tarvellecore program as the run script starts it, in normal mode on a real
// PostgreSQL: its application layer starts the LAN share facade, after the spaces'
// mounts, and the machine's account files stay as they were.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/db/pg.h"
#include "common/db/testing/pg_env.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/core_program.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"

namespace tvl::core::fsshare {
namespace {

namespace stdfs = std::filesystem;
using stratafs::testing::Envelope;

std::string FileText(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string MachineAccounts() {
  std::string all;
  for (const char* p : {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"}) all += FileText(p) + "\n--\n";
  return all;
}

TEST(ShareStartProgramTest, TheCoreStartsTheShareFacadeWithItsApplicationLayer) {
  auto* pg = db::testing::SharedPg();
  ASSERT_NE(pg, nullptr) << db::testing::SharedPgError();
  auto admin = db::PgPool::Open({.conninfo = pg->BouncerConninfo()});
  ASSERT_TRUE(admin) << admin.error().msg;
  for (const char* s : {"tarve_system", "tarve_group_common", "tarve_ann_main", "tarve_ann_private"}) {
    ASSERT_TRUE((*admin)->Exec(std::string("DROP SCHEMA IF EXISTS \"") + s + "\" CASCADE"));
    ASSERT_TRUE((*admin)->Exec(std::string("CREATE SCHEMA \"") + s + "\""));
  }
  const std::string accounts = MachineAccounts();
  char t[] = "/tmp/share-start.XXXXXX";
  const stdfs::path root = ::mkdtemp(t);
  stdfs::create_directories(root / "home/ann/main/syspool");
  stdfs::create_directories(root / "userdata/tarvelle/.secret");
  std::ofstream(root / "userdata/tarvelle/.secret/pg-password") << pg->password;
  std::ofstream(root / "tarvelle-mode") << "3";
  stratafs::testing::OSStandIn os;
  os.Set("/os/user/name/list", Envelope("A00200", nlohmann::json::array({"ann"})));
  os.Set("/os/notify/publish/to/all", Envelope("A00200", nullptr));
  {
    stratafs::testing::CoreProgram core;
    core.Start(root, os.Base(),
               {{"PGBOUNCER_HOST", "127.0.0.1"}, {"PGBOUNCER_PORT", std::to_string(pg->bouncer_port)}});
    std::string out;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline;) {
      out = FileText(root / "stdout.txt");
      if (out.find("启动共享服务") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const size_t app = out.find("Init Core Application");
    const size_t share = out.find("启动共享服务");
    ASSERT_NE(share, std::string::npos) << "the core never started its share facade; it wrote:\n"
                                        << out.substr(out.size() > 4000 ? out.size() - 4000 : 0) << "\n"
                                        << core.StderrTail();
    ASSERT_NE(app, std::string::npos);
    EXPECT_LT(app, share);
    // Every share type started.
    for (const char* failed : {"netatalk 初始化 失败", "samba 初始化 失败", "sftp 初始化 失败", "ftp 重载 失败",
                               "nfs 重载 失败", "dlna 初始化 失败"}) {
      EXPECT_EQ(out.find(failed), std::string::npos) << failed;
    }
    core.Stop();
  }
  EXPECT_EQ(MachineAccounts(), accounts);
  std::error_code ec;
  stdfs::remove_all(root, ec);
}

}  // namespace
}  // namespace tvl::core::fsshare
