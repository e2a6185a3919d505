// The share facade over a store in memory, a recorder in place of the outside programs
// (systemctl and the account tools) and, where capabilities matter, fake share types.
#include "core/modules/tvlcore/internal/application/fs-share/tvl_share_fs.h"

#include <condition_variable>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/sutils/root.h"
#include "common/sutils/testing/wait.h"
#include "core/internal/application/hooks.h"
#include "core/modules/tvlcore/internal/application/fs-share/daemon_env.h"
#include "core/modules/tvlcore/internal/application/fs-share/env.h"
#include "core/modules/tvlcore/internal/application/fs-share/implementations.h"
#include "core/modules/tvlcore/internal/application/fs-share/samba.h"
#include "core/modules/tvlcore/internal/application/fs-share/start.h"
#include "core/modules/tvlcore/internal/application/fs-share/store.h"
#include "core/modules/tvlcore/internal/application/fs-share/systemd.h"
#include "core/modules/tvlcore/internal/application/fs-share/testing/daemon_fakes.h"
#include "core/modules/tvlcore/internal/application/fs-share/testing/fakes.h"

namespace tvl::core::fsshare {
namespace {

using testing::CommandRecorder;
using testing::FakeShareTypes;
using testing::MemoryStore;
using testing::RecordedCall;

// The owners that the tests mix. The second field is the group, empty for a personal space. kAlice
// and kAlicePrivate differ only in the third field and still count as two owners below, while
// kAliceInGroup and kBobInGroup differ only in the first and share one owner key.
const UGN kAlice{"alice", "", "main"};
const UGN kAlicePrivate{"alice", "", "private"};
const UGN kBob{"bob", "", "main"};
const UGN kAliceInGroup{"alice", "group", "common"};
const UGN kBobInGroup{"bob", "group", "common"};
// The folder lies on "syspool", the one pool that the fixture grants by default, so types with a
// Linux account accept it too.
constexpr const char* kFilms = "/ufi/pool-raw/syspool/films";

// Folds success and both kinds of error into one string, so that a table can hold the expected
// outcome in a single column. A translated error gives its key, such as "error.common.param_err";
// any other gives its message, such as "unsupported".
std::string KeyOf(const Status& st) { return st ? "ok" : (st.error().IsI18n() ? st.error().i18n_key : st.error().msg); }
template <class T>
std::string KeyOf(const Result<T>& r) {
  return r ? "ok" : (r.error().IsI18n() ? r.error().i18n_key : r.error().msg);
}

// Types are matched exactly: "smb", "FTP" and the empty string are no types, and they get an empty
// list and false instead of an error. An empty list therefore does not tell an unknown type from
// "sftp", which has no unit either. "webdav" has a unit here although the facade refuses to start
// it.
TEST(ShareTypeTest, UnitsAndLinuxAccountsOfEveryType) {
  struct Case {
    std::string type;
    std::vector<std::string> units;
    bool account;
  } cases[] = {
      {"ftp", {"vsftpd"}, true},          {"nfs", {"nfs-ganesha"}, false}, {"dlna", {"minidlna"}, false},
      {"samba", {"smbd", "nmbd"}, true}, {"netatalk", {"netatalk"}, true}, {"sftp", {}, false},
      {"webdav", {"webdav"}, false},      {"smb", {}, false},              {"", {}, false},
      {"FTP", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToServiceNames(c.type), c.units) << c.type;
    EXPECT_EQ(WithLinuxUser(c.type), c.account) << c.type;
  }
}

// The length limit depends on the type: 33 characters are too many for FTP, which needs a Linux
// account, but fine for NFS, which still refuses 65. The DLNA name here has 5 + 30 + 10 = 45. A
// name may start with a letter, a digit or an underscore but not with a dot or a dash, and
// slashes, spaces, colons, commas, line breaks and non-ASCII letters are refused.
TEST(VuserTest, LoginNamesAndPasswords) {
  struct Case {
    std::string type, name;
    bool ok;
  } names[] = {
      {"ftp", "alice.123", true},
      {"ftp", "Alice.123", true},
      {"ftp", "9bob.123", true},
      {"ftp", "_x-y.z", true},
      {"ftp", std::string(32, 'a'), true},
      {"ftp", std::string(33, 'a'), false},
      {"nfs", std::string(33, 'a'), true},
      {"dlna", "dlna-" + std::string(30, 'o') + "-space_a3f", true},
      {"nfs", std::string(65, 'a'), false},
      {"ftp", "", false},
      {"ftp", ".alice", false},
      {"ftp", "-alice", false},
      {"ftp", "../etc", false},
      {"ftp", "a/b", false},
      {"ftp", "a b", false},
      {"ftp", "a:b", false},
      {"ftp", "a\nb", false},
      {"ftp", "al\xc3\xa9", false},
      {"samba", "a,b", false},
  };
  for (const auto& c : names) EXPECT_EQ(IsValidLoginName(c.type, c.name), c.ok) << c.type << " " << c.name;
  // Spaces, punctuation and UTF-8 text pass; line breaks, tabs, DEL and NUL do not. The NUL case
  // states its length of 3, because a string built from the bare literal would end at the NUL and
  // test only "a".
  struct PCase {
    std::string password;
    bool ok;
  } passwords[] = {
      {"123456", true}, {"p@ss word!", true}, {"密码", true}, {"", false},          {"a\nb", false},
      {"a\rb", false},  {"a\tb", false},      {"a\x7f", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : passwords) EXPECT_EQ(IsValidSharePassword(c.password), c.ok) << c.password;
}

// Samba's environment without pools and with a default common configuration. The mDNS calls report
// success without doing anything, while the lookup of the Time Machine folder fails, so code that
// reaches it gets an error and no path.
SambaEnv QuietSamba() {
  SambaEnv s;
  s.pools = [](const UGN&) { return std::vector<osentity::StoragePoolBasicData>{}; };
  s.common_conf = [] { return SAMBACommonConf{}; };
  s.add_mdns = [](const osentity::MDNSInfo&) { return Ok(); };
  s.del_mdns = [](const osentity::MDNSInfo&) { return Ok(); };
  s.time_machine_folder = [](const UGN&, std::string_view) -> Result<std::string> { return Err("no storage here"); };
  return s;
}

// The order of the members matters. The scoped environments hold lambdas that use the store, the
// recorder, the pools and the mounts through `this`, so they are declared after these and
// destroyed before them. The recorder in turn calls Answer, which needs the mutex and the answers
// declared above it.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override { Install(); }

  // The environment with the fixture's doubles; `types` replaces the implementations.
  void Install(FakeShareTypes* types = nullptr) {
    // SetUp has already installed once when a test calls Install itself. The old pair is ended
    // first, in the reverse of the order in which it was set, so that it does not overlap the new
    // one.
    scoped_daemon_.reset();
    scoped_.reset();
    ShareEnv env;
    env.store = store_;
    env.run = recorder_.Runner();
    env.pools = [this](const UGN&) { return pools_; };
    // The key is built just as the entries of mounts_ are written, so a storage counts as mounted
    // only if owner, type and id all match.
    env.mounted = [this](const UGN& ugn, std::string_view type, std::string_view uuid) {
      return mounts_.contains(OwnerKey(ugn) + " " + std::string(type) + " " + std::string(uuid));
    };
    if (types) env.implementation = types->Lookup();
    scoped_.emplace(std::move(env));
    scoped_daemon_.emplace(testing::FixedDaemonEnv("0123-ab12"));
  }

  // Answers of the outside programs by the start of their command line; unmatched:
  // getent finds no account, is-active answers "inactive", everything else succeeds.
  sutils::CmdOutput Answer(const sutils::Command& c) {
    // Runs before the mutex is taken. An interceptor may wait for other calls to arrive, as the
    // one for StopAllSrv does, and those calls would hang on the mutex if it were held here.
    if (intercept_) intercept_(c);
    std::string line = c.program;
    for (const auto& a : c.args) line += " " + a;
    std::lock_guard lk(mu_);
    // The map is walked in sorted order and the first match wins, so a short prefix hides a longer
    // one that begins with it: with both "getent" and "getent passwd -- daemon" set, "getent"
    // answers. Tests that change from one to the other clear the map first.
    for (const auto& [prefix, out] : answers_)
      if (line.starts_with(prefix)) return out;
    // getent exits with 2 when the key is not found, and the account code then goes on to create
    // the account. Another code, such as the 1 used in the test of failed account steps, ends the
    // add with an error.
    if (c.program == "getent") return CommandRecorder::Failure(2, "");
    // vsftpd's login database is made for real.
    if (c.program == "db_load") return sutils::RunCmdWithRes(c);
    // systemctl is-active exits with 3 for a unit that is not running and still prints its state
    // to standard output, which is the third argument here.
    if (c.args.size() > 0 && c.args[0] == "is-active") return CommandRecorder::Failure(3, "", "inactive\n");
    return CommandRecorder::Success();
  }
  // Replaces an earlier answer for the same prefix and counts from the next call on. It takes the
  // lock because the facade may be running commands from other threads.
  void AnswerWith(const std::string& prefix, sutils::CmdOutput out) {
    std::lock_guard lk(mu_);
    answers_[prefix] = std::move(out);
  }

  // Writes straight to the store, past the facade: no check of the name, no account, no reload and
  // no recorded call. The fixed password "secret", the folder and the Ext value {"k": 1} are what
  // later comparisons rely on.
  Vuser Put(const UGN& ugn, std::string type, std::string user, bool enabled = true) {
    Vuser v{std::move(type), ugn, std::move(user), "secret", kFilms, nlohmann::json{{"k", 1}}, enabled};
    EXPECT_TRUE(store_->Put(v));
    return v;
  }

  static std::string Home(const std::string& appliance) { return sutils::RootPath(appliance); }

  std::mutex mu_;
  std::map<std::string, sutils::CmdOutput> answers_;
  // Runs first inside every call (set before the calls begin).
  std::function<void(const sutils::Command&)> intercept_;
  // Shared with the environment, so the records and the test's view of them survive a second
  // Install.
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  CommandRecorder recorder_{[this](const sutils::Command& c) { return Answer(c); }};
  // Read through a lambda at each query, so a test can change the pools after SetUp without
  // installing again.
  std::vector<std::string> pools_{"syspool"};
  // Storages that count as mounted, each written as owner key, type and id with single spaces
  // between them, such as "alice-main usb 1A2B-3C4D" for kAlice.
  std::set<std::string> mounts_;
  std::optional<ScopedShareEnv> scoped_;
  // Samba's reloads announce nothing and open no storage here.
  ScopedSambaEnv samba_{QuietSamba()};
  std::optional<ScopedDaemonEnv> scoped_daemon_;
  TvlShareFS& fs_ = ShareFS();
};

// Samba is active only when both of its units are. They are asked in order and the first "no" ends
// the query: with nmbd alone running, only smbd is asked. SFTP has no unit and counts as active,
// yet "bogus", also without units, does not, and "webdav" stays inactive without a question to
// systemctl even if its unit would answer "active".
TEST_F(FacadeTest, StatusOfEveryTypeFromItsUnits) {
  struct Case {
    std::string type;
    std::set<std::string> active;
    bool want;
    std::vector<std::string> calls;
  } cases[] = {
      {"sftp", {}, true, {}},
      {"webdav", {"webdav"}, false, {}},
      {"bogus", {}, false, {}},
      {"ftp", {"vsftpd"}, true, {"systemctl is-active --system vsftpd"}},
      {"ftp", {}, false, {"systemctl is-active --system vsftpd"}},
      {"nfs", {"nfs-ganesha"}, true, {"systemctl is-active --system nfs-ganesha"}},
      {"dlna", {"minidlna"}, true, {"systemctl is-active --system minidlna"}},
      {"netatalk", {"netatalk"}, true, {"systemctl is-active --system netatalk"}},
      {"samba", {"smbd", "nmbd"}, true, {"systemctl is-active --system smbd", "systemctl is-active --system nmbd"}},
      {"samba", {"smbd"}, false, {"systemctl is-active --system smbd", "systemctl is-active --system nmbd"}},
      {"samba", {"nmbd"}, false, {"systemctl is-active --system smbd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    answers_.clear();
    for (const auto& u : c.active) AnswerWith("systemctl is-active --system " + u, CommandRecorder::Success("active\n"));
    recorder_.Clear();
    EXPECT_EQ(fs_.IsServiceActive(c.type), c.want);
    EXPECT_EQ(recorder_.Lines(), c.calls);
    // Each status query has to carry a deadline, since without one a systemctl that hangs would
    // hold up the caller.
    for (const auto& call : recorder_.Calls()) EXPECT_TRUE(call.deadline) << call.line;
  }
  // Only the answer "active" counts.
  for (const char* answer : {"activating\n", "failed\n", "inactive\n", "unknown\n", ""}) {
    // The exit code is a success here, so it is the printed state alone that makes the answer
    // false.
    AnswerWith("systemctl is-active --system vsftpd", CommandRecorder::Success(answer));
    EXPECT_FALSE(fs_.IsServiceActive("ftp")) << answer;
  }
  // The opposite case: the text reads "active" but the program failed, and the failure wins. Exit
  // code and text must both agree.
  AnswerWith("systemctl is-active --system vsftpd", CommandRecorder::Failure(1, "Failed to connect to bus", "active"));
  EXPECT_FALSE(fs_.IsServiceActive("ftp"));
  // Without units there is none that could be down, so the answer is true.
  EXPECT_TRUE(SystemdIsServiceActive({}));
}

// Start depends on the users in the store, stop does not. The only FTP user is disabled and the
// only NFS user enabled, so FTP refuses to start with the same error as DLNA, which has no user at
// all, while NFS starts. "unsupported" is the answer for a known type without an implementation,
// "unsupported fs share type" for a name that is no type.
TEST_F(FacadeTest, StartStopAndReloadRunTheUnitsThroughSystemctl) {
  Put(kAlice, "ftp", "alice.001", false);
  Put(kAlice, "nfs", "ABCD0123", true);
  struct Case {
    std::string op, type, want;
    // The flag in each expected call is its deadline: start, stop, restart and is-active run with
    // one, reset-failed without.
    std::vector<RecordedCall> calls;
  } cases[] = {
      // Only disabled users of the type: nothing starts.
      {"start", "ftp", "error.fs.share_user_not_exist", {}},
      {"start", "dlna", "error.fs.share_user_not_exist", {}},
      {"start", "nfs", "ok", {{"systemctl start --system nfs-ganesha", true}}},
      // Samba starts its two daemons itself, users or not.
      {"start", "samba", "ok", {{"systemctl start --system smbd", true}, {"systemctl start --system nmbd", true}}},
      {"start", "sftp", "error.fs.share_user_not_exist", {}},
      {"stop", "samba", "ok", {{"systemctl stop --system smbd", true}, {"systemctl stop --system nmbd", true}}},
      {"stop", "ftp", "ok", {{"systemctl stop --system vsftpd", true}}},
      {"stop", "sftp", "ok", {}},
      // NFS reloads itself: not running, so restarted.
      {"reload", "nfs", "ok",
       {{"systemctl is-active --system nfs-ganesha", true},
        {"systemctl reset-failed nfs-ganesha", false},
        {"systemctl restart --system nfs-ganesha", true}}},
      // Samba without logins stops its daemons.
      {"reload", "samba", "ok", {{"systemctl stop --system smbd", true}, {"systemctl stop --system nmbd", true}}},
      {"reload", "sftp", "ok", {}},
      {"start", "webdav", "unsupported", {}},
      {"stop", "webdav", "unsupported", {}},
      {"reload", "webdav", "unsupported", {}},
      {"start", "smb", "unsupported fs share type", {}},
      {"stop", "", "unsupported fs share type", {}},
      {"reload", "FTP", "unsupported fs share type", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.type);
    recorder_.Clear();
    Status st = c.op == "start" ? fs_.StartSrv(c.type) : c.op == "stop" ? fs_.StopSrv(c.type) : fs_.ReloadSrv(c.type);
    EXPECT_EQ(KeyOf(st), c.want);
    if (!st && c.want == "error.fs.share_user_not_exist") {
      EXPECT_EQ(st.error().ReplyCode(), "A00500");
    }
    EXPECT_EQ(recorder_.Calls(), c.calls);
  }
  // An sftp user makes the start succeed without any unit.
  Put(kAlice, "sftp", "alice.002", true);
  recorder_.Clear();
  EXPECT_TRUE(fs_.StartSrv("sftp"));
  EXPECT_TRUE(recorder_.Calls().empty());
}

// smbd comes first, so its failure leaves nmbd untouched. The message is the program's error
// output as printed, with the final line break.
TEST_F(FacadeTest, TheFirstFailingUnitEndsTheCallWithSystemctlsErrorOutput) {
  AnswerWith("systemctl start --system smbd", CommandRecorder::Failure(1, "Job for smbd.service failed.\n"));
  auto st = fs_.StartSrv("samba");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "Job for smbd.service failed.\n");
  EXPECT_EQ(recorder_.Lines(), std::vector<std::string>{"systemctl start --system smbd"});

  // A login, so that the reload restarts the daemons that do not run.
  Put(kAlice, "samba", "alice.9");
  recorder_.Clear();
  AnswerWith("systemctl restart --system smbd", CommandRecorder::Failure(1, ""));
  // reset-failed may fail, as it does for a unit that is not loaded. That failure is passed over
  // and the restart still runs.
  AnswerWith("systemctl reset-failed", CommandRecorder::Failure(1, "not loaded"));
  st = fs_.ReloadSrv("samba");
  ASSERT_FALSE(st);
  // restart failed without any error output, so the message falls back to the exit status.
  EXPECT_EQ(st.error().msg, "exit status 1");
  EXPECT_EQ(recorder_.Lines(), (std::vector<std::string>{"systemctl is-active --system smbd", "systemctl reset-failed smbd",
                                                         "systemctl restart --system smbd"}));
}

// The fake types implement the operations themselves, so the facade hands each call to them and
// runs no command. This is the other half of the unit tests above, where systemctl does the work.
TEST_F(FacadeTest, CapabilitiesTakeOverFromTheUnitsAndTheStore) {
  FakeShareTypes types;
  Install(&types);
  auto& ftp = *types.types.at("ftp");
  EXPECT_TRUE(fs_.StartSrv("ftp"));  // no user needed: the type starts itself
  EXPECT_TRUE(fs_.StopSrv("ftp"));
  EXPECT_TRUE(fs_.ReloadSrv("ftp"));
  EXPECT_TRUE(fs_.IsServiceActive("ftp"));
  // The fakes fail by method name. A status query has no way to return an error, so a failure
  // reads as not active.
  ftp.fail["IsServiceActive"] = "down";
  EXPECT_FALSE(fs_.IsServiceActive("ftp"));
  EXPECT_TRUE(recorder_.Calls().empty());

  auto v = fs_.AddVuser(kAlice, "nfs", "EXPORT01", "EXPORT01", true, kFilms, nullptr);
  ASSERT_TRUE(v) << v.error().msg;
  EXPECT_TRUE(fs_.DisableVuser(kAlice, "nfs", "EXPORT01"));
  EXPECT_TRUE(fs_.EnableVuser(kAlice, "nfs", "EXPORT01"));
  EXPECT_TRUE(fs_.DelVuser(kAlice, "nfs", "EXPORT01"));
  // A reload follows the type's AddVuser and DelVuser, but none follows DisableVuser and
  // EnableVuser: a type that handles these itself also has to bring its service up to date.
  EXPECT_EQ(types.log->Lines(),
            (std::vector<std::string>{"ftp StartSrv", "ftp StopSrv", "ftp ReloadSrv", "ftp IsServiceActive",
                                      "ftp IsServiceActive", "nfs AddVuser EXPORT01", "nfs ReloadSrv",
                                      "nfs DisableVuser EXPORT01", "nfs EnableVuser EXPORT01",
                                      "nfs DelVuser EXPORT01", "nfs ReloadSrv"}));

  // A failing AddVuser of the type: its error, the record kept, no reload.
  auto& nfs = *types.types.at("nfs");
  nfs.fail["AddVuser"] = "exports refused";
  auto failed = fs_.AddVuser(kAlice, "nfs", "EXPORT02", "EXPORT02", true, kFilms, nullptr);
  EXPECT_EQ(KeyOf(failed), "exports refused");
  EXPECT_TRUE(store_->Peek("EXPORT02"));
  // The last line being AddVuser is what shows that no reload came after it.
  EXPECT_EQ(types.log->Lines().back(), "nfs AddVuser EXPORT02");
  // A failing DelVuser of the type: the row is gone, the reload still runs, its error.
  nfs.fail.clear();
  nfs.fail["DelVuser"] = "entry stays";
  // EXPORT02 can be deleted only because the failed add above kept its record.
  EXPECT_EQ(KeyOf(fs_.DelVuser(kAlice, "nfs", "EXPORT02")), "entry stays");
  EXPECT_FALSE(store_->Peek("EXPORT02"));
  EXPECT_EQ(types.log->Lines().back(), "nfs ReloadSrv");
}

// Init answers success although two types fail, so its result says nothing about single services.
// FTP and NFS are brought up by a reload, the others by their own Init. The order is checked as a
// sequence, and SFTP coming after Samba's failure shows that the walk goes on.
TEST_F(FacadeTest, InitRunsEachTypeInOrderAndGoesOnAfterAFailure) {
  FakeShareTypes types;
  types.types.at("samba")->fail["Init"] = "no smb.conf";
  types.types.at("ftp")->fail["ReloadSrv"] = "no vsftpd";
  Install(&types);
  EXPECT_TRUE(fs_.Init());
  EXPECT_EQ(types.log->Lines(), (std::vector<std::string>{"netatalk Init", "samba Init", "sftp Init", "ftp ReloadSrv",
                                                          "nfs ReloadSrv", "dlna Init"}));
  // The types as they are built now, without users or logins: the AFP daemon, Samba's
  // daemons and those of FTP, NFS and DLNA are stopped, DLNA's unit is loaded. The SFTP
  // server's start (on loopback here) has ended before the test does.
  ::setenv("TVL_CORE_SFTP_LISTEN", "127.0.0.1:0", 1);
  // Without an argument the real types are back, while the recorder still stands in for systemctl.
  // The fakes' log gets no more entries, so the check below reads the recorder.
  Install();
  EXPECT_TRUE(fs_.Init());
  // The start runs beside the test. It is waited for before the variable is removed, since it
  // might otherwise look for its address when that is already gone. Port 0 in that address lets
  // the system pick a free one.
  SFTP::Instance().WaitStart();
  ::unsetenv("TVL_CORE_SFTP_LISTEN");
  EXPECT_EQ(recorder_.Lines(),
            (std::vector<std::string>{"systemctl stop --system netatalk", "systemctl stop --system smbd",
                                      "systemctl stop --system nmbd", "systemctl stop --system vsftpd",
                                      "systemctl stop --system nfs-ganesha", "systemctl daemon-reload",
                                      "systemctl stop --system minidlna"}));
}

TEST_F(FacadeTest, WebdavAndUnknownTypesChangeNothing) {
  for (std::string type : {"webdav", "smb"}) {
    SCOPED_TRACE(type);
    const std::string want = type == "webdav" ? "unsupported" : "unsupported fs share type";
    EXPECT_EQ(KeyOf(fs_.AddVuser(kAlice, type, "x1", "pw1", true, kFilms, nullptr)), want);
    // An empty name with an empty password asks for generated ones. The type is refused in that
    // case too, and with the same error.
    EXPECT_EQ(KeyOf(fs_.AddVuser(kAlice, type, "", "", true, kFilms, nullptr)), want);
    EXPECT_EQ(store_->Size(), 0u);
    EXPECT_TRUE(fs_.ListUGNVuser(kAlice, type).empty());
  }
  EXPECT_TRUE(recorder_.Calls().empty());
}

// A generated name is the user's name, a dot and three digits, so one user has at most 1000 of
// them. The password is six digits. Both come back in the answer, which is the caller's way to
// learn them.
TEST_F(FacadeTest, GeneratedNamesAndPasswords) {
  auto v = fs_.AddVuser(kAlice, "sftp", "", "", true, "/ufi/pool-meta/syspool", nullptr);
  ASSERT_TRUE(v) << v.error().msg;
  EXPECT_TRUE(std::regex_match(v->User, std::regex(R"(alice\.[0-9]{3})"))) << v->User;
  EXPECT_TRUE(std::regex_match(v->Password, std::regex(R"([0-9]{6})"))) << v->Password;
  EXPECT_EQ(store_->Peek(v->User), *v);

  // Only names free in the store are handed out.
  std::set<std::string> taken;
  for (int i = 0; i < 1000; ++i) {
    auto name = fmt::format("bob.{:03}", i);
    // Leaves ten names free: bob.007, bob.107 and so on up to bob.907. The taken ones belong to
    // alice, since a name has to be free in the whole store and not just among the records of its
    // owner.
    if (i % 100 == 7) continue;
    taken.insert(name);
    Put(kAlice, "ftp", name);
  }
  for (int i = 0; i < 5; ++i) {
    auto gen = NewTmplVuser(kBob);
    ASSERT_TRUE(gen) << gen.error().msg;
    EXPECT_FALSE(taken.contains(gen->first)) << gen->first;
    EXPECT_TRUE(gen->first.starts_with("bob.")) << gen->first;
  }
  // The longest user names still give names the account tools take.
  const std::string longest(30, 'u');
  // A dot and three digits take 4 of the 32 characters that an FTP login may have, so a user name
  // of 30 is cut to its first 28: 28 + 4 = 32.
  auto gen = NewTmplVuser(UGN{longest, "", "main"});
  ASSERT_TRUE(gen);
  EXPECT_EQ(gen->first.size(), 32u);
  EXPECT_TRUE(gen->first.starts_with(longest.substr(0, 28) + ".")) << gen->first;
  EXPECT_TRUE(IsValidLoginName("ftp", gen->first));
}

TEST_F(FacadeTest, AddsAtOnceNeverShareAGeneratedName) {
  // Two names left free: two adds at once that drew the same one would hand out two
  // passwords for one record.
  for (int i = 0; i < 1000; ++i) {
    if (i == 314 || i == 927) continue;
    Put(kBob, "sftp", fmt::format("bob.{:03}", i));
  }
  // Preset to an error, so that an add that did not run fails the test. The vector keeps its size
  // from here on, because the threads write through references to its elements.
  std::vector<Result<Vuser>> got(2, Err("not run"));
  {
    // The block ends the life of the threads, which joins them, so the results are complete before
    // they are read below.
    std::vector<std::jthread> adds;
    for (auto& g : got) adds.emplace_back([&] { g = fs_.AddVuser(kBob, "sftp", "", "", true, kFilms, nullptr); });
  }
  ASSERT_TRUE(got[0]) << got[0].error().msg;
  ASSERT_TRUE(got[1]) << got[1].error().msg;
  // A name drawn twice would leave a single element in the set. Both adds have the same owner and
  // type, so the second would have counted as a change to the first one's record and reported
  // success.
  EXPECT_EQ((std::set<std::string>{got[0]->User, got[1]->User}), (std::set<std::string>{"bob.314", "bob.927"}));
  for (const auto& g : got) EXPECT_EQ(store_->Peek(g->User)->Password, g->Password) << g->User;
}

// The store reports each name as taken, so the search can end only by its time limit of five
// seconds. The upper bound of eight leaves room for a slow machine.
TEST_F(FacadeTest, TheNameSearchGivesUpAfterFiveSeconds) {
  store_->all_taken = true;
  const auto begin = std::chrono::steady_clock::now();
  auto v = fs_.AddVuser(kAlice, "sftp", "", "", true, "/ufi/pool-meta/syspool", nullptr);
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(KeyOf(v), "context deadline exceeded");
  EXPECT_GE(waited, std::chrono::seconds(5));
  EXPECT_LT(waited, std::chrono::seconds(8));
  // The search has stopped: the store is asked no more.
  int last = -1;
  // Reads the store's counter every 100 ms until two readings in a row are equal. The start value
  // of -1 matches no count, so the first reading cannot pass by itself.
  ASSERT_TRUE(sutils::testing::WaitUntil(
      [&] {
        int now = store_->gets.load();
        bool still = now == last;
        last = now;
        return still;
      },
      std::chrono::seconds(3), std::chrono::milliseconds(100)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(store_->gets.load(), last);
  // The search has to have asked many times within its five seconds, not just a few times with
  // long waits between.
  EXPECT_GT(last, 100);
  store_->all_taken = false;
  EXPECT_EQ(store_->Size(), 0u);
}

// Name and password are given together or left out together. One alone is an error: the facade
// does not fill in the other half.
TEST_F(FacadeTest, OneOfUserAndPasswordAloneIsRefused) {
  struct Case {
    std::string user, password;
  } cases[] = {{"alice.1", ""}, {"", "123456"}};
  for (const auto& c : cases) {
    auto v = fs_.AddVuser(kAlice, "ftp", c.user, c.password, true, kFilms, nullptr);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().i18n_key, "error.common.param_err");
    EXPECT_EQ(v.error().ReplyCode(), "A00500");
  }
  EXPECT_EQ(store_->Size(), 0u);
  EXPECT_TRUE(recorder_.Calls().empty());
}

// Names end up on command lines and in the account file, whose fields are split by colons, and the
// owner's parts become folders of the home, as in /home/alice/main. Path steps, leading dashes,
// colons and control characters are therefore refused before a program runs or a row is written.
// SFTP has no account, yet the same rules hold for it.
TEST_F(FacadeTest, NamesPasswordsAndOwnersOutsideTheRulesChangeNothing) {
  struct Case {
    UGN ugn;
    std::string type, user, password;
  } cases[] = {
      {kAlice, "ftp", "../../etc/x", "123456"},
      {kAlice, "ftp", "-r", "123456"},
      {kAlice, "samba", "a b", "123456"},
      {kAlice, "ftp", "bob\n", "123456"},
      {kAlice, "ftp", std::string(33, 'b'), "123456"},
      {kAlice, "sftp", "x:0:0", "123456"},
      {kAlice, "ftp", "bob.1", "12\n34"},
      {kAlice, "samba", "bob.1", "pw\r"},
      {kAlice, "sftp", "bob.1", std::string("a\0b", 3)},
      {UGN{"../alice", "", "main"}, "ftp", "bob.1", "123456"},
      {UGN{"alice", "", "../main"}, "sftp", "bob.1", "123456"},
      {UGN{"", "", "main"}, "sftp", "bob.1", "123456"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.user);
    auto v = fs_.AddVuser(c.ugn, c.type, c.user, c.password, true, kFilms, nullptr);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().i18n_key, "error.common.param_err");
    EXPECT_EQ(v.error().ReplyCode(), "A00500");
    // The store's own entry refuses them too.
    EXPECT_EQ(KeyOf(CreateVuser(c.ugn, Vuser{c.type, c.ugn, c.user, c.password, kFilms, nullptr, true})),
              "error.common.param_err");
  }
  EXPECT_EQ(store_->Size(), 0u);
  EXPECT_TRUE(recorder_.Calls().empty());
}

// Each case takes the valid record and spoils one field, so each refusal has one cause. The
// unspoilt record is written last and must be stored unchanged. The owner inside the record has to
// be the one passed beside it.
TEST_F(FacadeTest, CreateVuserWantsACompleteRecordOfItsOwner) {
  const Vuser ok{"sftp", kAlice, "alice.5", "123456", kFilms, nullptr, true};
  struct Case {
    std::string what;
    Vuser v;
  } cases[] = {
      {"no type", {"", kAlice, "alice.5", "123456", kFilms, nullptr, true}},
      {"another owner", {"sftp", kBob, "alice.5", "123456", kFilms, nullptr, true}},
      {"no user", {"sftp", kAlice, "", "123456", kFilms, nullptr, true}},
      {"no password", {"sftp", kAlice, "alice.5", "", kFilms, nullptr, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyOf(CreateVuser(kAlice, c.v)), "error.common.param_err") << c.what;
  EXPECT_EQ(store_->Size(), 0u);
  EXPECT_TRUE(CreateVuser(kAlice, ok));
  EXPECT_EQ(store_->Peek("alice.5"), ok);
}

// Adding a name that its owner already has for this type is a change, not an error. Password,
// flag, folder and Ext all differ from the stored ones here, but only flag and Ext reach the
// store.
TEST_F(FacadeTest, AnExistingNameOfTheSameOwnerAndTypeChangesOnlyExtAndEnabled) {
  const Vuser before = Put(kAlice, "sftp", "alice.7", true);
  recorder_.Clear();
  auto v = fs_.AddVuser(kAlice, "sftp", "alice.7", "other", false, "/ufi/pool-raw/syspool/music",
                        nlohmann::json{{"k", 2}});
  ASSERT_TRUE(v) << v.error().msg;
  auto stored = store_->Peek("alice.7");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Password, before.Password);
  EXPECT_EQ(stored->UFI, before.UFI);
  EXPECT_EQ(stored->Ext, (nlohmann::json{{"k", 2}}));
  EXPECT_FALSE(stored->Enabled);
  // The answer is the record asked for.
  EXPECT_EQ(v->Password, "other");
  EXPECT_FALSE(v->Enabled);
  // A group space's owner is the group: another member reaches the same record.
  Put(kAliceInGroup, "ftp", "team.1", true);
  recorder_.Clear();
  ASSERT_TRUE(fs_.AddVuser(kBobInGroup, "ftp", "team.1", "pw", false, kFilms, nlohmann::json{{"k", 3}}));
  EXPECT_FALSE(store_->Peek("team.1")->Enabled);
  // The record keeps the triple of the member who made it. The change by bob does not make it his.
  EXPECT_EQ(store_->Peek("team.1")->UGN, kAliceInGroup);
  // No account is touched: only the reload runs, which finds no enabled user.
  EXPECT_EQ(recorder_.Lines(), (std::vector<std::string>{"systemctl stop --system vsftpd"}));
}

// A name is unique over all owners and types, so one already in use blocks the add even for the
// same user in another space or under another type. The stored record and the system's accounts
// stay as they were.
TEST_F(FacadeTest, AnExistingNameOfAnotherOwnerOrTypeIsRefused) {
  const Vuser mine = Put(kAlice, "ftp", "alice.8", true);
  struct Case {
    UGN ugn;
    std::string type;
  } cases[] = {{kBob, "ftp"}, {kAlicePrivate, "ftp"}, {kAlice, "sftp"}, {kAlice, "samba"}};
  for (const auto& c : cases) {
    auto v = fs_.AddVuser(c.ugn, c.type, "alice.8", "pw", false, kFilms, nullptr);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().i18n_key, "error.fs.share_user_exist") << c.ugn.String() << " " << c.type;
    EXPECT_EQ(v.error().ReplyCode(), "A00500");
  }
  EXPECT_EQ(store_->Peek("alice.8"), mine);
  EXPECT_TRUE(recorder_.Calls().empty());
}

TEST_F(FacadeTest, AnFTPUserGetsALinuxAccountWithItsFolderAsHome) {
  auto v = fs_.AddVuser(kAlice, "ftp", "alice.9", "123456", true, kFilms, nullptr);
  ASSERT_TRUE(v) << v.error().msg;
  // The folder /ufi/pool-raw/syspool/films of alice in "main" becomes a home made of user, third
  // field, pool and the rest of the path.
  const std::string home = Home("/home/alice/main/syspool/films");
  auto lines = recorder_.Lines();
  ASSERT_EQ(lines.size(), 6u);
  // The reload makes vsftpd's login database (db_load), then restarts vsftpd.
  EXPECT_TRUE(lines[3].starts_with("db_load -T -t hash -f ")) << lines[3];
  // This line is checked by its start alone, since its last argument is a file name. It is taken
  // out so that the others can be compared as one exact list.
  lines.erase(lines.begin() + 3);
  // The steps have a fixed order: look for an account of that name, create it, lock its password,
  // then reload. The "tvl-vuser" comment marks the account as the facade's own, which later adds
  // and deletes check before they remove it. The "--" keeps a name from being read as an option.
  EXPECT_EQ(lines, (std::vector<std::string>{"getent passwd -- alice.9",
                                             "useradd -d " + home + " -s /sbin/nologin -c tvl-vuser -- alice.9",
                                             "passwd -l -- alice.9", "systemctl reset-failed vsftpd",
                                             "systemctl restart --system vsftpd"}));
  EXPECT_TRUE(store_->Peek("alice.9"));
  // Types without an account run no account tool.
  for (std::string type : {"nfs", "dlna", "sftp"}) {
    recorder_.Clear();
    ASSERT_TRUE(fs_.AddVuser(kAlice, type, "n" + type, "pw", true, kFilms,
                             type == "dlna" ? nlohmann::json{{"ufis", {kFilms}}} : nlohmann::json()));
    // The reload still runs for these types, so systemctl lines are allowed; getent, useradd or
    // passwd would fail the check.
    for (const auto& l : recorder_.Lines()) EXPECT_TRUE(l.starts_with("systemctl")) << l;
  }
}

// The mark is the fifth field of the passwd entry. alice.10 has "tvl-vuser" there and is replaced;
// daemon has another text and nomark an empty one, and both are refused. Shell, home and user id
// play no part: nomark has an ordinary id and a login shell.
TEST_F(FacadeTest, AccountsOfTheSystemAreNeverTakenOver) {
  // An account that the facade made earlier is replaced; one of the system is refused.
  AnswerWith("getent passwd -- alice.10", CommandRecorder::Success("alice.10:x:1001:1001:tvl-vuser:/old:/sbin/nologin\n"));
  AnswerWith("getent passwd -- daemon", CommandRecorder::Success("daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"));
  AnswerWith("getent passwd -- nomark", CommandRecorder::Success("nomark:x:1002:1002::/home/nomark:/bin/sh\n"));
  ASSERT_TRUE(fs_.AddVuser(kAlice, "samba", "alice.10", "123456", true, kFilms, nullptr));
  auto lines = recorder_.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "userdel -- alice.10");
  EXPECT_TRUE(lines[2].starts_with("useradd -d ")) << lines[2];

  for (std::string name : {"daemon", "nomark"}) {
    recorder_.Clear();
    auto v = fs_.AddVuser(kAlice, "netatalk", name, "123456", true, kFilms, nullptr);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().i18n_key, "error.fs.share_user_exist");
    // The lookup is the only command: the refusal comes before anything on the system changes.
    EXPECT_EQ(recorder_.Lines(), std::vector<std::string>{"getent passwd -- " + name});
    EXPECT_FALSE(store_->Peek(name));
  }
  // A record under such a name (stored before these checks) is removed without its account.
  Put(kAlice, "ftp", "daemon");
  recorder_.Clear();
  // getent still answers with the system's own entry for this name. Its fifth field lacks the
  // mark, and that is what keeps userdel from running.
  EXPECT_TRUE(fs_.DelVuser(kAlice, "ftp", "daemon"));
  EXPECT_FALSE(store_->Peek("daemon"));
  for (const auto& l : recorder_.Lines()) EXPECT_FALSE(l.starts_with("userdel")) << l;
}

// What is undone depends on how far the add came. If useradd fails, there is no account to remove;
// if passwd fails after it, userdel takes the new account away. If the lookup itself fails,
// nothing was begun and the message names the command. The row is gone in all three cases.
TEST_F(FacadeTest, AFailedAccountStepLeavesNeitherRowNorAccount) {
  struct Case {
    std::string failing;
    sutils::CmdOutput out;
    std::string want;
    std::vector<std::string> calls;
  } cases[] = {
      {"useradd",
       CommandRecorder::Failure(9, "useradd: group alice.11 exists\n"),
       "useradd: group alice.11 exists\n",
       {"getent passwd -- alice.11", "useradd"}},
      {"passwd -l",
       CommandRecorder::Failure(1, "passwd: Authentication token manipulation error\n"),
       "passwd: Authentication token manipulation error\n",
       {"getent passwd -- alice.11", "useradd", "passwd -l -- alice.11", "userdel -- alice.11"}},
      {"getent", CommandRecorder::Failure(1, "getent: boom\n"), "getent passwd alice.11: getent: boom\n",
       {"getent passwd -- alice.11"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // Answers outlive a case. Without this, the useradd failure of the first case would also end
    // the second before it reached passwd.
    answers_.clear();
    AnswerWith(c.failing, c.out);
    recorder_.Clear();
    auto v = fs_.AddVuser(kAlice, "ftp", "alice.11", "123456", true, kFilms, nullptr);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().msg, c.want);
    auto lines = recorder_.Lines();
    ASSERT_EQ(lines.size(), c.calls.size()) << ::testing::PrintToString(lines);
    // Compared by prefix, because the useradd line goes on with the home folder and further
    // options.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.calls[i])) << lines[i];
    EXPECT_FALSE(store_->Peek("alice.11"));
  }
  // An earlier row under the name is put back.
  answers_.clear();
  const Vuser earlier = Put(kAlice, "ftp", "alice.12");
  AnswerWith("useradd", CommandRecorder::Failure(1, "useradd: cannot lock /etc/passwd\n"));
  // Called directly, since AddVuser would treat the existing name as a change and leave out the
  // account step. The new record has another password and is disabled; after the failure the store
  // must hold "secret" and the enabled flag again.
  EXPECT_FALSE(CreateVuser(kAlice, Vuser{"ftp", kAlice, "alice.12", "new", kFilms, nullptr, false}));
  EXPECT_EQ(store_->Peek("alice.12"), earlier);
}

// Both pool types map to the owner's home and need the pool in pools_; usb and smb-client map to
// /mnt and need a mount. Steps upward are resolved inside the storage: a/../b gives b, and
// ../../../../etc on syspool ends as syspool/etc. In place of the pool or the mount id, ".." or
// "." is an error. raw-disk with the id of a mounted usb storage is denied, since the type is part
// of the key.
TEST_F(FacadeTest, TheFolderOfAnAccountMustBeOneOfTheOwnersStorages) {
  pools_ = {"syspool", "pool-a3f"};
  mounts_ = {"alice-main usb 1A2B-3C4D", "alice-main smb-client 0f1e2d3c"};
  struct Case {
    std::string ufi, want, home;
  } cases[] = {
      {"/ufi/pool-raw/syspool/films", "ok", "/home/alice/main/syspool/films"},
      {"/ufi/pool-meta/pool-a3f/a/../b", "ok", "/home/alice/main/pool-a3f/b"},
      {"/ufi/pool-raw/syspool/../../../../etc", "ok", "/home/alice/main/syspool/etc"},
      {"/ufi/usb/1A2B-3C4D/photos", "ok", "/mnt/1A2B-3C4D/photos"},
      {"/ufi/smb-client/0f1e2d3c/", "ok", "/mnt/0f1e2d3c"},
      {"/ufi/pool-raw/pool-bbb/films", "error.fs.permission_denied", ""},
      {"/ufi/usb/9999-0000/photos", "error.fs.permission_denied", ""},
      {"/ufi/raw-disk/1A2B-3C4D/photos", "error.fs.permission_denied", ""},
      {"/ufi/pool-raw/../films", "invalid argument", ""},
      {"/ufi/usb/./x", "invalid argument", ""},
      {"/ufi/alipan/abc/films", "不支持此类型存储", ""},
      {"/ufi/pool-trash/syspool/x", "不支持此类型存储", ""},
      {"films", "ufi format error", ""},
      {"/nope/pool-raw/syspool/x", "ufi validate error", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ufi);
    answers_.clear();
    recorder_.Clear();
    // A fresh name for each case. A name already stored would count as a change, and useradd,
    // whose line shows the home, would not run.
    const std::string name = "alice.2" + std::to_string(n++);
    auto v = fs_.AddVuser(kAlice, "ftp", name, "123456", true, c.ufi, nullptr);
    EXPECT_EQ(KeyOf(v), c.want);
    if (c.want == "ok") {
      auto lines = recorder_.Lines();
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[1], "useradd -d " + Home(c.home) + " -s /sbin/nologin -c tvl-vuser -- " + name);
    } else {
      // The folder is checked before the account is looked up, so a refusal does not even run
      // getent.
      EXPECT_TRUE(recorder_.Calls().empty());
      EXPECT_FALSE(store_->Peek(name));
    }
  }
  // Types without an account keep their folder as given.
  EXPECT_TRUE(fs_.AddVuser(kAlice, "sftp", "alice.30", "123456", true, "/ufi/pool-raw/pool-bbb/x", nullptr));
}

// A delete removes the row first, then the account if it bears the mark, and reloads last. The
// reload reads what is left in the store: with another FTP user it restarts vsftpd, without one it
// stops it.
TEST_F(FacadeTest, DeletingRemovesTheRowAndTheAccountTheFacadeMade) {
  Put(kAlice, "ftp", "alice.40");
  Put(kAlice, "samba", "alice.41");
  Put(kAlice, "ftp", "alice.42");
  AnswerWith("getent passwd -- alice.40", CommandRecorder::Success("alice.40:x:1001:1001:tvl-vuser:/h:/sbin/nologin\n"));
  AnswerWith("getent passwd -- alice.41", CommandRecorder::Success("alice.41:x:1002:1002:tvl-vuser:/h:/sbin/nologin\n"));
  AnswerWith("userdel -- alice.41", CommandRecorder::Failure(8, "userdel: user alice.41 is currently used\n"));

  EXPECT_TRUE(fs_.DelVuser(kAlice, "ftp", "alice.40"));
  // The other FTP user stays: its login database is made again (db_load) and vsftpd restarts.
  auto lines = recorder_.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[2].starts_with("db_load -T -t hash -f ")) << lines[2];
  lines.erase(lines.begin() + 2);
  EXPECT_EQ(lines, (std::vector<std::string>{"getent passwd -- alice.40", "userdel -- alice.40",
                                             "systemctl reset-failed vsftpd", "systemctl restart --system vsftpd"}));
  EXPECT_FALSE(store_->Peek("alice.40"));
  // userdel's failure is the answer; the row is gone already, nothing is reloaded.
  recorder_.Clear();
  EXPECT_EQ(KeyOf(fs_.DelVuser(kAlice, "samba", "alice.41")), "userdel: user alice.41 is currently used\n");
  EXPECT_FALSE(store_->Peek("alice.41"));
  // The two calls are getent and userdel. A reload would add systemctl lines.
  EXPECT_EQ(recorder_.Lines().size(), 2u);
  // No account under the name: only the row.
  recorder_.Clear();
  EXPECT_TRUE(fs_.DelVuser(kAlice, "ftp", "alice.42"));
  EXPECT_EQ(recorder_.Lines()[0], "getent passwd -- alice.42");
  // The last FTP user gone: vsftpd stops.
  EXPECT_EQ(recorder_.Lines()[1], "systemctl stop --system vsftpd");
  // Another owner's or another type's record answers as missing and stays.
  Put(kAlice, "ftp", "alice.43");
  // The error is the one for a name that does not exist, so the caller does not learn that another
  // owner or type has it.
  for (auto [ugn, type] : {std::pair{kBob, "ftp"}, std::pair{kAlice, "samba"}}) {
    auto st = fs_.DelVuser(ugn, type, "alice.43");
    EXPECT_EQ(KeyOf(st), "error.fs.share_user_not_exist");
  }
  EXPECT_TRUE(store_->Peek("alice.43"));
}

