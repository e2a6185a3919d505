/*
 * Runs the notify routes through a test HTTP server, with a SQLite handler, a websocket hub and
 * the notify handler behind them, in a temporary root. SetUp builds the chain from the database up
 * to the server, and TearDown takes it apart from the server down. The tests send requests through
 * Call, which checks for HTTP 200 and hands back the JSON body, so success and failure are told
 * apart by the "code" member. They cover refused input in two languages, one long publish, read
 * and clear sequence, and a server whose notify service is absent.
 */
#include "os/cmd/notify/routes_notify.h"

#include <memory>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/web/testing/route_server.h"
#include "os/cmd/i18n.h"
#include "os/internal/osservice/notify/notify_handler.h"
#include "os/internal/osservice/sqlite/sqlite_handler.h"
#include "os/internal/osservice/websocket/testing/hub_fixture.h"
#include "common/sutils/root.h"

namespace tvl::notifyroutes {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The members form a dependency chain, so a test may swap the server alone but must not rebuild
// the database or the hub without also rebuilding what was made from them.
class NotifyRoutesTest : public ::testing::Test {
 protected:
  // The order matters: the scoped root is set before the database and hub are created, and the
  // notify handler needs users, database and hub. A failed ASSERT here skips the test body, but
  // TearDown still runs.
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "tvl-notifyroutes-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the template has to be a writable string.
    root_ = mkdtemp(t.data());
    scoped_root_ = std::make_unique<sutils::ScopedRoot>(root_);
    cmd::InitCatalogues();
    sqlite_ = std::make_shared<osservice::Sqlite3Handler>();
    ASSERT_TRUE(sqlite_->Init());
    // The same user object goes to the hub and to the notify handler, so both know exactly alice
    // and bob.
    auto users = std::make_shared<osservice::testing::TokenUsers>(std::vector<std::string>{"alice", "bob"});
    hub_ = std::make_unique<osservice::testing::HubFixture>(root_, users);
    ASSERT_GT(hub_->port, 0);
    notify_ = std::make_shared<osservice::NotifyHandler>(users, sqlite_, hub_->hub,
                                                         [] { return osconst::kModeNormal; });
    // The lambda reads notify_ when it is called, not when the routes are registered.
    server_.emplace("/os" + std::string(kGroupNotify),
                    [this](web::RouteGroup& g) { RegisterNotifyRoutesWith(g, [this] { return notify_; }); });
  }
  void TearDown() override {
    // The server goes first because its routes reach the handler and the hub. The directory goes
    // last, after the database has been closed. Both resets do nothing if SetUp stopped before
    // creating the object.
    server_.reset();
    hub_.reset();
    (void)sqlite_->Destroy();
    fs::remove_all(root_);
  }
  // Uses EXPECT rather than ASSERT because the function returns a value. When the reply is not
  // JSON, the failure is recorded and null is returned, which callers can still index without a
  // crash.
  nlohmann::json Call(const std::string& method, const std::string& path, const std::optional<std::string>& body,
                      const std::string& lang = "en-US", web::Headers h = {}) {
    web::ClientRequest req;
    req.method = method;
    req.url = path;
    req.headers = h;
    req.headers.Set("Accept-Language", lang);
    // No body and an empty body are different requests: nullopt sends neither body nor
    // Content-Type, while "" sends an empty body marked as JSON.
    if (body) {
      req.body = *body;
      req.headers.Set("Content-Type", "application/json");
    }
    auto r = server_->Send(std::move(req));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_FALSE(r.json.is_discarded()) << path;
    return r.json.is_discarded() ? nlohmann::json(nullptr) : r.json;
  }
  // Builds the identity headers of a caller. An empty device id leaves "x-device-id" out
  // altogether instead of sending it empty.
  web::Headers As(const std::string& u, const std::string& g, const std::string& n, const std::string& d = "") {
    web::Headers h;
    h.Set("x-username", u);
    h.Set("x-group-name", g);
    h.Set("x-namespace", n);
    if (!d.empty()) h.Set("x-device-id", d);
    return h;
  }
  // Builds a complete publish body, so a test that uses it varies only the title and whether the
  // notice is kept.
  static std::string Notice(const std::string& title, bool persist) {
    return nlohmann::json{{"eventName", "server_notice"},
                          {"payload", {{"source", "system"}, {"type", "normal"}, {"title", title}, {"content", "c"}}},
                          {"persist", persist}}
        .dump();
  }

