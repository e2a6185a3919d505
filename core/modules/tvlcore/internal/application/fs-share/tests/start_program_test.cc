// The real tarvellecore program as the run script starts it, in normal mode on a real
// PostgreSQL: its application layer starts the LAN share facade, after the spaces'
// mounts, and the machine's account files stay as they were; an "sftp" virtual user
// reaches its folder with OpenSSH's sftp on the core's SFTP port.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/db/pg.h"
#include "common/db/testing/pg_env.h"
#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "common/web/client.h"
#include "core/modules/tvlcore/internal/application/fs-share/testing/sftp_client.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/core_program.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"

namespace tvl::core::fsshare {
namespace {

namespace stdfs = std::filesystem;
using stratafs::testing::Envelope;

// A file that is missing or can't be opened gives an empty string, not an error. The polling loops
// rely on this, because they may read stdout.txt before the core has written it.
std::string FileText(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The "\n--\n" after each file keeps the borders visible: contents "ab" and "c" give a different
// text than "a" and "bc", so a line that moves from one file to the next still shows as a change.
std::string MachineAccounts() {
  std::string all;
  for (const char* p : {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"}) all += FileText(p) + "\n--\n";
  return all;
}

// The schemas of the test's spaces, empty.
void FreshSchemas(db::PgPool& admin) {
  // CASCADE takes along the tables an earlier start made, so each test begins empty on the shared
  // server. A failed ASSERT here returns from this function only, which is why the callers wrap it
  // in ASSERT_NO_FATAL_FAILURE.
  for (const char* s : {"tarve_system", "tarve_group_common", "tarve_ann_main", "tarve_ann_private"}) {
    ASSERT_TRUE(admin.Exec(std::string("DROP SCHEMA IF EXISTS \"") + s + "\" CASCADE"));
    ASSERT_TRUE(admin.Exec(std::string("CREATE SCHEMA \"") + s + "\""));
  }
}

// A sandbox root of an appliance in normal mode whose database password is the test
// server's.
stdfs::path NormalModeRoot(const db::testing::PgServer& pg) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal. Each call yields its own directory.
  char t[] = "/tmp/share-start.XXXXXX";
  const stdfs::path root = ::mkdtemp(t);
  stdfs::create_directories(root / "home/ann/main/syspool");
  stdfs::create_directories(root / "userdata/tarvelle/.secret");
  // The temporary stream closes at the end of the statement, so the password is fully on disk
  // before a core is started on this root.
  std::ofstream(root / "userdata/tarvelle/.secret/pg-password") << pg.password;
  std::ofstream(root / "tarvelle-mode") << "3";
  return root;
}

TEST(ShareStartProgramTest, TheCoreStartsTheShareFacadeWithItsApplicationLayer) {
  auto* pg = db::testing::SharedPg();
  ASSERT_NE(pg, nullptr) << db::testing::SharedPgError();
  auto admin = db::PgPool::Open({.conninfo = pg->BouncerConninfo()});
  ASSERT_TRUE(admin) << admin.error().msg;
  ASSERT_NO_FATAL_FAILURE(FreshSchemas(**admin));
  // Taken before the core starts; the comparison at the end is made once the core has stopped, so
  // changes made during shutdown count as well.
  const std::string accounts = MachineAccounts();
  const stdfs::path root = NormalModeRoot(*pg);
  stratafs::testing::OSStandIn os;
  os.Set("/os/user/name/list", Envelope("A00200", nlohmann::json::array({"ann"})));
  os.Set("/os/notify/publish/to/all", Envelope("A00200", nullptr));
  {
    // The block ends the core object's life before the account files are compared and the root is
    // removed.
    stratafs::testing::CoreProgram core;
    core.Start(root, os.Base(),
               {{"PGBOUNCER_HOST", "127.0.0.1"}, {"PGBOUNCER_PORT", std::to_string(pg->bouncer_port)}});
    std::string out;
    // Running out of time is no failure in itself: the loop just ends, and `out` keeps the last
    // text read for the assertions and their message.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline;) {
      out = FileText(root / "stdout.txt");
      if (out.find("启动共享服务") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const size_t app = out.find("Init Core Application");
    const size_t share = out.find("启动共享服务");
    // The share line is asserted first because npos is the largest size_t: with it missing, the
    // order check below would pass for any `app`. The message holds at most the last 4000 bytes;
    // the size test keeps the subtraction from wrapping, as 1000 - 4000 would give a huge offset
    // and make substr throw.
    ASSERT_NE(share, std::string::npos) << "the core never started its share facade; it wrote:\n"
                                        << out.substr(out.size() > 4000 ? out.size() - 4000 : 0) << "\n"
                                        << core.StderrTail();
    ASSERT_NE(app, std::string::npos);
    // Both are offsets into one output text, so the smaller one was written earlier.
    EXPECT_LT(app, share);
    // Without the device key there is no SFTP, and the core serves on.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < deadline && out.find("SFTP 服务不可用") == std::string::npos;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      out = FileText(root / "stdout.txt");
    }
    EXPECT_NE(out.find("SFTP 服务不可用"), std::string::npos);
    web::Client client;
    web::ClientRequest ready;
    ready.method = "HEAD";
    ready.url = core.Url("/tvl/status/ready");
    auto res = client.Do(std::move(ready));
    ASSERT_TRUE(res);
    EXPECT_EQ((*res)->Status(), 200);
    // Every share type started.
    for (const char* failed : {"netatalk 初始化 失败", "samba 初始化 失败", "sftp 初始化 失败", "ftp 重载 失败",
                               "nfs 重载 失败", "dlna 初始化 失败"}) {
      EXPECT_EQ(out.find(failed), std::string::npos) << failed;
    }
    core.Stop();
  }
  EXPECT_EQ(MachineAccounts(), accounts);
  // With an error_code, remove_all reports trouble through `ec` instead of throwing, so leftovers
  // don't fail the test.
  std::error_code ec;
  stdfs::remove_all(root, ec);
}

// Waits (bounded) until the core's output holds `text`; the output.
std::string WaitFor(const stdfs::path& root, std::string_view text, std::chrono::seconds limit) {
  // On a timeout the last text read is returned, without `text` in it, so a caller that depends on
  // the line has to look for it again.
  std::string out;
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    out = FileText(root / "stdout.txt");
    if (out.find(text) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return out;
}

TEST(ShareStartProgramTest, AnSftpUserReachesItsFolderThroughTheCoresSftpPort) {
  using namespace std::chrono_literals;
  auto* pg = db::testing::SharedPg();
  ASSERT_NE(pg, nullptr) << db::testing::SharedPgError();
  auto admin = db::PgPool::Open({.conninfo = pg->BouncerConninfo()});
  ASSERT_TRUE(admin) << admin.error().msg;
  ASSERT_NO_FATAL_FAILURE(FreshSchemas(**admin));
  const stdfs::path root = NormalModeRoot(*pg);
  // The real folder behind the ufi "/ufi/pool-raw/syspool/films" of owner ann/main, which the
  // stored user below is given.
  const stdfs::path films = root / "home/ann/main/syspool/films";
  stdfs::create_directories(films);
  std::ofstream(films / "old.txt") << "an old film list";
  // The device's key, as its TLS uses it.
  auto key = sutils::RunCmdWithRes(sutils::WithTimeout(
      sutils::Cmd("openssl", {"genrsa", "-traditional", "-out", (root / "userdata/tarvelle/.secret/key.pem").string(),
                              "2048"}),
      60s));
  ASSERT_TRUE(key.ok()) << key.err;
  stratafs::testing::OSStandIn os;
  os.Set("/os/user/name/list", Envelope("A00200", nlohmann::json::array({"ann"})));
  os.Set("/os/notify/publish/to/all", Envelope("A00200", nullptr));
  // Kept in a variable because both starts must reach the same database.
  const std::map<std::string, std::string> env{{"PGBOUNCER_HOST", "127.0.0.1"},
                                               {"PGBOUNCER_PORT", std::to_string(pg->bouncer_port)}};
  stratafs::testing::CoreProgram core;
  // A first start makes the system tables; the virtual user is stored before the second.
  core.Start(root, os.Base(), env);
  std::string out = WaitFor(root, "SFTP 服务监听", 60s);
  // The wait looks for the prefix only, and the port is checked here; a core listening on another
  // port thus fails at once with its output, not after the full wait.
  ASSERT_NE(out.find("SFTP 服务监听 127.0.0.1:" + std::to_string(core.SftpPort())), std::string::npos)
      << out.substr(out.size() > 4000 ? out.size() - 4000 : 0) << core.StderrTail();
  core.Stop();
  // The row carries a plain "password" and no "passwordSealed", the older form that OpenVuser
  // still reads, so the test needn't seal anything under the device key.
  const nlohmann::json user = {{"type", "sftp"},
                               {"ugn", {{"username", "ann"}, {"namespace", "main"}}},
                               {"user", "ann.001"},
                               {"password", "318274"},
                               {"ufi", "/ufi/pool-raw/syspool/films"},
                               {"ext", nullptr},
                               {"enabled", true}};
  // The JSON goes into the SQL between single quotes as it is. That holds while no value contains
  // a single quote; one that does would have to be doubled.
  ASSERT_TRUE((*admin)->Exec("INSERT INTO \"tarve_system\".tarve_kv (created_at, updated_at, app_code, key_type, k, v) "
                             "VALUES (0, 0, 'fs-share-app', 'vuser-name', 'ann.001', '" + user.dump() + "')"));
  // The first start left its own "SFTP 服务监听" line here. If that were still in the file, the next
  // WaitFor would return before the second start is listening.
  std::filesystem::remove(root / "stdout.txt");
  core.Start(root, os.Base(), env);
  // The result isn't looked at: if the server isn't up by then, the first sftp run below fails and
  // prints the core's stderr.
  WaitFor(root, "SFTP 服务监听", 60s);

  const stdfs::path local = root / "local";
  stdfs::create_directories(local);
  std::ofstream(local / "new.txt") << "a new film list";
  // Each call overwrites the batch file, and the stream is closed before the client runs, so the
  // client reads the whole batch.
  auto sftp = [&](const std::string& password, const std::string& batch) {
    std::ofstream(local / "batch") << batch;
    return testing::RunOpenSshSftp(core.SftpPort(), "ann.001", password, "batch", local.string());
  };
  auto r = sftp("318274", "pwd\ncd ..\nput new.txt\nget old.txt got.txt\nls -1\n");
  ASSERT_TRUE(r.ok()) << r.out << r.err << core.StderrTail();
  EXPECT_NE(r.out.find("Remote working directory: /\n"), std::string::npos) << r.out;
  EXPECT_EQ(FileText(films / "new.txt"), "a new film list");
  EXPECT_EQ(FileText(local / "got.txt"), "an old film list");
  // Only the last digit differs (318275 for 318274) and `pwd` needs no file, so the password is
  // what makes this run fail.
  EXPECT_FALSE(sftp("318275", "pwd\n").ok());
  core.Stop();
  std::error_code ec;
  stdfs::remove_all(root, ec);
}

}  // namespace
}  // namespace tvl::core::fsshare
