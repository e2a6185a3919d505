// The nightly automatic update against the real update tool (`tarveapt server`, as
// `make run` starts it) and the local registry: the switch in the system key-value
// row of a real PostgreSQL, the pauses on a clock moved by the check's own sleeps.
#include "core/modules/tvlcore/pkg/autoupdate/autoupdate.h"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/db/pg.h"
#include "common/db/testing/pg_env.h"
#include "common/sutils/testing/processes.h"
#include "common/sutils/testing/stand_ins.h"
#include "core/internal/log/log.h"
#include "core/internal/rdb/rdb.h"
#include "core/internal/tarvehttp/testing/recording_server.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"
#include "common/web/client.h"
#include "tarveapt/testing/kup_testing.h"

// POSIX leaves this declaration to the program; StartTool copies the environment from it for the
// tool it spawns.
extern char** environ;

namespace tvl::core::autoupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Collects the core's log entries.
class LogCapture {
 public:
  // SetSink hands back the sink it replaces; the destructor puts that one back, so captures must
  // end in the reverse order of their start.
  LogCapture() : previous_(log::Core().SetSink(std::make_unique<Sink>(this))) {}
  ~LogCapture() { log::Core().SetSink(std::move(previous_)); }
  int Count(std::string_view text) {
    std::lock_guard lk(mu_);
    int n = 0;
    // Adds one per entry that contains the text, however often the text occurs within it.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string All() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  struct Sink : log::LineSink {
    explicit Sink(LogCapture* c) : c(c) {}
    void Write(std::string_view e) override {
      std::lock_guard lk(c->mu_);
      c->lines_.emplace_back(e);
    }
    LogCapture* c;
  };
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared last on purpose of order: its initializer installs the sink, and entries may arrive
  // from then on, when mu_ and lines_ must already exist.
  std::unique_ptr<log::LineSink> previous_;
};

// A clock that only moves by the check's own pauses; each pause also waits a little
// for real, so that the update tool's download gets on.
struct PauseClock {
  std::mutex mu;
  Clock::time_point now{};
  std::vector<std::chrono::milliseconds> pauses;
  void Install(Env& env) {
    // Both hooks hold a pointer to this clock, so the Env must be taken out with SetEnv({}) before
    // the clock is destroyed.
    env.now = [this] {
      std::lock_guard lk(mu);
      return now;
    };
    env.sleep = [this](std::chrono::milliseconds d) {
      {
        std::lock_guard lk(mu);
        pauses.push_back(d);
        now += d;
      }
      // A drawn pause of 3,000,000 ms moves the test's time by 50 minutes but takes only 100 ms; a
      // poll pause of 5 s also takes 100 ms.
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, 100ms));
      return true;
    };
  }
  std::vector<std::chrono::milliseconds> Pauses() {
    std::lock_guard lk(mu);
    return pauses;
  }
};

std::shared_ptr<kuputils::KupHandler> KupAt(int port) {
  kuputils::KupHandler::Options o;
  o.address = "127.0.0.1:" + std::to_string(port);
  // Each pause the client asks for takes 10 ms, whatever its length.
  o.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(10ms); };
  return std::make_shared<kuputils::KupHandler>(std::make_shared<web::Client>(), o);
}

// The switch row, read through the core's key-value store of a real database.
class SwitchStore {
 public:
  SwitchStore() {
    auto* pg = db::testing::SharedPg();
    // A constructor cannot use the ASSERT macros, which return from the function, so a missing
    // database is noted as a failure and the setup left by hand.
    EXPECT_NE(pg, nullptr) << db::testing::SharedPgError();
    if (!pg) return;
    // The OS service makes the system schema on the appliance.
    auto admin = db::PgPool::Open({.conninfo = pg->BouncerConninfo()});
    EXPECT_TRUE(admin);
    if (admin) { EXPECT_TRUE((*admin)->Exec("CREATE SCHEMA IF NOT EXISTS \"tarve_system\"")); }
    rdb::Settings st;
    st.conninfo = pg->BouncerConninfo();
    pool_ = std::make_unique<rdb::PostgresqlHandler>(st);
    pool_->Init({}, true, false);
    kv::UsePool(pool_.get());
  }
  // Runs before pool_ is destroyed, so the key-value store lets go of the pool while it still
  // exists.
  ~SwitchStore() { kv::UsePool(nullptr); }
  void Clear() { (void)kv::DeleteSysKV(kSwitchKey, kSwitchKey, kSwitchKey); }
  template <class T>
  void Put(const T& v) {
    auto st = kv::PutSysKV(kSwitchKey, kSwitchKey, kSwitchKey, v);
    // A failure here returns from Put alone; the calling test goes on and is marked as failed.
    ASSERT_TRUE(st) << st.error().msg;
  }

