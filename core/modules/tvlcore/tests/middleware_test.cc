/*
 * Sends requests through small web apps whose routes put one or more checks in front of a handler,
 * then compares the answer and the header fields that the handler saw. Verify answers a refusal
 * with HTTP 200 and puts the real outcome in the body's code, so most tables compare codes, not
 * statuses. The login checks ask a fake OS service, and the tests change its logins, rights and
 * clock, or the system mode, between requests to show that a check follows the new state. Order
 * within a route matters: the identity strip comes before the login check, and the crash handler
 * comes before whatever may throw.
 */
#include <openssl/sha.h>

#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "common/appcred/appcred.h"
#include "common/sutils/crypto.h"
#include "common/osentity/system_mode.h"
#include "common/sutils/root.h"
#include "core/internal/log/log.h"
#include "core/internal/tarvehttp/address.h"
#include "core/modules/tvlcore/tests/check_fixture.h"

namespace tvl::core::tvlcore {
namespace {

using nlohmann::json;
using H = std::vector<std::pair<std::string, std::string>>;

// The routes differ in the options given to Verify, so when the same headers get two different
// results on two routes, the option is the cause.
class VerifyTest : public testing::CheckFixture {
 protected:
  void SetUp() override {
    CheckFixture::SetUp();
    // Registered for the whole app, so names a client sends are removed before Verify sets its
    // own. The token survives for the check all the same: Verify reads what was claimed, not what
    // is left in the head.
    app.Use(StripIdentity());
    app.Handle("GET", "/login", {Verify(), Reach()});
    app.Handle("GET", "/admin", {Verify({WithAdminUserVerify()}), Reach()});
    // The 2 is a permission bit, compared with the values in os->perms. On a group space alice (2)
    // passes and bob (1) is refused, while in main the bit is not asked for.
    app.Handle("GET", "/write", {Verify({WithGroupSpacePermVerify(2)}), Reach()});
    app.Handle("GET", "/nopin", {Verify({NoSpacePinCodeVerify()}), Reach()});
    // No login check here, so what this handler sees of the identity headers is the work of the
    // strip alone.
    app.Handle("GET", "/public", {Reach()});
  }
  web::App app;
};

// A row that passes must name the full identity the handler receives: user, group and namespace.
// For a personal space the group is the user's own name, and for a group space it is "group".
TEST_F(VerifyTest, LoginCheckAsOneTable) {
  // The pass is kept for one user, space and device. Rows in the private space depend on dev-a
  // being the device of the login, whether it came by header or by query.
  verifier.SetSpacePinCodePass("alice", "alice", "private", "dev-a");
  // The clock counts milliseconds, so this login lasts one hour. Carol gets no entry in os->perms,
  // which has to count as no rights.
  os->Login("tok-carol", "dev-c", "carol", now + 3'600'000);  // no right on any group space
  // Write without read, so the two bits can be told apart: on "common" alice passes /write, which
  // asks for 2, but fails /login, which needs bit 1, because 2 & 1 is 0.
  os->perms["alice"] = 2;  // write on group spaces
  os->perms["bob"] = 1;    // read only
  struct Case {
    std::string name, target;
    H headers;
    std::string code;  // "" = reaches the handler
    // The defaults let a refusal row stop after its code. A passing row gives the values as the
    // check normalised them, so "  private " is expected back as "private".
    std::string user = "", group = "", ns = "";
  } cases[] = {
      {"no token", "/login", {}, "A00401"},
      {"token in header", "/login", {{"x-token", "tok-alice"}, {"x-device-id", "dev-a"}}, "", "alice", "alice", "main"},
      {"names in any case", "/login", {{"X-Token", "tok-alice"}, {"X-DEVICE-ID", "dev-a"}}, "", "alice", "alice", "main"},
      // Names of an identity name's length and third letter that are none of them.
      {"near names are not identity", "/login", {{"x-tokem", "tok-alice"}, {"x-device-ix", "dev-a"}}, "A00401"},
      {"token in query", "/login?token=tok-alice&deviceId=dev-a", {}, "", "alice", "alice", "main"},
      {"header wins over query", "/login?token=tok-alice&deviceId=dev-a", {{"x-token", "bad"}}, "A00401"},
      {"unknown token", "/login", {{"x-token", "nope"}, {"x-device-id", "dev-a"}}, "A00401"},
      {"token of another device", "/login", {{"x-token", "tok-alice"}, {"x-device-id", "dev-b"}}, "A00401"},
      {"private with blanks and a pass", "/login",
       {{"x-token", "tok-alice"}, {"x-device-id", "dev-a"}, {"x-namespace", "  private "}}, "", "alice", "alice",
       "private"},
      // The pass is checked for the device the token was checked with.
      {"private, device only in the query", "/login?token=tok-alice&deviceId=dev-a", {{"x-namespace", "private"}}, "",
       "alice", "alice", "private"},
      {"private, pass skipped", "/nopin?token=tok-alice&deviceId=dev-a", {{"x-namespace", "private"}}, "", "alice",
       "alice", "private"},
      {"main ignores the group header", "/login",
       {{"x-token", "tok-alice"}, {"x-device-id", "dev-a"}, {"x-namespace", "main"}, {"x-group-name", "group"}}, "",
       "alice", "alice", "main"},
      {"MAIN is not a namespace", "/login", {{"x-token", "tok-alice"}, {"x-device-id", "dev-a"}, {"x-namespace", "MAIN"}},
       "A00400"},
      {"comma", "/login", {{"x-token", "tok-alice"}, {"x-device-id", "dev-a"}, {"x-namespace", ","}}, "A00400"},
      {"dot dot", "/login", {{"x-token", "tok-alice"}, {"x-device-id", "dev-a"}, {"x-namespace", ".."}}, "A00400"},
      {"path in namespace", "/login",
       {{"x-token", "tok-alice"}, {"x-device-id", "dev-a"}, {"x-namespace", "x/../main"}}, "A00400"},
      {"another group name", "/login",
       {{"x-token", "tok-alice"}, {"x-device-id", "dev-a"}, {"x-namespace", "common"}, {"x-group-name", "bob"}},
       "A00400"},
      {"common without group", "/login", {{"x-token", "tok-bob"}, {"x-device-id", "dev-b"}, {"x-namespace", "common"}},
       "", "bob", "group", "common"},
      // A route that asks for no level still needs read on a group space.
      {"group space, write alone is no read", "/login",
       {{"x-token", "tok-alice"}, {"x-device-id", "dev-a"}, {"x-namespace", "common"}}, "A00403"},
      {"group space without any right", "/nopin",
       {{"x-token", "tok-carol"}, {"x-device-id", "dev-c"}, {"x-namespace", "space_1a2"}}, "A00403"},
      {"group write granted", "/write",
       {{"x-token", "tok-alice"}, {"x-device-id", "dev-a"}, {"x-namespace", "common"}}, "", "alice", "group", "common"},
      {"group write refused", "/write", {{"x-token", "tok-bob"}, {"x-device-id", "dev-b"}, {"x-namespace", "common"}},
       "A00403"},
      {"group bits not asked in main", "/write", {{"x-token", "tok-bob"}, {"x-device-id", "dev-b"}}, "", "bob", "bob",
       "main"},
      {"administrator", "/admin", {{"x-token", "tok-alice"}, {"x-device-id", "dev-a"}}, "", "alice", "alice", "main"},
      {"member on an admin route", "/admin", {{"x-token", "tok-bob"}, {"x-device-id", "dev-b"}}, "A00500"},
      {"client identity replaced", "/login",
       {{"x-token", "tok-bob"}, {"x-device-id", "dev-b"}, {"x-username", "alice"}, {"x-group-name", "alice"}}, "",
       "bob", "bob", "main"},
  };
  // The rows share one verifier and one app, so a login accepted in an early row may be answered
  // from the cache in a later one. No row changes the state that the next relies on.
  for (const auto& c : cases) {
    auto a = Serve(app, "GET", c.target, c.headers);
    // The fields as a parsed head hands them over (views, not a list) come out alike:
    // the same fields in the same order.
    auto parsed = Serve(app, "GET", c.target, c.headers, "127.0.0.1:5000", false, true);
    // The first answer is the reference for the second. The table's own expectations are checked
    // on the first alone, and equality carries them over to the parsed form.
    EXPECT_EQ(parsed.reached, a.reached) << c.name;
    EXPECT_EQ(parsed.seen.Fields(), a.seen.Fields()) << c.name;
    if (c.code.empty()) {
      // Fatal, because the fields compared below mean nothing if the handler did not run.
      ASSERT_TRUE(a.reached) << c.name << ": " << a.raw;
      EXPECT_EQ(a.seen.Get("x-username"), c.user) << c.name;
      EXPECT_EQ(a.seen.Get("x-group-name"), c.group) << c.name;
      EXPECT_EQ(a.seen.Get("x-namespace"), c.ns) << c.name;
    } else {
      EXPECT_FALSE(a.reached) << c.name;
      // A refusal is still a successful HTTP exchange; a client has to read the body's code to
      // notice it.
      EXPECT_EQ(a.status, 200) << c.name;
      EXPECT_EQ(a.body["code"], c.code) << c.name << ": " << a.raw;
      EXPECT_TRUE(a.body["data"].is_null()) << c.name;
    }
  }
}

// A login the cache holds ends on the very next request once it is logged out,
// revoked, dropped with the account's logins, or past its expiry.
TEST_F(VerifyTest, ACachedLoginEndsOnTheNextRequest) {
  struct Case {
    std::string name;
    // Runs between two requests of the same login. An ASSERT inside one of these lambdas returns
    // from the lambda only, so after a failed one the loop still goes on to the next request.
    std::function<void(const std::string& token, const std::string& device)> end;
  } cases[] = {
      {"logged out", [&](const std::string& t, const std::string& d) { ASSERT_TRUE(verifier.DeleteToken(t, d)); }},
      {"device revoked",
       [&](const std::string&, const std::string& d) {
         ASSERT_TRUE(verifier.RevokeDevice("en", osentity::UserDeviceParam{"alice", {d}}));
       }},
      {"account's logins dropped",
       [&](const std::string& t, const std::string& d) {
         {
           // The fake's tokens are keyed by token and device joined with "_", and are changed
           // under its mutex. The inner block releases that mutex before the verifier is called.
           std::lock_guard lk(os->mu);
           os->tokens.erase(t + "_" + d);
         }
         // Erasing the fake's entry is not enough by itself: the cached copy would go on
         // answering, as the second request of each case shows.
         verifier.DeleteUserTokens("alice");
       }},
      {"expired", [&](const std::string&, const std::string&) { now += 3'600'001; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A token and device of its own for each case (tok-end-1 with dev-end-1, then tok-end-2 with
    // dev-end-2), so a login ended in one case cannot explain a refusal in the next.
    const std::string token = "tok-end-" + std::to_string(++n), device = "dev-end-" + std::to_string(n);
    // The expiry is taken from the current clock. The "expired" case then moves the clock by
    // 3'600'001, which is 1 ms past this limit.
    os->Login(token, device, "alice", now + 3'600'000);
    const H headers{{"x-token", token}, {"x-device-id", device}};
    ASSERT_TRUE(Serve(app, "GET", "/login", headers).reached) << c.name;
    // Read after the first request, which may have to ask the OS. If the count then stays put, the
    // login is in the cache, and without that the final refusal would say nothing about dropping
    // cached logins.
    const int asked = os->validate_calls.load();
    ASSERT_TRUE(Serve(app, "GET", "/login", headers).reached) << c.name;
    EXPECT_EQ(os->validate_calls.load(), asked) << c.name << ": the second request is answered from the cache";
    c.end(token, device);
    auto a = Serve(app, "GET", "/login", headers);
    EXPECT_FALSE(a.reached) << c.name;
    EXPECT_EQ(a.body["code"], "A00401") << c.name << ": " << a.raw;
  }
}

// The same code can carry different texts: no token and a bad token are both A00401, yet one says
// "not logged in" and the other "expired". The codes are covered by the login table, the wording
// here.
TEST_F(VerifyTest, RefusalTextsInTwoLanguages) {
  // Read without write, which is what gets bob refused on /write. He also has no pass for the
  // private space, so that row ends at the password text.
  os->perms["bob"] = 1;
  struct Case {
    std::string target;
    H headers;
    std::string zh, en;
  } cases[] = {
      {"/login", {}, "未登录", "Not logged in"},
      {"/login", {{"x-token", "bad"}}, "登录已过期，请重新登录", "Login session has expired, please log in again"},
      {"/admin", {{"x-token", "tok-bob"}, {"x-device-id", "dev-b"}}, "不是管理员用户", "Not an administrator user"},
      {"/login", {{"x-token", "tok-bob"}, {"x-device-id", "dev-b"}, {"x-namespace", "private"}}, "空间密码错误",
       "Space password is incorrect"},
      {"/write", {{"x-token", "tok-bob"}, {"x-device-id", "dev-b"}, {"x-namespace", "common"}}, "权限被拒绝",
       "Permission denied"},
      {"/login", {{"x-token", "tok-bob"}, {"x-device-id", "dev-b"}, {"x-namespace", "MAIN"}}, "参数错误",
       "Parameter error"},
  };
  for (const auto& c : cases) {
    for (const auto& [lang, want] : {std::pair{std::string("zh-CN"), c.zh}, std::pair{std::string("en-US"), c.en}}) {
      // A fresh copy for each language; otherwise the second request would carry both
      // Accept-Language fields.
      H h = c.headers;
      h.emplace_back("Accept-Language", lang);
      auto a = Serve(app, "GET", c.target, h);
      EXPECT_EQ(a.body["msg"], want) << c.target << " " << lang;
    }
  }
}

TEST_F(VerifyTest, NoAdministratorFoundRefusesEveryAdminRoute) {
  // Alice passes this route in the login table with the same headers, so the refusal here comes
  // from this change alone.
  os->admin = "";
  auto a = Serve(app, "GET", "/admin", {{"x-token", "tok-alice"}, {"x-device-id", "dev-a"}});
  EXPECT_EQ(a.body["code"], "A00500");
}

TEST_F(VerifyTest, IdentityHeadersNeverReachAPublicHandler) {
  // The user name is sent twice in different case, so a strip that stops at the first match or
  // compares case exactly would let one through.
  auto a = Serve(app, "GET", "/public",
                 {{"x-username", "alice"}, {"x-group-name", "g"}, {"x-namespace", "private"}, {"x-pool-name", "p"},
                  {"x-token", "t"}, {"x-device-id", "d"}, {"x-uuid", "u"}, {"X-Username", "alice"}});
  ASSERT_TRUE(a.reached);
  for (auto h : web::kIdentityHeaders) EXPECT_FALSE(a.seen.Has(h)) << h;
}

// Names are matched whole, not by prefix: "x-tokens" and "x-" stay although they resemble
// "x-token". The fields that stay keep their order and their spelling.
TEST_F(VerifyTest, IdentityHeadersAreStrippedWhateverTheirCaseOrValue) {
  struct Case {
    std::string name;
    H headers;
    H kept;  // what the handler sees of them
  } cases[] = {
      {"an empty value", {{"x-token", ""}}, {}},
      {"upper case", {{"X-DEVICE-ID", "d"}, {"X-Uuid", "u"}}, {}},
      {"the last header", {{"Accept", "*/*"}, {"x-pool-name", "p"}}, {{"Accept", "*/*"}}},
      {"other x- headers stay", {{"x-other", "1"}, {"x-username", "alice"}, {"x-tokens", "2"}},
       {{"x-other", "1"}, {"x-tokens", "2"}}},
      {"none sent", {{"xtoken", "3"}, {"x-", "4"}}, {{"xtoken", "3"}, {"x-", "4"}}},
      // Every field of a name goes, not only the first.
      {"a name sent twice", {{"x-token", "a"}, {"Accept", "*/*"}, {"X-TOKEN", "b"}, {"x-uuid", "u"}, {"x-Uuid", ""}},
       {{"Accept", "*/*"}}},
  };
  // Headers can reach the app as a list or as views into a parsed head. Both forms go through the
  // same rows, since removing a field has to work on either.
  for (bool as_parsed : {false, true}) {
    for (const auto& c : cases) {
      std::string why = c.name + (as_parsed ? " (parsed head)" : " (listed)");
      auto a = Serve(app, "GET", "/public", c.headers, "127.0.0.1:5000", false, as_parsed);
      ASSERT_TRUE(a.reached) << why;
      for (auto h : web::kIdentityHeaders) EXPECT_FALSE(a.seen.Has(h)) << why << ": " << h;
      // Copied into the table's own type so that the comparison covers order, name case and
      // repeated fields, not just presence.
      H seen(a.seen.Fields().begin(), a.seen.Fields().end());
      EXPECT_EQ(seen, c.kept) << why;
      // A login check reads the token the client sent, not one a check set.
      auto login = Serve(app, "GET", "/login", c.headers, "127.0.0.1:5000", false, as_parsed);
      // No row sends a working login, so the check must refuse them all. An empty or half-sent
      // identity must not count as one.
      EXPECT_EQ(login.body["code"], "A00401") << why;
    }
  }
}

// What the client sent under each identity header stays readable after the strip,
// value for value, whatever the names' case, the values' lengths and the fields
// around them.
TEST_F(VerifyTest, ClaimedValuesAreTheOnesSent) {
  // Filled by the handler through a reference, so it has to outlive the requests below. Each
  // request writes an entry for every identity name, including those the client did not send.
  std::map<std::string, std::string> claimed;
  app.Handle("GET", "/claims", {[&](web::Context& c) {
               for (auto h : web::kIdentityHeaders) claimed[std::string(h)] = Claimed(c, h);
             }});
  const std::string long_token(3000, 'z');
  // In the row with CR, "-" is 0x2D and CR is 0x0D. They differ by 0x20, the same bit that
  // separates "A" (0x41) from "a" (0x61), so a comparison that ignored this bit for all bytes
  // would take "x\rtoken" for "x-token".
  struct Case {
    std::string name;
    H headers;
    std::map<std::string, std::string> want;  // the names not listed read ""
  } cases[] = {
      {"none", {{"Accept", "*/*"}}, {}},
      {"one", {{"x-device-id", "dev-a"}}, {{"x-device-id", "dev-a"}}},
      {"every one, in mixed case and order",
       {{"X-UUID", "u"}, {"x-Token", "t"}, {"Accept", "*/*"}, {"x-pool-name", "p"}, {"X-Namespace", "common"},
        {"x-group-name", "group"}, {"X-Device-Id", "d"}, {"x-username", "alice"}},
       {{"x-uuid", "u"}, {"x-token", "t"}, {"x-pool-name", "p"}, {"x-namespace", "common"}, {"x-group-name", "group"},
        {"x-device-id", "d"}, {"x-username", "alice"}}},
      {"a long value beside an empty one", {{"x-token", long_token}, {"x-device-id", ""}}, {{"x-token", long_token}}},
      {"near names read nothing", {{"x-tokem", "1"}, {"x-device-ix", "2"}, {"x-uuids", "3"}}, {}},
      // A byte that differs from a name's only in a letter's case bit, where the name
      // has no letter ("-" against CR), makes another name.
      {"case bit of no letter", {{"x\rtoken", "1"}, {"x-device\rid", "2"}, {"X-DEVICE-ID", "3"}}, {{"x-device-id", "3"}}},
      {"a name sent twice reads its first", {{"x-token", "first"}, {"Accept", "*/*"}, {"X-Token", "second"}},
       {{"x-token", "first"}}},
  };
  for (bool as_parsed : {false, true}) {
    for (const auto& c : cases) {
      const std::string why = c.name + (as_parsed ? " (parsed head)" : " (listed)");
      // Without this, a request that never reached the handler would be judged by the values of
      // the row before.
      claimed.clear();
      Serve(app, "GET", "/claims", c.headers, "127.0.0.1:5000", false, as_parsed);
      // Shows that the handler ran. With an empty map the loop below would compare nothing and the
      // row would pass.
      ASSERT_EQ(claimed.size(), std::size(web::kIdentityHeaders)) << why;
      for (const auto& [name, value] : claimed) {
        auto w = c.want.find(name);
        // A name the row does not list must read as empty, so a value that slips from one header
        // to another is caught at both ends.
        EXPECT_EQ(value, w == c.want.end() ? "" : w->second) << why << ": " << name;
      }
    }
  }
}

// Adds no routes: these tests are about which checks stand in a route and in what order, so each
// one builds its own app.
class FixedChecksTest : public testing::CheckFixture {};

// The core log's lines while it lives (the former destination comes back after).
class CapturedLog {
 public:
  // The address is taken before the move, because the unique_ptr is empty afterwards.
  CapturedLog() {
    auto sink = std::make_unique<Lines>();
    lines_ = sink.get();
    saved_ = log::Core().SetSink(std::move(sink));
  }
  // Putting the former sink back returns the capturing one, which is destroyed on the spot. Text
  // has to be called before that, and its result is a copy that outlives the object.
  ~CapturedLog() { log::Core().SetSink(std::move(saved_)); }
  // Takes the same mutex as Write, so a line logged by another thread is seen whole or not at all.
  std::string Text() {
    std::lock_guard lk(lines_->mu);
    return lines_->text;
  }

 private:
  struct Lines : log::LineSink {
    std::mutex mu;
    std::string text;
    void Write(std::string_view e) override {
      std::lock_guard lk(mu);
      text += e;
    }
  };
  Lines* lines_ = nullptr;
  std::unique_ptr<log::LineSink> saved_;
};

TEST_F(FixedChecksTest, CrashesAreAnsweredAndTheAppKeepsServing) {
  web::App app;
  // TarveRecover stands first because it can only catch what is thrown by the steps after it.
  // Verify passes with the login sent below, so the exception comes from the handler.
  app.Handle("GET", "/boom", {TarveRecover(), Verify(), [](web::Context&) { throw std::runtime_error("boom"); }});
  app.Handle("GET", "/ok", {TarveRecover(), Reach()});
  auto a = Serve(app, "GET", "/boom", {{"x-token", "tok-alice"}, {"x-device-id", "dev-a"}, {"Accept-Language", "en-US"}});
  EXPECT_EQ(a.body["code"], "A00500");
  EXPECT_EQ(a.body["msg"], "Internal server error");
  // The same app answers again, on another route, after the exception.
  EXPECT_TRUE(Serve(app, "GET", "/ok").reached);
}

TEST_F(FixedChecksTest, ACrashIsLoggedOnceAtErrorLevelWithItsStack) {
  // Declared outside the block, since the log's former destination is back in place by the time
  // the results are compared.
  std::string text;
  testing::Answer a;
  {
    CapturedLog log;
    web::App app;
    app.Handle("GET", "/boom", {TarveRecover(), [](web::Context&) { throw std::runtime_error("boom"); }});
    a = Serve(app, "GET", "/boom");
    text = log.Text();
  }
  EXPECT_EQ(a.body["code"], "A00500");
  // [^\n]* cannot cross a line end, so the level and the message must stand on the same line.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[ERRO\] [^\n]*\[PANIC\] Recovered from panic: boom\n)"))) << text;
  auto trace = text.find("Stack trace:\n");
  ASSERT_NE(trace, std::string::npos) << text;
  // The heading with its line end is 13 characters long. A size above trace + 20 therefore means
  // that at least 8 more characters follow it.
  EXPECT_GT(text.size(), trace + 20) << text;  // the frames follow
  // The first and last positions agree only if the text occurs once. Both would also agree if it
  // were missing, but the pattern above has already found it.
  EXPECT_EQ(text.find("Recovered from panic"), text.rfind("Recovered from panic")) << text;
}

// The lines the checks write about a request name its target without the secrets of
// its query: a login page's avatar link carries a live token.
TEST_F(FixedChecksTest, LinesAboutARequestNeverCarryTheSecretsOfItsQuery) {
  std::string text;
  {
    CapturedLog log;
    web::App app;
    // Two ways to a 404 are covered: the app's fallback for an unknown path, which runs no login
    // check, and the NotFound handler behind a passed login.
    app.SetNotFound([](web::Context& c) { NotFound(c); });
    app.Handle("GET", "/tvl/user/avatar", {TarveRecover(), Verify(), NotFound});
    // Mixes secrets with harmless parameters. deviceId and size must survive, so cutting off the
    // whole query would fail as well.
    const std::string secrets = "token=tok-alice&deviceId=dev-a&password=pw-9&pinCode=4321&shareCode=sc-7&size=2";
    EXPECT_EQ(Serve(app, "GET", "/tvl/user/avatar?" + secrets).status, 404);
    EXPECT_EQ(Serve(app, "GET", "/tvl/nowhere?" + secrets).status, 404);
    // The empty token is refused by the login check, so a line written about the refusal is
    // covered too; the password in that query must not appear in it.
    EXPECT_EQ(Serve(app, "GET", "/tvl/user/avatar?token=&password=pw-9").body["code"], "A00401");
    text = log.Text();
  }
  for (const char* secret : {"tok-alice", "pw-9", "4321", "sc-7"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
  }
  // The secret parameters are dropped as whole pairs and the rest keeps its order. These two
  // checks also show that the lines were written at all; an empty log would pass the loop above.
  EXPECT_NE(text.find("/tvl/nowhere?deviceId=dev-a&size=2"), std::string::npos) << text;
  EXPECT_NE(text.find("/tvl/user/avatar?deviceId=dev-a&size=2"), std::string::npos) << text;
}

TEST_F(FixedChecksTest, ACrashInsideTheLoginCheckIsAnswered) {
  // An OS service whose reply cannot be used makes the verifier's stand-in throw.
  struct Throwing : verifier::testing::FakeOS {
    // Replaces this one call. It is the one a login missing from the cache leads to, so the
    // exception rises inside Verify and not in the handler.
    Result<osentity::LoginDeviceResp> ValidateToken(const osentity::DeviceToken&) override {
      throw std::runtime_error("reply is not JSON");
    }
  };
  // The last argument runs a given task at once on the calling thread, so nothing is left running
  // in the background when v2 goes away.
  verifier::Verifier v2{cache, std::make_shared<Throwing>(), [](std::function<void()> f) { f(); }};
  auto env = GetCheckEnv();
  // A bare address: v2 has to live for as long as requests are served with this environment.
  env.verifier = &v2;
  SetCheckEnv(env);
  web::App app;
  app.Handle("GET", "/x", {TarveRecover(), Verify(), Reach()});
  auto a = Serve(app, "GET", "/x", {{"x-token", "t"}, {"x-device-id", "d"}});
  EXPECT_EQ(a.body["code"], "A00500");
  EXPECT_FALSE(a.reached);
  // Sent again because the first failure must leave nothing behind: neither a remembered login
  // that would let this one through nor a lock that would block it.
  a = Serve(app, "GET", "/x", {{"x-token", "t"}, {"x-device-id", "d"}});
  EXPECT_EQ(a.body["code"], "A00500");
}

TEST_F(FixedChecksTest, NetVerifyMarksLocalCallersAndNeverTunnelledOnes) {
  web::App app;
  bool local = false;
  app.Handle("GET", "/x", {NetVerify(), [&](web::Context& c) { local = tarvehttp::IsCtxLocal(c); c.Empty(200); }});
  struct Case {
    std::string remote;
    H headers;
    bool tunnelled;
    int status;
    bool local;
  } cases[] = {
      {"192.168.1.2:5", {}, false, 200, true},
      {"8.8.8.8:5", {}, false, 200, false},
      {"127.0.0.1:5", {}, false, 200, true},
      {"127.0.0.1:5", {{"X-Real-IP", "8.8.8.8"}}, false, 200, false},
      {"8.8.8.8:5", {{"X-Real-IP", "192.168.1.2"}}, false, 200, false},
      {"127.0.0.1:5", {}, true, 200, false},
      {"127.0.0.1:5", {{"X-Real-IP", "192.168.1.2"}}, true, 200, false},
      {"garbage", {}, false, 403, false},
  };
  for (const auto& c : cases) {
    // A refused request never sets the flag, so it must not keep the value of the row before.
    local = false;
    auto a = Serve(app, "GET", "/x", c.headers, c.remote, c.tunnelled);
    EXPECT_EQ(a.status, c.status) << c.remote;
    if (c.status == 200) {
      EXPECT_EQ(local, c.local) << c.remote << " tunnelled=" << c.tunnelled;
    } else {
      EXPECT_EQ(a.raw, "");
    }
  }
}

// The routes tell the two checks apart. In mode 10 register is refused and login passes, and the
// difference between them is AbnormalChecker. In mode 99 the container list is refused while login
// and /tvl/statusx pass, so StandbyRecovery also decides by path.
TEST_F(FixedChecksTest, ModeIsReadPerRequest) {
  web::App app;
  app.Handle("POST", "/tvl/user/register", {TarveRecover(), StandbyRecovery(), AbnormalChecker(), Reach()});
  app.Handle("POST", "/tvl/user/login", {TarveRecover(), StandbyRecovery(), Reach()});
  app.Handle("GET", "/tvl/docker/container/list", {TarveRecover(), StandbyRecovery(), Reach()});
  app.Handle("GET", "/tvl/statusx", {TarveRecover(), StandbyRecovery(), Reach()});
  struct Case {
    long mode;
    std::string method, path, code;
  } cases[] = {
      {3, "POST", "/tvl/user/register", "A00200"},      {99, "POST", "/tvl/user/register", "A00997"},
      {99, "POST", "/tvl/user/login", "A00200"},        {99, "GET", "/tvl/docker/container/list", "A00997"},
      {99, "GET", "/tvl/statusx", "A00200"},            {3, "GET", "/tvl/docker/container/list", "A00200"},
      {10, "POST", "/tvl/user/register", "A00500"},     {10, "POST", "/tvl/user/login", "A00200"},
  };
  // One app serves all rows, so a mode remembered from an earlier request or from building the
  // routes would give wrong codes as the rows switch between 3, 99 and 10.
  for (const auto& c : cases) {
    mode = c.mode;  // the mode file switched without a reload
    auto a = Serve(app, c.method, c.path, {{"Accept-Language", "en-US"}});
    EXPECT_EQ(a.body["code"], c.code) << c.mode << " " << c.path;
  }
  mode = 99;
  EXPECT_EQ(Serve(app, "GET", "/tvl/docker/container/list", {{"Accept-Language", "en-US"}}).body["msg"],
            "The system is in sleep mode. Please manually wake it up and try again");
  mode = 10;
  EXPECT_EQ(Serve(app, "POST", "/tvl/user/register", {{"Accept-Language", "zh-CN"}}).body["msg"],
            "系统处于异常模式，无法执行此操作");
}

TEST_F(FixedChecksTest, TheModeComesFromTheListenerWithoutAReadPerRequest) {
  // No mode of the test's own: the process's listener answers, as in the program.
  CheckEnv env = GetCheckEnv();
  // With no mode function in the environment, the checks fall back to the process-wide listener
  // set below.
  env.mode = nullptr;
  SetCheckEnv(env);
  // Written before the listener is created, so that it starts out with 3.
  ASSERT_TRUE(osentity::SetSystemMode(3));
  auto listener = osentity::SystemModeListener::NewSystemModeListener();
  // The global is a plain pointer and the listener belongs to this test, so the old value is kept
  // to be put back.
  auto* saved = osentity::ModeListener;
  osentity::ModeListener = listener.get();
  web::App app;
  app.Handle("GET", "/tvl/docker/container/list", {TarveRecover(), StandbyRecovery(), Reach()});
  // Counted after the listener exists, which leaves its own first read out. The 20 requests that
  // follow must not add to it.
  const uint64_t reads = osentity::SystemModeFileReads();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Serve(app, "GET", "/tvl/docker/container/list").body["code"], "A00200");
  EXPECT_EQ(osentity::SystemModeFileReads(), reads);
  // The file changes behind the listener's back (another program): the listener sees it
  // and the next requests follow.
  ASSERT_TRUE(osentity::SetSystemMode(99));
  std::string code;
  // The listener notices the change on its own time, so this polls: at most 200 rounds of 25 ms,
  // about 5 seconds of waiting, ending as soon as a request is refused.
  for (int i = 0; i < 200 && code != "A00997"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    code = Serve(app, "GET", "/tvl/docker/container/list").body["code"].get<std::string>();
  }
  EXPECT_EQ(code, "A00997");
  // Must happen before the test returns, because the listener is destroyed there and the global
  // would point at a dead object.
  osentity::ModeListener = saved;
  SetCheckEnv({});
}

// A path is held while its handler runs, and a second request for it is refused at once instead of
// waiting. The hold has to end on a normal return and on an exception alike.
TEST_F(FixedChecksTest, SerializeRequestLetsOnePerPathAndFreesItAfterACrash) {
  web::App app;
  // Atomic because two threads use them: "inside" tells the test that the handler holds the path,
  // and "release" tells the handler to return.
  std::atomic<bool> inside{false}, release{false};
  app.Handle("POST", "/slow", {TarveRecover(), SerializeRequest(), [&](web::Context& c) {
                                 inside = true;
                                 while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                 c.Empty(200);
                               }});
  app.Handle("POST", "/crash", {TarveRecover(), SerializeRequest(), [](web::Context&) -> void {
                                  throw std::runtime_error("x");
                                }});
  // The test must wait for "inside" before it sends the second request. Otherwise that request
  // could take the path first and spin for ever, since "release" is set only after it returns.
  std::thread first([&] { Serve(app, "POST", "/slow"); });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto second = Serve(app, "POST", "/slow");
  EXPECT_EQ(second.body["code"], "A00500");
  EXPECT_EQ(second.body["msg"], "The current request is being processed");
  release = true;
  first.join();
  // With "release" still true the handler returns at once, so this request shows that the path was
  // freed after a normal end.
  inside = false;
  release = true;
  EXPECT_EQ(Serve(app, "POST", "/slow").status, 200);
  // The exception passes through SerializeRequest on its way to TarveRecover, and the path has to
  // be freed on that way.
  EXPECT_EQ(Serve(app, "POST", "/crash").body["code"], "A00500");
  EXPECT_EQ(Serve(app, "POST", "/crash").body["code"], "A00500");  // not "being processed"
  // A busy path and a crash share the code A00500, so only the message can tell that the path was
  // really free again.
  EXPECT_NE(Serve(app, "POST", "/crash").body["msg"], "The current request is being processed");
}

// Builds the token that VerifyEncryptUUID accepts: the text is encrypted under the 32-byte SHA-256
// digest of the uuid and written as hex. The uuid is sent beside it, so the receiver can derive
// the same key.
std::string Seal(const std::string& uuid, const std::string& plain) {
  std::string key(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(uuid.data()), uuid.size(), reinterpret_cast<unsigned char*>(key.data()));
  return sutils::HexEncode(*sutils::AESEncrypt(plain, key));
}

TEST_F(FixedChecksTest, VerifyEncryptUUIDAsATable) {
  web::App app;
  app.Handle("POST", "/x", {VerifyEncryptUUID(), Reach()});
  // Sealed with the fixture's own uuid and serial, the pair the check expects.
  const std::string good = Seal(uuid, serial);
  std::string upper = good;
  // Goes through unsigned char because toupper is undefined for negative values, which a plain
  // char may hold.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The rows fail at successive stages: the header's shape, the hex, the length, the serial, then
  // the uuid. The "other uuid" row is sealed with its own uuid as key and holds the right serial,
  // so it decrypts properly and fails at the uuid comparison alone. Its message stays Chinese
  // although English is asked for.
  struct Case {
    std::string name;
    H headers;
    std::string msg;  // "" = passes
  } cases[] = {
      {"valid", {{"Authorization", "Bearer " + good}, {"x-uuid", uuid}}, ""},
      {"upper-case hex", {{"Authorization", "Bearer " + upper}, {"x-uuid", uuid}}, ""},
      {"lower-case scheme", {{"Authorization", "bearer " + good}, {"x-uuid", uuid}}, "Parameter error"},
      {"three parts", {{"Authorization", "Bearer " + good + " x"}, {"x-uuid", uuid}}, "Parameter error"},
      {"no uuid", {{"Authorization", "Bearer " + good}}, "Parameter error"},
      {"no authorization", {{"x-uuid", uuid}}, "Parameter error"},
      {"odd hex", {{"Authorization", "Bearer abc"}, {"x-uuid", uuid}}, "encoding/hex: odd length hex string"},
      {"non-hex", {{"Authorization", "Bearer zz"}, {"x-uuid", uuid}}, "encoding/hex: invalid byte: U+007a"},
      {"too short", {{"Authorization", "Bearer 00ff"}, {"x-uuid", uuid}}, "ciphertext too short"},
      {"wrong serial", {{"Authorization", "Bearer " + Seal(uuid, "SN-OTHER")}, {"x-uuid", uuid}}, "sn incorrect"},
      {"other uuid", {{"Authorization", "Bearer " + Seal("other", serial)}, {"x-uuid", "other"}}, "校验信息错误"},
  };
  for (const auto& c : cases) {
    H h = c.headers;
    h.emplace_back("Accept-Language", "en-US");
    auto a = Serve(app, "POST", "/x", h);
    if (c.msg.empty()) {
      EXPECT_TRUE(a.reached) << c.name << ": " << a.raw;
    } else {
      EXPECT_FALSE(a.reached) << c.name;
      // All refusals share this code, so the message is what shows which stage refused.
      EXPECT_EQ(a.body["code"], "A00500") << c.name;
      EXPECT_EQ(a.body["msg"], c.msg) << c.name;
    }
  }
  uuid = "";
  auto a = Serve(app, "POST", "/x", {{"Authorization", "Bearer " + good}, {"x-uuid", "0123456789abcdef0123456789abcdef"}});
  EXPECT_FALSE(a.reached);
}

// Gives the app check a temporary root directory and an installed-app lookup of its own, both
// undone in TearDown.
class AppGateTest : public testing::CheckFixture {
 protected:
  void SetUp() override {
    CheckFixture::SetUp();
    // mkdtemp writes the final name over the X's, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/appgateXXXXXX";
    dir_ = mkdtemp(tmpl);
    root_ = std::make_unique<sutils::ScopedRoot>(dir_);
    // One app for one user in one space counts as installed. Changing any of the three in a
    // request must lead to a refusal.
    SetAppInstalled([](const osentity::UserGroupNamespace& ugn, std::string_view code) {
      return code == "notes" && ugn.Username == "alice" && ugn.Namespace == "main";
    });
    app.Use(StripIdentity());
    app.Handle("GET", "/tvl/v2/app/kv/get", {AppVerify(), Reach()});
  }
  void TearDown() override {
    // The lookup is removed first and the base class is torn down last, the reverse of SetUp.
    SetAppInstalled(nullptr);
    // The scoped root ends before its directory is deleted, so it never refers to a path that is
    // gone.
    root_.reset();
    std::filesystem::remove_all(dir_);
    CheckFixture::TearDown();
  }
  web::App app;
  std::string dir_;
  std::unique_ptr<sutils::ScopedRoot> root_;
};

TEST_F(AppGateTest, OnlyALocalInstalledAppWithItsCredentialPasses) {
  // Created after SetUp has put the temporary root in place. A credential belongs to one app code,
  // which the row that sends the one for photos with the code notes relies on.
  const std::string notes = *appcred::Credential("notes");
  const std::string photos = *appcred::Credential("photos");
  const H triple = {{"x-app-username", "alice"}, {"x-app-namespace", "main"}};
  // Adds to a copy of the common headers. Rows with another namespace are written out in full,
  // because adding it here would send the same name twice.
  auto with = [&](H extra) {
    H h = triple;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  // The codes separate the stages: a missing or foreign credential gives A00401, a right
  // credential for an app not installed in that space gives A00403, and a malformed namespace
  // gives A00400. Callers that are not local get an empty 200 even with valid headers, and an
  // unreadable address gets an empty 403.
  struct Case {
    std::string name;
    H headers;
    std::string remote;
    bool tunnelled;
    int status;
    std::string code;  // "" = reaches, "-" = empty answer
  } cases[] = {
      {"valid", with({{"x-app-code", "notes"}, {"x-app-credential", notes}}), "192.168.1.9:1", false, 200, ""},
      {"no credential", with({{"x-app-code", "notes"}}), "192.168.1.9:1", false, 200, "A00401"},
      {"another app's credential", with({{"x-app-code", "notes"}, {"x-app-credential", photos}}), "192.168.1.9:1",
       false, 200, "A00401"},
      {"not installed there", with({{"x-app-code", "photos"}, {"x-app-credential", photos}}), "192.168.1.9:1", false,
       200, "A00403"},
      {"other space", H{{"x-app-username", "alice"}, {"x-app-namespace", "private"}, {"x-app-code", "notes"},
                        {"x-app-credential", notes}},
       "192.168.1.9:1", false, 200, "A00403"},
      {"bad namespace", H{{"x-app-username", "alice"}, {"x-app-namespace", ".."}, {"x-app-code", "notes"},
                          {"x-app-credential", notes}},
       "192.168.1.9:1", false, 200, "A00400"},
      {"marked request", with({{"x-app-code", "notes"}, {"x-app-credential", notes}}), "127.0.0.1:1", true, 200, "-"},
      {"outside caller", with({{"x-app-code", "notes"}, {"x-app-credential", notes}}), "8.8.8.8:1", false, 200, "-"},
      {"no address", with({{"x-app-code", "notes"}, {"x-app-credential", notes}}), "bad", false, 403, "-"},
  };
  for (const auto& c : cases) {
    auto a = Serve(app, "GET", "/tvl/v2/app/kv/get", c.headers, c.remote, c.tunnelled);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (c.code.empty()) {
      ASSERT_TRUE(a.reached) << c.name << ": " << a.raw;
      // The request carried x-app- names, so these fields were set by the check. The group was
      // never sent and comes out as the user's own name.
      EXPECT_EQ(a.seen.Get("x-username"), "alice");
      EXPECT_EQ(a.seen.Get("x-group-name"), "alice");
      EXPECT_EQ(a.seen.Get("x-namespace"), "main");
    } else if (c.code == "-") {
      EXPECT_FALSE(a.reached) << c.name;
      // An empty body has no code to compare, so these rows check the raw text.
      EXPECT_EQ(a.raw, "") << c.name;
    } else {
      EXPECT_FALSE(a.reached) << c.name;
      EXPECT_EQ(a.body["code"], c.code) << c.name << ": " << a.raw;
    }
  }
}

}  // namespace
}  // namespace tvl::core::tvlcore
