// The files that the NFS, FTP and DLNA share types write for their daemons, for small
// stores in memory, with a recorder in place of systemctl and pidof (db_load is the
// real one). Each case has a sandbox root of its own.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/sutils/fileio.h"
#include "common/sutils/root.h"
#include "core/internal/log/log.h"
#include "core/modules/tvlcore/internal/application/fs-share/daemon_env.h"
#include "core/modules/tvlcore/internal/application/fs-share/daemon_files.h"
#include "core/modules/tvlcore/internal/application/fs-share/env.h"
#include "core/modules/tvlcore/internal/application/fs-share/implementations.h"
#include "core/modules/tvlcore/internal/application/fs-share/testing/daemon_fakes.h"
#include "core/modules/tvlcore/internal/application/fs-share/testing/fakes.h"

namespace tvl::core::fsshare {
namespace {

namespace stdfs = std::filesystem;
using testing::CommandRecorder;

// Folder builds its paths under /home/<user>/main, which matches the third value of both owners
// here. An owner with another third value would not fit the host paths the cases expect.
const UGN kAlice{"alice", "", "main"};
const UGN kBob{"bob", "", "main"};

// The lines of a file that are settings: neither blank nor a comment.
std::vector<std::string> SettingsLines(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  // getline also yields a last line without a line feed, so the closing "wide_links=no" of
  // minidlna.conf is still counted.
  for (std::string line; std::getline(in, line);) {
    auto t = sutils::TrimSpace(line);
    if (t.empty() || t[0] == '#') continue;
    // The trimmed copy only decides whether the line counts. The line itself is kept with its
    // indentation, so expected values need their leading tabs, as in "\tNFS_Port = 2049;".
    out.push_back(line);
  }
  return out;
}

// An export as ganesha.conf holds it.
std::string Export(int id, const std::string& path, const std::string& pseudo) {
  // The text is compared byte for byte, comments, tabs and blank lines included. It ends with an
  // empty line, so the expected text for several exports is simply Export(100, ...) + Export(101,
  // ...).
  return "EXPORT\n{\n\t## Export Id (mandatory, each EXPORT must have a unique Export_Id)\n\tExport_Id = " +
         std::to_string(id) + ";\n\n\t## Exported path (mandatory)\n\tPath = '" + path +
         "';\n\n\t## Pseudo Path (required for NFSv4 or if mount_path_pseudo = true)\n\tPseudo = '" + pseudo +
         "';\n\n\t## Restrict the protocols that may use this export.  This cannot allow\n\t## access that is denied "
         "in NFS_CORE_PARAM.\n\tProtocols = 3,4;\n\n\t## Access type for clients.  Default is None, so some access "
         "must be\n\t## given. It can be here, in the EXPORT_DEFAULTS, or in a CLIENT block\n\tAccess_Type = RW;\n\n"
         "\t## Exporting FSAL\n\tFSAL {\n\t\tName = VFS;\n\t}\n}\n\n";
}

// What SettingsLines must return for the part of ganesha.conf before the first export. Order and
// tabs count; the comments of that header are not checked.
const std::vector<std::string> kHeaderSettings = {
    "NFS_CORE_PARAM {",        "\tmount_path_pseudo = true;", "\tProtocols = 3,4,9P;", "\tNFS_Port = 2049;",
    "\tMNT_Port = 2050;",      "\tNLM_Port = 2051;",          "\tRquota_Port = 875;",  "}",
    "EXPORT_DEFAULTS {",       "\tAccess_Type = RW;",         "\tSquash = all_squash;", "}",
    "LOG {",                   "\tDefault_Log_Level = WARN;", "}",
};

// Runs the share types against a temporary root, a store in memory and recorded commands. A case
// fills the store with Put, sets the answers through active_, pidof_, db_load_fails_ or uuid_,
// calls ReloadSrv, Init or CleanAll, and then compares the files, their modes, the log and the
// exact list of commands.
class DaemonFilesTest : public ::testing::Test {
 protected:
  // Collects log text by appending, so a case can note the length before a step and look only at
  // what came after it. Write and Logged both take mu, so a reader never meets a half-finished
  // append.
  struct Lines : log::LineSink {
    std::mutex mu;
    std::string text;
    void Write(std::string_view e) override {
      std::lock_guard lk(mu);
      text += e;
    }
  };