 private:
  std::unique_ptr<rdb::PostgresqlHandler> pool_;
};

// The type given to Put decides the stored form: a std::string becomes a quoted JSON string, a
// bool or an int a bare value. The number 1 is on because its raw text is "1"; the object is valid
// JSON but no string, so its whole text is compared and matches nothing.
TEST(AutoUpdateSwitch, BothStoredFormsAndEverythingElseIsOff) {
  SwitchStore store;
  struct Case {
    std::string name;
    std::function<void()> put;
    bool on;
  } cases[] = {
      {"no row", [&] {}, false},
      {"JSON text false", [&] { store.Put(std::string("false")); }, false},
      {"JSON text true", [&] { store.Put(std::string("true")); }, true},
      {"JSON boolean true", [&] { store.Put(true); }, true},
      {"JSON boolean false", [&] { store.Put(false); }, false},
      {"JSON text 1", [&] { store.Put(std::string("1")); }, true},
      {"JSON text yes", [&] { store.Put(std::string("yes")); }, false},
      {"JSON number 1", [&] { store.Put(1); }, true},
      {"JSON object", [&] { store.Put(json{{"on", true}}); }, false},
  };
  for (const auto& c : cases) {
    // Without this the "no row" case and each later one could read a row left by an earlier case
    // or test.
    store.Clear();
    c.put();
    EXPECT_EQ(ifEnableAutoUpdate(), c.on) << c.name;
  }
  store.Clear();
}

// The real update tool with the local registry: a minor release of the system module
// for the installed version, whose install script notes each run.
class AutoUpdateProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Shared by the tests of the suite and held as raw pointers, so TearDownTestSuite has to
    // delete both.
    reg_ = kup::testing::LocalRegistry::Start().release();
    mods_ = new std::string(kup::testing::MakeTempDir("autoupdate-mods"));
    fs::create_directories(*mods_ + "/tarvelle");
    // The folder's path is written into the script as text. Each run appends one line "run", which
    // Installs counts.
    std::ofstream(*mods_ + "/tarvelle/install.sh") << "echo run >> " << *mods_ << "/installs.txt\n";
    // The release applies to source version 1.0.0.0001, the version and build that
    // StartTool("1.0.0") writes. A tool started as 1.1.0 does not match it and finds no update.
    reg_->Pack({{"releases",
                 {{{"moduleName", "tarvelle"},
                   {"srcModuleVersion", "1.0.0.0001"},
                   {"latestVersion", "1.1.0"},
                   {"latestBuild", "0002"},
                   {"package", "tarvelle-1.1.0.zip"},
                   {"modules",
                    {{{"id", 1},
                      {"name", "tarvelle"},
                      {"dir", *mods_ + "/tarvelle"},
                      {"version", "1.1.0"},
                      {"latestVersionBuild", "0002"},
                      {"restartLevel", 0}}}}}}}});
  }
  static void TearDownTestSuite() {
    delete reg_;
    fs::remove_all(*mods_);
    delete mods_;
  }

  void SetUp() override {
    reg_->SetMode(json::object());
    fs::remove(*mods_ + "/installs.txt");
    fs::create_directories(root_.Path() + "/userdata/tarvelle");
    root_.Write("/tarvelle-mode", "3");
    store_.Clear();
  }
  void TearDown() override {
    // First of all, because the installed hooks point into clock_, which goes with the fixture.
    SetEnv({});
    store_.Clear();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      // waitpid with WNOHANG answers 0 while the child still runs, so the tool gets up to 300 x 20
      // ms = 6 s to end after SIGTERM.
      for (int i = 0; i < 300 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    sutils::testing::EndProcessesOfRoot(root_.Path());
  }

  // Starts `tarveapt server` with the installed system version `version`.
  void StartTool(const std::string& version) {
    root_.Write("/tarvelle-version", version);
    // The build is fixed at 0001, the last part of the release's source version; another value
    // would leave the 1.0.0 tool without an update.
    root_.Write("/tarvelle-version-build", "0001");
    port_ = kup::testing::FreePort();
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      // The inherited root is dropped because the test's own is appended below; two entries of one
      // name would leave it open which one the tool reads.
      if (!kv.starts_with("TARVELLE_ROOT=")) env_s.push_back(kv);
    }
    env_s.push_back("TARVELLE_ROOT=" + root_.Path());
    env_s.push_back("KUP_LISTEN=127.0.0.1:" + std::to_string(port_));
    env_s.push_back("KUP_OS_ADDR=" + os_.Addr());
    env_s.push_back("REGISTRY_URL_ENV=" + reg_->BaseURL());
    env_s.push_back("KUP_CA_FILE=" + reg_->CAFile());
    sutils::testing::AddStandInEndpoints(env_s, root_.Path());
    // TARVELLE_BUILD_DIR must be set in the environment of the test.
    pid_ = sutils::testing::Spawn({std::string(std::getenv("TARVELLE_BUILD_DIR")) + "/bin/tarveapt", "server"},
                                  std::move(env_s));
    ASSERT_GT(pid_, 0);
    kup_ = KupAt(port_);
    // Any data that is not null counts as an answer, false included, so the wait ends as soon as
    // the tool serves requests.
    ASSERT_TRUE(kup::testing::WaitFor([&] { return !Installing().is_null(); }, 30s));
  }

  // GET "/tarvelle/installing": the tool's envelope's data, null without an answer.
  json Installing() {
    web::ClientRequest req;
    req.method = "GET";
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/tarvelle/installing";
    auto r = client_.Do(std::move(req));
    // Null stands for a tool that does not answer yet, which keeps StartTool waiting and is never
    // equal to the false awaited after an install.
    if (!r) return nullptr;
    auto j = (*r)->JSON();
    return j && j->contains("data") ? (*j)["data"] : json();
  }

  // Runs one check with the switch on, the tool of the test and the pause clock.
  void Check() {
    // read_switch and draw_delay_ms stay unset, so the check reads the real row that store_ wrote
    // and draws a real random pause.
    Env env;
    env.kup = kup_;
    clock_.Install(env);
    SetEnv(env);
    CheckAutoUpdate();
  }

  int Installs() {
    // A missing file gives 0, since the first getline fails at once.
    std::ifstream in(*mods_ + "/installs.txt");
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l == "run";
    return n;
  }

  static inline kup::testing::LocalRegistry* reg_ = nullptr;
  static inline std::string* mods_ = nullptr;
  kup::testing::TempRoot root_;
  kup::testing::FakeOsService os_;
  SwitchStore store_;
  PauseClock clock_;
  std::shared_ptr<kuputils::KupHandler> kup_;
  // TearDown signals the tool only when this is positive, so a test that failed before the spawn
  // ends no process.
  pid_t pid_ = -1;
  int port_ = 0;
  web::Client client_;
};