TEST_F(FacadeTest, EnablingAndDisablingFlipTheFlagAndReload) {
  Put(kAlice, "nfs", "EXP1", true);
  ASSERT_TRUE(fs_.DisableVuser(kAlice, "nfs", "EXP1"));
  EXPECT_FALSE(store_->Peek("EXP1")->Enabled);
  ASSERT_TRUE(fs_.EnableVuser(kAlice, "nfs", "EXP1"));
  EXPECT_TRUE(store_->Peek("EXP1")->Enabled);
  // Disabled, the only export goes and ganesha stops; enabled again, it is restarted.
  EXPECT_EQ(recorder_.Lines(), (std::vector<std::string>{
                                   "systemctl stop --system nfs-ganesha", "systemctl is-active --system nfs-ganesha",
                                   "systemctl reset-failed nfs-ganesha", "systemctl restart --system nfs-ganesha"}));
  recorder_.Clear();
  // A record of another owner and a name that is not stored give the same error, and neither leads
  // to a reload or touches the flag.
  EXPECT_EQ(KeyOf(fs_.EnableVuser(kBob, "nfs", "EXP1")), "error.fs.share_user_not_exist");
  EXPECT_EQ(KeyOf(fs_.DisableVuser(kAlice, "nfs", "EXP2")), "error.fs.share_user_not_exist");
  EXPECT_TRUE(recorder_.Calls().empty());
  EXPECT_TRUE(store_->Peek("EXP1")->Enabled);
  // The store's own calls give the record as written.
  auto v = DisableVuser(kAlice, "nfs", "EXP1");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Enabled);
  EXPECT_EQ(v->User, "EXP1");
}

