// The update routes on a web application of the test, against the local registry on
// 127.0.0.1, with the download gated by the test, the waits on a test clock and the
// unit calls recorded.
#include "tarveapt/server/update.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/osentity/version.h"
#include "common/sutils/root.h"
#include "common/web/client.h"
#include "common/web/server.h"
#include "tarveapt/handler/version_check.h"
#include "tarveapt/tarvehttp/client.h"
#include "tarveapt/tarvelle/registry.h"
#include "tarveapt/testing/kup_testing.h"

namespace tvl::kup::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A gate the test opens; a waiter also leaves when its stop is requested (or after
// 60 s, so that a failing test cannot hang).
class Gate {
 public:
  // There is no way to close a gate again: once open, later waiters pass straight through.
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // The entry is counted before the wait, so Entered tells a test that the caller has arrived and
  // is held. The return gives no reason for leaving, so a caller that cares about a stop has to
  // test its token afterwards.
  void Wait(std::stop_token stop) {
    std::unique_lock l(mu_);
    entered_++;
    cv_.wait_for(l, stop, std::chrono::seconds(60), [&] { return open_; });
  }
  int Entered() {
    std::lock_guard l(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
  int entered_ = 0;
};

// Permission bits including the set-id and sticky bits, or -1 when the file cannot be examined,
// which equals no valid mode.
int Mode(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Real routes, real HTTP and a real local registry, with gates in place of timing: a test holds a
// download or an install at a known point, sends requests meanwhile and then lets it go on. The
// recorders are guarded by mu_, because handlers and background tasks write them.
class UpdateRoutesTest : public ::testing::Test {
 protected:
  // One registry serves the whole suite, so its state carries over from test to test; SetUp puts
  // it back. The packaged module holds just an install script that succeeds.
  static void SetUpTestSuite() {
    reg_ = testing::LocalRegistry::Start().release();
    mods_ = new std::string(testing::MakeTempDir("routes-mods"));
    fs::create_directories(*mods_ + "/sys");
    std::ofstream(*mods_ + "/sys/install.sh") << "true\n";
  }
  static void TearDownTestSuite() {
    delete reg_;
    fs::remove_all(*mods_);
    delete mods_;
  }

  void SetUp() override {
    // Both variables stay set for as long as these objects live, and they are set before Start
    // builds the routes that use them.
    url_ = std::make_unique<testing::ScopedEnv>("REGISTRY_URL_ENV", reg_->BaseURL());
    os_addr_ = std::make_unique<testing::ScopedEnv>("KUP_OS_ADDR", os_.Addr());
    testing::UseLocalRegistryClients(*reg_);
    // Clears the failure answer an earlier test may have set.
    reg_->SetMode(json::object());
    // One ready release for each module, numbered from the version that counts as installed, so
    // that all three checks report an update. The number after the version is the restart level.
    Release("tarvelle", handler::InstalledTarvelleVersion(), 2, true);
    Release("rootfs", osentity::GetTarvelleVersion().Device, 3, true);
    Release("kup", kUnknownVersion, 1, true);
    Start("token-1");
  }
  // Gates open before the server stops, so that a download still held by a failed test can finish
  // instead of waiting out its 60 s.
  void TearDown() override {
    gate_.Open();
    kup_gate_.Open();
    Stop();
  }

  // Builds the routes and the server. The token identifies this run in install markers, so a start
  // with another token behaves like a new process.
  void Start(const std::string& token) {
    UpdateDeps d = DefaultUpdateDeps(token);
    // Self-update downloads have their own gate, so a test can hold one module while the other
    // finishes. A stopped fetch returns before it writes anything, so the partial file seen after
    // a pause was made by the routes themselves.
    d.fetch = [this](std::stop_token stop, const std::string& m, const std::string& s, const std::string& p) -> Status {
      (m == "kup" ? kup_gate_ : gate_).Wait(stop);
      if (stop.stop_requested()) return Err("context canceled");
      return tarvelle::GetDiffZipFile(stop, m, s, p);
    };
    // Records first and then waits with the lock released; holding mu_ at the gate would block the
    // other recorders and the accessors. The empty stop token means that just Open or the 60 s
    // limit ends this wait.
    d.install = [this](const tarvelle::DiffCheck& diff, const std::string& pkg) -> Status {
      {
        std::lock_guard l(mu_);
        installs_.push_back(diff.Requires.empty() ? "" : diff.Requires[0].Name);
        install_seen_.push_back(fs::exists(pkg));
      }
      install_gate_.Wait({});
      return {};
    };
    // Joins the arguments with single spaces, giving entries such as "restart kup".
    d.systemctl = [this](const std::vector<std::string>& args) {
      std::lock_guard l(mu_);
      std::string s;
      for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
      units_.push_back(s);
    };
    d.notify = [this](const osentity::NotifyData& n) {
      std::lock_guard l(mu_);
      notices_.push_back(n.Title);
    };
    // Counts the waits from 1 and passes that number to the test's callback, which can then change
    // the registry or send a request at an exact point. The callback runs without mu_, because the
    // requests it makes reach code that records under the same lock.
    d.sleep = [this](std::chrono::milliseconds dur, std::stop_token) {
      int n;
      {
        std::lock_guard l(mu_);
        slept_ += dur;
        n = ++sleeps_;
      }
      if (on_sleep_) on_sleep_(n);
      return true;
    };
    // Applied last, so that a test can replace any of the fakes above.
    if (customize_) customize_(d);
    routes_ = std::make_unique<UpdateRoutes>(d);
    app_ = std::make_shared<web::App>();
    routes_->Register(app_->Group("/kup"));
    web::ServerOptions opts;
    opts.io_threads = 2;
    // Some requests hold their handler thread while another is sent, such as the self-update that
    // waits for a build, and one test sends eight at once. With a single thread the nested request
    // would wait for the one that is waiting for it.
    opts.handler_threads = 8;
    server_ = std::make_unique<web::Server>(app_, opts);
    auto p = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(p.has_value());
    port_ = *p;
    server_->Start();
  }
  // The server stops taking requests first, then the install gate opens so that a held install can
  // return, and after that the routes go. The gate stays open, so installs after a later Start are
  // not held.
  void Stop() {
    if (server_) server_->Shutdown(std::chrono::milliseconds(3000));
    install_gate_.Open();
    routes_.reset();
    server_.reset();
  }

  // Publishes version 2.0.0 build 0002 for a module at a given installed version. Calling it again
  // with another `ready` value changes that release, which is how tests finish a build.
  void Release(const std::string& module, const std::string& src, int level, bool ready) {
    reg_->Pack({{"releases",
                 {{{"moduleName", module},
                   {"srcModuleVersion", src},
                   {"latestVersion", "2.0.0"},
                   {"latestBuild", "0002"},
                   {"ready", ready},
                   {"package", module + "-2.0.0.zip"},
                   {"modules", {{{"id", 11}, {"name", module}, {"dir", *mods_ + "/sys"}, {"restartLevel", level}}}}}}}});
  }

  // Every route is expected to answer HTTP 200, even for a refusal; the outcome is in the body's
  // `code`. A failed request gives a null value.
  json Call(const std::string& method, const std::string& path) {
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/kup" + path;
    auto r = method == "GET" ? client_.GetJSON(url) : client_.PostJSON(url, json::object());
    EXPECT_TRUE(r.has_value());
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200);
    return r->body;
  }
  json Post(const std::string& path) { return Call("POST", path); }

  // The package path of the module's current release.
  std::string Package(const std::string& folder, const std::string& module, const std::string& src) {
    // The registry's current hash names the file, so the path belongs to the release in force at
    // the time of the call. If the check fails, the test is marked failed and the path ends in a
    // bare slash.
    auto d = tarvelle::Diff(module, src);
    EXPECT_TRUE(d.has_value());
    return sutils::RootPath(folder) + "/" + (d ? d->HashMD5 : "");
  }
  std::string SystemPackage() { return Package("/userdata/tarvelle/pre-download/tarvelle", "tarvelle", handler::InstalledTarvelleVersion()); }
  std::string KupPackage() { return Package("/userdata/tarvelle/pre-download/kup", "kup", kUnknownVersion); }
  std::vector<std::string> Notices() {
    std::lock_guard l(mu_);
    return notices_;
  }
  std::vector<std::string> Units() {
    std::lock_guard l(mu_);
    return units_;
  }
  // Waits for both conditions, since the finished file can be there while the download task is
  // still at work and a following request would be told so.
  bool Downloaded(const std::string& pkg) {
    return testing::WaitFor([&] { return fs::exists(pkg + "ok") && !routes_->Busy(); }, std::chrono::seconds(30));
  }

  testing::TempRoot root_;
  testing::FakeOsService os_;
  std::unique_ptr<testing::ScopedEnv> url_, os_addr_;
  static testing::LocalRegistry* reg_;
  static std::string* mods_;
  // All three start closed for every test, because the fixture is built anew each time.
  Gate gate_, kup_gate_, install_gate_;  // system and root-file-system fetches, kup fetches, installs
  std::mutex mu_;
  std::vector<std::string> notices_, units_, installs_;
  std::vector<bool> install_seen_;
  std::chrono::milliseconds slept_{0};
  int sleeps_ = 0;
  // Set while no task is waiting, since it is read without the lock.
  std::function<void(int)> on_sleep_;
  std::function<void(UpdateDeps&)> customize_;  // applied by Start
  std::unique_ptr<UpdateRoutes> routes_;
  std::shared_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
  web::Client client_;
  int port_ = 0;
};
// Raw pointers because the suite's setup creates these and its teardown frees them explicitly.
testing::LocalRegistry* UpdateRoutesTest::reg_ = nullptr;
std::string* UpdateRoutesTest::mods_ = nullptr;

// "kup" is a valid type for a download but not for a check. In the answer, status 1 means that
// nothing is downloaded or under way, 2 a download in progress and 3 a complete package.
TEST_F(UpdateRoutesTest, CheckByType) {
  struct Case {
    std::string type;
    std::string code;
    std::string msg;
  } cases[] = {{"major", "A00200", "ok"}, {"minor", "A00200", "ok"}, {"kup", "A00500", "update type error"},
               {"", "A00500", "update type error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    json r = Post("/tarvelle/update/check?type=" + c.type);
    EXPECT_EQ(r["code"], c.code);
    EXPECT_EQ(r["msg"], c.msg);
    if (c.code != "A00200") continue;
    auto v = osentity::GetTarvelleVersion();
    EXPECT_EQ(r["data"]["updateFlag"], true);
    EXPECT_EQ(r["data"]["localVersion"], v.Tarvelle);
    EXPECT_EQ(r["data"]["localBuild"], v.MinorVersionBuild);
    EXPECT_EQ(r["data"]["latestVersion"], "2.0.0");
    EXPECT_EQ(r["data"]["latestBuild"], "0002");
    EXPECT_EQ(r["data"]["kupNeedUpdate"], true);
    EXPECT_EQ(r["data"]["status"], 1);
    EXPECT_GT(r["data"]["updateSize"].get<int64_t>(), 0);
  }
  // A registry failure answers its text.
  reg_->SetMode({{"api", {{"code", "A00500"}, {"msg", "registry down"}}}});
  EXPECT_EQ(Post("/tarvelle/update/check?type=minor")["msg"], "registry down");
}

// Follows one package through refusal, pause, completion and damage. The gate is closed at first,
// so the download stays live while the other requests are made.
TEST_F(UpdateRoutesTest, PreDownloadWithPauseAndCompletePackages) {
  const std::string pkg = SystemPackage();
  EXPECT_EQ(Post("/tarvelle/pre/download?type=minor")["msg"], "start downloading");
  // Without this wait the requests below could arrive before the download has really begun.
  ASSERT_TRUE(testing::WaitFor([&] { return gate_.Entered() == 1; }));
  json second = Post("/tarvelle/pre/download?type=minor");
  EXPECT_EQ(second["code"], "A00500");
  EXPECT_EQ(second["msg"], "error.upgrade_pkg_downloading");
  EXPECT_EQ(Post("/tarvelle/update/check?type=minor")["data"]["status"], 2);
  EXPECT_EQ(Post("/tarvelle/update/check?type=major")["data"]["status"], 2);
  // A download is no install.
  EXPECT_EQ(Call("GET", "/tarvelle/installing")["data"], false);
  // The execution does not clear a live download's flag.
  EXPECT_EQ(Post("/tarvelle/exec/update?type=minor")["msg"], "error.upgrade_pkg_downloading");
  EXPECT_EQ(Post("/tarvelle/update/check?type=minor")["data"]["status"], 2);

  // Pause: one notice however often it is asked; the partial file stays.
  EXPECT_EQ(Post("/tarvelle/pre/download/pause")["code"], "A00200");
  EXPECT_EQ(Post("/tarvelle/pre/download/pause")["code"], "A00200");
  // A pause is answered before the download has ended, so the files and notices are examined after
  // the task is gone.
  ASSERT_TRUE(testing::WaitFor([&] { return !routes_->Busy(); }));
  EXPECT_EQ(Notices(), std::vector<std::string>{"message.upgrade_pkg_download_pause_title"});
  EXPECT_TRUE(fs::exists(pkg));
  EXPECT_EQ(Post("/tarvelle/update/check?type=minor")["data"]["status"], 1);

  // Again, to the end: the complete package is reported and not fetched twice.
  gate_.Open();
  // Starts over with the partial file in place, which does not count as a download in progress
  // once no task is running.
  EXPECT_EQ(Post("/tarvelle/pre/download?type=minor")["code"], "A00200");
  ASSERT_TRUE(Downloaded(pkg));
  EXPECT_EQ(Post("/tarvelle/update/check?type=minor")["data"]["status"], 3);
  json ready = Post("/tarvelle/pre/download?type=minor");
  EXPECT_EQ(ready["code"], "A00461");
  EXPECT_EQ(ready["msg"], "error.upgrade_pkg_ready");
  EXPECT_EQ(Mode(pkg + "ok") & 0777, 0664);

  // A complete package of the wrong size is removed with its folder.
  std::ofstream(pkg + "ok", std::ios::app) << "x";
  json bad = Post("/tarvelle/pre/download?type=minor");
  EXPECT_EQ(bad["code"], "A00460");
  EXPECT_EQ(bad["msg"], "error.upgrade_pkg_err");
  EXPECT_FALSE(fs::exists(fs::path(pkg).parent_path()));
}

// A finished system package and a held self-update download lie side by side, so a cancel that
// cleared too much would show at once.
TEST_F(UpdateRoutesTest, CancelRemovesOnlyTheCancelledModulesFolder) {
  gate_.Open();
  const std::string sys = SystemPackage();
  EXPECT_EQ(Post("/tarvelle/pre/download?type=minor")["code"], "A00200");
  ASSERT_TRUE(Downloaded(sys));

  const std::string kup = KupPackage();
  EXPECT_EQ(Post("/tarvelle/pre/download?type=kup")["code"], "A00200");
  ASSERT_TRUE(testing::WaitFor([&] { return kup_gate_.Entered() == 1; }));
  EXPECT_EQ(Post("/tarvelle/pre/download/cancel")["code"], "A00200");
  // The second cancel comes right behind the first and must not add a second notice.
  EXPECT_EQ(Post("/tarvelle/pre/download/cancel")["code"], "A00200");
  ASSERT_TRUE(testing::WaitFor([&] { return !routes_->Busy(); }));
  EXPECT_EQ(Notices(), std::vector<std::string>{"message.upgrade_pkg_download_cancel_title"});
  // Just the cancelled module's folder goes; the finished system package stays usable.
  EXPECT_FALSE(fs::exists(fs::path(kup).parent_path()));
  EXPECT_TRUE(fs::exists(sys + "ok"));
  // Cancel with nothing running: no notice, nothing removed.
  EXPECT_EQ(Post("/tarvelle/pre/download/cancel")["code"], "A00200");
  EXPECT_EQ(Notices().size(), 1u);
}

// An unfinished build is refused outright, unless autoDownload=true leaves a background waiter
// that checks again every 5 s and downloads once the build is ready.
TEST_F(UpdateRoutesTest, BuildWaiter) {
  gate_.Open();
  Release("tarvelle", handler::InstalledTarvelleVersion(), 2, false);
  EXPECT_EQ(Post("/tarvelle/pre/download?type=minor")["msg"], "error.upgrade_pkg_building");

  // The registry finishes the build during the third wait: the download follows the
  // next check, 15 s after the request on the test clock.
  on_sleep_ = [&](int n) {
    if (n == 3) Release("tarvelle", handler::InstalledTarvelleVersion(), 2, true);
  };
  json r = Post("/tarvelle/pre/download?type=minor&autoDownload=true");
  EXPECT_EQ(r["code"], "A00460");
  EXPECT_EQ(r["msg"], "error.auto_upgrade_pkg_building");
  ASSERT_TRUE(testing::WaitFor([&] { return !routes_->Busy(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(fs::exists(SystemPackage() + "ok"));
  EXPECT_EQ(slept_, std::chrono::seconds(15));

  // Never built: the waiter gives up after 30 min without downloading. While it
  // waits, another pre-download is told a download is on its way. (The registry's
  // answer comes from memory here: 360 checks.)
  Stop();
  // The first half left a finished package here; it has to go, or the final check for a missing
  // folder would fail.
  fs::remove_all(root_.Path() + "/userdata/tarvelle/pre-download");
  // A fixed answer that is never ready; at 5 s a wait, 360 waits make up the 30 min.
  customize_ = [](UpdateDeps& d) {
    tarvelle::DiffCheck building;
    building.NeedUpdate = true;
    building.Ready = false;
    building.HashMD5 = "0123456789abcdef0123456789abcdef";
    d.check_tarvelle = [building] { return Result<tarvelle::DiffCheck>(building); };
  };
  Start("token-1");
  {
    std::lock_guard l(mu_);
    slept_ = std::chrono::milliseconds(0);
    sleeps_ = 0;
  }
  json during;
  on_sleep_ = [&](int n) {
    // Sent from within the waiter's first wait, so it is certain to arrive while the waiter is
    // alive.
    if (n == 1) during = Post("/tarvelle/pre/download?type=minor");
  };
  EXPECT_EQ(Post("/tarvelle/pre/download?type=minor&autoDownload=true")["msg"], "error.auto_upgrade_pkg_building");
  ASSERT_TRUE(testing::WaitFor([&] { return !routes_->Busy(); }, std::chrono::seconds(120)));
  EXPECT_EQ(during["code"], "A00460");
  EXPECT_EQ(during["msg"], "error.upgrade_pkg_downloading");
  EXPECT_EQ(slept_, std::chrono::minutes(30));
  EXPECT_FALSE(fs::exists(root_.Path() + "/userdata/tarvelle/pre-download/tarvelle"));
  // Back to the plain refusal, which shows that the waiter has given up its claim on the download.
  EXPECT_EQ(Post("/tarvelle/pre/download?type=minor")["msg"], "error.upgrade_pkg_building");
}

// An install needs a complete package, runs in the background and is guarded by a marker file
// holding this run's token.
TEST_F(UpdateRoutesTest, ExecutionWithMarkerAndToken) {
  EXPECT_EQ(Post("/tarvelle/exec/update?type=minor")["msg"], "error.upgrade_pkg_not_ready");
  EXPECT_EQ(Post("/tarvelle/exec/update?type=other")["msg"], "update type error");
  gate_.Open();
  const std::string pkg = SystemPackage();
  ASSERT_EQ(Post("/tarvelle/pre/download?type=minor")["code"], "A00200");
  ASSERT_TRUE(Downloaded(pkg));

  json first = Post("/tarvelle/exec/update?type=minor");
  EXPECT_EQ(first["code"], "A00200");
  ASSERT_TRUE(testing::WaitFor([&] { return install_gate_.Entered() == 1; }));
  // The marker is read while the install is held at its gate. Read takes a path inside the
  // sandbox, so the root is cut off first.
  EXPECT_EQ(root_.Read(pkg.substr(root_.Path().size()) + "install"), "token-1");
  // The marker can be read and written by its owner alone.
  EXPECT_EQ(Mode(pkg + "install"), 0600);
  EXPECT_EQ(Call("GET", "/tarvelle/installing")["data"], true);
  // The marker holds the token of this very run, so the second request is refused rather than
  // started.
  json second = Post("/tarvelle/exec/update?type=minor");
  EXPECT_EQ(second["code"], "A00500");
  EXPECT_EQ(second["msg"], "error.upgrade_pkg_installing");
  install_gate_.Open();
  ASSERT_TRUE(testing::WaitFor([&] { return !routes_->Busy(); }));
  EXPECT_EQ(Call("GET", "/tarvelle/installing")["data"], false);
  // A finished install removes the whole folder, and the marker goes with it.
  EXPECT_FALSE(fs::exists(fs::path(pkg).parent_path()));
  EXPECT_EQ(Units(), std::vector<std::string>{"restart kup"});  // level 2
  EXPECT_EQ(install_seen_, std::vector<bool>{true});
}

// The marker's text differs from "token-1", so it is taken as left by a process that no longer
// runs, and the install starts over instead of being refused.
TEST_F(UpdateRoutesTest, MarkerOfAnEarlierRunInstallsAgain) {
  gate_.Open();
  install_gate_.Open();
  const std::string pkg = SystemPackage();
  ASSERT_EQ(Post("/tarvelle/pre/download?type=minor")["code"], "A00200");
  ASSERT_TRUE(Downloaded(pkg));
  std::ofstream(pkg + "install") << "token-of-an-earlier-run\n";
  EXPECT_EQ(Post("/tarvelle/exec/update?type=minor")["code"], "A00200");
  ASSERT_TRUE(testing::WaitFor([&] { return !routes_->Busy(); }));
  EXPECT_EQ(installs_, std::vector<std::string>{"tarvelle"});
}

// Builds its own routes instead of calling Start, with checks that report nothing to update. The
// two types differ here: "major" answers success and "minor" an error. TearDown stops this server
// like any other.
TEST_F(UpdateRoutesTest, ExecutionWithoutUpdate) {
  Stop();
  UpdateDeps d = DefaultUpdateDeps("t");
  tarvelle::DiffCheck none;
  d.check_rootfs = [none] { return Result<tarvelle::DiffCheck>(none); };
  d.check_tarvelle = d.check_rootfs;
  routes_ = std::make_unique<UpdateRoutes>(d);
  app_ = std::make_shared<web::App>();
  routes_->Register(app_->Group("/kup"));
  server_ = std::make_unique<web::Server>(app_, web::ServerOptions{});
  auto p = server_->Listen("127.0.0.1", 0);
  ASSERT_TRUE(p.has_value());
  port_ = *p;
  server_->Start();
  json major = Post("/tarvelle/exec/update?type=major");
  EXPECT_EQ(major["code"], "A00200");
  EXPECT_EQ(major["msg"], "ok");
  json minor = Post("/tarvelle/exec/update?type=minor");
  EXPECT_EQ(minor["code"], "A00500");
  EXPECT_EQ(minor["msg"], "error.no_upgrade_required");
}

// The self-update request waits inside its handler until the build is ready, then downloads and
// installs in one go. A finished system package is put in place first to show that the clean-up
// afterwards spares it.
TEST_F(UpdateRoutesTest, SelfUpdateWaitsForTheBuildAndKeepsTheSystemPackage) {
  gate_.Open();
  kup_gate_.Open();
  install_gate_.Open();
  const std::string sys = SystemPackage();
  ASSERT_EQ(Post("/tarvelle/pre/download?type=minor")["code"], "A00200");
  ASSERT_TRUE(Downloaded(sys));

  Release("kup", kUnknownVersion, 1, false);
  std::atomic<bool> second_checked{false};
  json second;
  on_sleep_ = [&](int n) {
    if (n == 1) {
      // A second self-update while the first waits is answered at once.
      second = Post("/upgrade");
      second_checked = true;
    }
    // Finished during the second wait, so the request ends after two waits of 2 s, the 4 s checked
    // below.
    if (n == 2) Release("kup", kUnknownVersion, 1, true);
  };
  json r = Post("/upgrade");
  EXPECT_EQ(r["code"], "A00460");
  EXPECT_EQ(r["msg"], "upgrading");
  ASSERT_TRUE(second_checked.load());
  EXPECT_EQ(second["code"], "A00460");
  EXPECT_EQ(second["msg"], "error.upgrade_pkg_downloading");
  EXPECT_EQ(slept_, std::chrono::seconds(4));
  ASSERT_TRUE(testing::WaitFor([&] { return !routes_->Busy(); }));
  EXPECT_EQ(installs_, std::vector<std::string>{"kup"});
  // The daemon-reload comes before the restart, so that systemd starts the service from the unit
  // file as it is now on disk.
  EXPECT_EQ(Units(), (std::vector<std::string>{"daemon-reload", "restart kup"}));
  EXPECT_TRUE(fs::exists(sys + "ok"));
  EXPECT_FALSE(fs::exists(fs::path(KupPackage()).parent_path()));
  // Up to date: "ok".
  root_.Write("/tarvelle/app/kup/kup/version", "9.9.9.9999");
  reg_->Pack({{"releases", {{{"moduleName", "kup"}, {"srcModuleVersion", "9.9.9.9999"}, {"needUpdate", false},
                             {"modules", json::array()}}}}});
  EXPECT_EQ(Post("/upgrade")["msg"], "ok");
}

// Eight clients race for one download. The gate stays closed until the answers are counted, so the
// winner's download is still live for the other seven, which are told that one is running; an open
// gate could let a late request find the package complete and get another code.
TEST_F(UpdateRoutesTest, ConcurrentPreDownloadsStartOneDownload) {
  std::vector<std::thread> ts;
  std::mutex m;
  std::vector<std::string> codes;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      // Each thread has a client of its own, so the requests are really sent side by side.
      web::Client own;
      auto r = own.PostJSON("http://127.0.0.1:" + std::to_string(port_) + "/kup/tarvelle/pre/download?type=minor",
                            json::object());
      std::lock_guard l(m);
      codes.push_back(r ? r->body["code"].get<std::string>() : "none");
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "A00200"), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "A00500"), 7);
  gate_.Open();
  ASSERT_TRUE(Downloaded(SystemPackage()));
}

}  // namespace
}  // namespace tvl::kup::server