TEST_F(AutoUpdateProgramTest, SwitchedOffTheToolIsNeverAsked) {
  StartTool("1.0.0");
  // One tool serves both rounds: first no row at all, then a stored "false".
  for (bool row : {false, true}) {
    store_.Clear();
    if (row) store_.Put(std::string("false"));
    LogCapture logs;
    // Requests the tool made while starting must not count against the check.
    reg_->ClearRequests();
    Check();
    EXPECT_EQ(logs.Count("[自动升级检测]未开启自动升级"), 1) << logs.All();
    // No pause at all shows that the switch is read before the random pause, not after it.
    EXPECT_TRUE(clock_.Pauses().empty());
    EXPECT_TRUE(reg_->Requests().empty());
  }
  EXPECT_EQ(Installs(), 0);
}

TEST_F(AutoUpdateProgramTest, NoUpdateEndsAfterTheCheck) {
  StartTool("1.1.0");  // the registry has nothing newer for this version
  store_.Put(true);
  LogCapture logs;
  Check();
  EXPECT_EQ(logs.Count("[自动升级检测]检测完成,无需升级"), 1) << logs.All();
  EXPECT_EQ(logs.Count("开始升级"), 0);
  // The one pause is the random one; a second would mean that the check went on to poll.
  ASSERT_EQ(clock_.Pauses().size(), 1u);
  EXPECT_LT(clock_.Pauses()[0], 1h);
  EXPECT_EQ(Installs(), 0);
}

TEST_F(AutoUpdateProgramTest, AnUpdateIsDownloadedThenInstalledOnce) {
  // Each round starts its own tool on a new port, and StartTool writes version 1.0.0 again, so the
  // second round also begins below the release.
  for (bool json_text : {true, false}) {
    SCOPED_TRACE(json_text ? "switch as the JSON text" : "switch as the JSON boolean");
    StartTool("1.0.0");
    store_.Clear();
    if (json_text) {
      store_.Put(std::string("true"));
    } else {
      store_.Put(true);
    }
    fs::remove(*mods_ + "/installs.txt");
    // The clock lives through both rounds. Only the list is emptied; its time may run on, because
    // the check's deadline is counted from the time it reads.
    clock_.pauses.clear();
    LogCapture logs;
    Check();
    EXPECT_EQ(logs.Count("[自动升级检测]检测完成,开始升级"), 1) << logs.All();
    EXPECT_EQ(logs.Count("[自动升级检测]开始安装"), 1) << logs.All();
    EXPECT_EQ(logs.Count("预下载超时"), 0) << logs.All();
    EXPECT_EQ(logs.Count("安装失败"), 0) << logs.All();
    auto pauses = clock_.Pauses();
    ASSERT_FALSE(pauses.empty());
    EXPECT_LT(pauses[0], 1h) << "the random pause comes first, below an hour";
    for (size_t i = 1; i < pauses.size(); ++i) EXPECT_EQ(pauses[i], 5s) << i;
    // The tool installs in the background: once, and the package folder goes.
    EXPECT_TRUE(kup::testing::WaitFor([&] { return Installs() >= 1; }, 30s)) << logs.All();
    // Compares with the JSON value false, so an unanswered request (null) keeps waiting. The exact
    // count follows only after this, when a second run of the script would already show in the
    // file.
    EXPECT_TRUE(kup::testing::WaitFor(
        [&] { return Installing() == false; }, 30s));
    EXPECT_EQ(Installs(), 1);
    TearDown();
    // The framework calls TearDown once more after the body; with -1 it does not signal a process
    // that is already gone.
    pid_ = -1;
  }
}

