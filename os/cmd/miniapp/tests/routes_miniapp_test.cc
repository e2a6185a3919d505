// The "/os/app" routes over HTTP on 127.0.0.1 with the real mini-app handler on a real
// PostgreSQL behind PgBouncer, a supervisor of the test's own, and a small server in
// the update tool's place that writes descriptors as the tool would.
#include "os/cmd/miniapp/routes_miniapp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/jsonrec/jsonrec.h"
#include "common/sutils/root.h"
#include "common/web/client.h"
#include "common/web/context.h"
#include "common/web/testing/route_server.h"
#include "os/cmd/i18n.h"
#include "os/internal/osservice/miniapp/miniapp_handler.h"
#include "os/internal/osservice/postgres/postgres_handler.h"
#include "os/internal/osservice/postgres/testing/sandbox_pg.h"

namespace tvl::miniapproutes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using osservice::miniapp::kNormalDir;
using osservice::miniapp::kPresetDir;

// Runs the routes against real parts. Call sends a request to server_, whose routes reach apps_
// directly and the update tool through kup, a client pointed at tool_server_. The tool's handler
// writes descriptors into the normal folder, so a later read by apps_ depends on what the test put
// in tool_writes_. The database is started once for the suite; the rest is built afresh for each
// test.
class AppRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tvl-approutes-XXXXXX";
    root_ = mkdtemp(tmpl);
    // The scoped root is put in place before the catalogues and the database handler are set up
    // and is dropped last in TearDownTestSuite, so both live wholly inside it.
    scoped_root_.emplace(root_);
    cmd::InitCatalogues();
    osservice::PgSettings s = osservice::testing::SandboxPgSettings(root_);
    rdb_ = std::make_shared<osservice::PostgresqlHandler>(nullptr, nullptr, s);
    // A failed connect is kept in error_ instead of being asserted here; SetUp asserts on it, so
    // every test reports the reason.
    if (auto st = rdb_->CheckServerStateAndConnect(); !st) error_ = st.error().msg;
  }
  static void TearDownTestSuite() {
    // rdb_ is null if the suite setup never got as far as creating it. The server is stopped
    // whatever Destroy returns.
    if (rdb_) {
      (void)rdb_->Destroy();
      rdb_->StopServer();
    }
    rdb_.reset();
    scoped_root_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(error_.empty()) << error_;
    (void)rdb_->ExecSys([](db::Handle& h) -> Status {
      // The database outlives a single test, so rows left by an earlier one are deleted here.
      // Otherwise counts such as the size of "/event/list" would depend on the order of the tests.
      for (const char* t : {"tarve_app", "tarve_app_user", "tarve_app_event_register",
                            "tarve_app_message_robot_register"})
        (void)h.Exec(std::string("DELETE FROM ") + t);
      return Ok();
    });
    // The normal folder is removed and not created again; WriteDescriptor makes it when first
    // needed. A test therefore starts with an empty preset folder and no normal folder.
    fs::remove_all(sutils::RootPath(kNormalDir));
    fs::create_directories(sutils::RootPath(kPresetDir));
    daemon::Supervisor::Config cfg;
    cfg.run_health_check = false;
    cfg.stop_wait = 50ms;
    sup_ = std::make_unique<daemon::Supervisor>(cfg);
    // The password "pw" and port 6432 given here are the ones InstallUpdateAndRecords looks for in
    // appDSN.
    apps_ = std::make_shared<osservice::miniapp::MiniAppHandler>(osservice::miniapp::MiniAppDeps{
        .rdb = rdb_, .supervisor = sup_.get(), .cache = &cache_, .probe = [](const std::string&) { return true; },
        .db_password = [] { return Result<std::string>("pw"); }, .db_port = 6432});

    // The update tool: "app/exec/update" writes the descriptor named in `tool_writes_`
    // into the normal folder (or fails for "broken"); "app/update/check" answers.
    tool_ = std::make_shared<web::App>();
    // The reply is HTTP 200 in each case and the outcome is in the code. "broken" gets A00500, an
    // app listed in tool_writes_ gets its descriptor written, and an unlisted one such as "ghost"
    // gets A00200 with nothing written. Each call is recorded first, for example as "notes@ann".
    tool_->POST("/app/exec/update", [this](web::Context& c) {
      const std::string app = c.Query("appName");
      {
        std::lock_guard l(mu_);
        tool_calls_.push_back(app + "@" + c.Query("username"));
      }
      if (app == "broken") return c.JSON(200, json{{"code", "A00500"}, {"data", nullptr}, {"msg", "app name error"}});
      // The descriptor is written before the reply goes out, so it is on disk by the time the
      // caller learns of the success.
      if (auto it = tool_writes_.find(app); it != tool_writes_.end()) WriteDescriptor(kNormalDir, it->second);
      c.JSON(200, json{{"code", "A00200"}, {"data", nullptr}, {"msg", "ok"}});
    });
    // These fixed values come back as needUpdate and latestVersion in the answer of
    // "/info/by/user".
    tool_->POST("/app/update/check", [](web::Context& c) {
      c.JSON(200, json{{"code", "A00200"}, {"data", {{"updateFlag", true}, {"latestVersion", "9.9.9"}}}, {"msg", "ok"}});
    });
    // The tool's server has to be running before the KupHandler is built, because its port becomes
    // part of the handler's address.
    tool_server_.emplace(tool_);
    ASSERT_GT(tool_server_->Port(), 0);
    auto kup = std::make_shared<const kuputils::KupHandler>(
        std::make_shared<web::Client>(),
        kuputils::KupHandler::Options{.address = "127.0.0.1:" + std::to_string(tool_server_->Port())});

    // Tests pass Call only the part of the path after this prefix. The apps getter reads apps_ at
    // the time it is called, while kup is shared into its lambda and so outlives SetUp.
    server_.emplace("/os" + std::string(kGroupApp), [&](web::RouteGroup& g) {
      RegisterAppRoutesWith(g, {.apps = [this] { return apps_; }, .kup = [kup] { return kup; }});
    });
  }
  void TearDown() override {
    // The route server goes first because its handlers use both the tool's server and apps_. Only
    // then are the started "sleep 600" processes stopped, so no request can start another one
    // meanwhile.
    server_.reset();
    tool_server_.reset();
    if (sup_) {
      (void)sup_->StopAll();
      sup_->Settle();
    }
  }

  static void WriteDescriptor(const std::string& dir, const osentity::AppInfo& a) {
    fs::create_directories(sutils::RootPath(dir));
    // The temporary stream is closed at the end of the statement, so the file is complete on
    // return. An existing descriptor of the same app is overwritten, which is how the tests change
    // a version.
    std::ofstream(sutils::RootPath(dir) + "/" + a.AppCode + ".json") << jsonrec::Dump(a);
  }
  static osentity::AppInfo App(const std::string& code, const std::string& ver = "1.0.0") {
    osentity::AppInfo a;
    a.AppCode = code;
    a.AppName = code;
    // A command that keeps running, so a started app does not end by itself while a test looks for
    // it.
    a.AppStartCmd = "sleep 600";
    a.AppVer = ver;
    return a;
  }
  json Call(const std::string& method, const std::string& path, const std::optional<std::string>& body = std::nullopt,
            const std::string& lang = "en-US", const std::string& user = "ann") {
    web::ClientRequest req;
    req.method = method;
    req.url = path;
    req.headers.Set("Accept-Language", lang);
    // The name is padded with blanks on purpose. The tool still records "notes@ann", which shows
    // that the routes trim the header.
    req.headers.Set("x-username", " " + user + " ");
    req.headers.Set("x-group-name", user);
    req.headers.Set("x-namespace", "main");
    if (body) {
      req.body = *body;
      req.headers.Set("Content-Type", "application/json");
    }
    auto r = server_->Send(std::move(req));
    EXPECT_EQ(r.status, 200) << path;
    // A body that is not JSON becomes null, so the comparisons in the tests fail normally instead
    // of working on a discarded value.
    return r.json.is_discarded() ? json(nullptr) : r.json;
  }

  static inline std::string root_, error_;
  static inline std::optional<sutils::ScopedRoot> scoped_root_;
  static inline std::shared_ptr<osservice::PostgresqlHandler> rdb_;
  // Declared before apps_, as cache_ is, because apps_ holds plain pointers to both. Members are
  // destroyed in reverse order, so apps_ goes first.
  std::unique_ptr<daemon::Supervisor> sup_;
  cache::Cache cache_;
  std::shared_ptr<osservice::miniapp::MiniAppHandler> apps_;
  std::shared_ptr<web::App> tool_;
  std::optional<web::testing::RouteServer> tool_server_, server_;
  std::map<std::string, osentity::AppInfo> tool_writes_;
  std::mutex mu_;
  std::vector<std::string> tool_calls_;
};

