// App updates and the manual root-file-system update on a web application of the
// test: the registry answers and installs are recorded fakes on a test clock; the
// manual fetch is real, from a small HTTP server of the test on 127.0.0.1.
#include "tarveapt/server/apps.h"

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "common/sutils/root.h"
#include "common/web/client.h"
#include "common/web/server.h"
#include "tarveapt/i18n/i18n.h"
#include "tarveapt/tarvehttp/client.h"
#include "tarveapt/testing/kup_testing.h"

namespace tvl::kup::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarvelle::DiffCheck;

// Requests go over real HTTP to a server on its own threads, so the fakes record under mu_. Tests
// look at the results once the request has been answered or, for background work, after Settle.
class AppRoutesTest : public ::testing::Test {
 protected:
  // The message catalogue is process-wide, so it is loaded just once, when no other suite has done
  // so. The English texts compared below come from it.
  static void SetUpTestSuite() {
    if (localize::Controller == nullptr) (void)i18n::Load(*localize::NewInstance());
    tarvehttp::InitHttpClient();
  }
  void SetUp() override {
    // The callback stands for the update program's own check; its NeedUpdate = true is what the
    // check route returns as kupNeedUpdate.
    AppDeps d = DefaultAppDeps([] { return std::optional<DiffCheck>(DiffCheck{.NeedUpdate = true}); });
    // Answers are played in order and the last one stays, repeating for as long as it is asked:
    // {building, ready} gives building once and then ready, while {building} alone never becomes
    // ready. With no answers the check fails.
    d.diff = [this](const std::string& m, const std::string& s) -> Result<DiffCheck> {
      std::lock_guard l(mu_);
      asked_.push_back(m + "@" + s);
      if (answers_.empty()) return Err("no answer");
      DiffCheck a = answers_.front();
      if (answers_.size() > 1) answers_.erase(answers_.begin());
      return a;
    };
    d.install = [this](const DiffCheck&, const std::string& app, const std::string& src) {
      std::lock_guard l(mu_);
      installs_.push_back(app + "@" + src);
      return Status(Ok());
    };
    // Cuts the two letters "ok" off the package path and adds "install", which gives the marker's
    // path. Looking for it here, inside the install, proves that it exists while the unpacking
    // runs.
    d.install_rootfs = [this](const std::string& pkg) {
      std::lock_guard l(mu_);
      installs_.push_back("rootfs " + fs::path(pkg).filename().string());
      seen_marker_ = fs::exists(pkg.substr(0, pkg.size() - 2) + "install");
      return Status(Ok());
    };
    // Returns at once and adds up the time asked for, so the 300 s case runs without a real wait.
    d.sleep = [this](std::chrono::milliseconds dur, std::stop_token) {
      std::lock_guard l(mu_);
      slept_ += dur;
      return true;
    };
    routes_ = std::make_unique<AppRoutes>(d);
    app_ = std::make_shared<web::App>();
    app_->SetLanguageFunc([](web::Context& c) { return localize::RequestLanguageOf(c); });
    routes_->Register(app_->Root());
    // The two download sources of the manual update: one that delivers seven bytes and one that
    // fails with 404.
    app_->GET("/pkg", [](web::Context& c) { c.Data(200, "application/octet-stream", "PACKAGE"); });
    app_->GET("/missing", [](web::Context& c) { c.String(404, "not here"); });
    server_ = std::make_unique<web::Server>(app_, web::ServerOptions{});
    // Port 0 lets the system pick a free port, so parallel runs do not collide.
    auto p = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(p.has_value());
    port_ = *p;
    server_->Start();
  }
  // The server stops first, because its handlers call into routes_.
  void TearDown() override {
    server_->Shutdown(std::chrono::milliseconds(3000));
    routes_.reset();
  }
  // A failed request gives a null JSON value and a recorded failure, and a body that is not JSON
  // gives null too; the comparisons that follow then fail instead of crashing.
  json Post(const std::string& path) {
    web::ClientRequest req;
    req.method = "POST";
    req.url = Base() + path;
    auto r = client_.Do(std::move(req));
    EXPECT_TRUE(r.has_value());
    if (!r) return nullptr;
    auto j = (*r)->JSON();
    return j ? *j : json();
  }
  std::string Base() { return "http://127.0.0.1:" + std::to_string(port_); }
  // The manual package's base path. The bare file marks a fetch begun, "ok" a finished package and
  // "install" an unpacking in progress.
  std::string P() { return root_.Path() + kManualRootfsPackage; }

  testing::TempRoot root_;
  std::unique_ptr<AppRoutes> routes_;
  std::shared_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
  web::Client client_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<DiffCheck> answers_;
  std::vector<std::string> asked_, installs_;
  std::chrono::milliseconds slept_{0};
  bool seen_marker_ = false;
};