// The polling limit alone, against a tool that never reports the package ready.
TEST(AutoUpdatePolling, FiveMinutesWithoutThePackageEndInTheTimeout) {
  tarvehttp::testing::RecordingServer tool;
  tool.Set("/tarvelle/update/check", tarvehttp::testing::Envelope("A00200", {{"updateFlag", true}}));
  tool.Set("/upgrade", tarvehttp::testing::Envelope("A00200", nullptr));
  // The message differs from kMsgPackageReady, and the check looks at the message alone, so it
  // keeps polling.
  tool.Set("/tarvelle/pre/download", tarvehttp::testing::Envelope("A00500", nullptr, "升级包下载中"));
  PauseClock clock;
  Env env;
  env.kup = KupAt(tool.Port());
  // The quoted form, as a string put into the row would read.
  env.read_switch = [] { return std::optional<std::string>("\"true\""); };
  env.draw_delay_ms = [] { return int64_t{0}; };
  clock.Install(env);
  // Replaces the pause that Install set: 60 polls at 100 ms of real waiting would take 6 s. The
  // clock must still advance here, or the deadline would never come.
  env.sleep = [&clock](std::chrono::milliseconds d) {  // no real waiting here
    std::lock_guard lk(clock.mu);
    clock.pauses.push_back(d);
    clock.now += d;
    return true;
  };
  SetEnv(env);
  LogCapture logs;
  CheckAutoUpdate();
  // Takes out the hooks that refer to the local clock before it goes out of scope.
  SetEnv({});
  EXPECT_EQ(logs.Count("[自动升级检测]预下载超时"), 1) << logs.All();
  int downloads = 0, installs = 0;
  for (const auto& r : tool.Requests()) {
    downloads += r.path == "/tarvelle/pre/download";
    // Stays 0, since the install is asked for only after the ready message.
    installs += r.path == "/tarvelle/exec/update";
    if (r.path == "/tarvelle/pre/download") {
      EXPECT_NE(r.raw_query.find("type=minor"), std::string::npos) << r.raw_query;
      EXPECT_NE(r.raw_query.find("autoDownload=true"), std::string::npos) << r.raw_query;
      EXPECT_NE(r.raw_query.find("username=auto-update"), std::string::npos) << r.raw_query;
    }
  }
  EXPECT_EQ(installs, 0);
  // The ignored first call, then one poll every 5 s for 300 s.
  EXPECT_EQ(downloads, 1 + 60);
}

// A check sleeping in its random pause ends at shutdown.
TEST(AutoUpdatePolling, StopEndsAPause) {
  Env env;
  env.read_switch = [] { return std::optional<std::string>("true"); };
  // The longest pause that can be drawn, 3,599,999 ms, so only Stop can end the check within the
  // test's time.
  env.draw_delay_ms = [] { return kMaxDelayMs - 1; };
  tarvehttp::testing::RecordingServer tool;
  env.kup = KupAt(tool.Port());
  // sleep and now stay unset: this test runs the default pause, the one that Stop can wake.
  SetEnv(env);
  std::atomic<bool> done{false};
  std::thread t([&] {
    CheckAutoUpdate();
    done = true;
  });
  // Stop may come before the check has begun its pause: tell it again until it ends.
  for (int i = 0; i < 1000 && !done; ++i) {
    Stop();
    std::this_thread::sleep_for(10ms);
  }
  // After the join no check is using the local tool or the hooks, so both can go.
  t.join();
  EXPECT_TRUE(done.load());
  SetEnv({});
  // The check left from its pause, before the first request to the update tool.
  EXPECT_TRUE(tool.Requests().empty());
}

}  // namespace
}  // namespace tvl::core::autoupdate
