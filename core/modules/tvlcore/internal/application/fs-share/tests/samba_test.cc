// The Samba configuration that a reload writes, for a table of small stores, against
// the formats the appliance's Samba is configured with; the password entries, the
// daemons' reload or restart and the mDNS records, with a recorder in place of the
// outside programs and the OS service.
#include "core/modules/tvlcore/internal/application/fs-share/samba.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/osentity/version.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "core/modules/tvlcore/internal/application/fs-share/env.h"
#include "core/modules/tvlcore/internal/application/fs-share/testing/fakes.h"
#include "core/modules/tvlcore/internal/application/fs-share/tvl_share_fs.h"

namespace tvl::core::fsshare {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using testing::CommandRecorder;
using testing::MemoryStore;

// Fills a memory store with share users, lets the SAMBA instance rebuild everything from it
// through Init or ReloadSrv, and compares the files, the command lines and the mDNS calls. Global,
// Share and TimeMachine build the expected texts, and Answer plays the outside programs. The
// environment's functions read the fixture's members when they are called, so a test can change
// settings, pools or running units between two reloads. Files land under the sandbox root, which
// File() takes out of the text again.
const UGN kAlice{"alice", "alice", "main"};
// Forty spaces follow the bracket of every share section. The files are compared byte for byte, so
// the padding belongs to the expected text.
const std::string kPad(40, ' ');

// Turns a status into text, so that a failed comparison prints the error's message.
std::string KeyOf(const Status& st) { return st ? "ok" : st.error().msg; }

// The texts of the appliance's files, paths as on the appliance.
std::string Global(const std::string& proto, const std::string& multi) {
  // The "config file" line sends Samba on to a file named after the login: %U becomes "alice" and
  // alice.smb.conf is read. That is why each login has a file of its own. The tabs after the first
  // aio line are part of the text.
  return "\n[global]\n\tlogfile=/var/log/samba/%m.log\n\tmax log size = 50\n\n\tworkgroup = SAMBA\n\tsecurity = user\n\n"
         "\tmax connections = 0\n\tdeadtime = 0\n\n\tusershare max shares = 0\n\tusershare allow guests = no\n"
         "\tusershare owner only = yes\n\n\tlocal master = no\n\n\tpassdb backend = tdbsam\n\tencrypt passwords = yes\n\n"
         "\tconfig file = /etc/samba/%U.smb.conf\n\n"
         "\n\tmin protocol = " + proto + "\n\tserver multi channel support = " + multi +
         "\n\taio read size = 1\t\t\t\t\t\n\taio write size = 1\n\tsocket options = TCP_NODELAY IPTOS_LOWDELAY\n"
         "\tunix charset = UTF-8\n\tfruit:locking = none\n\n";
}
std::string Share(const std::string& login, const std::string& path, const std::string& name, bool debian12) {
  // The name serves as both the section's title and its comment, and the login is the only valid
  // user. The modules line is present only for Debian 12.
  return "\n[" + name + "]" + kPad + "\n\tcomment = " + name + "\n\tpath = " + path +
         "\n\twritable = yes\n\tvalid users = " + login + "\n\tadmin users = " + login +
         "\n\tpublic = no\n\tbrowseable = yes\n\tguest ok = no\n\n\tuse sendfile = yes\n\n" +
         (debian12 ? "\n\tvfs objects = streams_xattr io_uring\n\n" : "");
}
std::string TimeMachine(const std::string& login, const std::string& path, bool debian12) {
  // The fruit: options belong to Samba's fruit module, which the section names only for Debian 12.
  // The module list differs from the one of an ordinary share, and the lone space before "public"
  // is part of the expected text.
  return "\n[" + login + " Time Machine]" + kPad + "\n\tpath = " + path +
         "\n \tpublic = no\n\tbrowseable = yes\n\twritable = yes\n\tvalid users = " + login + "\n\tadmin users = " +
         login +
         "\n\t# time machine\n\tinherit acls = yes\n\tfruit:metadata = stream\n\t#fruit:model = MacPro\n"
         "\tfruit:time machine = yes\n\tfruit:posix_rename = yes\n\tfruit:veto_appledouble = no\n"
         "\tfruit:wipe_intentionally_left_blank_rfork = yes\n\tfruit:delete_empty_adfiles = yes\n\n" +
         (debian12 ? "\n\tvfs objects = catia fruit streams_xattr\n\n" : "");
}

// The namespace "common" belongs to the group "group", which puts its folder under
// /home/group/common; other namespaces get alice's own group and lead to /home/alice.
json Space(const std::string& ns, const std::string& name, bool enabled = true) {
  return {{"username", "alice"}, {"groupname", ns == "common" ? "group" : "alice"}, {"namespace", ns},
          {"sambaName", name},   {"enabled", enabled},                            {"shareList", json::array()}};
}
// Describes a single shared folder: the ufi says where it lies, and its name is used as the
// share's name without a pool label.
json Folder(const std::string& ufi, const std::string& name, bool enabled = true) {
  return {{"username", "alice"}, {"groupname", "alice"}, {"namespace", "main"},
          {"sambaName", name},   {"ufi", ufi},           {"enabled", enabled}};
}

class SambaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(sutils::RootPrefix().empty()) << "no sandbox root: the files would land in this machine's /etc";
    std::error_code ec;
    // Clears what an earlier test wrote under the same root. It has to follow the prefix check,
    // because without a prefix this path would be the machine's own /etc/samba.
    stdfs::remove_all(sutils::RootPath("/etc/samba"), ec);
    ShareEnv env;
    env.store = store_;
    env.run = recorder_.Runner();
    env.pools = [](const UGN&) { return std::vector<std::string>{"syspool"}; };
    env.mounted = [](const UGN&, std::string_view, std::string_view) { return false; };
    share_.emplace(std::move(env));
    SambaEnv s;
    // Builds the list from pools_ on every call, so the table test can switch pools between cases
    // without installing a new environment.
    s.pools = [this](const UGN&) {
      std::vector<osentity::StoragePoolBasicData> out;
      for (const auto& [name, label] : pools_) out.push_back({name, label, std::nullopt});
      return out;
    };
    s.common_conf = [this] { return conf_; };
    s.add_mdns = [this](const osentity::MDNSInfo& m) {
      mdns_.push_back("add " + m.ID + " " + m.Type + " " + std::to_string(m.Port) + " " + json(m.Text).dump());
      return Ok();
    };
    s.del_mdns = [this](const osentity::MDNSInfo& m) {
      mdns_.push_back("del " + m.ID);
      return Ok();
    };
    // Fails for owners in broken_. Otherwise the part after the pool is appended to the owner's
    // folder: "/ufi/pool-raw/syspool/mac" of alice gives "/home/alice/main/syspool/mac" under the
    // sandbox root. Unlike a real disk's folder, nothing is created.
    s.time_machine_folder = [this](const UGN& ugn, std::string_view ufi) -> Result<std::string> {
      if (broken_.contains(ugn.Username)) return Err("文件系统未授权");
      return sutils::RootPath("/home/" + ugn.Owner() + "/" + ugn.Namespace + "/syspool" +
                              std::string(ufi.substr(std::string_view("/ufi/pool-raw/syspool").size())));
    };
    samba_.emplace(std::move(s));
    // A process-wide variable, put back before and after each test so that one test's distribution
    // does not change another's files.
    osentity::LinuxDistro = 0;
  }
  void TearDown() override { osentity::LinuxDistro = 0; }

  // Answers of the programs: is-active as set in active_; pdbedit's input read.
  sutils::CmdOutput Answer(const sutils::Command& c) {
    // A test's own answer goes first; when it returns nothing, the usual answers below apply.
    if (fail_) {
      if (auto out = fail_(c)) return *out;
    }
    // Only calls with a standard input are recorded, which leaves out "pdbedit -x". One read is
    // enough for the two short password lines, and a failed read is kept as an empty text.
    if (c.program == "pdbedit" && c.stdin_fd >= 0) {
      char buf[256];
      ssize_t n = ::read(c.stdin_fd, buf, sizeof buf);
      pdbedit_input_.push_back(std::string(buf, n > 0 ? n : 0));
    }
    // The arguments are "is-active", "--system" and the unit, so the third one is looked up in
    // active_; checking the size first keeps the index valid. Exit code 3 is what systemctl
    // returns for a unit that is not running.
    if (c.program == "systemctl" && c.args.size() == 3 && c.args[0] == "is-active") {
      return active_.contains(c.args[2]) ? CommandRecorder::Success("active\n")
                                         : CommandRecorder::Failure(3, "", "inactive\n");
    }
    // Exit code 2 is getent's "not found", so a login being added looks as if it had no account
    // yet.
    if (c.program == "getent") return CommandRecorder::Failure(2, "");
    return CommandRecorder::Success();
  }

  void PutUser(std::string type, std::string user, json ext, bool enabled = true,
               std::string ufi = "/ufi/pool-raw/syspool", UGN owner = kAlice) {
    // Writes to the store directly, so no command runs and no file changes until the test itself
    // calls Init or ReloadSrv.
    ASSERT_TRUE(store_->Put(Vuser{std::move(type), std::move(owner), std::move(user), "pw-" + user, std::move(ufi),
                                  std::move(ext), enabled}));
  }

  // The file as on the appliance (the root prefix taken out); "<none>" when missing.
  static std::string File(const std::string& appliance) {
    std::ifstream in(sutils::RootPath(appliance), std::ios::binary);
    if (!in) return "<none>";
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    const std::string prefix = sutils::RootPrefix();
    // Takes out every occurrence: under a root "/r", "path = /r/home/alice" becomes "path =
    // /home/alice". The prefix must not be empty, since an empty text is found at position 0 again
    // and again; SetUp has checked that.
    for (size_t at; (at = text.find(prefix)) != std::string::npos;) text.erase(at, prefix.size());
    return text;
  }
  static mode_t Mode(const std::string& appliance) {
    struct stat st {};
    // A missing file gives 0, which cannot equal the expected mode. The mask keeps the set-id and
    // sticky bits, so 0664 also means that none of them is set.
    return ::stat(sutils::RootPath(appliance).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static std::set<std::string> LoginFiles() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(sutils::RootPath("/etc/samba"), ec)) {
      const std::string n = e.path().filename().string();
      // The global "smb.conf" lacks the leading dot and does not match. Folders are left out, so
      // keep.smb.conf is not taken for a login's file.
      if (n.ends_with(".smb.conf") && !e.is_directory()) out.insert(n);
    }
    return out;
  }

  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  // Answer uses members declared further down. That works because the function is called only when
  // a command runs, long after the fixture is built.
  CommandRecorder recorder_{[this](const sutils::Command& c) { return Answer(c); }};
  std::optional<ScopedShareEnv> share_;
  std::optional<ScopedSambaEnv> samba_;
  // Pairs of pool name and label: the name goes into the path, the label onto the end of a space's
  // share name.
  std::vector<std::pair<std::string, std::string>> pools_{{"syspool", "A"}};
  SAMBACommonConf conf_;
  // active_ holds the units that systemctl reports as running, broken_ the user names whose disk
  // folder cannot be opened.
  std::set<std::string> active_, broken_;
  std::vector<std::string> mdns_, pdbedit_input_;
  // When set, answers first (a failing program).
  std::function<std::optional<sutils::CmdOutput>(const sutils::Command&)> fail_;
  SAMBA& samba = SAMBA::Instance();
};

