// The mini-app handler against a real PostgreSQL 15 behind PgBouncer, its own process
// supervisor with a hand-moved clock, and tiny shell apps of its own under the
// sandbox root.
#include "os/internal/osservice/miniapp/miniapp_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/appcred/appcred.h"
#include "common/db/db.h"
#include "common/jsonrec/jsonrec.h"
#include "common/sutils/root.h"
#include "os/internal/osservice/postgres/postgres_handler.h"
#include "os/internal/osservice/postgres/testing/sandbox_pg.h"

namespace tvl::osservice::miniapp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using osentity::AppInfo;
using osentity::UserGroupNamespace;
using Strings = std::vector<std::string>;

// The space is reached through ann but belongs to the group. The handler stores it with the group
// name as user name, so expected rows read group, group, common and not ann.
const UserGroupNamespace kGroup{"ann", "group", "common"};
// A personal space has the same user and group name, so its rows come back exactly as given here.
const UserGroupNamespace kAnnMain{"ann", "ann", "main"};
const UserGroupNamespace kBobMain{"bob", "bob", "main"};

// ---- pure helpers ----

TEST(MiniAppHelpers, StartCommandSplitAtSingleBlanks) {
  struct Case {
    std::string cmd, program;
    Strings args;
  };
  // Each blank ends a part, so two blanks in a row give an empty argument between them and a
  // trailing blank gives an empty last one. Quotes, "$(id)" and ";" stay plain text because no
  // shell reads the command.
  const Case cases[] = {
      {"/opt/app", "/opt/app", {}},
      {"/opt/app run", "/opt/app", {"run"}},
      {"/opt/app  -v", "/opt/app", {"", "-v"}},
      {"app a b ", "app", {"a", "b", ""}},
      {"app 'a b'", "app", {"'a", "b'"}},
      {"app $(id);x", "app", {"$(id);x"}},
  };
  for (const auto& c : cases) {
    auto got = SplitStartCmd(c.cmd);
    EXPECT_EQ(got.program, c.program) << c.cmd;
    EXPECT_EQ(got.args, c.args) << c.cmd;
  }
}

TEST(MiniAppHelpers, FollowDirsEventCodesAndKeys) {
  // Cleaning happens on the path with its slash already in front, so "../x" cannot climb above "/"
  // and becomes "/x", while "/a/./b/../c" drops "b" and gives "/a/c". An empty folder means the
  // root.
  const std::pair<std::string, std::string> dirs[] = {
      {"Photos/", "/Photos"}, {"../x", "/x"}, {"", "/"}, {"/a/./b/../c", "/a/c"}, {"/", "/"}, {"a,b", "/a,b"}};
  for (const auto& [in, want] : dirs) EXPECT_EQ(CleanFollowDir(in), want) << in;
  EXPECT_EQ(EventCode("abc", 1, "image"), "f307afb234e3f3e4bed7c1ea91e64c28");  // md5("abc1image")
  EXPECT_NE(EventCode("abc", 1, "image"), EventCode("abc", 2, "image"));
  EXPECT_EQ(FollowDirsKey(kAnnMain, "photos"), "appUser_ann-main:photos");
  EXPECT_EQ(FollowDirsKey({"ann", "", "main"}, "x"), "appUser_ann-main:x") << "an empty group name keys by the user";
  // The separator keeps "main"+"1app" apart from "main1"+"app".
  EXPECT_NE(FollowDirsKey({"a", "a", "main"}, "1app"), FollowDirsKey({"a", "a", "main1"}, "app"));
  EXPECT_TRUE(ValidAppCode("tarvellecore"));
  EXPECT_TRUE(ValidAppCode("my_app-2"));
  // A code becomes a file name, an environment value and the name of a child process, so slashes,
  // dots, blanks, shell signs and letters outside ASCII are refused, and so is the empty code.
  for (const char* bad : {"", "../x", "a/b", "a b", "a;b", "a.json", "é"}) EXPECT_FALSE(ValidAppCode(bad)) << bad;
  EXPECT_FALSE(ValidAppCode(std::string(51, 'a')));
}

// ---- the handler ----

