// The update-tool client against a small recording server on 127.0.0.1.
#include "common/kuputils/kuputils.h"

#include <gtest/gtest.h>

#include <mutex>

#include "common/web/app.h"
#include "common/web/context.h"
#include "common/web/server.h"

namespace tvl::kuputils {
namespace {

using json = nlohmann::json;

// One request as the server received it. The query is a list and not a map, so tests can check the
// order of parameters and notice duplicates.
struct Seen {
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::string accept;
  std::string body;
};

// Starts a real server on the loopback address for each test. A test sets replies with Answer,
// sends commands through a handler from Make and reads what arrived with TakeSeen. The request
// handler may run on another thread than the test, so answers_ and seen_ are touched only under
// mu_.
class KupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<web::App>();
    // Captures the fixture, so the server must be shut down before the members go away; TearDown
    // does that.
    auto handler = [this](web::Context& c) {
      Seen s{c.Path(), c.QueryPairs(), c.Header("Accept"), ""};
      if (auto b = c.Body(1 << 20)) s.body = *b;
      json answer;
      {
        // The answer is copied out under the lock and sent after it is released.
        std::lock_guard l(mu_);
        seen_.push_back(s);
        answer = answers_.count(s.path) ? answers_[s.path] : json{{"code", "A00200"}, {"data", nullptr}, {"msg", "ok"}};
      }
      // A plain JSON string stands for a broken service: status 500 with that text as the body.
      // Other values go out as JSON with status 200.
      if (answer.is_string()) return c.String(500, answer.get<std::string>());
      c.JSON(200, answer);
    };
    // A command with a new path needs an entry here, or its request never reaches the recording
    // handler.
    for (const char* p : {"/restart", "/app/update/check", "/app/exec/update", "/tarvelle/update/check", "/upgrade",
                          "/tarvelle/pre/download", "/tarvelle/pre/download/pause", "/tarvelle/pre/download/cancel",
                          "/tarvelle/exec/update", "/tarvelle/manual/pre/download", "/tarvelle/manual/exec/update"}) {
      app_->POST(p, handler);
    }
    server_ = std::make_unique<web::Server>(app_, web::ServerOptions{});
    // Port 0 lets the system pick a free port, so parallel runs don't collide; the port chosen
    // comes back in the result.
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port.has_value());
    server_->Start();
    addr_ = "127.0.0.1:" + std::to_string(*port);
  }
  // Also runs after the test that has already stopped the server, so Shutdown has to accept a
  // second call.
  void TearDown() override { server_->Shutdown(std::chrono::milliseconds(2000)); }

  KupHandler Make() {
    // The pause is added up instead of waited for, so retries finish at once and their total can
    // be checked. The lambda holds the fixture, so the handler must not outlive the test.
    return KupHandler(client_, {.address = addr_, .sleep = [this](std::chrono::milliseconds d) { slept_ += d; }});
  }
  void Answer(const std::string& path, json a) {
    std::lock_guard l(mu_);
    // Stays in force for all later requests to the path until it is set again.
    answers_[path] = std::move(a);
  }
  std::vector<Seen> TakeSeen() {
    std::lock_guard l(mu_);
    // Empties the list as it reads it, so each call returns only the requests since the one
    // before.
    return std::exchange(seen_, {});
  }

  std::shared_ptr<web::Client> client_ = std::make_shared<web::Client>();
  std::shared_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
  std::string addr_;
  std::mutex mu_;
  std::map<std::string, json> answers_;
  std::vector<Seen> seen_;
  std::chrono::milliseconds slept_{0};
};

using Q = std::vector<std::pair<std::string, std::string>>;

TEST_F(KupFixture, EachCommandSendsItsQueryAndUser) {
  KupHandler h = Make();
  struct Case {
    std::function<void()> call;
    std::string path;
    Q query;
  };
  // "username" is last in every row because Request appends it after the command's own parameters,
  // and an empty user turns into "init". The URL row holds a space, '?' and '=', which come back
  // intact only if the value was escaped.
  const std::vector<Case> cases = {
      {[&] { (void)h.RestartTarvelle(); }, "/restart", {{"username", "init"}}},
      {[&] { (void)h.AppCheck("ann", "photos"); }, "/app/update/check", {{"appName", "photos"}, {"username", "ann"}}},
      {[&] { (void)h.AppExecUpdate("", "photos"); }, "/app/exec/update", {{"appName", "photos"}, {"username", "init"}}},
      {[&] { (void)h.CheckModules("bob", "major"); }, "/tarvelle/update/check", {{"type", "major"}, {"username", "bob"}}},
      {[&] { (void)h.PreDownloadPause(""); }, "/tarvelle/pre/download/pause", {{"username", "init"}}},
      {[&] { (void)h.PreDownloadCancel("ann"); }, "/tarvelle/pre/download/cancel", {{"username", "ann"}}},
      {[&] { (void)h.ExecUpdate("ann", "minor"); }, "/tarvelle/exec/update", {{"type", "minor"}, {"username", "ann"}}},
      {[&] { (void)h.ManualDownloadRootFS("ann", "http://x/a b?c=d", "true"); },
       "/tarvelle/manual/pre/download",
       {{"url", "http://x/a b?c=d"}, {"renew", "true"}, {"username", "ann"}}},
      {[&] { (void)h.ManualExecUpgradeRootFS(""); }, "/tarvelle/manual/exec/update", {{"username", "init"}}},
  };
  for (const auto& c : cases) {
    c.call();
    auto seen = TakeSeen();
    // Exactly one request per command; the check also protects the seen[0] accesses below.
    ASSERT_EQ(seen.size(), 1u) << c.path;
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[0].query, c.query) << c.path;
    EXPECT_EQ(seen[0].accept, "application/json") << c.path;
    EXPECT_EQ(seen[0].body, "") << c.path;
  }
  // A caller's own "username" parameter is replaced, never sent twice.
  (void)h.Request("", "restart", {{"username", "mallory"}});
  auto seen = TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, (Q{{"username", "init"}}));
}