  void SetUp() override {
    char t[] = "/tmp/share-daemons.XXXXXX";
    // mkdtemp replaces the six X in place, which is why the template is a writable array and not a
    // pointer to a literal.
    ASSERT_NE(::mkdtemp(t), nullptr);
    root_ = t;
    // From here RootPath turns an appliance path such as /etc/minidlna.conf into one below root_.
    // The daemon files therefore carry root_ in the paths they mention, and the expected texts
    // have to add it.
    scoped_root_.emplace(root_);
    ShareEnv env;
    env.store = store_;
    env.run = recorder_.Runner();
    scoped_share_.emplace(std::move(env));
    DaemonEnv denv;
    // The lambda reads uuid_ at each call, so a case can change the member after SetUp and reload
    // to see the effect.
    denv.uuid = [this]() -> Result<std::string> { return uuid_; };
    denv.board_name = []() -> Result<std::string> { return std::string("TVL-Box"); };
    denv.interfaces = []() -> Result<std::vector<std::string>> { return std::vector<std::string>{"eth0", "eth1"}; };
    // Shared with the fixture, so a case can look at the stored ids with Peek as well as at the
    // ids in ganesha.conf.
    denv.export_ids = ids_;
    scoped_daemon_.emplace(std::move(denv));
    auto lines = std::make_unique<Lines>();
    // The raw pointer is taken before the ownership moves to the log core. It stays usable until
    // TearDown swaps the sink back.
    lines_ = lines.get();
    saved_sink_ = log::Core().SetSink(std::move(lines));
  }
  void TearDown() override {
    // The sink handed back by this call is the fixture's Lines object, which dies with the
    // statement. Logged must not be called after this point.
    log::Core().SetSink(std::move(saved_sink_));
    // The scopes end in the reverse order of SetUp, and the folder is deleted only when nothing
    // maps paths into it any more.
    scoped_daemon_.reset();
    scoped_share_.reset();
    scoped_root_.reset();
    std::error_code ec;
    // The overload with an error code does not throw, so a leftover that cannot be deleted does
    // not fail the case.
    stdfs::remove_all(root_, ec);
  }

  // systemctl is-active answers from active_, pidof with pidof_; db_load runs for real.
  sutils::CmdOutput Answer(const sutils::Command& c) {
    // The failure is answered before the real program could run, so a case with db_load_fails_ set
    // gets no database from it.
    if (c.program == "db_load") {
      if (db_load_fails_) return CommandRecorder::Failure(1, "db_load: unexpected end of input data or key/data pair\n");
      return sutils::RunCmdWithRes(c);
    }
    if (c.program == "pidof") return pidof_;
    // The check for empty arguments has to come first, since args[0] of an empty list is
    // undefined. Exit status 3 is what systemctl is-active gives for a unit that is not running.
    if (!c.args.empty() && c.args[0] == "is-active") {
      return active_ ? CommandRecorder::Success("active\n") : CommandRecorder::Failure(3, "", "inactive\n");
    }
    // Restart, stop, reset-failed and daemon-reload succeed without touching active_. A restart
    // therefore does not make a later is-active say "active"; the case sets that itself.
    return CommandRecorder::Success();
  }