class MiniAppFixture : public ::testing::Test {
 protected:
  // One PostgreSQL server serves the whole suite, since starting it for each test would be slow. A
  // failed start is only kept in error_; SetUp then fails each test with that message instead of
  // letting it run without a connection.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tvl-miniapp-XXXXXX";
    root_ = mkdtemp(tmpl);
    scoped_root_.emplace(root_);
    PgSettings s = osservice::testing::SandboxPgSettings(root_);
    rdb_ = std::make_shared<PostgresqlHandler>(nullptr, nullptr, s);
    if (auto st = rdb_->CheckServerStateAndConnect(); !st) error_ = st.error().msg;
  }
  // The handler lets go of its connections before the server stops, and the root override is
  // lifted last, so paths under the sandbox still resolve during the shutdown.
  static void TearDownTestSuite() {
    if (rdb_) {
      (void)rdb_->Destroy();
      rdb_->StopServer();
    }
    rdb_.reset();
    scoped_root_.reset();
  }

  // The server and its schema outlive a test, so everything a test can leave behind is cleared
  // here: rows, descriptors and the output files of the shell apps.
  void SetUp() override {
    ASSERT_TRUE(error_.empty()) << error_;
    for (const char* t : {"tarve_app", "tarve_app_user", "tarve_app_event_register", "tarve_app_message_robot_register"})
      Exec(std::string("DELETE FROM ") + t);
    // The preset folder lies inside the normal one, so this one removal clears both, and creating
    // the preset folder brings both back.
    fs::remove_all(Root(kNormalDir));
    fs::create_directories(Root(kPresetDir));
    // The folder carries the test's name because the tests count the lines an app has written;
    // lines from another test would make an app look as if it had been started more often.
    out_ = root_ + "/out-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(out_);
    fs::create_directories(out_);
    // With exec the sleep takes over the shell's process, so the pid the supervisor knows is the
    // process that really runs, and stopping it leaves no orphan.
    WriteScript(root_ + "/bin/sleeper", "exec sleep 600\n");
    WriteScript(root_ + "/bin/dier", "exit 3\n");
    Daemon::Config cfg;
    // Checks run only when a test calls HealthCheckOnce, so no restart can slip in between two
    // assertions.
    cfg.run_health_check = false;
    cfg.stop_wait = 50ms;
    // The supervisor reads its time from clock_ms_, which moves only through Advance. The counter
    // is atomic so that it may be read from another thread while a test moves it.
    cfg.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms_.load())); };
    sup_ = std::make_unique<Daemon>(cfg);
    h_ = Make(rdb_);
  }
  // Children are stopped and the supervisor settles before the fixture's members go, because the
  // clock and the probe are lambdas that capture this fixture.
  void TearDown() override {
    if (sup_) {
      (void)sup_->StopAll();
      sup_->Settle();
    }
  }

  using Daemon = daemon::Supervisor;
  // A null rdb plays the part of a database that is down. With own_env false no app_env is given,
  // so the handler falls back to the app's real credential. All handlers made here share the
  // supervisor and the cache, but each keeps its own registrations in memory.
  std::shared_ptr<MiniAppHandler> Make(std::shared_ptr<RDBService> rdb, bool own_env = true) {
    auto h = std::make_shared<MiniAppHandler>(MiniAppDeps{
        .rdb = std::move(rdb),
        .supervisor = sup_.get(),
        .cache = &cache_,
        .probe = [this](const std::string& url) {
          // No request is sent: the address is noted for later comparison and the answer is
          // whatever probe_ok_ says, so a test can make a running app look ill.
          probed_.push_back(url);
          return probe_ok_.load();
        },
        .db_password = [] { return Result<std::string>("s3cret"); },
        .db_port = 6432,
        .default_lang = [] { return std::string("de-DE"); },
        .app_env = own_env ? std::function<Strings(const std::string&)>([](const std::string& code) {
          return Strings{"APPCREDENTIAL=cred-of-" + code};
        })
                           : nullptr,
    });
    return h;
  }
  static std::string Root(const std::string& p) { return sutils::RootPath(p); }
  // A shell app that appends its arguments and environment to <out>/<APPCODE>, then
  // runs the body.
  void WriteScript(const std::string& path, const std::string& body) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path);
    // Each start appends exactly two lines, first the arguments and then the environment. The
    // tests rely on this: two lines mean one start, four mean two, and line index 2 holds the
    // arguments of the second start.
    f << "#!/bin/sh\n"
      << "{ printf 'argv'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n';"
      << " printf 'env LANG=%s APPCODE=%s IN_DOCKER=%s APPCREDENTIAL=%s\\n' \"$LANG\" \"$APPCODE\" \"$IN_DOCKER\" \"$APPCREDENTIAL\";"
      << " } >> \"$OUT/$APPCODE\"\n"
      << body;
    // Closed before it can be started: the text has to be on disk, and Linux refuses to execute a
    // file that is still open for writing.
    f.close();
    ::chmod(path.c_str(), 0755);
  }
  // A file that does not exist yet reads as no lines, so callers can ask before the app has run.
  std::vector<std::string> Lines(const std::string& code) {
    std::ifstream f(out_ + "/" + code);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  // Polls up to 1000 times with 10 ms between, about ten seconds in all. It is content with n
  // lines or more, so a test that must exclude a further start has to compare the exact count
  // itself.
  bool WaitLines(const std::string& code, size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (Lines(code).size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The command goes through env because that is how OUT reaches the script without touching the
  // test's own environment. cmd_tail is appended as it is and must bring its own leading blank: "
  // -v run" gives two arguments, an empty tail none. The command is split at blanks, so the folder
  // paths must not contain one.
  AppInfo App(const std::string& code, const std::string& cmd_tail = "", const std::string& ver = "1.0.0") {
    AppInfo a;
    a.AppCode = code;
    a.AppName = code + " app";
    a.AppStartCmd = "env OUT=" + out_ + " " + root_ + "/bin/sleeper" + cmd_tail;
    a.AppVer = ver;
    return a;
  }
  // A failed statement is returned as an error so that the transaction does not commit. The fatal
  // assertion leaves only this helper; the calling test goes on, though it is marked as failed.
  static void Exec(const std::string& sql, const db::Params& p = {}) {
    auto st = rdb_->ExecSys([&](db::Handle& h) -> Status {
      auto r = h.Exec(sql, p);
      if (!r) return Err(r.error());
      return Ok();
    });
    ASSERT_TRUE(st) << sql << ": " << st.error().msg;
  }
  // Every column is read as text, so expected values are strings even for other types, such as "t"
  // for a true boolean. After a failed query the test is marked as failed and the rows read so far
  // are returned.
  static std::vector<Strings> Query(const std::string& sql, const db::Params& p = {}) {
    std::vector<Strings> out;
    auto st = rdb_->ExecSys([&](db::Handle& h) -> Status {
      auto r = h.Query(sql, p);
      if (!r) return Err(r.error());
      for (int i = 0; i < r->Size(); ++i) {
        Strings row;
        for (int c = 0; c < r->Columns(); ++c) row.push_back(r->Text(i, c));
        out.push_back(row);
      }
      return Ok();
    });
    EXPECT_TRUE(st) << sql << ": " << st.error().msg;
    return out;
  }
  // Sorting by id shows the rows in the order they were inserted, which lets a test see that a
  // repeated install or add kept the old rows in place.
  std::vector<Strings> UserRows(const std::string& code) {
    return Query("SELECT username, groupname, namespace FROM tarve_app_user WHERE app_code = ? ORDER BY id", {code});
  }
  // The file is named after the app code, which is how the handler finds it. The stream is a
  // temporary, so the file is written and closed when the statement ends and can be read at once.
  void WriteDescriptor(const std::string& dir, const AppInfo& a) {
    fs::create_directories(Root(dir));
    std::ofstream(Root(dir) + "/" + a.AppCode + ".json") << jsonrec::Dump(a);
  }
  // Moves the supervisor's clock only. Real time and the children's sleeping go on unchanged.
  void Advance(std::chrono::seconds d) { clock_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

  static inline std::string root_, error_;
  static inline std::optional<sutils::ScopedRoot> scoped_root_;
  static inline std::shared_ptr<PostgresqlHandler> rdb_;
  std::string out_;
  std::atomic<int64_t> clock_ms_{0};
  // Declared before h_ because the handler keeps references to the supervisor and the cache:
  // members are destroyed in reverse order, so the handler goes first. clock_ms_ stands above for
  // the same reason, as the supervisor reads it.
  std::unique_ptr<Daemon> sup_;
  cache::Cache cache_;
  std::vector<std::string> probed_;
  std::atomic<bool> probe_ok_{true};
  std::shared_ptr<MiniAppHandler> h_;
};

TEST_F(MiniAppFixture, LaunchArgumentsAndEnvironment) {
  struct Case {
    std::string code, tail;
    bool container;
    std::string argv;
  };
  const Case cases[] = {
      {"plain", "", false, "argv"},
      {"opts", " -v run", false, "argv [-v] [run]"},
      {"twoblanks", "  -v", false, "argv [] [-v]"},
      {"quoted", " 'a b' $(id)", false, "argv ['a] [b'] [$(id)]"},
      {"boxed", "", true, "argv"},
  };
  for (const auto& c : cases) {
    AppInfo a = App(c.code, c.tail);
    // Container information alone turns IN_DOCKER to "true"; the start command is still run as a
    // plain child, as the equal argv line of "boxed" shows.
    if (c.container) a.AppContainerInfo = osentity::AppContainer{"img:1", false};
    ASSERT_TRUE(h_->InstallApp(a, true)) << c.code;
  }
  sup_->Settle();
  for (const auto& c : cases) {
    ASSERT_TRUE(WaitLines(c.code, 2)) << c.code;
    auto lines = Lines(c.code);
    EXPECT_EQ(lines[0], c.argv) << c.code;
    EXPECT_EQ(lines[1], "env LANG=de-DE APPCODE=" + c.code + " IN_DOCKER=" + (c.container ? "true" : "false") +
                            " APPCREDENTIAL=cred-of-" + c.code)
        << c.code;
  }
}

TEST_F(MiniAppFixture, EachAppGetsItsDeviceCredential) {
  // No app_env is given, so the handler itself has to look up the credential. The database is down
  // as well, which shows that the credential does not depend on it.
  auto h = Make(nullptr, false);
  for (const char* code : {"alpha", "beta"}) ASSERT_TRUE(h->InstallApp(App(code), true));
  sup_->Settle();
  for (const char* code : {"alpha", "beta"}) {
    ASSERT_TRUE(WaitLines(code, 2));
    auto cred = appcred::Credential(code);
    ASSERT_TRUE(cred) << cred.error().msg;
    EXPECT_EQ(Lines(code)[1], std::string("env LANG=de-DE APPCODE=") + code + " IN_DOCKER=false APPCREDENTIAL=" + *cred);
  }
  EXPECT_NE(*appcred::Credential("alpha"), *appcred::Credential("beta"));
}

TEST_F(MiniAppFixture, ProgramFileWithoutStartCommandAndNeverStartedTwice) {
  // No start command: the program named by the app code in the preset folder.
  WriteScript(Root(kPresetDir) + "/presetapp", "exec sleep 600\n");
  AppInfo a;
  a.AppCode = "presetapp";
  // The preset flag sends the search for the program to the preset folder. Without a start command
  // there is no "env OUT=" in front, so OUT is set in the test's own environment, which the child
  // inherits.
  a.IsPreset = true;
  ::setenv("OUT", out_.c_str(), 1);
  ASSERT_TRUE(h_->InstallApp(a, true));
  sup_->Settle();
  ASSERT_TRUE(WaitLines("presetapp", 2));
  auto pid = sup_->Pid("presetapp");
  ASSERT_TRUE(pid);
  // Installed again (the same record or a changed one): the running child stays.
  ASSERT_TRUE(h_->InstallApp(a, true));
  // The supervisor knows a child by its app code, so even a record with another command does not
  // replace it. Replacing a running app is the work of UpdateApp.
  ASSERT_TRUE(h_->InstallApp(App("presetapp", " other"), true));
  sup_->Settle();
  EXPECT_EQ(sup_->Pid("presetapp"), pid);
  // Still two lines, so the script ran once over all three installs.
  EXPECT_EQ(Lines("presetapp").size(), 2u);
}

TEST_F(MiniAppFixture, DeadChildAndFailingProbeRestarted) {
  AppInfo dying = App("dying");
  dying.AppStartCmd = "env OUT=" + out_ + " " + root_ + "/bin/dier";
  AppInfo probed = App("probed");
  // The address is never contacted; giving one is what makes the supervisor ask the probe for this
  // app. The app without one is judged by its process alone.
  probed.HealthCheckURL = "http://127.0.0.1:9/health";
  ASSERT_TRUE(h_->InstallApp(dying, true));
  ASSERT_TRUE(h_->InstallApp(probed, true));
  sup_->Settle();
  ASSERT_TRUE(WaitLines("dying", 2));
  ASSERT_TRUE(WaitLines("probed", 2));
  auto first = sup_->Pid("probed");
  ASSERT_TRUE(first);

  // The dying child has exited (not only written its lines) before the check runs.
  for (int i = 0; i < 1000 && sup_->Pid("dying"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(sup_->Pid("dying"));
  // Turned only after both apps have started, so "probed" is a living process that just answers
  // badly, while "dying" is really gone. The check has to restart both, for different reasons.
  probe_ok_ = false;
  Advance(31s);
  sup_->HealthCheckOnce();
  sup_->Settle();
  EXPECT_TRUE(WaitLines("dying", 4)) << "the dead child is started again";
  EXPECT_TRUE(WaitLines("probed", 4)) << "the child whose probe fails is started again";
  // A new pid shows that the living child was replaced, not merely joined by two more lines in its
  // file.
  EXPECT_NE(sup_->Pid("probed"), first);
  ASSERT_FALSE(probed_.empty());
  EXPECT_EQ(probed_.front(), "http://127.0.0.1:9/health");
}

TEST_F(MiniAppFixture, InstallWithDatabaseDownAndDeployUnset) {
  auto down = Make(nullptr);
  ASSERT_TRUE(down->InstallApp(App("nodb"), true));
  sup_->Settle();
  EXPECT_TRUE(WaitLines("nodb", 2)) << "database down: started only";
  EXPECT_TRUE(Query("SELECT id FROM tarve_app").empty());

  // With start unset and no database there is nothing left to do, yet the install still succeeds.
  // The same call with a database leaves a row.
  ASSERT_TRUE(down->InstallApp(App("idle"), false));
  ASSERT_TRUE(h_->InstallApp(App("idle2"), false));
  sup_->Settle();
  EXPECT_FALSE(sup_->Exist("idle"));
  EXPECT_FALSE(sup_->Exist("idle2"));
  EXPECT_EQ(Query("SELECT app_code FROM tarve_app"), (std::vector<Strings>{{"idle2"}})) << "recorded, not started";

  auto bad = App("../evil");
  auto st = h_->InstallApp(bad, true);
  EXPECT_FALSE(st);
  EXPECT_FALSE(sup_->Exist("../evil"));
}

TEST_F(MiniAppFixture, RowsAndSpacesRecordedOnce) {
  AppInfo a = App("photos");
  a.IsPreset = true;
  a.HealthCheckURL = "http://127.0.0.1:1/h";
  // Four entries give two rows: the group space named through ann and through bob is one space,
  // and kAnnMain is listed twice. The second install below adds none.
  a.UGNList = {kGroup, kAnnMain, kAnnMain, {"bob", "group", "common"}};
  ASSERT_TRUE(h_->InstallApp(a, false));
  ASSERT_TRUE(h_->InstallApp(a, false));
  EXPECT_EQ(UserRows("photos"), (std::vector<Strings>{{"group", "group", "common"}, {"ann", "ann", "main"}}));

  // An update row keeps what the new record leaves empty, and the preset flag.
  AppInfo b;
  // Start command, health URL and preset flag are left unset on purpose. The row must keep its old
  // values for these and take over only the name and the version.
  b.AppCode = "photos";
  b.AppName = "Photos 2";
  b.AppVer = "2.0.0";
  ASSERT_TRUE(h_->InstallApp(b, false));
  EXPECT_EQ(Query("SELECT app_name, is_preset, app_start_cmd, health_check_url, app_ver FROM tarve_app"),
            (std::vector<Strings>{{"Photos 2", "t", a.AppStartCmd, "http://127.0.0.1:1/h", "2.0.0"}}));

  // The unique key holds for writers that go around the handler too.
  auto dup = rdb_->ExecSys([&](db::Handle& h) -> Status {
    // The values repeat the stored row of ann's own space, so only the table's unique key can
    // refuse them.
    auto r = h.Exec(
        "INSERT INTO tarve_app_user (created_at, updated_at, app_code, username, groupname, namespace) "
        "VALUES (1, 1, 'photos', 'ann', 'ann', 'main')");
    if (!r) return Err(r.error());
    return Ok();
  });
  EXPECT_FALSE(dup);
}

TEST_F(MiniAppFixture, AppInfoFromTableOrDescriptors) {
  AppInfo a = App("notes");
  a.AppAddr = "127.0.0.1:41000";
  a.AppContainerInfo = osentity::AppContainer{"notes:1", true};
  a.UGNList = {kAnnMain, kGroup};
  ASSERT_TRUE(h_->InstallApp(a, false));
  auto got = h_->GetAppInfo("notes");
  ASSERT_TRUE(got);
  // Password and port come from the stubs in Make, so the whole string can be compared. It is
  // built when the record is read from the table; a record read from a descriptor has none.
  EXPECT_EQ(got->AppDSN,
            "host=localhost user=postgres password=s3cret dbname=postgres port=6432 sslmode=disable "
            "client_encoding=UTF8");
  EXPECT_EQ(got->AppAddr, "127.0.0.1:41000");
  ASSERT_TRUE(got->AppContainerInfo);
  EXPECT_TRUE(got->AppContainerInfo->Privileged);
  EXPECT_EQ(got->AppStartCmd, "") << "the record from the table carries no start command";
  EXPECT_EQ(got->UGNList, (std::vector<UserGroupNamespace>{kAnnMain, {"group", "group", "common"}}));

  // Up and no row: nothing, whatever the descriptors say.
  AppInfo p = App("both");
  p.AppName = "preset one";
  WriteDescriptor(kPresetDir, p);
  p.AppName = "normal one";
  WriteDescriptor(kNormalDir, p);
  EXPECT_FALSE(h_->GetAppInfo("both"));
  // Down: the preset descriptor wins, without a connection string.
  auto down = Make(nullptr);
  auto d = down->GetAppInfo("both");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->AppName, "preset one");
  EXPECT_EQ(d->AppDSN, "");
  EXPECT_FALSE(down->GetAppInfo("nothing"));
  EXPECT_FALSE(h_->GetAppInfo("../both"));
}

TEST_F(MiniAppFixture, InstallOfARecordedAppStartsFromItsDescriptor) {
  AppInfo a = App("gallery", " --serve");
  a.HealthCheckURL = "http://127.0.0.1:7/ok";
  WriteDescriptor(kNormalDir, a);
  ASSERT_TRUE(h_->InstallApp(a, false));
  // The record from the table has no start command, so starting it works only if the handler goes
  // back to the descriptor. The argument "--serve" stands in that descriptor and proves where the
  // command came from.
  auto rec = h_->GetAppInfo("gallery");
  ASSERT_TRUE(rec);
  ASSERT_TRUE(h_->InstallApp(*rec, true));
  sup_->Settle();
  ASSERT_TRUE(WaitLines("gallery", 2));
  EXPECT_EQ(Lines("gallery")[0], "argv [--serve]");
  Advance(31s);
  sup_->HealthCheckOnce();
  // One entry exactly: the URL was asked once, by the single check.
  EXPECT_EQ(probed_, Strings{"http://127.0.0.1:7/ok"}) << "the descriptor's health URL is probed";
}

TEST_F(MiniAppFixture, UpdateVersions) {
  struct Case {
    std::string stored, next;
    bool ok;
    std::string err;
  };
  // An equal version is accepted, which allows an app to be installed over itself. A stored
  // version that cannot be parsed blocks nothing, but a new one that cannot be parsed, here "1.1",
  // is refused. An empty err on a refused case means that its text is not compared.
  const Case cases[] = {
      {"1.0.0", "1.1.0", true, ""},
      {"1.0.0", "1.0.0", true, ""},
      {"1.2.0", "1.1.9", false, kAlreadyLatest},
      {"not-a-version", "0.0.1", true, ""},
      {"1.0.0", "1.1", false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets an app of its own, so its line count starts at zero and a child left running
    // by one case cannot disturb the next.
    const std::string code = "upd" + std::to_string(n++);
    ASSERT_TRUE(h_->InstallApp(App(code, "", c.stored), true));
    sup_->Settle();
    ASSERT_TRUE(WaitLines(code, 2));
    auto before = sup_->Pid(code);
    // The tail differs from the first install, so the argv line tells which descriptor a start
    // used.
    auto st = h_->UpdateApp(App(code, " new", c.next));
    sup_->Settle();
    EXPECT_EQ(st.has_value(), c.ok) << c.stored << " -> " << c.next;
    if (!c.err.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().msg, c.err);
    }
    if (c.ok) {
      ASSERT_TRUE(WaitLines(code, 4)) << code;
      EXPECT_EQ(Lines(code)[2], "argv [new]") << "stopped and started from the new descriptor";
      EXPECT_EQ(Query("SELECT app_ver FROM tarve_app WHERE app_code = ?", {code}),
                (std::vector<Strings>{{c.next}}));
    } else {
      EXPECT_EQ(sup_->Pid(code), before) << "the running app is left alone";
    }
  }
  EXPECT_FALSE(h_->UpdateApp(App("unknown", "", "1.0.0"))) << "no stored row";
}

TEST_F(MiniAppFixture, FailedUpdateStartsThePreviousVersionAgain) {
  ASSERT_TRUE(h_->InstallApp(App("fragile", " old", "1.0.0"), true));
  sup_->Settle();
  ASSERT_TRUE(WaitLines("fragile", 2));
  AppInfo next = App("fragile", " new", "2.0.0");
  next.UGNList = {{"ann", "ann", std::string(40, 'n')}};  // longer than the column: the transaction fails
  EXPECT_FALSE(h_->UpdateApp(next));
  sup_->Settle();
  ASSERT_TRUE(WaitLines("fragile", 4));
  // Four lines and "old" at index 2 mean that the first child had been stopped before the update
  // failed and was then started again with its old command. The caller still gets the error.
  EXPECT_EQ(Lines("fragile")[2], "argv [old]");
  EXPECT_TRUE(sup_->Pid("fragile"));
}

TEST_F(MiniAppFixture, AppUsersByUserAndSpaceWithTheirCacheEntries) {
  for (const char* code : {"a1", "a2"}) ASSERT_TRUE(h_->InstallApp(App(code), false));
  std::vector<osentity::AppUserInfo> items;
  auto item = [](const char* code, UserGroupNamespace u) {
    osentity::AppUserInfo i;
    // AppUserInfo derives from UserGroupNamespace, so the space is assigned to its base part in
    // one step and the app code is added after it.
    static_cast<UserGroupNamespace&>(i) = u;
    i.AppCode = code;
    return i;
  };
  // The first two items are the same and must give one row. "annie" begins with "ann", which tells
  // an exact match from a match by prefix further down.
  items = {item("a1", kAnnMain), item("a1", kAnnMain), item("a2", kAnnMain), item("a1", kGroup),
           item("a1", {"annie", "annie", "main"}), item("a1", kBobMain)};
  ASSERT_TRUE(h_->AddAppUser(items));
  ASSERT_TRUE(h_->AddAppUser(items));
  EXPECT_EQ(UserRows("a1"), (std::vector<Strings>{{"ann", "ann", "main"},
                                                  {"group", "group", "common"},
                                                  {"annie", "annie", "main"},
                                                  {"bob", "bob", "main"}}));
  EXPECT_EQ(UserRows("a2").size(), 1u);
  EXPECT_FALSE(h_->AddAppUser({item("bad/code", kAnnMain)}));

  for (const auto& k : {"appUser_ann-main:a1", "appUser_annie-main:a1", "appUser_bob-main:a1",
                        "appUser_group-common:a1"})
    cache_.Set<Strings>(k, {"/x"});
  // Rows are matched by the exact user name, so annie's stays and so does the group's, which is
  // stored under the name "group". Cache entries are matched by prefix and may go too often; that
  // costs only a new read from the table.
  ASSERT_TRUE(h_->DeleteAppUser("ann"));
  EXPECT_EQ(UserRows("a1").size(), 3u);
  EXPECT_TRUE(UserRows("a2").empty());
  EXPECT_FALSE(cache_.Get<Strings>("appUser_ann-main:a1"));
  EXPECT_FALSE(cache_.Get<Strings>("appUser_annie-main:a1")) << "a name that begins with the user's is dropped too";
  EXPECT_TRUE(cache_.Get<Strings>("appUser_bob-main:a1"));

  ASSERT_TRUE(h_->DeleteAppUser2("group", "common"));
  EXPECT_EQ(UserRows("a1"), (std::vector<Strings>{{"annie", "annie", "main"}, {"bob", "bob", "main"}}));
  EXPECT_FALSE(cache_.Get<Strings>("appUser_group-common:a1"));
  EXPECT_TRUE(cache_.Get<Strings>("appUser_bob-main:a1"));

  auto down = Make(nullptr);
  // Without a database there is nowhere to record users, so these calls fail, unlike InstallApp,
  // which can still start the app.
  EXPECT_FALSE(down->AddAppUser(items));
  EXPECT_FALSE(down->DeleteAppUser("bob"));
}

TEST_F(MiniAppFixture, DescriptorFolders) {
  EXPECT_TRUE(h_->GetNormalAppList().empty()) << "missing folder";
  WriteDescriptor(kNormalDir, App("b-app"));
  WriteDescriptor(kNormalDir, App("a-app"));
  // None of the next five entries may appear in the list or spoil it: cut-off JSON, a field of the
  // wrong type, another suffix, no suffix, and a folder whose name ends in ".json". An unknown
  // key, as in "extra.json", is accepted.
  std::ofstream(Root(kNormalDir) + "/broken.json") << "{\"appCode\": ";
  std::ofstream(Root(kNormalDir) + "/wrongtype.json") << "{\"appCode\": 5}";
  std::ofstream(Root(kNormalDir) + "/notes.txt") << "{}";
  std::ofstream(Root(kNormalDir) + "/c-app") << "#!/bin/sh\n";
  fs::create_directories(Root(kNormalDir) + "/dir.json");
  std::ofstream(Root(kNormalDir) + "/extra.json") << R"({"appCode":"extra","unknownKey":1})";
  Strings codes;
  for (const auto& a : h_->GetNormalAppList()) codes.push_back(a.AppCode);
  // The list is sorted, although "b-app" was written before "a-app".
  EXPECT_EQ(codes, (Strings{"a-app", "b-app", "extra"}));
  EXPECT_TRUE(h_->GetPresetAppList().empty());
  EXPECT_TRUE(h_->GetNormalAppInfoByJson("a-app"));
  EXPECT_FALSE(h_->GetNormalAppInfoByJson("broken"));
  EXPECT_FALSE(h_->GetNormalAppInfoByJson("missing"));
  WriteDescriptor(kPresetDir, App("only-preset"));
  EXPECT_FALSE(h_->GetNormalAppInfoByJson("only-preset")) << "never the preset folder";
}

osentity::PreferOptions Pref(const std::string& media, int64_t type, Strings dirs, Strings exts = {}, int prio = 1) {
  osentity::PreferOptions p;
  p.MediaType = media;
  p.FileEventType = type;
  p.FollowDirs = std::move(dirs);
  p.ExcludeExts = std::move(exts);
  p.Description = media + " of type " + std::to_string(type);
  p.Priority = prio;
  return p;
}

TEST_F(MiniAppFixture, RegistrationsReplaceRowsAndCache) {
  AppInfo a = App("photos");
  a.UGNList = {kAnnMain, kGroup};
  ASSERT_TRUE(h_->InstallApp(a, false));
  ASSERT_TRUE(h_->InstallApp(App("other"), false));
  // Written straight to the table while nothing is cached for this space, so the first lookup
  // below has to read it from there.
  Exec("UPDATE tarve_app_user SET follow_dirs = '/Pics,/Cam' WHERE groupname = 'ann'");

  EXPECT_EQ(h_->RegisterAppEvent("ghost", {Pref("image", 1, {})}).error().msg, kAppNotExist);
  // Four preferences with one pair, image and type 1, given twice. The table keeps a row for each
  // of the four, with folders cleaned and joined by commas, while the memory holds one
  // registration per app and pair.
  ASSERT_TRUE(h_->RegisterAppEvent("photos", {Pref("image", 1, {"Photos/", "../x", "a,b"}, {"tmp", "part"}),
                                              Pref("video", 1, {}), Pref("image", 2, {}),
                                              Pref("image", 1, {"/later"}, {}, 3)}));
  EXPECT_EQ(Query("SELECT follow_dirs, exclude_exts, priority FROM tarve_app_event_register WHERE event_type = 1 "
                  "AND media_type = 'image' ORDER BY id"),
            (std::vector<Strings>{{"/Photos,/x,/a,b", "tmp,part", "1"}, {"/later", "", "3"}}));
  EXPECT_FALSE(h_->RegisterAppEvent("ghost", {Pref("image", 1, {})})) << "no row: the old registrations stay";
  EXPECT_EQ(Query("SELECT id FROM tarve_app_event_register").size(), 4u);

  auto img = h_->GetAppEvent("photos", 1, "image");
  ASSERT_TRUE(img);
  EXPECT_EQ(img->FollowDirs, Strings{"/later"}) << "the later preference of a pair is cached";
  EXPECT_EQ(img->EventCode, EventCode("photos", 1, "image"));

  // Results follow the order of the requested media groups, not that of the registration, so video
  // comes first. Nothing is registered for audio, and it is left out without an error.
  auto got = h_->GetUserAppEvent(kAnnMain, 1, {"video", "image", "audio"}, "");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].MediaType, "video");
  EXPECT_EQ(got[0].UserFollowDirs, (Strings{"/Pics", "/Cam"}));
  EXPECT_EQ(got[1].MediaType, "image");
  EXPECT_TRUE(h_->GetUserAppEvent(kAnnMain, 1, {"image"}, "other").empty()) << "the app-code filter";
  EXPECT_TRUE(h_->GetUserAppEvent(kBobMain, 1, {"image"}, "").empty()) << "not installed in bob's space";
  EXPECT_FALSE(cache_.Get<Strings>(FollowDirsKey(kBobMain, "photos"))) << "a miss is not cached";
  auto grp = h_->GetUserAppEvent(kGroup, 1, {"image"}, "");
  ASSERT_EQ(grp.size(), 1u);
  // The app is installed in this space but no folders are set, which gives an entry with an empty
  // list. A space without the app gives no entry at all.
  EXPECT_TRUE(grp[0].UserFollowDirs.empty());

  // The cache answers until the space's setting changes it.
  Exec("UPDATE tarve_app_user SET follow_dirs = '/Changed' WHERE groupname = 'ann'");
  // The lookup above filled the cache, so a change made behind the handler's back stays unseen
  // until the entry expires. Setting the folders through the handler shows at once.
  EXPECT_EQ(h_->GetUserAppEvent(kAnnMain, 1, {"image"}, "")[0].UserFollowDirs, (Strings{"/Pics", "/Cam"}));
  osentity::UserAppEventConfig cfg{"photos", {}, {"/New", "/Other"}};
  ASSERT_TRUE(h_->SetUserAppEventConfig(kAnnMain, cfg));
  EXPECT_EQ(h_->GetUserAppEvent(kAnnMain, 1, {"image"}, "")[0].UserFollowDirs, (Strings{"/New", "/Other"}));

  // A new registration replaces all rows and drops the pairs it no longer names.
  ASSERT_TRUE(h_->RegisterAppEvent("photos", {Pref("audio", 1, {"/music"})}));
  EXPECT_EQ(Query("SELECT media_type FROM tarve_app_event_register"), (std::vector<Strings>{{"audio"}}));
  EXPECT_FALSE(h_->GetAppEvent("photos", 1, "image"));
  EXPECT_TRUE(h_->GetUserAppEvent(kAnnMain, 1, {"image", "video"}, "").empty());
  EXPECT_EQ(h_->GetUserAppEvent(kAnnMain, 1, {"audio"}, "").size(), 1u);
  EXPECT_EQ(h_->GetAppEventList().size(), 1u);

  ASSERT_TRUE(h_->Init());
  // Lookups answer from memory, so after Init an app has to register again before its events are
  // found.
  EXPECT_FALSE(h_->GetAppEvent("photos", 1, "audio")) << "Init empties the registrations in memory";
}

TEST_F(MiniAppFixture, SpaceSettingLimitAndConfig) {
  AppInfo a = App("photos");
  a.UGNList = {kAnnMain};
  ASSERT_TRUE(h_->InstallApp(a, false));
  EXPECT_FALSE(h_->GetUserAppEventConfig(kAnnMain, "photos")) << "no registration of type 1";
  ASSERT_TRUE(h_->RegisterAppEvent("photos", {Pref("image", 2, {"/only-removed"})}));
  // The configuration is tied to event type 1; a registration for another type is not enough.
  EXPECT_FALSE(h_->GetUserAppEventConfig(kAnnMain, "photos")) << "only type 2";
  ASSERT_TRUE(h_->RegisterAppEvent("photos", {Pref("image", 1, {"/Photos"})}));

  struct Case {
    std::string dirs;
    bool ok;
  };
  std::string two_byte;
  // A thousand two-byte letters make 2000 bytes and are still accepted, so the limit counts
  // characters. The limit itself is allowed: 1000 passes and 1001 fails, for both kinds of text.
  for (int i = 0; i < 1000; ++i) two_byte += "é";
  const Case cases[] = {
      {std::string(1000, 'a'), true}, {std::string(1001, 'a'), false}, {two_byte, true}, {two_byte + "a", false}};
  for (const auto& c : cases) {
    auto st = h_->SetUserAppEventConfig(kAnnMain, {"photos", {}, {c.dirs}});
    EXPECT_EQ(st.has_value(), c.ok) << c.dirs.size();
    if (!c.ok) { EXPECT_EQ(st.error().msg, kTooManyDirs); }
  }
  EXPECT_TRUE(h_->SetUserAppEventConfig(kBobMain, {"photos", {}, {"/x"}})) << "no matching row is no error";
  ASSERT_TRUE(h_->SetUserAppEventConfig(kAnnMain, {"photos", {}, {"/a", "/b"}}));
  auto cfg = h_->GetUserAppEventConfig(kAnnMain, "photos");
  ASSERT_TRUE(cfg);
  // The two lists have different sources: FollowDirs comes from the app's registration and
  // UserFollowDirs from the setting of the space.
  EXPECT_EQ(cfg->FollowDirs, Strings{"/Photos"});
  EXPECT_EQ(cfg->UserFollowDirs, (Strings{"/a", "/b"}));
  // The registration exists for every space, but without an install in bob's there is no row to
  // answer from.
  EXPECT_FALSE(h_->GetUserAppEventConfig(kBobMain, "photos"));
}

TEST_F(MiniAppFixture, RobotsPerSpaceAndFilter) {
  AppInfo chat = App("chat");
  chat.UGNList = {kAnnMain, kGroup};
  AppInfo notes = App("notes");
  notes.UGNList = {kAnnMain};
  ASSERT_TRUE(h_->InstallApp(chat, false));
  ASSERT_TRUE(h_->InstallApp(notes, false));
  ASSERT_TRUE(h_->RegisterAppMessageRobot("chat", {"helper", "Helps"}));
  ASSERT_TRUE(h_->RegisterAppMessageRobot("notes", {"scribe", "Writes"}));
  ASSERT_TRUE(h_->RegisterAppMessageRobot("notes", {"scribe", ""}));  // empty description keeps the stored one
  ASSERT_TRUE(h_->RegisterAppMessageRobot("chat", {"mover", "Moves"}));
  ASSERT_TRUE(h_->RegisterAppMessageRobot("notes", {"mover", ""}));  // the robot passes to notes

  using R = osentity::AppMessageRobotInfo;
  // Flattens each robot to "app/robot/description", so one comparison covers owner, text and
  // order.
  auto list = [&](UserGroupNamespace u, Strings codes, std::string robot) {
    std::vector<std::string> out;
    for (const R& r : h_->GetAppMessageRobotInfo(u, {codes, robot})) out.push_back(r.AppCode + "/" + r.RobotCode + "/" + r.RobotDesc);
    return out;
  };
  // "mover" now belongs to notes but keeps the description chat gave it, because notes sent an
  // empty one. It also keeps its place at the end, after the robots registered before it.
  EXPECT_EQ(list(kAnnMain, {}, ""), (Strings{"chat/helper/Helps", "notes/scribe/Writes", "notes/mover/Moves"}));
  // "mover" left this space along with its move to notes, which is not installed here.
  EXPECT_EQ(list(kGroup, {}, ""), (Strings{"chat/helper/Helps"}));
  EXPECT_EQ(list(kAnnMain, {"notes"}, ""), (Strings{"notes/scribe/Writes", "notes/mover/Moves"}));
  EXPECT_EQ(list(kGroup, {"notes"}, ""), Strings{}) << "notes is not installed in the group space";
  EXPECT_EQ(list(kAnnMain, {}, "scribe"), (Strings{"notes/scribe/Writes"}));
  // Each entry is one whole app code. A comma inside it does not split it, so nothing matches.
  EXPECT_EQ(list(kAnnMain, {"chat,notes"}, ""), Strings{});
  EXPECT_EQ(list(kBobMain, {}, ""), Strings{});
}

}  // namespace
}  // namespace tvl::osservice::miniapp
