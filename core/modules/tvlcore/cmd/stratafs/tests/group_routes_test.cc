// The group-space routes served by the core, through a real HTTP server on 127.0.0.1
// with the OS service played by the recording stand-in: the request the OS service
// gets, the event of a new space, and the cached permissions dropped.
#include <mutex>

#include <gtest/gtest.h>

#include "common/web/app.h"
#include "common/web/client.h"
#include "common/web/testing/route_server.h"
#include "core/internal/i18n/i18n.h"
#include "core/modules/tvlcore/cmd/stratafs/group_routes.h"
#include "core/modules/tvlcore/pkg/stratafs/testing/os_standin.h"

namespace tvl::stratafs::sfsapi {
namespace {

using testing::Envelope;

class GroupRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag once;
    // The translations are loaded once for the process; the tests compare replies with translated
    // messages.
    std::call_once(once, [] { core::i18n::Init(); });
    GroupSpaceEnv env;
    env.publish_space_add = [this](const std::string& ns) -> Status {
      std::lock_guard lk(mu_);
      events_.push_back(ns);
      return Err("bus down");  // a failed publish changes nothing for the caller
    };
    env.clear_perm = [this](const osentity::UserGroupNamespace& u) {
      std::lock_guard lk(mu_);
      // Joins the three parts into one string, so that a test compares the whole identity at once,
      // such as "bob/group/g-7f3a".
      cleared_.push_back(u.Username + "/" + u.GroupName + "/" + u.Namespace);
    };
    env.sync = [this] {
      std::lock_guard lk(mu_);
      ++syncs_;
    };
    SetGroupSpaceEnv(env);
    // The default answers. The data of the first is the name of the new space, which the event has
    // to carry.
    os_.Set("/os/fs/group/space/add", Envelope("A00200", "g-7f3a"));
    os_.Set("/os/fs/group/space/perms", Envelope("A00200", nullptr));
    auto app = std::make_shared<web::App>();
    auto& g = app->Root().Group("/tvl/v2/fs/group/space");
    g.POST("/add", AddGroupStorageSpace);
    g.POST("/perms", SetGroupStorageSpacePerm);
    server_.emplace(app, web::ServerOptions{});
    port_ = server_->Port();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    // The callbacks use this fixture, so the server stops before they are replaced and the members
    // go away.
    server_.reset();
    SetGroupSpaceEnv({});
  }
  nlohmann::json Call(const std::string& target, const std::string& body) {
    web::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/tvl/v2/fs/group/space" + target;
    req.headers.Set("x-username", "admin");
    req.headers.Set("x-group-name", "admin");
    req.headers.Set("x-namespace", "main");
    req.headers.Set("Content-Type", "application/json");
    req.body = body;
    auto r = client_.Do(std::move(req));
    EXPECT_TRUE(r);
    return r ? nlohmann::json::parse(*(*r)->ReadAll(), nullptr, false) : nlohmann::json();
  }

  testing::OSStandIn os_;
  std::optional<web::testing::RouteServer> server_;
  web::Client client_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> events_, cleared_;
  int syncs_ = 0;
};

// The request asks for "mine", but the event carries "g-7f3a", the name in the OS service's
// answer. The alias arrives there without its outer blanks. The publish callback fails here, and
// the caller still gets A00200 and the sync still runs once.
TEST_F(GroupRoutesTest, AddCreatesTheSpaceUnderTheNamespaceTheOSServiceChose) {
  auto r = Call("/add", R"({"namespace":"mine","namespaceAlias":"  Family  ","poolName":"syspool","quota":1024})");
  EXPECT_EQ(r["code"], "A00200") << r.dump();
  EXPECT_TRUE(r["data"].is_null());
  auto sent = os_.RequestsTo("/os/fs/group/space/add");
  ASSERT_EQ(sent.size(), 1u);
  auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["namespaceAlias"], "Family");
  EXPECT_EQ(body["poolName"], "syspool");
  EXPECT_EQ(body["quota"], 1024);
  EXPECT_EQ(sent[0].headers.Get("x-username"), "admin");
  std::lock_guard lk(mu_);
  EXPECT_EQ(events_, (std::vector<std::string>{"g-7f3a"}));
  EXPECT_EQ(syncs_, 1);
}