  // Writes straight to the store and skips AddVuser with its checks, so records that AddVuser
  // would refuse can still be fed to a reload. A failed ASSERT here ends only this helper, not the
  // case that called it.
  void Put(std::string type, const UGN& ugn, std::string user, std::string ufi, nlohmann::json ext,
           bool enabled = true, std::string password = "123456") {
    ASSERT_TRUE(store_->Put(Vuser{std::move(type), ugn, std::move(user), std::move(password), std::move(ufi),
                                  std::move(ext), enabled}));
  }
  // A folder of a user's main space on syspool, made; its host path.
  std::string Folder(const std::string& user, const std::string& name) {
    // This is where the ufi of the same name leads: Folder("alice", "films") stands for alice's
    // /ufi/pool-raw/syspool/films.
    std::string p = root_ + "/home/" + user + "/main/syspool/" + name;
    stdfs::create_directories(p);
    return p;
  }
  // Takes an appliance path and maps it into the root. A file that cannot be read gives
  // "<missing>", which keeps it apart from an empty file and shows up in the failure text.
  std::string Read(std::string_view app) {
    auto r = sutils::ReadFile(sutils::RootPath(app));
    return r ? *r : "<missing>";
  }
  bool Exists(std::string_view app) { return stdfs::exists(sutils::RootPath(app)); }
  // Takes a host path, unlike Read and Exists, so callers pass RootPath(...) or the result of
  // Folder. A failed stat gives 0, which matches none of the expected modes.
  mode_t Mode(const std::string& host) {
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  std::string Logged() {
    std::lock_guard lk(lines_->mu);
    return lines_->text;
  }

  std::string root_;
  std::optional<sutils::ScopedRoot> scoped_root_;
  std::shared_ptr<testing::MemoryStore> store_ = std::make_shared<testing::MemoryStore>();
  std::shared_ptr<testing::MemoryExportIds> ids_ = std::make_shared<testing::MemoryExportIds>();
  // The lambda holds only this and reads the answers when a command arrives. That is why they may
  // be declared below it and changed in the middle of a case.
  CommandRecorder recorder_{[this](const sutils::Command& c) { return Answer(c); }};
  std::optional<ScopedShareEnv> scoped_share_;
  std::optional<ScopedDaemonEnv> scoped_daemon_;
  // False sends an NFS reload down the restart path; true sends it to pidof and the signal.
  bool active_ = false;
  bool db_load_fails_ = false;
  // By default pidof finds nothing, which it reports with exit status 1 and no output.
  sutils::CmdOutput pidof_ = CommandRecorder::Failure(1, "");
  // The last four characters, in upper case, become the end of the DLNA server name: ab12 gives
  // TVL-Box-AB12.
  std::string uuid_ = "7f3c9e21-5a4b-4c1d-9e8f-00112233ab12";
  Lines* lines_ = nullptr;
  std::unique_ptr<log::LineSink> saved_sink_;
};

// Splits ganesha.conf into its header's settings and the exports after it.
std::pair<std::vector<std::string>, std::string> SplitGanesha(const std::string& text) {
  // The line feed after EXPORT keeps the search from stopping at "EXPORT_DEFAULTS {" in the
  // header. Without an export find gives npos, so the whole text counts as header and the second
  // part is empty.
  const size_t at = text.find("EXPORT\n{");
  const std::string head = text.substr(0, at);
  return {SettingsLines(head), at == std::string::npos ? "" : text.substr(at)};
}

// The first three commands bring up a daemon that is not running. The fourth follows when enabled
// users exist but none of them could be exported. reset-failed comes before the restart because
// systemd may refuse to start a unit that failed too often.
const std::vector<std::string> kRestartThenStop = {"systemctl is-active --system nfs-ganesha",
                                                   "systemctl reset-failed nfs-ganesha",
                                                   "systemctl restart --system nfs-ganesha",
                                                   "systemctl stop --system nfs-ganesha"};

TEST_F(DaemonFilesTest, NfsExportsTheServedUsersInStoreOrder) {
  const std::string films = Folder("alice", "films"), music = Folder("bob", "music");
  Put("nfs", kAlice, "EXPFILMS", "/ufi/pool-raw/syspool/films", {{"mountPoint", "/films"}});
  Put("nfs", kAlice, "EXPCLOUD", "/ufi/alipan/a1b2c3d4/docs", {{"mountPoint", "/docs"}});
  Put("nfs", kBob, "EXPMUSIC", "/ufi/pool-raw/syspool/music", {{"mountPoint", "/music"}});
  Put("nfs", kBob, "EXPOFF", "/ufi/pool-raw/syspool/music", {{"mountPoint", "/off"}}, false);
  ASSERT_TRUE(NFS::Instance().ReloadSrv());
  const std::string text = Read(kGaneshaConf);
  auto [head, exports] = SplitGanesha(text);
  EXPECT_EQ(head, kHeaderSettings);
  // The cloud folder and the disabled user take no id, so bob's music follows films directly: 100,
  // then 101.
  EXPECT_EQ(exports, Export(100, films, "/films") + Export(101, music, "/music"));
  EXPECT_NE(Logged().find("不支持此类型存储"), std::string::npos) << Logged();
  EXPECT_EQ(Mode(sutils::RootPath(kGaneshaConf)), 0664);
  // Folder creates directories under the process umask, so the open mode comes from the reload.
  // With Squash = all_squash clients act as the anonymous user, who needs these rights to write.
  EXPECT_EQ(Mode(films), 0777);
  // Not running: restarted, and it stays up.
  EXPECT_EQ(recorder_.Lines(), std::vector<std::string>(kRestartThenStop.begin(), kRestartThenStop.end() - 1));
}

TEST_F(DaemonFilesTest, NfsLeavesOutEveryUserItCannotExport) {
  Folder("alice", "films");
  // Each row is one stored user that must give no export. The quote row shows why such values are
  // dropped: "/f';Path='/" inside Pseudo = '...' would read as Pseudo = '/f';Path='/'; and so add
  // a second setting. A line feed or a quote in the folder would break the block in the same way.
  struct Case {
    std::string name, ufi;
    nlohmann::json ext;
    UGN ugn;
    std::string logged;  // "" none
  } cases[] = {
      {"no ext", "/ufi/pool-raw/syspool/films", nullptr, kAlice, ""},
      {"ext not a record", "/ufi/pool-raw/syspool/films", "films", kAlice, "nfs服务参数不合法"},
      {"mount point not a text", "/ufi/pool-raw/syspool/films", {{"mountPoint", 7}}, kAlice, "nfs服务参数不合法"},
      {"no owner", "/ufi/pool-raw/syspool/films", {{"mountPoint", "/f"}}, UGN{"", "", "main"}, "nfs服务参数不合法"},
      {"no folder", "", {{"mountPoint", "/f"}}, kAlice, "nfs服务参数不合法"},
      {"bad ufi", "films", {{"mountPoint", "/f"}}, kAlice, "nfs服务的ufi错误"},
      {"cloud drive", "/ufi/baiduyun/b1/films", {{"mountPoint", "/f"}}, kAlice, "不支持此类型存储"},
      {"pool without a host path", "/ufi/pool-trash/syspool/films", {{"mountPoint", "/f"}}, kAlice,
       "nfs服务的ufi错误"},
      {"quote in the mount point", "/ufi/pool-raw/syspool/films", {{"mountPoint", "/f';Path='/"}}, kAlice,
       "nfs服务参数不合法"},
      {"line feed in the mount point", "/ufi/pool-raw/syspool/films", {{"mountPoint", "/f\n}"}}, kAlice,
       "nfs服务参数不合法"},
      {"quote in the folder", "/ufi/pool-raw/syspool/it's", {{"mountPoint", "/f"}}, kAlice, "nfs服务参数不合法"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)store_->Delete("EXP");
    Put("nfs", c.ugn, "EXP", c.ufi, c.ext);
    recorder_.Clear();
    // The log only grows, so the text beyond this length belongs to the current row.
    const std::string before = Logged();
    // A user that cannot be exported is logged and skipped; the reload as a whole still succeeds.
    EXPECT_TRUE(NFS::Instance().ReloadSrv());
    auto [head, exports] = SplitGanesha(Read(kGaneshaConf));
    EXPECT_EQ(head, kHeaderSettings);
    EXPECT_EQ(exports, "");
    const std::string logged = Logged().substr(before.size());
    if (c.logged.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
      EXPECT_NE(logged.find("ERRO"), std::string::npos) << logged;
    }
    // Restarted with nothing to export, then stopped.
    EXPECT_EQ(recorder_.Lines(), kRestartThenStop);
  }
  // Without any enabled user nothing is written and the daemon stops.
  ASSERT_TRUE(NFS::Instance().CleanAll());
  // CleanAll leaves ganesha.conf in place with its header settings, whereas the FTP and DLNA types
  // remove their files. The text is kept to show below that a reload with only a disabled user
  // does not rewrite it.
  const std::string header = Read(kGaneshaConf);
  EXPECT_EQ(SplitGanesha(header).first, kHeaderSettings);
  ASSERT_TRUE(store_->Delete("EXP"));
  Put("nfs", kAlice, "EXPOFF", "/ufi/pool-raw/syspool/films", {{"mountPoint", "/f"}}, false);
  recorder_.Clear();
  EXPECT_TRUE(NFS::Instance().ReloadSrv());
  // With no enabled user the reload stops the daemon at once, without is-active or a restart.
  // Compare the rows above, where an enabled but unusable user leads through all of
  // kRestartThenStop.
  EXPECT_EQ(recorder_.Lines(), std::vector<std::string>{"systemctl stop --system nfs-ganesha"});
  EXPECT_EQ(Read(kGaneshaConf), header);
}

TEST_F(DaemonFilesTest, NfsSignalsARunningGaneshaAndReportsWhyItCannot) {
  Folder("alice", "films");
  Put("nfs", kAlice, "EXPFILMS", "/ufi/pool-raw/syspool/films", {{"mountPoint", "/films"}});
  active_ = true;
  // The message is compared by its start, because what follows "无法解析 PID: " differs with the
  // output that could not be parsed. Two PIDs, an empty line and a word all count as unreadable.
  struct Case {
    sutils::CmdOutput pidof;
    std::string want;
  } cases[] = {
      {CommandRecorder::Failure(1, ""), "无法获取 ganesha.nfsd 的 PID: exit status 1"},
      {CommandRecorder::Success("4242 4243\n"), "无法解析 PID: "},
      {CommandRecorder::Success("\n"), "无法解析 PID: "},
      {CommandRecorder::Success("ganesha\n"), "无法解析 PID: "},
      // A number that is no process of this appliance is not signalled.
      {CommandRecorder::Success("1\n"), "发送 SIGHUP 信号失败: process 1 is not of this sandbox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    pidof_ = c.pidof;
    recorder_.Clear();
    auto st = NFS::Instance().ReloadSrv();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().msg.starts_with(c.want)) << st.error().msg;
    // The list ends with pidof: the signal is no command and so is not recorded, and a failure
    // does not fall back to a restart.
    EXPECT_EQ(recorder_.Lines(),
              (std::vector<std::string>{"systemctl is-active --system nfs-ganesha", "pidof ganesha.nfsd"}));
  }
}

TEST_F(DaemonFilesTest, NfsExportIdsStayWithTheirExports) {
  for (const char* f : {"a", "b", "c", "d"}) Folder("alice", f);
  // The user name doubles as folder name and mount point, so put("a") exports the folder a as
  // "/a". The ids lambda relies on this and on names of one letter.
  auto put = [&](const std::string& user, bool enabled = true) {
    Put("nfs", kAlice, user, "/ufi/pool-raw/syspool/" + user, {{"mountPoint", "/" + user}}, enabled);
  };
  auto ids = [&] {
    std::map<std::string, int> out;
    const std::string text = Read(kGaneshaConf);
    // The search text includes " = " so that it skips the comment in each block, which also
    // contains Export_Id.
    for (size_t at = text.find("Export_Id = "); at != std::string::npos; at = text.find("Export_Id = ", at + 1)) {
      // 12 is the length of "Export_Id = "; atoi stops at the semicolon. In the lines below, 11 is
      // the length of "Pseudo = '/", so substr picks the single letter of the mount point that
      // follows this id.
      int id = std::atoi(text.c_str() + at + 12);
      size_t p = text.find("Pseudo = '/", at);
      out[text.substr(p + 11, 1)] = id;
    }
    return out;
  };
  put("a");
  put("b");
  put("c");
  ASSERT_TRUE(NFS::Instance().ReloadSrv());
  EXPECT_EQ(ids(), (std::map<std::string, int>{{"a", 100}, {"b", 101}, {"c", 102}}));
  // The first goes, then a fourth comes and the second is disabled for a while.
  ASSERT_TRUE(store_->Delete("a"));
  ASSERT_TRUE(NFS::Instance().ReloadSrv());
  // b and c keep 101 and 102 although b is now the first export. Numbering by position would have
  // given them 100 and 101.
  EXPECT_EQ(ids(), (std::map<std::string, int>{{"b", 101}, {"c", 102}}));
  put("d");
  put("b", false);
  ASSERT_TRUE(NFS::Instance().ReloadSrv());
  // d gets 103: neither the 100 that a left behind nor the 101 of b, which is only disabled, is
  // given to it.
  EXPECT_EQ(ids(), (std::map<std::string, int>{{"c", 102}, {"d", 103}}));
  put("b");
  ASSERT_TRUE(NFS::Instance().ReloadSrv());
  EXPECT_EQ(ids(), (std::map<std::string, int>{{"b", 101}, {"c", 102}, {"d", 103}}));
  // The stored ids have dropped the deleted a, while b came back with the id it had before it was
  // disabled.
  EXPECT_EQ(ids_->Peek().ids, (std::map<std::string, int64_t>{{"b", 101}, {"c", 102}, {"d", 103}}));
}

TEST_F(DaemonFilesTest, NfsAndDlnaCheckTheFoldersOfANewUser) {
  // For nfs the folder is the ufi, for dlna the list "ufis" in ext. An empty list is accepted, a
  // missing one or a plain text is not. One bad entry refuses the whole user, even beside a good
  // one, while a reload only skips such an entry.
  struct Case {
    std::string type, ufi;
    nlohmann::json ext;
    std::string want;
  } cases[] = {
      {"nfs", "/ufi/pool-raw/syspool/films", nullptr, "ok"},
      {"nfs", "/ufi/usb/u1/films", nullptr, "ok"},
      {"nfs", "/ufi/pool-sandbox/syspool/x", nullptr, "ok"},
      {"nfs", "films", nullptr, "error.common.param_err"},
      {"nfs", "/ufi/google-drive/g1/films", nullptr, "error.common.unsupported_storage_type"},
      {"dlna", "", {{"ufis", {"/ufi/pool-raw/syspool/a", "/ufi/smb-client/s1/b", "/ufi/ftp/f1/c"}}}, "ok"},
      {"dlna", "", {{"ufis", nlohmann::json::array()}}, "ok"},
      {"dlna", "", nullptr, "error.common.param_err"},
      {"dlna", "", {{"ufis", "/ufi/pool-raw/syspool/a"}}, "error.common.param_err"},
      {"dlna", "", {{"ufis", {"/ufi/pool-raw/syspool/a", "nope"}}}, "error.common.param_err"},
      {"dlna", "", {{"ufis", {"/ufi/raw-disk/d1/a", "/ufi/alipan/x/b"}}}, "error.common.unsupported_storage_type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.ufi + " " + c.ext.dump());
    Vuser v{c.type, kAlice, "NEW", "123456", c.ufi, c.ext, true};
    Status st = c.type == "nfs" ? NFS::Instance().AddVuser(v) : DLNA::Instance().AddVuser(v);
    EXPECT_EQ(st ? "ok" : st.error().i18n_key, c.want);
    if (!st) {
      // Both kinds of refusal share this reply code, so only the i18n key tells them apart.
      EXPECT_EQ(st.error().ReplyCode(), "A00500");
    }
  }
}

TEST_F(DaemonFilesTest, FtpWritesTheLoginsAndTheirFolders) {
  const std::string films = Folder("alice", "films"), music = Folder("bob", "music");
  // The passwords differ from the default of Put so that a mix-up between users would show. The
  // space in "p@ss word" is allowed because each value has a line of its own.
  Put("ftp", kAlice, "alice.101", "/ufi/pool-raw/syspool/films", nullptr, true, "135790");
  Put("ftp", kBob, "bob.102", "/ufi/pool-raw/syspool/music", nullptr, true, "p@ss word");
  Put("ftp", kBob, "bob.103", "/ufi/pool-raw/syspool/music", nullptr, false);
  // Left out: a folder without a host path, and values that would break a line.
  Put("ftp", kBob, "bob.104", "/ufi/alipan/a1/music", nullptr);
  // The line feed would split the password in two and shift each login and password after it. The
  // name in the next row would become a file outside user_conf, and the folder after that would
  // break the local_root line.
  Put("ftp", kBob, "bob.105", "/ufi/pool-raw/syspool/music", nullptr, true, "12\n34");
  Put("ftp", kBob, "../bob.106", "/ufi/pool-raw/syspool/music", nullptr);
  Put("ftp", kBob, "bob.107", "/ufi/pool-raw/syspool/mu\nsic", nullptr);
  // A file left from before goes.
  ASSERT_TRUE(WriteDaemonFile("/etc/vsftpd/user_conf/old.1", "local_root=/\n", 0664));
  ASSERT_TRUE(Vsftpd::Instance().ReloadSrv());

  // Logins and passwords take turns, one per line, the form that db_load -T reads as keys and
  // values.
  EXPECT_EQ(Read(kVsftpdLoginSource), "alice.101\n135790\nbob.102\np@ss word\n");
  // Starts with a line feed because it is appended to the local_root line, which has no end of its
  // own.
  const std::string user_conf = "\nftpd_banner=FTP Server\nvirtual_use_local_privs=YES\nchmod_enable=NO\n"
                                "anon_max_rate=0\nwrite_enable=YES\ndownload_enable=YES\n"
                                "anon_world_readable_only=NO\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
                                "force_dot_files=YES\n";
  EXPECT_EQ(Read("/etc/vsftpd/user_conf/alice.101"), "local_root=" + films + user_conf);
  EXPECT_EQ(Read("/etc/vsftpd/user_conf/bob.102"), "local_root=" + music + user_conf);
  std::vector<std::string> per_user;
  for (const auto& e : stdfs::directory_iterator(sutils::RootPath(kVsftpdUserConfDir)))
    per_user.push_back(e.path().filename().string());
  std::sort(per_user.begin(), per_user.end());
  // old.1 is gone and the users left out above have no file, so the reload clears the directory of
  // what it does not serve.
  EXPECT_EQ(per_user, (std::vector<std::string>{"alice.101", "bob.102"}));
  // The path has no .db at its end because pam_userdb adds that itself.
  EXPECT_EQ(Read(kVsftpdPam), fmt::format("auth required pam_userdb.so  db={0}/etc/vsftpd/vuser_list\n"
                                          "account required pam_userdb.so  db={0}/etc/vsftpd/vuser_list\n",
                                          root_));
  EXPECT_EQ(Read(kVsftpdPam).size(), 113 + 2 * root_.size());
  // userlist_enable is set below and userlist_deny is not, so by vsftpd's default the names in its
  // user list are refused before a password is asked.
  EXPECT_EQ(Read(kVsftpdUserList), "root\nlinaro\n");
  // Passive mode is off, so clients must use active mode. allow_writeable_chroot is needed because
  // the shared folders are set to 0777, and vsftpd otherwise refuses a login whose chroot
  // directory is writable.
  EXPECT_EQ(SettingsLines(Read(kVsftpdConf)),
            (std::vector<std::string>{"anonymous_enable=NO", "utf8_filesystem=YES", "local_enable=YES",
                                      "write_enable=YES", "local_umask=022", "dirmessage_enable=YES",
                                      "connect_from_port_20=NO", "pasv_enable=NO", "port_enable=YES", "listen=YES",
                                      "xferlog_enable=YES", "xferlog_std_format=YES",
                                      "xferlog_file=" + root_ + "/var/log/vsftpd.log",
                                      "user_config_dir=" + root_ + "/etc/vsftpd/user_conf", "chroot_local_user=YES",
                                      "allow_writeable_chroot=YES", "pam_service_name=vsftpd.vuser",
                                      "userlist_enable=YES", "tcp_wrappers=YES"}));
  // The database that PAM reads holds the same logins.
  auto dump = sutils::RunCmdWithRes(sutils::Cmd("db_dump", {"-p", sutils::RootPath(kVsftpdLoginDB)}));
  ASSERT_TRUE(dump.ok()) << dump.err;
  // db_dump -p prints key and value on lines of their own with a leading space. A hash database
  // has no useful order, so each pair is looked for separately.
  EXPECT_NE(dump.out.find(" alice.101\n 135790\n"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find(" bob.102\n p@ss word\n"), std::string::npos) << dump.out;

  // The two files that hold passwords are readable by their owner only; the settings are 0664 and
  // the shared folders open to everyone.
  struct ModeCase {
    std::string path;
    mode_t mode;
  } modes[] = {
      {sutils::RootPath(kVsftpdConf), 0664},        {sutils::RootPath(kVsftpdPam), 0664},
      {sutils::RootPath(kVsftpdUserList), 0664},    {sutils::RootPath("/etc/vsftpd/user_conf/bob.102"), 0664},
      {sutils::RootPath(kVsftpdLoginSource), 0600}, {sutils::RootPath(kVsftpdLoginDB), 0600},
      {films, 0777},                                {music, 0777},
  };
  for (const auto& m : modes) EXPECT_EQ(Mode(m.path), m.mode) << m.path;
  // db_load writes beside the database first, then it is moved into place.
  auto calls = recorder_.Lines();
  ASSERT_EQ(calls.size(), 3u);
  // Only the directory of the target is compared, since the name of the temporary file is not
  // fixed here.
  EXPECT_TRUE(calls[0].starts_with("db_load -T -t hash -f " + sutils::RootPath(kVsftpdLoginSource) + " " + root_ +
                                   "/etc/vsftpd/"))
      << calls[0];
  // No is-active comes first: unlike NFS, an FTP reload with users to serve goes straight to the
  // restart.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end()),
            (std::vector<std::string>{"systemctl reset-failed vsftpd", "systemctl restart --system vsftpd"}));

  // Every user gone: nothing is written any more and vsftpd stops.
  for (const auto& v : store_->All()) ASSERT_TRUE(store_->Delete(v.User));
  Put("ftp", kAlice, "alice.101", "/ufi/pool-raw/syspool/films", nullptr, false);
  recorder_.Clear();
  const std::string source = Read(kVsftpdLoginSource);
  ASSERT_TRUE(Vsftpd::Instance().ReloadSrv());
  EXPECT_EQ(recorder_.Lines(), std::vector<std::string>{"systemctl stop --system vsftpd"});
  EXPECT_EQ(Read(kVsftpdLoginSource), source);
  // The file of the deleted bob.102 stays, because a reload without enabled users stops the daemon
  // before any cleaning up.
  EXPECT_TRUE(Exists("/etc/vsftpd/user_conf/bob.102"));

  ASSERT_TRUE(Vsftpd::Instance().CleanAll());
  for (auto p : {kVsftpdUserConfDir, kVsftpdConf, kVsftpdPam, kVsftpdUserList, kVsftpdLoginSource, kVsftpdLoginDB})
    EXPECT_FALSE(Exists(p)) << p;
}

TEST_F(DaemonFilesTest, FtpEndsWithTheErrorOfDbLoad) {
  Folder("alice", "films");
  Put("ftp", kAlice, "alice.101", "/ufi/pool-raw/syspool/films", nullptr);
  db_load_fails_ = true;
  auto st = Vsftpd::Instance().ReloadSrv();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "db_load: unexpected end of input data or key/data pair\n");
  EXPECT_FALSE(Exists(kVsftpdLoginDB));
  // db_load is the only command, so a failure does not restart vsftpd.
  EXPECT_EQ(recorder_.Lines().size(), 1u);
}

TEST_F(DaemonFilesTest, DlnaInitWritesTheUnitAndNamesTheServerAfterTheBoard) {
  const std::string films = Folder("alice", "films"), music = Folder("bob", "music");
  // The cloud folder and the malformed ufi are skipped while films from the same list is still
  // served.
  Put("dlna", kAlice, "dlna-alice", "", {{"ufis", {"/ufi/pool-raw/syspool/films", "/ufi/alipan/a1/x", "bad"}}});
  Put("dlna", kBob, "dlna-bob", "", {{"ufis", {"/ufi/pool-raw/syspool/music"}}});
  Put("dlna", kBob, "dlna-off", "", {{"ufis", {"/ufi/pool-raw/syspool/off"}}}, false);
  // Has a ufi but no "ufis" list. It adds no media_dir, as the music line below comes from
  // dlna-bob.
  Put("dlna", kBob, "dlna-noext", "/ufi/pool-raw/syspool/music", nullptr);
  ASSERT_TRUE(DLNA::Instance().Init());

  const std::string unit = Read(kMinidlnaUnit);
  // root_ appears four times, and PIDFile and -P must name the same file for systemd to find the
  // daemon. The minus in EnvironmentFile=- lets the unit start when that file does not exist.
  EXPECT_EQ(unit, fmt::format("[Unit]\nDescription=MiniDLNA lightweight DLNA/UPnP-AV server\n"
                              "Documentation=man:minidlnad(1) man:minidlna.conf(5)\n"
                              "After=local-fs.target remote-fs.target autofs.service\n\n[Service]\nUser=root\n"
                              "Group=root\n\nEnvironment=CONFIGFILE={0}/etc/minidlna.conf\n"
                              "Environment=DAEMON_OPTS=-r\nEnvironmentFile=-{0}/etc/default/minidlna\n\n"
                              "RuntimeDirectory=minidlna\nLogsDirectory=minidlna\n"
                              "PIDFile={0}/run/minidlna/minidlna.pid\nExecStart=/usr/sbin/minidlnad -f $CONFIGFILE "
                              "-P {0}/run/minidlna/minidlna.pid -S $DAEMON_OPTS\n\n\n[Install]\n"
                              "WantedBy=multi-user.target\n",
                              root_));
  // On the appliance (no root) the unit is 522 bytes.
  EXPECT_EQ(unit.size(), 522 + 4 * root_.size());

  const std::string conf = Read(kMinidlnaConf);
  // Server and model name are the board name, a hyphen and the end of the UUID in upper case,
  // while serial keeps the UUID as it is.
  EXPECT_EQ(SettingsLines(conf),
            (std::vector<std::string>{
                "media_dir=" + films, "media_dir=" + music, "db_dir=" + root_ + "/tarvelle/mnt/system/minidlna/data",
                "log_dir=" + root_ + "/tarvelle/mnt/system/minidlna/log", "port=40200",
                "friendly_name=TVL-Box-AB12", "serial=" + uuid_, "model_name=TVL-Box-AB12", "model_number=1.0.0",
                "inotify=yes", "album_art_names=Cover.jpg/cover.jpg/AlbumArtSmall.jpg/albumartsmall.jpg",
                "album_art_names=AlbumArt.jpg/albumart.jpg/Album.jpg/album.jpg",
                "album_art_names=Folder.jpg/folder.jpg/Thumb.jpg/thumb.jpg", "notify_interval=600",
                "max_connections=50", "wide_links=no"}));
  EXPECT_TRUE(conf.starts_with("media_dir=" + films + "\nmedia_dir=" + music + "\n"));
  // The interfaces stand in a comment, which SettingsLines drops, so this line is checked on the
  // raw text.
  EXPECT_NE(conf.find("\n# network_interface=eth0,eth1\n"), std::string::npos);
  EXPECT_NE(conf.find("\n#minissdpdsocket=/run/minissdpd.sock\n"), std::string::npos);
  EXPECT_TRUE(conf.ends_with("\nwide_links=no"));
  for (auto p : {kMinidlnaUnit, kMinidlnaConf}) EXPECT_EQ(Mode(sutils::RootPath(p)), 0664) << p;
  for (auto d : {kMinidlnaDir, kMinidlnaData, kMinidlnaLog}) EXPECT_EQ(Mode(sutils::RootPath(d)), 0777) << d;
  // systemd must read the new unit before the restart, hence daemon-reload first.
  EXPECT_EQ(recorder_.Lines(), (std::vector<std::string>{"systemctl daemon-reload", "systemctl reset-failed minidlna",
                                                         "systemctl restart --system minidlna"}));

  // A short UUID names the server whole.
  uuid_ = "ab1";
  ASSERT_TRUE(DLNA::Instance().ReloadSrv());
  // "ab1" is shorter than the four characters normally taken, so all of it is used and still put
  // in upper case.
  EXPECT_NE(Read(kMinidlnaConf).find("\nfriendly_name=TVL-Box-AB1\n"), std::string::npos);

  ASSERT_TRUE(DLNA::Instance().CleanAll());
  EXPECT_FALSE(Exists(kMinidlnaConf));
  EXPECT_FALSE(Exists(kMinidlnaDir));
}

TEST_F(DaemonFilesTest, DlnaWithoutAUsableFolderWritesNothing) {
  // A text that the DLNA type would not write itself, so finding it unchanged shows that the file
  // was left alone.
  ASSERT_TRUE(WriteDaemonFile(kMinidlnaConf, "media_dir=/before", 0664));
  // Having nobody to serve is a success and stops the daemon. Having users whose folders all fail
  // is an error and runs no command, so a running minidlna would keep its former settings.
  struct Case {
    std::string name;
    std::vector<Vuser> users;
    std::string want;
    std::vector<std::string> calls;
  } cases[] = {
      {"no users", {}, "ok", {"systemctl stop --system minidlna"}},
      {"only disabled users", {{"dlna", kAlice, "d1", "1", "", {{"ufis", {"/ufi/pool-raw/syspool/films"}}}, false}},
       "ok", {"systemctl stop --system minidlna"}},
      {"folders that all fail",
       {{"dlna", kAlice, "d1", "1", "", {{"ufis", {"/ufi/alipan/a/b", "x", "/ufi/pool-raw/syspool/a\nb"}}}, true},
        {"dlna", kAlice, "d2", "1", "/ufi/pool-raw/syspool/films", {{"ufis", 3}}, true}},
       "error.common.param_err", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& v : store_->All()) ASSERT_TRUE(store_->Delete(v.User));
    for (const auto& v : c.users) ASSERT_TRUE(store_->Put(v));
    recorder_.Clear();
    auto st = DLNA::Instance().ReloadSrv();
    EXPECT_EQ(st ? "ok" : st.error().i18n_key, c.want);
    EXPECT_EQ(recorder_.Lines(), c.calls);
    EXPECT_EQ(Read(kMinidlnaConf), "media_dir=/before");
  }
  // The OS service's answers come before anything is written.
  Folder("alice", "films");
  for (const auto& v : store_->All()) ASSERT_TRUE(store_->Delete(v.User));
  Put("dlna", kAlice, "d1", "", {{"ufis", {"/ufi/pool-raw/syspool/films"}}});
  // Copies the fixture's environment and replaces only the interfaces. The scope below ends with
  // the case, before TearDown resets scoped_daemon_, so the two are undone in nested order.
  DaemonEnv denv = CurrentDaemonEnv();
  denv.interfaces = []() -> Result<std::vector<std::string>> { return Err("os service unreachable"); };
  ScopedDaemonEnv failing(std::move(denv));
  auto st = DLNA::Instance().ReloadSrv();
  ASSERT_FALSE(st);
  // The text of the failed call reaches the caller unchanged.
  EXPECT_EQ(st.error().msg, "os service unreachable");
  EXPECT_EQ(Read(kMinidlnaConf), "media_dir=/before");
}

}  // namespace
}  // namespace tvl::core::fsshare
