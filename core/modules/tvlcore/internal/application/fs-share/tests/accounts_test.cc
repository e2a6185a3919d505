// The Linux accounts of virtual users through Debian's own useradd, userdel, passwd and
// getent, run by the stand-ins inside this test program's sandbox root's mount
// namespace (platform/sim/simns), and the share units through the systemctl stand-in.
// This machine's account files stay byte for byte as they were.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/sutils/cmd.h"
#include "common/sutils/root.h"
#include "core/modules/tvlcore/internal/application/fs-share/daemon_env.h"
#include "core/modules/tvlcore/internal/application/fs-share/env.h"
#include "core/modules/tvlcore/internal/application/fs-share/samba.h"
#include "core/modules/tvlcore/internal/application/fs-share/systemd.h"
#include "core/modules/tvlcore/internal/application/fs-share/testing/daemon_fakes.h"
#include "core/modules/tvlcore/internal/application/fs-share/testing/fakes.h"
#include "core/modules/tvlcore/internal/application/fs-share/tvl_share_fs.h"

namespace tvl::core::fsshare {
namespace {

const UGN kAlice{"alice", "", "main"};
// The storage name in this path, "syspool", must be among the pools that SetUp hands out, or
// AddVuser would refuse the folder. The tests expect it to become /home/alice/main/syspool/films
// under the root.
constexpr const char* kFilms = "/ufi/pool-raw/syspool/films";

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  // A file that cannot be opened gives a fixed text, so a run without the right to read
  // /etc/shadow compares equal before and after. An empty file still gives "", because only the
  // string stream fails on it.
  return in ? s.str() : "<unreadable>";
}

std::map<std::string, std::string> MachineAccounts() {
  std::map<std::string, std::string> out;
  for (const char* p : {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow", "/etc/subuid", "/etc/subgid"})
    out[p] = FileText(p);
  return out;
}

// One line of `getent DB -- NAME` in the root's namespace; "" when there is none.
std::string Getent(const std::string& db, const std::string& name) {
  auto out = sutils::RunCmdWithRes(sutils::Cmd("getent", {db, "--", name}));
  // getent exits with an error for an unknown name, which becomes "". Without a newline, find
  // gives npos and substr keeps the whole text.
  return out.ok() ? std::string(out.out.substr(0, out.out.find('\n'))) : "";
}

// An empty line gives no fields at all, which the tests use as "no such account". An empty last
// field is dropped: "a:!:1:0:99999:7:::" gives 8 fields, not 9, so shadow lines are checked for a
// minimum only.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream s(line);
  for (std::string f; std::getline(s, f, ':');) out.push_back(f);
  return out;
}

// Runs the real facade against account tools in a sandbox root, with the rows in memory. The
// machine's own account files are recorded once before the first test and compared after each test
// and again at the end.
class AccountsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { machine_ = new std::map<std::string, std::string>(MachineAccounts()); }
  static void TearDownTestSuite() {
    // The root's namespace ends with the tests (its accounts stay in the root).
    EXPECT_TRUE(sutils::RunCmd(sutils::Cmd("simns", {"stop"})));
    // Compared once more after the namespace has been stopped, so that changes made by stopping it
    // would show as well.
    EXPECT_EQ(MachineAccounts(), *machine_) << "this machine's account files changed";
    delete machine_;
  }

  void SetUp() override {
    // Never the machine's own tools: the stand-ins first on PATH, and a root.
    const char* root = std::getenv("TARVELLE_ROOT");
    ASSERT_TRUE(root && *root) << "no sandbox root";
    for (const char* tool : {"useradd", "userdel", "passwd", "getent"}) {
      // Asks the shell where each tool is found. A fatal failure here keeps the test body from
      // running, so no account command reaches the machine's own tools.
      auto where = sutils::RunCmdWithRes(sutils::Cmd("sh", {"-c", std::string("command -v ") + tool}));
      ASSERT_TRUE(where.out.find("/platform/sim/" + std::string(tool)) != std::string::npos)
          << tool << " is " << where.out;
    }
    ShareEnv env;
    env.store = store_;
    // Every owner has the one storage "syspool", which makes the UFI of kFilms valid for alice.
    env.pools = [](const UGN&) { return std::vector<std::string>{"syspool"}; };
    env.mounted = [](const UGN&, std::string_view, std::string_view) { return false; };
    scoped_.emplace(std::move(env));
    // Samba's reloads announce nothing here (no OS service runs).
    SambaEnv smb;
    smb.pools = [](const UGN&) { return std::vector<osentity::StoragePoolBasicData>{}; };
    smb.add_mdns = [](const osentity::MDNSInfo&) { return Ok(); };
    smb.del_mdns = [](const osentity::MDNSInfo&) { return Ok(); };
    smb.time_machine_folder = [](const UGN&, std::string_view) -> Result<std::string> { return Err("no storage here"); };
    smb.common_conf = [] { return SAMBACommonConf{}; };
    samba_.emplace(std::move(smb));
    scoped_daemon_.emplace(testing::FixedDaemonEnv("0123-ab12"));
  }
  // The check after each test ties a change to the test that made it, which the check at the end
  // of the suite could not do.
  void TearDown() override { EXPECT_EQ(MachineAccounts(), *machine_) << "this machine's account files changed"; }

  static inline std::map<std::string, std::string>* machine_ = nullptr;
  std::shared_ptr<testing::MemoryStore> store_ = std::make_shared<testing::MemoryStore>();
  // The scoped environments are optional because SetUp builds them only after the tool check has
  // passed. They are destroyed with the fixture, after TearDown, in reverse order of declaration.
  std::optional<ScopedShareEnv> scoped_;
  std::optional<ScopedSambaEnv> samba_;
  std::optional<ScopedDaemonEnv> scoped_daemon_;
  TvlShareFS& fs_ = ShareFS();
};

// Adds one user of each listed type, then removes them all. The `account` flag says whether the
// system must know the name in between; sftp and nfs users live in the store alone.
TEST_F(AccountsTest, AccountsOfTheTypesThatNeedOneAndTheirRemoval) {
  struct Case {
    std::string type, name;
    bool account;
  } cases[] = {
      {"ftp", "alice.501", true},    {"samba", "alice.502", true}, {"netatalk", "Alice.503", true},
      {"sftp", "alice.504", false},  {"nfs", "9ALICE05", false},
  };
  const std::string home = sutils::RootPath("/home/alice/main/syspool/films");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto v = fs_.AddVuser(kAlice, c.type, c.name, "123456", true, kFilms, nullptr);
    ASSERT_TRUE(v) << v.error().msg;
    auto passwd = Fields(Getent("passwd", c.name));
    if (!c.account) {
      EXPECT_TRUE(passwd.empty());
      continue;
    }
    ASSERT_EQ(passwd.size(), 7u);
    // In a passwd line, field 4 is the comment, which carries the facade's mark, field 5 the home
    // folder and field 6 the shell.
    EXPECT_EQ(passwd[4], "tvl-vuser");
    EXPECT_EQ(passwd[5], home);
    EXPECT_EQ(passwd[6], "/sbin/nologin");
    auto shadow = Fields(Getent("shadow", c.name));
    ASSERT_GE(shadow.size(), 2u);
    // passwd -l locks a password by putting "!" in front of its hash, so the lock shows in the
    // first character.
    EXPECT_TRUE(shadow[1].starts_with("!")) << "a locked password: " << shadow[1];
  }
  // A second loop, so that all five users exist together before the first one is removed. For the
  // types without an account, the getent check holds trivially and the store check is the one that
  // counts.
  for (const auto& c : cases) {
    ASSERT_TRUE(fs_.DelVuser(kAlice, c.type, c.name)) << c.type;
    EXPECT_EQ(Getent("passwd", c.name), "") << c.type;
    EXPECT_FALSE(store_->Peek(c.name));
  }
}