// First come bodies that are refused before the OS service is asked, then a good body that the OS
// service itself refuses. Neither may publish an event or start a sync.
TEST_F(GroupRoutesTest, AddRefusesBadBodiesAndPassesTheOSServiceError) {
  struct Case {
    std::string what, body, code;
  } cases[] = {
      {"not JSON", "{", "A00400"},
      {"alias of blanks", R"({"namespaceAlias":"   ","poolName":"syspool"})", "A00400"},
      {"no pool", R"({"namespaceAlias":"Family"})", "A00400"},
      {"wrong type", R"({"namespaceAlias":"Family","poolName":"syspool","quota":"lots"})", "A00400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Call("/add", c.body);
    EXPECT_EQ(r["code"], c.code);
    EXPECT_EQ(r["msg"], core::i18n::Tr("", "error.common.param_err"));
  }
  // No request was recorded, so the bodies were checked before anything was sent. An alias of
  // three blanks counts as empty.
  EXPECT_TRUE(os_.RequestsTo("/os/fs/group/space/add").empty());
  // From here the OS service answers an error; its code and its message must reach the caller
  // unchanged.
  os_.Set("/os/fs/group/space/add", Envelope("A00500", nullptr, "quota too large"));
  auto r = Call("/add", R"({"namespaceAlias":"Family","poolName":"syspool"})");
  EXPECT_EQ(r["code"], "A00500");
  EXPECT_EQ(r["msg"], "quota too large");
  std::lock_guard lk(mu_);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(syncs_, 0);
}

// The namespace travels in the query and the list in the body, both passed on as they came. Cached
// permissions are dropped for the users in the list, and only once the OS service has accepted it.
TEST_F(GroupRoutesTest, SetPermsStoresTheListAndDropsExactlyThoseUsersCachedPermissions) {
  auto r = Call("/perms?namespace=g-7f3a", R"([{"username":"bob","perm":3},{"username":"carol","perm":1}])");
  EXPECT_EQ(r["code"], "A00200") << r.dump();
  auto sent = os_.RequestsTo("/os/fs/group/space/perms");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].raw_query, "namespace=g-7f3a");
  EXPECT_EQ(nlohmann::json::parse(sent[0].body),
            nlohmann::json::parse(R"([{"username":"bob","perm":3},{"username":"carol","perm":1}])"));
  {
    // The lock ends with this block: the callback takes the same mutex, so holding it over a later
    // Call that clears permissions would block that request for good.
    std::lock_guard lk(mu_);
    // The cleared identity has the fixed group name "group" and the namespace of the request. The
    // calling admin is not in the list and keeps the cached permissions.
    EXPECT_EQ(cleared_, (std::vector<std::string>{"bob/group/g-7f3a", "carol/group/g-7f3a"}));
    cleared_.clear();
  }
  // Forgets the accepted request, so that the check after the loop sees only what the refused ones
  // sent.
  os_.Clear();
  struct Case {
    std::string what, target, body;
  } cases[] = {
      {"empty list", "/perms?namespace=g-7f3a", "[]"},
      {"no namespace", "/perms", R"([{"username":"bob","perm":3}])"},
      {"not a list", "/perms?namespace=g-7f3a", R"({"username":"bob"})"},
      {"not JSON", "/perms?namespace=g-7f3a", "["},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Call(c.target, c.body)["code"], "A00400");
  }
  EXPECT_TRUE(os_.RequestsTo("/os/fs/group/space/perms").empty());
  os_.Set("/os/fs/group/space/perms", Envelope("A00500", nullptr, "no such user"));
  auto failed = Call("/perms?namespace=g-7f3a", R"([{"username":"bob","perm":3}])");
  EXPECT_EQ(failed["code"], "A00500");
  EXPECT_EQ(failed["msg"], "no such user");
  std::lock_guard lk(mu_);
  // Empty since the clear above: neither the refused requests nor the one the OS service failed
  // dropped a permission.
  EXPECT_TRUE(cleared_.empty());
}

}  // namespace
}  // namespace tvl::stratafs::sfsapi
