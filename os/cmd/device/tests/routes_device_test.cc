/*
 * Drives the device routes through a test server with recording functions in place of the real
 * steps, so that the order of an import can be compared as a list of strings. Recording builds the
 * Deps, Serve registers the routes on a new server under "/os/device", and Call sends one request
 * and returns the parsed envelope. The lambdas write into the fixture's steps_, so a check can
 * cover both the answer and what ran before it.
 */
#include "os/cmd/device/routes_device.h"

#include <gtest/gtest.h>

#include "common/web/testing/route_server.h"
#include "os/cmd/i18n.h"

namespace tvl::deviceroutes {
namespace {

class DeviceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { cmd::InitCatalogues(); }
  void Serve(Deps d) {
    // The callback holds d by reference and moves from it, so it has to run once, during emplace.
    server_.emplace("/os" + std::string(kGroupDevice),
                    [&](web::RouteGroup& g) { RegisterDeviceRoutesWith(g, std::move(d)); });
  }
  void TearDown() override { server_.reset(); }
  nlohmann::json Call(const std::string& method, const std::string& path, const std::string& body = "",
                      const std::string& lang = "en-US") {
    web::ClientRequest req;
    req.method = method;
    req.url = path;
    req.headers.Set("Accept-Language", lang);
    req.body = body;
    auto r = server_->Send(std::move(req));
    return r.json.is_discarded() ? nlohmann::json(nullptr) : r.json;
  }
  // Every import step recorded; `fail` names the one that fails.
  Deps Recording(long mode, const std::string& fail = "") {
    Deps d;
    // mode_ is read at each request, after the Deps have moved into the server: setting it to 3
    // turns a server built with mode 2 into one in normal mode, while 0 keeps the argument.
    d.mode = [this, mode] { return mode_ ? mode_ : mode; };
    auto step = [this, fail](std::string name) {
      return [this, fail, name]() -> Status {
        // The name is recorded before the failure is returned, so a failing step is the last
        // entry: with fail set to "restore" the list ends in "restore" and holds no "mode 3".
        steps_.push_back(name);
        if (name == fail) return Err(name + " failed");
        return Ok();
      };
    };
    d.set_mode = [this](long m) -> Status {
      steps_.push_back("mode " + std::to_string(m));
      return Ok();
    };
    d.uuid = [] { return std::string("dev-123"); };
    d.backup = step("backup");
    d.regen_db_config = step("regen");
    d.import_pools = [this, fail](const std::string& pw) -> Status {
      steps_.push_back("import " + pw);
      // An error with a catalogue key, unlike the plain text of the other steps, so the expected
      // message is its translation.
      if (fail == "import") return Err(I18nError("A00500", "error.common.param_err"));
      return Ok();
    };
    d.fix_db_owner = [this]() -> Status {
      steps_.push_back("owner");
      // Fails on every call; the whole import still has to reach "restart".
      return Err("ignored");
    };
    d.restore_local_data = step("restore");
    d.set_default_hostname = step("hostname");
    d.restart_service = [this] { steps_.push_back("restart"); };
    return d;
  }

  long mode_ = 0;
  std::vector<std::string> steps_;
  std::optional<web::testing::RouteServer> server_;
};

TEST_F(DeviceRoutesTest, ImportByModeAndStep) {
  struct Case {
    std::string name;
    long mode;
    std::string target, body, fail;
    std::string code, msg;
    std::vector<std::string> steps;
  };
  // The mode switches only after the restore has succeeded, and the restart comes last.
  const std::vector<std::string> all = {"regen", "import pw", "owner", "restore", "mode 3", "hostname", "restart"};
  const Case cases[] = {
      {"no password", 3, "/import", "", "", "A00400", "Parameter error", {}},
      {"empty password in the body", 2, "/import", R"({"password":""})", "", "A00400", "Parameter error", {}},
      {"set up already", 3, "/import", R"({"password":"pw"})", "", "A00500", "The system has been initialized", {}},
      {"the whole import", 2, "/import", R"({"password":"pw"})", "", "A00200", "ok", all},
      {"password in the query", 2, "/import?password=pw", "", "", "A00200", "ok", all},
      {"pool import fails", 2, "/import", R"({"password":"pw"})", "import", "A00500", "Parameter error",
       {"regen", "import pw"}},
      {"no backup on the pool", 2, "/import", R"({"password":"pw"})", "restore", "A00500", "restore failed",
       {"regen", "import pw", "owner", "restore"}},
  };
  for (const auto& c : cases) {
    steps_.clear();
    Serve(Recording(c.mode, c.fail));
    auto r = Call("POST", c.target, c.body);
    EXPECT_EQ(r["code"], c.code) << c.name << r.dump();
    EXPECT_EQ(r["msg"], c.msg) << c.name;
    EXPECT_EQ(steps_, c.steps) << c.name;
    server_.reset();
  }
  // The parameter error in another language.
  Serve(Recording(2));
  EXPECT_EQ(Call("POST", "/import", "", "zh-CN")["msg"], "参数错误");
}

TEST_F(DeviceRoutesTest, ImportWithAMissingStepDoesNothing) {
  Deps d = Recording(2);
  // The pool import is the second step, yet steps_ must stay empty: missing steps have to be found
  // before "regen" runs, not when the null function is reached.
  d.import_pools = nullptr;
  Serve(std::move(d));
  auto r = Call("POST", "/import", R"({"password":"pw"})");
  EXPECT_EQ(r["code"], "A00500");
  EXPECT_EQ(r["msg"], "the pool import by password is not available");
  EXPECT_TRUE(steps_.empty());
}

TEST_F(DeviceRoutesTest, ExportAndUUID) {
  Serve(Recording(2));
  EXPECT_EQ(Call("POST", "/export")["msg"], "The system mode is not normal");
  EXPECT_TRUE(steps_.empty());
  mode_ = 3;
  EXPECT_EQ(Call("POST", "/export")["code"], "A00200");
  EXPECT_EQ(steps_, std::vector<std::string>{"backup"});
  EXPECT_EQ(Call("GET", "/uuid"), (nlohmann::json{{"code", "A00200"}, {"data", "dev-123"}, {"msg", "ok"}}));
  server_.reset();

  Serve(Recording(3, "backup"));
  auto r = Call("POST", "/export");
  EXPECT_EQ(r["code"], "A00500") << "a failed backup is a failed export";
  EXPECT_EQ(r["msg"], "backup failed");
  server_.reset();

  Deps none = Recording(3);
  // An export without a backup function has to answer an error; calling the empty std::function
  // would throw.
  none.backup = nullptr;
  Serve(std::move(none));
  EXPECT_EQ(Call("POST", "/export")["code"], "A00500");
}

}  // namespace
}  // namespace tvl::deviceroutes