TEST_F(SambaTest, TheFilesOfATableOfStores) {
  // Each case gives the settings, pools and users to rebuild from and the exact files to expect.
  // Sections follow the spaces first and the pools second: two spaces on pools A and B give four
  // sections in the order 个人空间-A, 个人空间-B, 公共空间-A, 公共空间-B. Empty settings lead to the protocol
  // "NT1" and multi-channel "no".
  struct Case {
    std::string name;
    SAMBACommonConf conf;
    int distro;
    std::vector<std::pair<std::string, std::string>> pools;
    // In the last case the label "B%U" would put a percent sign, which Samba expands, into a share
    // name, so only "S-A" remains of the two pools. The folder "100%" is dropped for its path
    // although its name "pct" is fine, and "/ufi/nowhere" because it leads to no pool.
    std::vector<std::pair<std::string, json>> users;  // "samba" users: login, ext
    std::string global;
    std::map<std::string, std::string> files;  // login file -> text
  } cases[] = {
      {"no stored settings", {}, 0, {}, {}, Global("NT1", "no"), {}},
      {"SMB3 with multi-channel", {"SMB3", true}, 2, {}, {}, Global("SMB3", "yes"), {}},
      {"a main login sharing two spaces on two pools",
       {"SMB2", false},
       0,
       {{"pool-a01", "A"}, {"pool-b02", "B"}},
       {{"alice", {{"isPrimary", true}, {"shareNamespaces", {Space("main", "个人空间"), Space("common", "公共空间")}}}}},
       Global("SMB2", "no"),
       {{"alice.smb.conf", Share("alice", "/home/alice/main/pool-a01", "个人空间-A", false) +
                               Share("alice", "/home/alice/main/pool-b02", "个人空间-B", false) +
                               Share("alice", "/home/group/common/pool-a01", "公共空间-A", false) +
                               Share("alice", "/home/group/common/pool-b02", "公共空间-B", false)}}},
      {"on Debian 12 every share section names its modules",
       {},
       2,
       {{"syspool", "Data"}},
       {{"alice", {{"isPrimary", true}, {"shareNamespaces", {Space("main", "Personal Space")}}}},
        {"films", {{"isPrimary", false},
                   {"shareNamespaces", json::array()},
                   {"sambaShareUFIs", {Folder("/ufi/pool-raw/syspool/films", "Films")}}}}},
       Global("NT1", "no"),
       {{"alice.smb.conf", Share("alice", "/home/alice/main/syspool", "Personal Space-Data", true)},
        {"films.smb.conf", Share("films", "/home/alice/main/syspool/films", "Films", true)}}},
      {"disabled entries give no section, the file is still written",
       {},
       0,
       {{"syspool", "A"}},
       {{"alice", {{"isPrimary", true},
                   {"shareNamespaces", {Space("main", "个人空间", false)}},
                   {"sambaShareUFIs", {Folder("/ufi/pool-raw/syspool/x", "X", false)}}}}},
       Global("NT1", "no"),
       {{"alice.smb.conf", ""}}},
      {"a missing or broken ext gives no file",
       {},
       0,
       {{"syspool", "A"}},
       {{"noext", nullptr}, {"broken", "not a record"}, {"badlist", {{"shareNamespaces", 7}}}},
       Global("NT1", "no"),
       {}},
      {"names and folders that would change the file are left out",
       {},
       0,
       {{"syspool", "A"}, {"pool-b02", "B%U"}},
       {{"alice", {{"isPrimary", false},
                   {"shareNamespaces", {Space("main", "S")}},
                   {"sambaShareUFIs", {Folder("/ufi/pool-raw/syspool/a", "x]y"), Folder("/ufi/pool-raw/syspool/b", "a/b"),
                                       Folder("/ufi/pool-raw/syspool/c", "l\nf"),
                                       Folder("/ufi/pool-raw/syspool/100%", "pct"),
                                       Folder("/ufi/nowhere", "bad ufi"), Folder("/ufi/pool-raw/syspool/ok", "ok")}}}}},
       Global("NT1", "no"),
       {{"alice.smb.conf", Share("alice", "/home/alice/main/syspool", "S-A", false) +
                               Share("alice", "/home/alice/main/syspool/ok", "ok", false)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the users of the previous case go first. The folder
    // /etc/samba is deliberately not emptied: the login files of the previous case must disappear
    // through Init alone.
    for (const auto& v : store_->All()) ASSERT_TRUE(store_->Delete(v.User));
    for (const auto& [login, ext] : c.users) PutUser("samba", login, ext);
    conf_ = c.conf;
    pools_ = c.pools;
    osentity::LinuxDistro = c.distro;
    // A file of an earlier login does not survive the rebuild; a folder of that name stays.
    ASSERT_TRUE(sutils::MkdirAll(sutils::RootPath("/etc/samba/keep.smb.conf"), 0755));
    std::ofstream(sutils::RootPath("/etc/samba/gone.smb.conf")) << "[gone]\n";
    ASSERT_TRUE(samba.Init());
    EXPECT_EQ(File("/etc/samba/smb.conf"), c.global);
    EXPECT_EQ(Mode("/etc/samba/smb.conf"), 0664u);
    std::set<std::string> want;
    for (const auto& [name, text] : c.files) {
      want.insert(name);
      EXPECT_EQ(File("/etc/samba/" + name), text) << name;
      EXPECT_EQ(Mode("/etc/samba/" + name), 0664u) << name;
    }
    // Compares the whole set, so gone.smb.conf or a file for a user without a usable ext would
    // fail here.
    EXPECT_EQ(LoginFiles(), want);
    EXPECT_TRUE(stdfs::is_directory(sutils::RootPath("/etc/samba/keep.smb.conf")));
  }
}

TEST_F(SambaTest, TheDaemonsAreReloadedWhileTheyRunRestartedOtherwiseAndStoppedWithoutLogins) {
  ASSERT_TRUE(samba.Init());
  // Without any login there is nothing to serve, so Init stops both daemons and does not ask first
  // whether they run.
  EXPECT_EQ(recorder_.Lines(), (std::vector<std::string>{"systemctl stop --system smbd", "systemctl stop --system nmbd"}));
  // Init announces "samba" even without logins and withdraws "TimeMachine", as there is no disk.
  EXPECT_EQ(mdns_, (std::vector<std::string>{"add samba _smb._tcp 445 {}", "del TimeMachine"}));

  // One login is enough to keep the daemons wanted, even though its list of spaces is empty.
  PutUser("samba", "alice", {{"isPrimary", true}, {"shareNamespaces", json::array()}});
  struct Case {
    // The units that count as running, followed by the exact commands in order. A reload needs
    // both daemons; if either is down, both are restarted. With smbd down, nmbd is not even asked
    // about. Each restart follows a reset-failed, which clears systemd's failed state and start
    // counter, so earlier failures do not block the start.
    std::set<std::string> active;
    std::vector<std::string> calls;
  } cases[] = {
      {{"smbd", "nmbd"},
       {"systemctl is-active --system smbd", "systemctl is-active --system nmbd", "smbcontrol all reload-config"}},
      {{"smbd"},
       {"systemctl is-active --system smbd", "systemctl is-active --system nmbd", "systemctl reset-failed smbd",
        "systemctl restart --system smbd", "systemctl reset-failed nmbd", "systemctl restart --system nmbd"}},
      {{},
       {"systemctl is-active --system smbd", "systemctl reset-failed smbd", "systemctl restart --system smbd",
        "systemctl reset-failed nmbd", "systemctl restart --system nmbd"}},
  };
  for (const auto& c : cases) {
    // The recorder still holds the commands of Init or of the previous case, and the comparison
    // below is for the full list.
    recorder_.Clear();
    active_ = c.active;
    ASSERT_TRUE(samba.ReloadSrv());
    EXPECT_EQ(recorder_.Lines(), c.calls);
  }
  // A failing reload of the running daemons is the reload's error.
  active_ = {"smbd", "nmbd"};
  // Only smbcontrol fails; both units still report as running, so the reload takes the smbcontrol
  // path and does not fall back to a restart.
  fail_ = [](const sutils::Command& c) -> std::optional<sutils::CmdOutput> {
    if (c.program == "smbcontrol") return CommandRecorder::Failure(1, "Can't find pid for destination 'all'\n");
    return std::nullopt;
  };
  auto st = samba.ReloadSrv();
  ASSERT_FALSE(st);
  // The program's error output becomes the message unchanged, its line break included.
  EXPECT_EQ(st.error().msg, "Can't find pid for destination 'all'\n");
}

TEST_F(SambaTest, PasswordEntriesTakeThePasswordOnStandardInputOnly) {
  // Time Machine logins are served by Samba as well, so both types need a password entry and go
  // through the same two commands.
  for (std::string type : {"samba", "netatalk"}) {
    SCOPED_TRACE(type);
    recorder_.Clear();
    pdbedit_input_.clear();
    auto v = ShareFS().AddVuser(kAlice, type, "tm." + type, "s3cret pw", true, "/ufi/pool-raw/syspool", nullptr);
    ASSERT_TRUE(v) << v.error().msg;
    auto lines = recorder_.Lines();
    std::vector<std::string> pdbedit;
    for (const auto& l : lines) {
      // Checks every recorded command, not just pdbedit, since arguments are visible to other
      // processes while a program runs.
      EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
      if (l.starts_with("pdbedit")) pdbedit.push_back(l);
    }
    // Guards the two indexes below. More than two are allowed because a reload can renew the
    // entries again.
    ASSERT_GE(pdbedit.size(), 2u);
    // An entry of the same name is removed first, so the one added next starts fresh.
    EXPECT_EQ(pdbedit[0], "pdbedit -x -u tm." + type);
    EXPECT_EQ(pdbedit[1], "pdbedit -a -u tm." + type + " -t");
    ASSERT_FALSE(pdbedit_input_.empty());
    // With -t, pdbedit reads the password from standard input and then its repetition, hence the
    // same line twice.
    EXPECT_EQ(pdbedit_input_[0], "s3cret pw\ns3cret pw\n");
  }
  // pdbedit's error output is the failure of the add; the removal never fails.
  fail_ = [](const sutils::Command& c) -> std::optional<sutils::CmdOutput> {
    if (c.program == "pdbedit") return CommandRecorder::Failure(1, "Failed to add entry for user x.\n");
    return std::nullopt;
  };
  const Vuser v{"samba", kAlice, "x", "pw", "/ufi/pool-raw/syspool", nullptr, true};
  EXPECT_EQ(KeyOf(samba.AddVuser(v)), "Failed to add entry for user x.\n");
  // pdbedit still fails at this point, yet the removal reports success, so a missing password
  // entry cannot keep a login from being deleted.
  EXPECT_TRUE(samba.DelVuser(v));
}

TEST_F(SambaTest, TimeMachineDisksKeepTheirIndexAndTheRecordGoesWithTheLastDisk) {
  // The order of these calls sets the disks' numbers: tm0 is 0, tm1 is 1 and tm2 is 2. The
  // disabled tmoff is not served at all.
  PutUser("netatalk", "tm0", nullptr, true, "/ufi/pool-raw/syspool/mac");
  PutUser("netatalk", "tm1", nullptr, true, "/ufi/pool-raw/syspool", UGN{"bob", "bob", "main"});
  PutUser("netatalk", "tm2", nullptr, true, "/ufi/pool-raw/syspool/backups");
  PutUser("netatalk", "tmoff", nullptr, false);
  // Makes tm1's folder fail to open, as bob owns it.
  broken_ = {"bob"};
  osentity::LinuxDistro = 2;
  ASSERT_TRUE(samba.Init());
  EXPECT_EQ(LoginFiles(), (std::set<std::string>{"tm0.smb.conf", "tm2.smb.conf"}));
  EXPECT_EQ(File("/etc/samba/tm0.smb.conf"), TimeMachine("tm0", "/home/alice/main/syspool/mac", true));
  EXPECT_EQ(File("/etc/samba/tm2.smb.conf"), TimeMachine("tm2", "/home/alice/main/syspool/backups", true));
  EXPECT_EQ(Mode("/etc/samba/tm2.smb.conf"), 0664u);
  // Init announces "samba" first, so the disks' record is the second entry.
  ASSERT_EQ(mdns_.size(), 2u);
  // The failed tm1 leaves a gap: tm2 stays "dk2" and does not move up to "dk1", so a disk keeps
  // its key when another one fails.
  EXPECT_EQ(mdns_[1], "add TimeMachine _adisk._tcp 445 " +
                          json({{"dk0", "adVN=tm0 Time Machine,adVF=0x82"},
                                {"dk2", "adVN=tm2 Time Machine,adVF=0x82"},
                                {"sys", "waMa=0,adVF=0x100"}})
                              .dump());
  // Every served login's password entry is renewed, the broken one's too.
  std::vector<std::string> adds;
  for (const auto& l : recorder_.Lines())
    if (l.starts_with("pdbedit -a")) adds.push_back(l);
  // tm1 has no file but still gets its password entry, while the disabled tmoff gets none.
  EXPECT_EQ(adds, (std::vector<std::string>{"pdbedit -a -u tm0 -t", "pdbedit -a -u tm1 -t", "pdbedit -a -u tm2 -t"}));

  // No disk left but a Samba login: "TimeMachine" is withdrawn, "samba" stays.
  for (std::string u : {"tm0", "tm1", "tm2", "tmoff"}) ASSERT_TRUE(store_->Delete(u));
  PutUser("samba", "alice", {{"isPrimary", true}, {"shareNamespaces", json::array()}});
  mdns_.clear();
  ASSERT_TRUE(samba.ReloadSrv());
  // The full list is compared, so this also shows that a plain reload does not announce "samba" a
  // second time; Init did that.
  EXPECT_EQ(mdns_, std::vector<std::string>{"del TimeMachine"});
  // After the last login the daemons stop; "samba" is still not withdrawn.
  ASSERT_TRUE(store_->Delete("alice"));
  mdns_.clear();
  recorder_.Clear();
  ASSERT_TRUE(samba.ReloadSrv());
  EXPECT_EQ(mdns_, std::vector<std::string>{"del TimeMachine"});
  EXPECT_EQ(recorder_.Lines(), (std::vector<std::string>{"systemctl stop --system smbd", "systemctl stop --system nmbd"}));
  EXPECT_TRUE(LoginFiles().empty());
}

TEST_F(SambaTest, CleaningRemovesTheGeneratedFilesOnly) {
  PutUser("samba", "alice", {{"isPrimary", true}, {"shareNamespaces", json::array()}});
  ASSERT_TRUE(samba.ReloadSrv());
  // Makes sure that there is a login file to remove, otherwise the check after the cleaning would
  // prove nothing.
  ASSERT_EQ(LoginFiles(), std::set<std::string>{"alice.smb.conf"});
  ASSERT_TRUE(sutils::MkdirAll(sutils::RootPath("/etc/netatalk"), 0755));
  // Stands for a file of another service: CleanAll covers Netatalk's configuration as well as
  // Samba's login files, but leaves the global smb.conf.
  std::ofstream(sutils::RootPath("/etc/netatalk/afp.conf")) << "[Global]\n";
  ShareFS().CleanAll();
  EXPECT_TRUE(LoginFiles().empty());
  EXPECT_NE(File("/etc/samba/smb.conf"), "<none>");
  EXPECT_EQ(File("/etc/netatalk/afp.conf"), "<none>");
}

TEST(SambaRecordsTest, TheJsonOfTheSettingsAndTheExt) {
  // The two empty lists are written differently: a space's list appears as "shareList":[], while
  // an empty SambaShareUFIs leaves its key out altogether.
  ShareExt ext{true, {{"alice", "alice", "main", "个人空间", true, {}}}, {}};
  EXPECT_EQ(json(ext), json::parse(R"({"isPrimary":true,"shareNamespaces":[{"username":"alice","groupname":"alice",
            "namespace":"main","sambaName":"个人空间","enabled":true,"shareList":[]}]})"));
  ext.SambaShareUFIs.push_back({"alice", "alice", "main", "Films", "/ufi/pool-raw/syspool/films", true});
  // With a folder added, the record goes to JSON and back and must come out equal, which covers
  // the key that the text above does not show.
  EXPECT_EQ(json(ext).get<ShareExt>(), ext);
  // Unset settings keep an empty protocol in JSON; "NT1" appears only when the configuration file
  // is written.
  EXPECT_EQ(json(SAMBACommonConf{}), json::parse(R"({"minProtocol":"","enableServerMultiChannelSupport":false})"));
  // safe is the wider test: it refuses the percent sign and control characters, 0x7f included. A
  // share name must pass it and also be non-empty and free of brackets and slashes, so "a/b" is
  // safe as a value but not as a name. UTF-8 names and inner spaces pass both.
  struct Case {
    std::string text;
    bool safe, share;
  } cases[] = {
      {"Films", true, true},   {"个人空间-A", true, true}, {"", true, false},     {"a%b", false, false},
      {"a\nb", false, false},  {"a\tb", false, false},     {"[x", true, false},   {"x]", true, false},
      {"a/b", true, false},    {"a b", true, true},        {"a\x7f", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSafeSmbValue(c.text), c.safe) << c.text;
    EXPECT_EQ(IsValidSmbShareName(c.text), c.share) << c.text;
  }
}

}  // namespace
}  // namespace tvl::core::fsshare
