// The extension-info routes through a real HTTP server on 127.0.0.1 over a real
// PostgreSQL, with the files on the pool space backend of a sandbox root.
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "common/db/testing/pg_env.h"
#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/testing/route_server.h"
#include "core/internal/i18n/i18n.h"
#include "core/modules/tvlcore/cmd/stratafs/ext_routes.h"
#include "core/modules/tvlcore/cmd/stratafs/tests/pg_routes_fixture.h"
#include "core/modules/tvlcore/pkg/kv/kv.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/registry.h"

namespace tvl::stratafs::sfsapi {
namespace {

namespace stdfs = std::filesystem;

// Serves the four extension-info routes for two spaces, extu and extv, each with its own schema in
// the database. The key-value pool and the storage registry are set for the whole process, so
// SetUp installs them before the server starts and TearDown puts them back.
class ExtRoutesTest : public testing::PgRoutesTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenPools({{"extu", "", "main"}, {"extv", "", "main"}}));
    // The list test expects an exact number of rows, so both tables start empty.
    for (const char* s : {"tarve_extu_main", "tarve_extv_main"})
      ASSERT_TRUE(admin_->Exec(std::string("DELETE FROM \"") + s + "\".tarve_kv"));
    core::kv::UsePool(pool_.get());
    vfs::ResetRegistryForTest();
    vfs::SetRegistryEnv({[] { return 3; }});
    // Only extu gets files. They must exist before a put, which is refused for a missing file.
    stdfs::create_directories(root_ + "/home/extu/main/syspool/docs/deep");
    std::ofstream(root_ + "/home/extu/main/syspool/docs/a.txt") << "a";
    std::ofstream(root_ + "/home/extu/main/syspool/docs/deep/b.txt") << "b";
    auto app = std::make_shared<web::App>();
    auto& g = app->Root().Group("/tvl/v2/fs/common/ext");
    g.POST("", PutInfoCommon);
    g.GET("", GetInfoCommon);
    g.POST("/clear", ClearInfoCommon);
    g.GET("/all/by/field", GetInfoCommonAllByField);
    server_.emplace(app, web::ServerOptions{});
    port_ = server_->Port();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    // The server goes first, so that no request is still running when the pool is taken away.
    server_.reset();
    core::kv::UsePool(nullptr);
    vfs::ResetRegistryForTest();
    vfs::SetRegistryEnv({});
    SandboxRootTest::TearDown();
  }
  // The user name is sent as the group name too, so passing "extv" switches the whole request to
  // the other space.
  nlohmann::json Call(const std::string& method, const std::string& target, const std::string& user = "extu") {
    web::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/tvl/v2/fs/common/ext" + target;
    req.headers.Set("x-username", user);
    req.headers.Set("x-group-name", user);
    req.headers.Set("x-namespace", "main");
    auto r = client_.Do(std::move(req));
    EXPECT_TRUE(r);
    // Parsing without exceptions turns a body that is not JSON into a discarded value, and a
    // failed request gives null. The caller's own checks then fail instead of the test aborting on
    // a throw.
    return r ? nlohmann::json::parse(*(*r)->ReadAll(), nullptr, false) : nlohmann::json();
  }

  std::optional<web::testing::RouteServer> server_;
  web::Client client_;
  int port_ = 0;
  testing::OSStandIn os_;
};

TEST_F(ExtRoutesTest, PutGetClearAndListByField) {
  const std::string a = "?ufi=/ufi/pool-raw/syspool/docs/a.txt", b = "?ufi=/ufi/pool-raw/syspool/docs/deep/b.txt";
  auto put = Call("POST", a + "&field=color&value=5");
  EXPECT_EQ(put["code"], "A00200") << put.dump();
  EXPECT_EQ(Call("POST", b + "&field=color&value=red")["code"], "A00200");
  EXPECT_EQ(Call("POST", a + "&field=tag&value=x")["code"], "A00200");
  // The value comes back as text.
  EXPECT_EQ(Call("GET", a + "&field=color")["data"], "5");
  // Another space never sees it.
  EXPECT_TRUE(Call("GET", a + "&field=color", "extv")["data"].is_null());
  // The UFI names a path that was never created, yet both rows come back: the list covers the
  // storage, not the folder named. The tag stored on a.txt has another field and is left out,
  // which makes two rows out of three.
  auto all = Call("GET", "/all/by/field?ufi=/ufi/pool-raw/syspool/elsewhere&field=color");
  ASSERT_EQ(all["data"].size(), 2u);
  std::map<std::string, std::string> got;
  // Collected in a map, so the order of the rows does not matter. The keys are paths inside the
  // storage, without its "/ufi/pool-raw/syspool" prefix.
  for (const auto& r : all["data"]) got[r["key"]] = r["value"];
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"/docs/a.txt", "5"}, {"/docs/deep/b.txt", "red"}}));

  // A missing field and value: the empty name and the empty text.
  EXPECT_EQ(Call("POST", a)["code"], "A00200");
  EXPECT_EQ(Call("GET", a)["data"], "");

  // Clearing is not idempotent: the first call removes the row, and the second finds none and
  // answers an error with its own message.
  EXPECT_EQ(Call("POST", "/clear" + a + "&field=color")["code"], "A00200");
  EXPECT_TRUE(Call("GET", a + "&field=color")["data"].is_null());
  auto twice = Call("POST", "/clear" + a + "&field=color");
  EXPECT_EQ(twice["code"], "A00500");
  EXPECT_EQ(twice["msg"], "数据不存在");

  // A UFI that is absent or whose storage cannot be mounted is a parameter error, A00400. A good
  // storage without the file gives A00500, and only for the put.
  struct Case {
    std::string name, method, target, code;
  } cases[] = {
      {"put on a missing file", "POST", "?ufi=/ufi/pool-raw/syspool/none.txt&field=color&value=1", "A00500"},
      {"put without a file", "POST", "?field=color&value=1", "A00400"},
      {"put on a storage that cannot mount", "POST", "?ufi=/ufi/nowhere/x/a&field=color&value=1", "A00400"},
      {"get without a file", "GET", "?field=color", "A00400"},
      {"list without a file", "GET", "/all/by/field?field=color", "A00400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(c.method, c.target)["code"], c.code);
  }
  // Reading is looser than writing: a missing file or an unused field simply has null data.
  EXPECT_TRUE(Call("GET", "?ufi=/ufi/pool-raw/syspool/none.txt&field=color")["data"].is_null());
  EXPECT_TRUE(Call("GET", "/all/by/field?ufi=/ufi/pool-raw/syspool/&field=nothing")["data"].is_null());
}

}  // namespace
}  // namespace tvl::stratafs::sfsapi
