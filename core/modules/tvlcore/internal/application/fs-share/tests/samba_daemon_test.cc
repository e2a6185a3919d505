// Samba for real: Debian's smbd and nmbd started by the systemctl stand-in on the
// configuration the reloads write, inside this test program's sandbox root's mount and
// network namespaces; Debian's smbclient, run in the same namespaces, is the client.
// This machine's accounts and its Samba files stay as they were.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/osentity/version.h"
#include "common/sutils/cmd.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "core/modules/tvlcore/internal/application/fs-share/env.h"
#include "core/modules/tvlcore/internal/application/fs-share/samba.h"
#include "core/modules/tvlcore/internal/application/fs-share/testing/fakes.h"
#include "core/modules/tvlcore/internal/application/fs-share/tvl_share_fs.h"

namespace tvl::core::fsshare {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;

// Adds logins through ShareFS(), which writes the configuration and starts or reloads the daemons,
// then connects with smbclient and compares what arrives on either side. The user store, the pools
// and the mDNS calls are replaced by in-memory versions, and mdns_ keeps the announcements in
// order. TearDown deletes whatever logins a test left, so the next one starts without any. A
// snapshot of the machine's accounts and Samba files is taken before the first test and compared
// after the last.
const UGN kAlice{"alice", "alice", "main"};
const UGN kBob{"bob", "bob", "main"};
// The UFI of the pool's top folder. It is also the prefix that time_machine_folder cuts off, so
// "/ufi/pool-raw/syspool/mac" leaves "/mac".
constexpr const char* kSpaceUFI = "/ufi/pool-raw/syspool";

// A file that cannot be opened gives a fixed text instead of an error, so one that is unreadable
// both before and after compares as equal.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return in ? s.str() : "<unreadable>";
}

// This machine's accounts and every file of its Samba folders, as text.
std::string MachineState() {
  std::string all;
  for (const char* p : {"/etc/passwd", "/etc/shadow", "/etc/group"}) all += std::string(p) + "\n" + FileText(p);
  for (const char* d : {"/etc/samba", "/var/lib/samba/private"}) {
    // With the error code a missing or closed folder ends the walk instead of throwing, and
    // contributes nothing to either snapshot.
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(d, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
      // The path is added for folders and links too, so an entry that appears or disappears shows
      // even when it has no text of its own.
      all += it->path().string() + "\n";
      if (it->is_regular_file()) all += FileText(it->path().string());
    }
  }
  return all;
}

json SpaceExt(const std::string& user, const std::string& name) {
  return {{"isPrimary", true},
          {"shareNamespaces",
           {{{"username", user}, {"groupname", user}, {"namespace", "main"}, {"sambaName", name}, {"enabled", true}}}}};
}

// ok is the success of the command; out joins both output streams, so a status code is found
// whichever one smbclient prints it to.
struct Smb {
  bool ok;
  std::string out;
};

class SambaDaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { machine_ = new std::string(MachineState()); }
  static void TearDownTestSuite() {
    (void)ShareFS().StopSrv("samba");
    // The namespaces are stopped only after the Samba service, and the comparison comes last so
    // that it also covers changes made while stopping.
    EXPECT_TRUE(sutils::RunCmd(sutils::Cmd("simns", {"stop"})));
    EXPECT_EQ(MachineState(), *machine_) << "this machine's accounts or Samba files changed";
    delete machine_;
  }

  void SetUp() override {
    const char* root = std::getenv("TARVELLE_ROOT");
    ASSERT_TRUE(root && *root) << "no sandbox root";
    for (const char* tool : {"useradd", "systemctl", "pdbedit", "smbcontrol", "simns"}) {
      auto where = sutils::RunCmdWithRes(sutils::Cmd("sh", {"-c", std::string("command -v ") + tool}));
      ASSERT_NE(where.out.find("/platform/sim/" + std::string(tool)), std::string::npos) << tool << " is " << where.out;
    }
    // The tests write files straight into these folders, and an ofstream does not create missing
    // directories.
    for (const auto& ugn : {kAlice, kBob}) {
      ASSERT_TRUE(sutils::MkdirAll(sutils::RootPath(ugn.GetRealPrefix("syspool")), 0755));
    }
    ShareEnv env;
    env.store = store_;
    env.pools = [](const UGN&) { return std::vector<std::string>{"syspool"}; };
    env.mounted = [](const UGN&, std::string_view, std::string_view) { return false; };
    share_.emplace(std::move(env));
    SambaEnv smb;
    // The label "A" becomes the end of a space's share name: "Personal" is served as "Personal-A".
    smb.pools = [](const UGN&) { return std::vector<osentity::StoragePoolBasicData>{{"syspool", "A", std::nullopt}}; };
    smb.common_conf = [] { return SAMBACommonConf{"SMB2", false}; };
    smb.add_mdns = [this](const osentity::MDNSInfo& m) {
      mdns_.push_back("add " + m.ID + " " + json(m.Text).dump());
      return Ok();
    };
    smb.del_mdns = [this](const osentity::MDNSInfo& m) {
      mdns_.push_back("del " + m.ID);
      return Ok();
    };
    // The space's folder on the system pool, its ".TimeMachine" made; bob's storage
    // cannot be opened.
    smb.time_machine_folder = [](const UGN& ugn, std::string_view ufi) -> Result<std::string> {
      if (ugn.Username == "bob") return Err("文件系统未授权");
      // Only the length of kSpaceUFI is cut off, so the UFI must start with it. For alice,
      // ".../syspool/mac" becomes her real folder followed by "/mac".
      const std::string folder = sutils::RootPath(ugn.GetRealPrefix("syspool")) +
                                 std::string(ufi.substr(std::string_view(kSpaceUFI).size()));
      if (auto st = sutils::MkdirAll(folder + "/.TimeMachine", 0755); !st) return std::unexpected(st.error());
      return folder;
    };
    samba_.emplace(std::move(smb));
    osentity::LinuxDistro = 2;  // the VFS modules of Debian 12 in every section
    // Runs last because it writes the configuration from the environments and the distribution
    // number set above.
    ASSERT_TRUE(SAMBA::Instance().Init());
  }
  void TearDown() override {
    // Deleting through ShareFS() instead of emptying the store also removes the password entries
    // and, with the last login, stops the daemons. The environments must still be installed here;
    // they are members and go only after TearDown.
    for (const auto& v : store_->All()) (void)ShareFS().DelVuser(v.UGN, v.Type, v.User);
    osentity::LinuxDistro = 0;
  }

  // smbclient against the share in the appliance's namespace, bounded in time.
  static Smb Client(const std::string& share, const std::string& login, const std::string& password,
                    const std::string& commands) {
    const std::string conf = sutils::RootPath("/client-smb.conf");
    // An empty configuration file of its own keeps smbclient from reading this machine's smb.conf.
    if (!stdfs::exists(conf)) std::ofstream(conf).close();
    auto out = sutils::RunCmdWithRes(sutils::WithTimeout(
        sutils::Cmd("simns", {"exec", "--net", "--", "smbclient", "-s", conf, "//127.0.0.1/" + share, "-U",
                              login + "%" + password, "-c", commands}),
        std::chrono::seconds(30)));
    return {out.ok(), out.out + out.err};
  }

  static inline std::string* machine_ = nullptr;
  std::shared_ptr<testing::MemoryStore> store_ = std::make_shared<testing::MemoryStore>();
  std::optional<ScopedShareEnv> share_;
  std::optional<ScopedSambaEnv> samba_;
  std::vector<std::string> mdns_;
  TvlShareFS& fs_ = ShareFS();
};

TEST_F(SambaDaemonTest, LoginsReachTheirOwnSharesUntilTheyAreRemoved) {
  const std::string alice_dir = sutils::RootPath(kAlice.GetRealPrefix("syspool"));
  std::ofstream(alice_dir + "/hello.txt") << "hello from alice's space";
  const std::string local = sutils::RootPath("/upload.txt");
  std::ofstream(local) << "written over SMB";

  auto a = fs_.AddVuser(kAlice, "samba", "alice", "pw-alice-1", true, kSpaceUFI, SpaceExt("alice", "Personal"));
  ASSERT_TRUE(a) << a.error().msg;
  ASSERT_TRUE(fs_.IsServiceActive("samba"));
  const std::string got = sutils::RootPath("/got.txt");
  // One session covers both directions: hello.txt, written on the server's side, is fetched, and
  // upload.txt is stored as up.txt in alice's folder.
  auto r = Client("Personal-A", "alice", "pw-alice-1", "get hello.txt " + got + "; put " + local + " up.txt; ls");
  ASSERT_TRUE(r.ok) << r.out;
  EXPECT_NE(r.out.find("hello.txt"), std::string::npos) << r.out;
  EXPECT_EQ(FileText(got), "hello from alice's space");
  EXPECT_EQ(FileText(alice_dir + "/up.txt"), "written over SMB");

  // A second login of another owner, added while both daemons run (a reload).
  auto b = fs_.AddVuser(kBob, "samba", "bob", "pw-bob-1", true, kSpaceUFI, SpaceExt("bob", "Bobs"));
  ASSERT_TRUE(b) << b.error().msg;
  // An empty want means that the listing succeeds; otherwise it is the status smbclient must
  // report. A wrong password fails at the login, while a valid login on another owner's share is
  // told that there is no such share, because each login is served only its own sections.
  struct Case {
    std::string share, login, password, want;
  } cases[] = {
      {"Bobs-A", "bob", "pw-bob-1", ""},
      {"Personal-A", "alice", "wrong", "NT_STATUS_LOGON_FAILURE"},
      {"Bobs-A", "alice", "pw-alice-1", "NT_STATUS_BAD_NETWORK_NAME"},
      {"Personal-A", "bob", "pw-bob-1", "NT_STATUS_BAD_NETWORK_NAME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login + " on " + c.share);
    auto got_case = Client(c.share, c.login, c.password, "ls");
    EXPECT_EQ(got_case.ok, c.want.empty()) << got_case.out;
    if (!c.want.empty()) {
      EXPECT_NE(got_case.out.find(c.want), std::string::npos) << got_case.out;
    }
  }

  // A removed login is refused after the reload; the other one keeps its share.
  ASSERT_TRUE(fs_.DelVuser(kBob, "samba", "bob"));
  // The former password gives a logon failure and not an unknown share, so the password entry
  // itself is gone, not just the section.
  r = Client("Bobs-A", "bob", "pw-bob-1", "ls");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.out.find("NT_STATUS_LOGON_FAILURE"), std::string::npos) << r.out;
  EXPECT_TRUE(Client("Personal-A", "alice", "pw-alice-1", "ls").ok);

  // After the last login the daemons stop.
  ASSERT_TRUE(fs_.DelVuser(kAlice, "samba", "alice"));
  EXPECT_FALSE(fs_.IsServiceActive("samba"));
  EXPECT_EQ(mdns_.back(), "del TimeMachine");
}