TEST_F(AppRoutesTest, ParameterErrorsInTwoLanguages) {
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
  };
  // An absent body is sent without a Content-Type. "a%20b" stands for a code with a blank in it.
  // The two "userFollowDirs" pairs are refused because one folder contains the other: "/a/b" lies
  // in "/a", and "/a" lies in "/".
  const Case cases[] = {
      {"POST", "/install", {}},
      {"POST", "/install?appCode=../etc", {}},
      {"POST", "/update?appCode=", {}},
      {"GET", "/info", {}},
      {"GET", "/info?appCode=a%20b", {}},
      {"GET", "/info/by/user", {}},
      {"POST", "/user/add", "[]"},
      {"POST", "/user/add", "{"},
      {"POST", "/user/add", R"([{"appCode":"x/y","username":"ann"}])"},
      {"POST", "/event/register?appCode=photos", "[]"},
      {"POST", "/event/register", R"([{"mediaType":"image"}])"},
      {"POST", "/event/config", R"({"userFollowDirs":["/a"]})"},
      {"POST", "/event/config", R"({"appCode":"photos","userFollowDirs":["/a","/a/b"]})"},
      {"POST", "/event/config", R"({"appCode":"photos","userFollowDirs":["/","/a"]})"},
      {"GET", "/event/config", {}},
      {"POST", "/robot/register?appCode=photos", {}},
      {"POST", "/robot/register?robotCode=r", {}},
  };
  for (const auto& c : cases) {
    for (const auto& [lang, text] : {std::pair{"en-US", "Parameter error"}, {"zh-CN", "参数错误"}}) {
      auto j = Call(c.method, c.path, c.body, lang);
      EXPECT_EQ(j["code"], "A00400") << c.method << " " << c.path;
      EXPECT_EQ(j["msg"], text) << c.method << " " << c.path << " " << lang;
      EXPECT_EQ(j["data"], nullptr);
    }
  }
  EXPECT_TRUE(tool_calls_.empty()) << "nothing reached the update tool";
}