// The plain lists hold enabled records only, the "All" ones disabled records too. The list by user
// name compares the first field alone, so it crosses types, spaces and groups: alice gets g1,
// which she made in the group, but not g2, which is bob's.
TEST_F(FacadeTest, ListsOfOneOwnerTriple) {
  Put(kAlice, "ftp", "a1", true);
  Put(kAlice, "ftp", "a2", false);
  Put(kAlice, "sftp", "a3", true);
  Put(kAlicePrivate, "ftp", "a4", true);
  Put(kAliceInGroup, "ftp", "g1", true);
  Put(kBobInGroup, "ftp", "g2", true);
  auto names = [](const std::vector<Vuser>& list) {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(v.User);
    return out;
  };
  EXPECT_EQ(names(fs_.ListUGNVuser(kAlice, "ftp")), std::vector<std::string>{"a1"});
  EXPECT_EQ(names(fs_.ListAllUGNVuser(kAlice, "ftp")), (std::vector<std::string>{"a1", "a2"}));
  // Lists compare the whole triple, so bob does not see g1 although it has the same owner key. The
  // lookup by type and name further down goes by that key and does find it.
  EXPECT_EQ(names(fs_.ListUGNVuser(kBobInGroup, "ftp")), std::vector<std::string>{"g2"});
  EXPECT_TRUE(fs_.ListUGNVuser(kBob, "ftp").empty());
  EXPECT_EQ(names(GetVusersByType("ftp")), (std::vector<std::string>{"a1", "a4", "g1", "g2"}));
  EXPECT_EQ(names(GetAllVusersByType("ftp")), (std::vector<std::string>{"a1", "a2", "a4", "g1", "g2"}));
  EXPECT_EQ(names(GetAllVusersByUsername("alice")), (std::vector<std::string>{"a1", "a2", "a3", "a4", "g1"}));
  // The same owner key finds a group record for every member.
  auto g = GetUGNVuserByTypeAndUsername(kBobInGroup, "ftp", "g1");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->UGN, kAliceInGroup);
}