  std::string root_;

  // Members are destroyed in reverse order, so the scoped root outlives the database, hub and
  // handler declared below it.
  std::unique_ptr<sutils::ScopedRoot> scoped_root_;
  std::shared_ptr<osservice::Sqlite3Handler> sqlite_;
  std::unique_ptr<osservice::testing::HubFixture> hub_;
  std::shared_ptr<osservice::NotifyHandler> notify_;
  std::optional<web::testing::RouteServer> server_;
};

TEST_F(NotifyRoutesTest, BadInputIsAParameterErrorInTheCallersLanguage) {
  // This body is complete, so a case that uses it can be refused only for its query.
  const std::string ok = Notice("t", true);
  struct Case {
    std::string path, body;
  };
  // Each case breaks one thing: either a required query value is missing beside a good body, or
  // the query is complete and the body is wrong. "/read?all=maybe" carries a good empty list, so
  // only the flag is at fault.
  const Case cases[] = {
      {"/publish/to/all", "not json"},
      {"/publish/to/all", R"({"eventName":5,"payload":{}})"},
      {"/publish/to/user", ok},
      {"/publish/to/user?username=alice", "[1]"},
      {"/publish/to/user/namespace?username=alice&namespace=main", ok},
      {"/publish/to/user/namespace?username=alice&groupname=alice", ok},
      {"/publish/to/user/namespace?username=alice&groupname=alice&namespace=main", "{"},
      {"/publish/to/device", ok},
      {"/publish/to/device?deviceId=d1", ""},
      {"/publish/to/user/namespace/device?username=alice&groupname=alice&namespace=main", ok},
      {"/publish/to/user/namespace/device?deviceId=d1&groupname=alice&namespace=main", ok},
      {"/publish/to/user/namespace/device?username=alice&deviceId=d1&namespace=main", ok},
      {"/publish/to/user/namespace/device?username=alice&deviceId=d1&groupname=alice&namespace=main", "x"},
      {"/read", R"({"id":"x"})"},
      {"/read", R"(["a", 1])"},
      {"/read?all=maybe", "[]"},
      {"/clear", "not json"},
  };
  // The 17 cases run once per language, 34 requests in all: the code has to stay the same while
  // the text changes.
  for (const auto& [lang, text] : {std::pair{"en-US", "Parameter error"}, std::pair{"zh-CN", "参数错误"}}) {
    for (const auto& c : cases) {
      auto r = Call("POST", c.path, c.body, lang);
      EXPECT_EQ(r["code"], "A00400") << c.path << " " << c.body;
      EXPECT_EQ(r["msg"], text) << c.path << " " << lang;
    }
  }
  // The operation's own i18n error, translated: a notice without a title.
  auto r = Call("POST", "/publish/to/user?username=alice",
                R"({"eventName":"server_notice","payload":{"source":"s","type":"t","content":"c"},"persist":true})",
                "zh-CN");
  // The text equals that of the cases above but the code does not: the route accepted the query
  // and the JSON, and the publish itself refused the notice.
  EXPECT_EQ(r["code"], "A00500");
  EXPECT_EQ(r["msg"], "参数错误");
}