// The steps build on each other: the first install records "notes" at version 1.0.0, and the
// second install, the updates and the final query all rely on that record.
TEST_F(AppRoutesTest, InstallUpdateAndRecords) {
  // Unknown to the registry: the tool installs it, then the normal descriptor is read.
  tool_writes_["notes"] = App("notes");
  auto j = Call("POST", "/install?appCode=notes&deploy=false");
  ASSERT_EQ(j["code"], "A00200") << j.dump();
  EXPECT_EQ(tool_calls_, std::vector<std::string>{"notes@ann"});
  EXPECT_FALSE(sup_->Exist("notes")) << "deploy false: recorded, not started";
  auto info = Call("GET", "/info?appCode=notes");
  EXPECT_NE(info["data"]["appDSN"].get<std::string>().find(" password=pw dbname=postgres port=6432 "), std::string::npos);
  // Call sends the same name as user and group, and "main" as the namespace, hence this single
  // triple for ann.
  EXPECT_EQ(info["data"]["ugnList"], json::parse(R"([{"username":"ann","groupname":"ann","namespace":"main"}])"));

  // Known now: installing again for bob starts it without asking the tool.
  j = Call("POST", "/install?appCode=notes", std::nullopt, "en-US", "bob");
  ASSERT_EQ(j["code"], "A00200");
  EXPECT_EQ(tool_calls_.size(), 1u);
  sup_->Settle();
  EXPECT_TRUE(sup_->Exist("notes"));
  EXPECT_EQ(Call("GET", "/installed/list", std::nullopt, "en-US", "bob")["data"].size(), 1u);
  // A user with no apps gets an empty array here, whereas the preset and normal lists answer null
  // when they are empty.
  EXPECT_EQ(Call("GET", "/installed/list", std::nullopt, "en-US", "carl")["data"], json::array());

  // The tool succeeds but writes nothing / fails.
  for (const char* code : {"ghost", "broken"}) {
    for (const auto& [lang, text] : {std::pair{"en-US", "App install failed"}, {"zh-CN", "应用安装失败"}}) {
      auto r = Call("POST", std::string("/install?appCode=") + code, std::nullopt, lang);
      // The tool's own A00500 and "app name error" are not passed on; both apps get the route's
      // A00400 with a translated text.
      EXPECT_EQ(r["code"], "A00400") << code;
      EXPECT_EQ(r["msg"], text) << code;
    }
  }
  for (const auto& [lang, text] : {std::pair{"en-US", "App not exist"}, {"zh-CN", "应用不存在"}}) {
    auto r = Call("POST", "/update?appCode=ghost", std::nullopt, lang);
    EXPECT_EQ(r["code"], "A00400");
    EXPECT_EQ(r["msg"], text);
    EXPECT_EQ(Call("GET", "/info/by/user?appCode=ghost", std::nullopt, lang)["msg"], text);
  }
  // For an unknown app this route answers null data, while "/info/by/user" above answers an error.
  EXPECT_EQ(Call("GET", "/info?appCode=ghost")["data"], nullptr);

  // Update: same version reinstalls, an older one is refused with the handler's text.
  tool_writes_["notes"] = App("notes", "1.0.0");
  EXPECT_EQ(Call("POST", "/update?appCode=notes")["code"], "A00200");
  tool_writes_["notes"] = App("notes", "0.9.0");
  // 0.9.0 is below the recorded 1.0.0. The refusal comes from the handler, so it has code A00500
  // and stays Chinese although the request asks for en-US.
  auto older = Call("POST", "/update?appCode=notes");
  EXPECT_EQ(older["code"], "A00500");
  EXPECT_EQ(older["msg"], "已是最新版本");

  // A preset app whose package lands only in the preset folder.
  WriteDescriptor(kPresetDir, App("presetonly"));
  // InstallApp is called directly, so the app is recorded without the tool. The update then finds
  // the record, the tool reports success but writes nothing, and the descriptor in the preset
  // folder is not accepted in place of a normal one.
  ASSERT_TRUE(apps_->InstallApp(App("presetonly"), false));
  EXPECT_EQ(Call("POST", "/update?appCode=presetonly")["msg"], "App install failed");

  auto by_user = Call("GET", "/info/by/user?appCode=notes");
  ASSERT_EQ(by_user["code"], "A00200");
  // "/info" includes the connection string with its password; the answer for a user must leave it
  // out, together with the address.
  EXPECT_FALSE(by_user["data"].contains("appDSN"));
  EXPECT_FALSE(by_user["data"].contains("appAddr"));
  EXPECT_EQ(by_user["data"]["needUpdate"], true);
  EXPECT_EQ(by_user["data"]["latestVersion"], "9.9.9");
}