TEST_F(KupFixture, EnvelopeReadAndErrors) {
  KupHandler h = Make();
  Answer("/app/update/check", {{"code", "A00200"},
                               {"data", {{"updateFlag", true}, {"latestVersion", "1.3.0"}, {"status", 3}, {"extra", 1}}},
                               {"msg", "ok"}});
  // The answer leaves out most fields, which keep their defaults, and its "extra" key is ignored.
  auto check = h.AppCheck("ann", "photos");
  ASSERT_TRUE(check) << check.error().msg;
  EXPECT_TRUE(check->UpdateFlag);
  EXPECT_EQ(check->LatestVersion, "1.3.0");
  EXPECT_EQ(check->Status, kDownloaded);

  Answer("/tarvelle/update/check", {{"code", "A00500"}, {"data", nullptr}, {"msg", "update type error"}});
  auto mods = h.CheckModules("ann", "bogus");
  ASSERT_FALSE(mods);
  EXPECT_EQ(mods.error().msg, "update type error");

  Answer("/app/exec/update", {{"code", "A00500"}, {"data", nullptr}, {"msg", "app name error"}});
  auto up = h.AppExecUpdate("ann", "x");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().msg, "app name error");

  // Not a success status with JSON: all three empty, a failure for the callers.
  Answer("/restart", "boom");
  // The raw Reply shows what the commands have to work with: no code and no text. That is why
  // RestartTarvelle supplies a message of its own.
  Reply r = h.Request("", "restart");
  EXPECT_EQ(r.code, "");
  EXPECT_EQ(r.msg, "");
  EXPECT_TRUE(r.data.is_null());
  auto rs = h.RestartTarvelle();
  ASSERT_FALSE(rs);
  EXPECT_EQ(rs.error().msg, "restart failed");
}

TEST_F(KupFixture, NoServerAndNoClientAnswerA00600) {
  // The server is still running here, so the failure comes from the null client and not from the
  // network.
  KupHandler none(nullptr, {.address = addr_});
  Reply r = none.Request("ann", "restart");
  EXPECT_EQ(r.code, "A00600");
  EXPECT_EQ(r.msg, "http client not init");

  // Frees the port while addr_ still names it, so the next request has nothing to connect to.
  server_->Shutdown(std::chrono::milliseconds(2000));
  KupHandler h = Make();
  r = h.Request("ann", "app/exec/update", {{"appName", "x"}});
  EXPECT_EQ(r.code, "A00600");
  // The text comes from the transport, so only its presence is checked.
  EXPECT_FALSE(r.msg.empty());
  EXPECT_FALSE(h.RestartTarvelle());
}

TEST_F(KupFixture, PreDownloadRetriesUpgrade) {
  KupHandler h = Make();
  // The upgrade step succeeds: the download command's answer comes back unchanged.
  Answer("/tarvelle/pre/download", {{"code", "A00461"}, {"data", {{"progress", 5}}}, {"msg", "ready"}});
  // "/upgrade" has no answer set and gets the default success, so the first try passes.
  Reply r = h.PreDownload("ann", "minor", true);
  // Not the success code, yet it reaches the caller: PreDownload judges only the upgrade step.
  EXPECT_EQ(r.code, "A00461");
  EXPECT_EQ(r.msg, "ready");
  EXPECT_EQ(r.data["progress"], 5);
  auto seen = TakeSeen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/upgrade");
  // The bool travels as the text "true".
  EXPECT_EQ(seen[1].query, (Q{{"type", "minor"}, {"autoDownload", "true"}, {"username", "ann"}}));
  EXPECT_EQ(slept_.count(), 0);

  // The upgrade step keeps failing: ten tries, 3 s apart (after the tenth too), and
  // the last msg with "A00500"; the download is never asked for.
  Answer("/upgrade", {{"code", "A00460"}, {"data", nullptr}, {"msg", "busy"}});
  r = h.PreDownload("ann", "minor", false);
  EXPECT_EQ(r.code, "A00500");
  EXPECT_EQ(r.msg, "busy");
  seen = TakeSeen();
  // TakeSeen above cleared the first call's two requests, so this counts the second call alone.
  EXPECT_EQ(seen.size(), 10u);
  for (const auto& s : seen) EXPECT_EQ(s.path, "/upgrade");
  // Ten failed tries with a pause after each: 10 x 3 s = 30 s, starting from the zero checked
  // above.
  EXPECT_EQ(slept_, std::chrono::seconds(30));
}

TEST(KupProcessWide, InitReplacesTheHandler) {
  // Works without InitKupUtils. Holding this pointer keeps the old handler alive, so the new one
  // cannot get the same address and the comparison below means something.
  auto before = Handler();
  ASSERT_NE(before, nullptr);
  InitKupUtils(std::make_shared<web::Client>());
  EXPECT_NE(Handler(), before);
}

}  // namespace
}  // namespace tvl::kuputils