// The user is matched by the first field: alice's private and disabled records go, and so does the
// one she made in the group, while bob's record in the same group stays.
TEST_F(FacadeTest, CloseUserDeletesOnlyThatUsersRecords) {
  Put(kAlice, "ftp", "a1");
  Put(kAlicePrivate, "sftp", "a2", false);
  Put(kAliceInGroup, "nfs", "a3");
  Put(kBob, "ftp", "b1");
  Put(kBobInGroup, "nfs", "b2");
  // Starts from empty hooks, so that the check below shows InstallHooks itself setting the one for
  // closing a user.
  application::ScopedHooks none({});
  InstallHooks();
  ASSERT_TRUE(application::Hooks().share_close_user);
  EXPECT_TRUE(application::Hooks().share_close_user("alice"));
  std::vector<std::string> left;
  for (const auto& v : store_->All()) left.push_back(v.User);
  EXPECT_EQ(left, (std::vector<std::string>{"b1", "b2"}));
  // Each removal reloads its type.
  auto lines = recorder_.Lines();
  // Restarted and not stopped, because bob's enabled FTP and NFS records remain after alice's are
  // gone.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "systemctl restart --system vsftpd"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "systemctl restart --system nfs-ganesha"), lines.end());
}

TEST_F(FacadeTest, StopAllSrvRunsItsStopsAtOnce) {
  // Each unit stop waits (at most 10 s) until the stops of all five types with a daemon
  // have begun: one after another they would never meet.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> alone{0};
  intercept_ = [&](const sutils::Command& c) {
    // The unit is the third argument, after "stop" and "--system". nmbd is left out of the count:
    // Samba stops its two units one after the other, so nmbd's turn comes only once smbd's stop
    // has returned. That leaves five stops that can meet: netatalk, vsftpd, smbd, nfs-ganesha and
    // minidlna.
    if (c.args.size() > 2 && c.args[0] == "stop" && c.args[2] != "nmbd") {
      std::unique_lock lk(m);
      ++arrived;
      cv.notify_all();
      // The wait releases the mutex, so the later stops can come in and count themselves. It gives
      // false only if the time runs out with fewer than five arrived, and the test then fails
      // instead of hanging.
      if (!cv.wait_for(lk, std::chrono::seconds(10), [&] { return arrived >= 5; })) ++alone;
    }
  };
  application::ScopedHooks none({});
  InstallHooks();
  application::Hooks().share_stop_all_srv();
  EXPECT_EQ(alone.load(), 0);
  auto lines = recorder_.Lines();
  // Stops that run at once are recorded in no fixed order. A multiset ignores the order but still
  // shows a unit stopped twice.
  std::multiset<std::string> got(lines.begin(), lines.end());
  // "webdav" has no implementation: nothing of it stops.
  EXPECT_EQ(got, (std::multiset<std::string>{"systemctl stop --system netatalk", "systemctl stop --system vsftpd",
                                             "systemctl stop --system smbd", "systemctl stop --system nmbd",
                                             "systemctl stop --system nfs-ganesha",
                                             "systemctl stop --system minidlna"}));
}