TEST_F(AppRoutesTest, ListsEventsAndRobots) {
  // An existing but empty folder and a missing one give the same answer, null.
  EXPECT_EQ(Call("GET", "/preset/list")["data"], nullptr);
  EXPECT_EQ(Call("GET", "/normal/list")["data"], nullptr);
  WriteDescriptor(kPresetDir, App("core"));
  EXPECT_EQ(Call("GET", "/preset/list")["data"][0]["appCode"], "core");

  // The parameters are valid here, so the request gets past the route's checks and is refused
  // because "photos" is not recorded yet.
  EXPECT_EQ(Call("POST", "/event/register?appCode=photos", R"([{"mediaType":"image","fileEventType":1}])")["msg"],
            "app不存在");
  auto a = App("photos");
  ASSERT_TRUE(apps_->InstallApp(a, false));
  // InstallApp was given no user, so ann is linked to the app in a step of her own.
  ASSERT_EQ(Call("POST", "/user/add", R"([{"appCode":"photos","username":"ann","groupname":"ann","namespace":"main"}])")["code"],
            "A00200");
  ASSERT_EQ(Call("POST", "/event/register?appCode=photos",
                 R"([{"mediaType":"image","fileEventType":1,"followDirs":["Photos/"],"priority":1}])")["code"],
            "A00200");
  ASSERT_EQ(Call("POST", "/event/config", R"({"appCode":"photos","userFollowDirs":["Pics/","/Cam"]})")["code"],
            "A00200");
  auto cfg = Call("GET", "/event/config?appCode=photos");
  // Folders are stored with a leading slash and no trailing one: "Photos/" becomes "/Photos" and
  // "Pics/" becomes "/Pics", while "/Cam" stays as it is.
  EXPECT_EQ(cfg["data"]["followDirs"], json::parse(R"(["/Photos"])"));
  EXPECT_EQ(cfg["data"]["userFollowDirs"], json::parse(R"(["/Pics","/Cam"])"));
  // The configuration belongs to one user, so bob sees none although ann has set hers.
  EXPECT_EQ(Call("GET", "/event/config?appCode=photos", std::nullopt, "en-US", "bob")["data"], nullptr);
  // A single folder name of 1000 characters is enough for this refusal, so the limit depends on
  // length and not just on the number of folders.
  auto big = Call("POST", "/event/config", R"({"appCode":"photos","userFollowDirs":[")" + std::string(1000, 'a') + R"("]})");
  EXPECT_EQ(big["code"], "A00500");
  EXPECT_EQ(big["msg"], "too many dirs");
  // Only the successful registration counts; the one refused before the app was recorded left
  // nothing behind.
  EXPECT_EQ(Call("GET", "/event/list")["data"].size(), 1u);

  ASSERT_EQ(Call("POST", "/robot/register?appCode=photos&robotCode=r1&robotDesc=One")["code"], "A00200");
  auto robots = Call("GET", "/robot/info?appCodes=photos&robotCode=r1");
  EXPECT_EQ(robots["data"], json::parse(R"([{"appCode":"photos","robotCode":"r1","robotDesc":"One"}])"));
  EXPECT_EQ(Call("GET", "/robot/info?appCodes=photos,other")["data"], json::array()) << "values are not split at commas";
  EXPECT_EQ(Call("GET", "/robot/info", std::nullopt, "en-US", "bob")["data"], json::array());
}

}  // namespace
}  // namespace tvl::miniapproutes
