/*
 * Runs the permission routes through a test HTTP server, backed by SQLite and by user and
 * permission handlers in a temporary root. SetUp registers three accounts, and the tests choose
 * who is calling by the user name given to Call. One test sends requests that must be refused and
 * then checks that nothing was stored. The other follows a single rule from its absence through
 * creation to deletion.
 */
#include "os/cmd/permission/routes_permission.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "common/web/testing/route_server.h"
#include "os/cmd/i18n.h"
#include "os/internal/osservice/permission/permission_handler.h"
#include "os/internal/osservice/setting/setting_handler.h"
#include "os/internal/osservice/user/user_handler.h"
#include "common/sutils/root.h"

namespace tvl::permissionroutes {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class PermissionRoutesTest : public ::testing::Test {
 protected:
  // Built in order of need: the root before the database, the database before the user handler,
  // and both before the permission handler. A failed ASSERT skips the test body, but TearDown
  // still runs.
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/tvl-permroutes-XXXXXX";
    root_ = mkdtemp(tmpl);
    scoped_root_.emplace(root_);
    cmd::InitCatalogues();
    sqlite_ = std::make_shared<osservice::Sqlite3Handler>();
    ASSERT_TRUE(sqlite_->Init());
    users_ = std::make_shared<osservice::UserHandler>(
        sqlite_, nullptr, std::make_shared<osservice::SettingSqliteHandler>(sqlite_), osservice::SystemMillis, 4);
    ASSERT_TRUE(users_->Init());
    // The tests count on "admin" being the administrator and on bob and carol being ordinary
    // users.
    ASSERT_TRUE(users_->Register({"admin", "pw", "", ""}));
    ASSERT_TRUE(users_->Register({"bob", "pw", "", ""}));
    ASSERT_TRUE(users_->Register({"carol", "pw", "", ""}));
    // It shares the user handler with the routes, so the list of permitted users and the
    // administrator check draw on the same accounts.
    perms_ = std::make_shared<osservice::PermissionHandler>(sqlite_, users_);
    ASSERT_TRUE(perms_->Init());
    server_.emplace("/os" + std::string(kGroupPermission), [this](web::RouteGroup& g) {
      RegisterPermissionRoutesWith(g, {[this] { return perms_; }, [this] { return users_; }});
    });
  }
  void TearDown() override {
    // The server stops first, since its routes use the handlers; the files are removed only after
    // the database is closed.
    server_.reset();
    (void)sqlite_->Destroy();
    fs::remove_all(root_);
  }
  // An empty user leaves the "x-username" header out, which makes the request anonymous rather
  // than one with an empty name in the header.
  nlohmann::json Call(const std::string& method, const std::string& path, const std::string& user = "",
                      const std::optional<std::string>& body = {}, const std::string& lang = "en-US") {
    web::ClientRequest req;
    req.method = method;
    req.url = path;
    if (!user.empty()) req.headers.Set("x-username", user);
    req.headers.Set("Accept-Language", lang);
    if (body) req.body = *body;
    auto r = server_->Send(std::move(req));
    EXPECT_EQ(r.status, 200);
    // A reply that is not JSON becomes null, so the caller's own comparison fails instead of the
    // helper.
    return r.json.is_discarded() ? nlohmann::json(nullptr) : r.json;
  }
  std::string root_;
  std::optional<::tvl::sutils::ScopedRoot> scoped_root_;
  std::shared_ptr<osservice::Sqlite3Handler> sqlite_;
  std::shared_ptr<osservice::UserHandler> users_;
  std::shared_ptr<osservice::PermissionHandler> perms_;
  std::optional<web::testing::RouteServer> server_;
};

TEST_F(PermissionRoutesTest, RefusedRequestsChangeNothing) {
  const std::string q = "?resourceModule=ext_storage&resourceName=usb";
  // Malformed upserts and the incomplete delete are sent as the administrator, so only the input
  // can be the reason for refusal. The forbidden cases carry complete input, so only the caller
  // can be.
  struct Case {
    std::string method, path, user;
    std::optional<std::string> body;
    std::string code, msg;
  } cases[] = {
      {"GET", "/info?resourceModule=m", "", {}, "A00400", "参数错误"},
      {"POST", "/upsert", "admin", "nope", "A00400", "Parameter error"},
      {"POST", "/upsert", "admin", R"({"resourceModule":"m","resourceName":"n","strategy":0})", "A00400",
       "Parameter error"},
      {"POST", "/upsert", "admin", R"({"resourceModule":"","resourceName":"n","strategy":1})", "A00400",
       "Parameter error"},
      {"POST", "/upsert", "admin", R"({"resourceModule":"m","resourceName":"n","strategy":1,"blacklist":["a,b"]})",
       "A00400", "Parameter error"},
      {"POST", "/upsert", "bob", R"({"resourceModule":"m","resourceName":"n","strategy":1})", "A00403",
       "Permission denied"},
      {"POST", "/upsert", "", R"({"resourceModule":"m","resourceName":"n","strategy":1})", "A00403",
       "Permission denied"},
      {"POST", "/delete" + q, "bob", {}, "A00403", "Permission denied"},
      {"POST", "/delete?resourceName=usb", "admin", {}, "A00400", "Parameter error"},
      {"GET", "/verify?resourceName=usb", "bob", {}, "A00400", "Parameter error"},
      {"GET", "/users?resourceModule=m", "", {}, "A00400", "Parameter error"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.user, c.body);
    EXPECT_EQ(r["code"], c.code) << c.method << " " << c.path << " " << r.dump();
    EXPECT_EQ(r["msg"], c.msg) << c.path;
  }
  // The empty list proves that none of the refused upserts left a rule behind.
  EXPECT_EQ(Call("GET", "/list")["data"], nlohmann::json::array());
}

TEST_F(PermissionRoutesTest, AdministratorManagesAndEveryoneAsks) {
  const std::string q = "?resourceModule=ext_storage&resourceName=usb";
  // Without a stored rule, access is granted and the rule itself reads as null. This is the
  // baseline that the last check returns to.
  EXPECT_EQ(Call("GET", "/verify" + q, "bob")["data"], true);
  EXPECT_EQ(Call("GET", "/info" + q)["data"], nullptr);
  // This rule has strategy 1 and blacklists bob. The following checks show that it denies bob
  // alone: carol and even the empty name still pass.
  auto up = Call("POST", "/upsert", "admin",
                 R"({"resourceModule":"ext_storage","resourceName":"usb","strategy":1,"blacklist":["bob"]})");
  ASSERT_EQ(up["code"], "A00200") << up.dump();
  EXPECT_EQ(Call("GET", "/verify" + q, "bob")["data"], false);
  EXPECT_EQ(Call("GET", "/verify" + q, "carol")["data"], true);
  EXPECT_EQ(Call("GET", "/verify" + q)["data"], true) << "no header checks the empty name";
  // Of the three registered accounts, the blacklisted one is left out.
  EXPECT_EQ(Call("GET", "/users" + q)["data"], nlohmann::json({"admin", "carol"}));
  EXPECT_EQ(Call("GET", "/info" + q)["data"]["blacklist"], nlohmann::json({"bob"}));
  EXPECT_EQ(Call("POST", "/delete" + q, "admin")["code"], "A00200");
  // Deleting the rule gives bob his access back, as in the first check.
  EXPECT_EQ(Call("GET", "/verify" + q, "bob")["data"], true);
}

}  // namespace
}  // namespace tvl::permissionroutes