// An exception that leaves a thread's function ends the whole process, so it has to be caught
// around each stop. Samba throws and FTP reports an error, and the other types are still asked to
// stop.
TEST_F(FacadeTest, StopAllSrvOutlivesACrashingStop) {
  FakeShareTypes types;
  types.types.at("samba")->on = [](const std::string& method) {
    if (method == "StopSrv") throw std::runtime_error("samba went away");
  };
  types.types.at("ftp")->fail["StopSrv"] = "busy";
  Install(&types);
  fs_.StopAllSrv();
  auto lines = types.log->Lines();
  // A set, because the order of the log depends on how the threads are scheduled.
  std::set<std::string> got(lines.begin(), lines.end());
  EXPECT_EQ(got, (std::set<std::string>{"netatalk StopSrv", "ftp StopSrv", "samba StopSrv", "nfs StopSrv",
                                        "dlna StopSrv"}));
}

// Unlike the stops, the cleaning runs one type after the other, so the log is compared as a
// sequence. FTP's failure comes second and the three types behind it are still cleaned. SFTP is
// not in the list, and the order differs from that of Init, which takes Samba before FTP.
TEST_F(FacadeTest, CleanAllCleansEachTypeInOrder) {
  FakeShareTypes types;
  types.types.at("ftp")->fail["CleanAll"] = "gone";
  Install(&types);
  application::ScopedHooks none({});
  InstallHooks();
  application::Hooks().share_clean_all();
  EXPECT_EQ(types.log->Lines(), (std::vector<std::string>{"netatalk CleanAll", "ftp CleanAll", "samba CleanAll",
                                                          "nfs CleanAll", "dlna CleanAll"}));
}

}  // namespace
}  // namespace tvl::core::fsshare