// One continuous story: the counts checked in later steps depend on the notices published, read
// and cleared in earlier ones, so steps cannot be reordered or dropped alone.
TEST_F(NotifyRoutesTest, PublishListReadAndClearThroughTheRoutes) {
  // Not kept and nobody connected: the hub's error.
  auto r = Call("POST", "/publish/to/user?username=alice", Notice("gone", false));
  EXPECT_EQ(r, (nlohmann::json{{"code", "A00500"}, {"data", nullptr}, {"msg", "user not connect"}}));

  // From here on alice has a live connection, so a notice can be pushed to her as well as stored.
  auto client = hub_->Join("alice", "alice", "main", "d1");
  ASSERT_NE(client, nullptr);
  r = Call("POST", "/publish/to/user?username=alice", Notice("kept", true));
  EXPECT_EQ(r, (nlohmann::json{{"code", "A00200"}, {"data", nullptr}, {"msg", "ok"}}));
  // If nothing is received, "{}" is parsed instead, and the title check below fails cleanly.
  auto pushed = nlohmann::json::parse(client->Recv(10s).value_or("{}"));
  EXPECT_EQ(pushed["payload"]["title"], "kept");
  // bob has no connection, yet this succeeds because the notice is kept; the unkept one to alice
  // above failed in the same situation.
  ASSERT_EQ(Call("POST", "/publish/to/user?username=bob", Notice("bob's", true))["code"], "A00200");
  ASSERT_EQ(Call("POST", "/publish/to/all", Notice("everyone", true))["code"], "A00200");

  // The spaces around the name are deliberate: the padded header must still find alice's notices.
  const auto alice = As(" alice ", "alice", "main", "d1");
  auto latest = Call("GET", "/latest", std::nullopt, "en-US", alice);
  ASSERT_EQ(latest["code"], "A00200");
  // The two are "kept" and "everyone". "gone" was not stored, and the one for bob must not show up
  // here.
  ASSERT_EQ(latest["data"].size(), 2u);
  EXPECT_EQ(latest["data"][0]["bizFunc"], "");
  std::string kept_id;
  // The id is looked up by title, so the test does not depend on the order of the list.
  for (auto& n : latest["data"]) {
    EXPECT_NE(n["title"], "bob's");
    if (n["title"] == "kept") kept_id = n["id"];
  }
  // Nobody's headers: nothing.
  EXPECT_EQ(Call("GET", "/latest", std::nullopt)["data"], nullptr);

  // Page 0 is answered as page 1. With a page size of 1, one notice comes back while the total
  // still counts both.
  auto page = Call("GET", "/latest/list?page=0&pageSize=1", std::nullopt, "en-US", alice);
  EXPECT_EQ(page["data"]["page"], 1);
  EXPECT_EQ(page["data"]["pageSize"], 1);
  EXPECT_EQ(page["data"]["total"], 2);
  EXPECT_EQ(page["data"]["data"].size(), 1u);

  // An empty list without "all" marks nothing as read, so the next count is still 2.
  EXPECT_EQ(Call("POST", "/read", "[]", "en-US", alice)["code"], "A00200");
  EXPECT_EQ(Call("GET", "/latest", std::nullopt, "en-US", alice)["data"].size(), 2u);
  // The braces make a one-element JSON array of the id, the form "/read" takes. One of the two
  // notices becomes read, leaving 1 in "/latest".
  EXPECT_EQ(Call("POST", "/read", nlohmann::json{kept_id}.dump(), "en-US", alice)["code"], "A00200");
  EXPECT_EQ(Call("GET", "/latest", std::nullopt, "en-US", alice)["data"].size(), 1u);
  EXPECT_EQ(Call("POST", "/read?all=true", std::nullopt, "en-US", alice)["code"], "A00200");
  // With nothing unread, the data is null and not an empty list.
  EXPECT_EQ(Call("GET", "/latest", std::nullopt, "en-US", alice)["data"], nullptr);
  EXPECT_EQ(Call("GET", "/latest/list", std::nullopt, "en-US", alice)["data"]["total"], 2) << "read is still listed";
  // Clearing goes further than reading: the total in "/latest/list" drops from 2 to 0.
  EXPECT_EQ(Call("POST", "/clear?all=true", std::nullopt, "en-US", alice)["code"], "A00200");
  EXPECT_EQ(Call("GET", "/latest/list", std::nullopt, "en-US", alice)["data"]["total"], 0);
  // bob's are untouched.
  EXPECT_EQ(Call("GET", "/latest", std::nullopt, "en-US", As("bob", "bob", "main"))["data"].size(), 2u);
}

TEST_F(NotifyRoutesTest, WithoutTheServiceEveryRouteAnswers) {
  // emplace destroys the fixture's server before building this one, whose provider yields no
  // service. A publish and a read must both still answer with JSON.
  server_.emplace("/os" + std::string(kGroupNotify),
                  [](web::RouteGroup& g) { RegisterNotifyRoutesWith(g, [] { return nullptr; }); });
  EXPECT_EQ(Call("POST", "/publish/to/all", Notice("x", false))["code"], "A00500");
  EXPECT_EQ(Call("GET", "/latest", std::nullopt)["code"], "A00500");
}

}  // namespace
}  // namespace tvl::notifyroutes