TEST_F(AppRoutesTest, CheckReadsTheInstalledVersion) {
  tarvelle::ModuleVersionBuild other{.Name = "other", .UpdateInfo = "x", .Version = "9"};
  tarvelle::ModuleVersionBuild mine{.Name = "photos", .UpdateInfo = "faster", .Version = "2.0.0"};
  answers_ = {DiffCheck{.NeedUpdate = true, .Size = 42, .Requires = {other, mine}, .Ready = true}};
  auto j = Post("/app/update/check?appName=photos");
  EXPECT_EQ(j["code"], "A00200");
  // No version file exists yet, so the route falls back to "0.0.0.0000" and asks the registry with
  // that same version.
  EXPECT_EQ(j["data"]["localVersion"], "0.0.0.0000");
  // The latest version and message come from the requirement whose name matches the app, not from
  // the first in the list, which is "other" here.
  EXPECT_EQ(j["data"]["latestVersion"], "2.0.0");
  EXPECT_EQ(j["data"]["updateMsg"], "faster");
  EXPECT_EQ(j["data"]["updateFlag"], true);
  EXPECT_EQ(j["data"]["updateSize"], 42);
  EXPECT_EQ(j["data"]["kupNeedUpdate"], true);
  EXPECT_EQ(asked_, std::vector<std::string>{"photos@0.0.0.0000"});

  // Not listed among the requirements: no latest version, no message.
  root_.Write("/tarvelle/app/kup/photos/version", "1.0.0.0001");
  answers_ = {DiffCheck{.Requires = {other}, .Ready = true}};
  j = Post("/app/update/check?appName=photos");
  EXPECT_EQ(j["data"]["localVersion"], "1.0.0.0001");
  EXPECT_EQ(j["data"]["latestVersion"], "");
  EXPECT_EQ(j["data"]["updateMsg"], "");
  // A name that is not one path element never reaches a path.
  EXPECT_EQ(Post("/app/update/check?appName=../x")["code"], "A00500");
}

// Covers the polling loop of the update route. Each wait is 2 s, so two unfinished answers cost 4
// s, and the route gives up after 300 s, that is 150 waits. An answer that needs no update ends
// the loop without an install even when it is not ready.
TEST_F(AppRoutesTest, UpdateWaitsForTheRegistry) {
  DiffCheck building{.NeedUpdate = true, .Ready = false};
  DiffCheck ready{.NeedUpdate = true, .Ready = true};
  DiffCheck none{.NeedUpdate = false, .Ready = false};
  struct Case {
    std::string name;
    std::vector<DiffCheck> answers;
    std::string code;
    int installs;
    std::chrono::seconds waited;
  } cases[] = {
      {"ready at once", {ready}, "A00200", 1, std::chrono::seconds(0)},
      {"ready after two waits", {building, building, ready}, "A00200", 1, std::chrono::seconds(4)},
      {"no update needed after a wait", {building, none}, "A00200", 0, std::chrono::seconds(2)},
      {"ready but not needed", {DiffCheck{.NeedUpdate = false, .Ready = true}}, "A00200", 0, std::chrono::seconds(0)},
      {"never ready", {building}, "A00500", 0, std::chrono::seconds(300)},
  };
  // All cases share one fixture, so the recorded installs and the slept time are reset before each
  // request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers_ = c.answers;
    installs_.clear();
    slept_ = std::chrono::milliseconds(0);
    auto j = Post("/app/exec/update?appName=photos&lang=en-US");
    EXPECT_EQ(j["code"], c.code);
    EXPECT_EQ(static_cast<int>(installs_.size()), c.installs);
    EXPECT_EQ(slept_, c.waited);
    if (c.code == "A00500") {
      EXPECT_EQ(j["msg"], "Checking for updates of the update program failed");
    }
  }
}

// Walks one package through its states in order: idle, failed fetch, renewed fetch, complete,
// installing. Every step relies on the files the step before left behind, so the order matters.
TEST_F(AppRoutesTest, ManualUpdateStateMachine) {
  // Idle: nothing to install.
  EXPECT_EQ(Post("/tarvelle/manual/exec/update?lang=en-US")["msg"], "The update package is not ready");
  // A fetch answered 404 is a failed fetch: P stays, no package.
  EXPECT_EQ(Post("/tarvelle/manual/pre/download?url=" + Base() + "/missing")["code"], "A00200");
  // The route answers before the fetch has ended; Settle waits for the background task so that the
  // files can be examined.
  routes_->Settle();
  EXPECT_TRUE(fs::exists(P()));
  EXPECT_FALSE(fs::exists(P() + "ok"));
  // The bare file left by the failed fetch reads as a download in progress, so both a plain
  // download and an install are refused. renew=true is the way out.
  EXPECT_EQ(Post("/tarvelle/manual/pre/download?url=" + Base() + "/pkg&lang=en-US")["msg"],
            "The update package is being downloaded");
  EXPECT_EQ(Post("/tarvelle/manual/exec/update?lang=en-US")["msg"], "The update package is being downloaded");
  // Renewed: fetched whole.
  EXPECT_EQ(Post("/tarvelle/manual/pre/download?renew=true&url=" + Base() + "/pkg")["code"], "A00200");
  routes_->Settle();
  EXPECT_FALSE(fs::exists(P()));
  EXPECT_EQ(root_.Read(std::string(kManualRootfsPackage) + "ok"), "PACKAGE");
  // With the package already complete the same request still succeeds.
  EXPECT_EQ(Post("/tarvelle/manual/pre/download?url=" + Base() + "/pkg")["code"], "A00200");
  // Fetched: the install copies the mode file and unpacks, the marker lasting as long.
  root_.Write("/tarvelle-mode", "3");
  EXPECT_EQ(Post("/tarvelle/manual/exec/update")["code"], "A00200");
  routes_->Settle();
  EXPECT_EQ(installs_, std::vector<std::string>{"rootfs manual-rootfsok"});
  EXPECT_TRUE(seen_marker_);
  EXPECT_FALSE(fs::exists(P() + "install"));
  EXPECT_EQ(root_.Read(kModeFileCopy), "3");
  // Unpacking: a second call starts nothing.
  root_.Write(std::string(kManualRootfsPackage) + "install", "");
  EXPECT_EQ(Post("/tarvelle/manual/exec/update")["code"], "A00200");
  routes_->Settle();
  // Still the one install from before: the marker written by hand was taken for an unpacking in
  // progress.
  EXPECT_EQ(installs_.size(), 1u);
}

}  // namespace
}  // namespace tvl::kup::server