TEST_F(AccountsTest, AFailingUseraddLeavesNoRow) {
  // A group of that name exists: useradd refuses to make its own.
  auto v = fs_.AddVuser(kAlice, "ftp", "users", "123456", true, kFilms, nullptr);
  ASSERT_FALSE(v);
  // The tool's own error output must reach the caller. The name passes the facade's checks, so the
  // failure comes from useradd, when the row has already been stored.
  EXPECT_NE(v.error().msg.find("group users exists"), std::string::npos) << v.error().msg;
  // No earlier record had this name, so the rollback deletes the row instead of putting one back.
  EXPECT_FALSE(store_->Peek("users"));
  EXPECT_EQ(Getent("passwd", "users"), "");
}

// These accounts lack the facade's mark, so adding a user of that name must fail before a row is
// written, and deleting one must leave the account as it was.
TEST_F(AccountsTest, AccountsOfTheSystemAreRefusedAndLeftAlone) {
  for (std::string name : {"daemon", "root"}) {
    SCOPED_TRACE(name);
    const std::string before = Getent("passwd", name);
    const std::string shadow = Getent("shadow", name);
    ASSERT_FALSE(before.empty());
    auto v = fs_.AddVuser(kAlice, "samba", name, "123456", true, kFilms, nullptr);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().i18n_key, "error.fs.share_user_exist");
    EXPECT_FALSE(store_->Peek(name));
    // A record under the name (kept from before these checks) goes without the account.
    ASSERT_TRUE(store_->Put(Vuser{"ftp", kAlice, name, "123456", kFilms, nullptr, true}));
    // The deletion succeeds although the account stays: the record goes, and an account without
    // the mark is not removed.
    EXPECT_TRUE(fs_.DelVuser(kAlice, "ftp", name));
    EXPECT_EQ(Getent("passwd", name), before);
    EXPECT_EQ(Getent("shadow", name), shadow);
  }
}