TEST_F(SambaDaemonTest, ATimeMachineDiskIsServedAndAnnounced) {
  // The first disk's storage cannot be opened: no share, no key, the next keeps index 1.
  ASSERT_TRUE(fs_.AddVuser(kBob, "netatalk", "bobtm", "pw-tm-0", true, kSpaceUFI, nullptr));
  ASSERT_TRUE(sutils::MkdirAll(sutils::RootPath(kAlice.GetRealPrefix("syspool")) + "/mac", 0755));
  auto v = fs_.AddVuser(kAlice, "netatalk", "alicetm", "pw-tm-1", true, std::string(kSpaceUFI) + "/mac", nullptr);
  ASSERT_TRUE(v) << v.error().msg;
  ASSERT_TRUE(fs_.IsServiceActive("samba"));
  // The folder is made by time_machine_folder, so its presence shows that the reload asked for
  // alice's disk.
  EXPECT_TRUE(stdfs::is_directory(sutils::RootPath(kAlice.GetRealPrefix("syspool")) + "/mac/.TimeMachine"));
  EXPECT_FALSE(stdfs::exists(sutils::RootPath("/etc/samba/bobtm.smb.conf")));
  ASSERT_FALSE(mdns_.empty());
  EXPECT_EQ(mdns_.back(), "add TimeMachine " + json({{"dk1", "adVN=alicetm Time Machine,adVF=0x82"},
                                                      {"sys", "waMa=0,adVF=0x100"}})
                                                    .dump());
  // A disk's share is named after the login with " Time Machine" added, without the pool's label.
  auto r = Client("alicetm Time Machine", "alicetm", "pw-tm-1", "ls");
  ASSERT_TRUE(r.ok) << r.out;
  EXPECT_NE(r.out.find(".TimeMachine"), std::string::npos) << r.out;

  ASSERT_TRUE(fs_.DelVuser(kAlice, "netatalk", "alicetm"));
  ASSERT_TRUE(fs_.DelVuser(kBob, "netatalk", "bobtm"));
  EXPECT_EQ(mdns_.back(), "del TimeMachine");
  // Only the disks' record is withdrawn; the one with the ID "samba" outlives the last login.
  for (const auto& m : mdns_) EXPECT_NE(m, "del samba");
  EXPECT_FALSE(fs_.IsServiceActive("samba"));
}

TEST_F(SambaDaemonTest, TheAdministratorStopsAndStartsTheService) {
  ASSERT_TRUE(fs_.AddVuser(kAlice, "samba", "alice", "pw-alice-2", true, kSpaceUFI, SpaceExt("alice", "Personal")));
  ASSERT_TRUE(fs_.StopSrv("samba"));
  EXPECT_FALSE(fs_.IsServiceActive("samba"));
  EXPECT_FALSE(Client("Personal-A", "alice", "pw-alice-2", "ls").ok);
  // Stopping left the login in the store, so starting serves it again with the same password and
  // nothing has to be added anew.
  ASSERT_TRUE(fs_.StartSrv("samba"));
  EXPECT_TRUE(fs_.IsServiceActive("samba"));
  auto r = Client("Personal-A", "alice", "pw-alice-2", "ls");
  EXPECT_TRUE(r.ok) << r.out;
}

}  // namespace
}  // namespace tvl::core::fsshare