// Starts from an account that has the mark but no row, with a home no share would use. Finding the
// films folder as home afterwards shows that the account was made anew and not merely kept.
TEST_F(AccountsTest, AnAccountLeftBehindByTheFacadeIsMadeAgain) {
  ASSERT_TRUE(sutils::RunCmd(
      sutils::Cmd("useradd", {"-d", "/nowhere", "-s", "/sbin/nologin", "-c", "tvl-vuser", "--", "alice.506"})));
  ASSERT_TRUE(fs_.AddVuser(kAlice, "ftp", "alice.506", "123456", true, kFilms, nullptr));
  auto passwd = Fields(Getent("passwd", "alice.506"));
  ASSERT_EQ(passwd.size(), 7u);
  EXPECT_EQ(passwd[5], sutils::RootPath("/home/alice/main/syspool/films"));
  ASSERT_TRUE(fs_.DelVuser(kAlice, "ftp", "alice.506"));
}

TEST_F(AccountsTest, ShareUnitsThroughTheSystemctlStandIn) {
  // An export, so that a reload leaves NFS-Ganesha running.
  std::filesystem::create_directories(sutils::RootPath("/home/alice/main/syspool/films"));
  ASSERT_TRUE(fs_.AddVuser(kAlice, "nfs", "EXPORTAB", "EXPORTAB", true, kFilms, {{"mountPoint", "/films"}}));
  ASSERT_TRUE(fs_.StartSrv("nfs"));
  EXPECT_TRUE(fs_.IsServiceActive("nfs"));
  ASSERT_TRUE(fs_.StopSrv("nfs"));
  EXPECT_FALSE(fs_.IsServiceActive("nfs"));
  // The reload comes straight after a stop, so it has to bring the unit up again, not just leave a
  // running one alone.
  ASSERT_TRUE(fs_.ReloadSrv("nfs"));
  EXPECT_TRUE(fs_.IsServiceActive("nfs"));

  ASSERT_TRUE(fs_.StartSrv("samba"));
  EXPECT_TRUE(fs_.IsServiceActive("samba"));
  // Stopping one of samba's units is enough: the type counts as active only while every unit
  // answers "active".
  ASSERT_TRUE(SystemdStopService({"nmbd"}));
  EXPECT_FALSE(fs_.IsServiceActive("samba"));
  fs_.StopAllSrv();
  for (std::string type : {"samba", "nfs", "ftp", "dlna", "netatalk"}) EXPECT_FALSE(fs_.IsServiceActive(type)) << type;
  // The sftp type is expected to stay active after StopAllSrv, unlike the five types checked
  // above.
  EXPECT_TRUE(fs_.IsServiceActive("sftp"));
}

}  // namespace
}  // namespace tvl::core::fsshare
