// Basic authentication: the refusals, the cache of verified pairs, the wrong-guess
// lock on a clock the test moves, the settings it refuses, and the handler in front of
// another one on a real server.
#include "common/web/modserver/basicauth.h"


#include <gtest/gtest.h>

#include "common/bcrypt/bcrypt.h"
#include "common/web/modserver/tests/helpers.h"
#include "common/web/testing/basic_auth.h"

namespace tvl::web::modserver {
namespace {

using nlohmann::json;

using web::testing::Base64;

// One account "alice" with the password "secret" (bcrypt at the cheapest cost).
json Settings() {
  // The static keeps one hash for the whole run: bcrypt salts each call, so without it every
  // Settings() would carry a different hash and pay for the hashing again.
  static const std::string hash = *bcrypt::HashPassword("secret", 4);
  // The password setting holds the Base64 form of the bcrypt hash string, not the hash itself.
  return {{"handler", "authentication"},
          {"providers", {{"http_basic", {{"accounts", json::array({{{"username", "alice"}, {"password", Base64(hash)}}})}}}}}};
}

// Each test gets a fresh fixture, so the cache, the lock and the HashChecks() count start anew and
// no test depends on another having run.
class BasicAuthTest : public ::testing::Test {
 protected:
  // The registry, instances and context end with SetUp, while auth_ goes on serving requests
  // through the test, so Serve must not need them.
  void SetUp() override {
    Registry reg;
    Instances inst;
    ProvisionContext pc{reg, inst, "srv0"};
    ASSERT_TRUE(auth_.Provision(Settings(), pc));
  }
  // The outcome of one request from `ip` with the Authorization header `authz` ("" none).
  Outcome Send(const std::string& authz, const std::string& ip = "10.0.0.1") {
    // One context serves all requests of a test. Resetting it first means that the status and
    // headers a test reads from ctx_ after Send belong to the latest request alone.
    ctx_.Reset();
    Headers h;
    if (!authz.empty()) h.Set("Authorization", authz);
    ctx_.InitRequest("GET", "/webdav/x/", h, ip + ":4000", false);
    Exchange ex(ctx_);
    return auth_.Serve(ex);
  }
  static std::string Basic(std::string_view user, std::string_view pw) {
    return web::testing::BasicAuthorization(user, pw);
  }

  // Milliseconds. The lambda in auth_ captures this and reads now_ at each call, so adding to now_
  // moves the handler's clock at once, without sleeping. Keep now_ declared before auth_: members
  // are initialised in that order.
  int64_t now_ = 1'000'000;
  BasicAuthentication auth_{[this] { return now_; }};
  Context ctx_;
};

TEST_F(BasicAuthTest, RefusesEveryRequestWithoutTheRightCredentials) {
  // In order: no header, another scheme, a scheme with nothing after it, invalid Base64, decoded
  // text without a colon, an unknown user, a wrong password and an empty one.
  const std::string cases[] = {"", "Bearer abc", "Basic", "Basic !!!!", "Basic " + Base64("no colon"),
                               Basic("bob", "secret"), Basic("alice", "wrong"), Basic("alice", "")};
  for (const auto& authz : cases) {
    SCOPED_TRACE(authz);
    EXPECT_EQ(Send(authz, "10.0.0." + std::to_string(&authz - cases)), Outcome::kAnswered);
    EXPECT_EQ(ctx_.Status(), 401);
    EXPECT_EQ(ctx_.ResponseHeaders().Get("WWW-Authenticate"), "Basic realm=\"restricted\"");
  }
  EXPECT_EQ(Send(Basic("alice", "secret")), Outcome::kPass);
  // The two spaces after the scheme are deliberate too: extra blanks before the credentials are
  // accepted.
  EXPECT_EQ(Send("basic  " + Base64("alice:secret")), Outcome::kPass) << "the scheme in any case";
}

TEST_F(BasicAuthTest, AVerifiedPairSkipsBcryptUntilItExpires) {
  ASSERT_EQ(Send(Basic("alice", "secret")), Outcome::kPass);
  const uint64_t first = auth_.HashChecks();
  EXPECT_EQ(first, 1u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Send(Basic("alice", "secret")), Outcome::kPass);
  EXPECT_EQ(auth_.HashChecks(), first) << "served from the cache";
  EXPECT_EQ(Send(Basic("alice", "wrong")), Outcome::kAnswered);
  EXPECT_EQ(auth_.HashChecks(), first + 1) << "a wrong password is never cached as right";
  // The clock has stood still since the pair was verified, so its age is now exactly kCacheTTLms,
  // and that already counts as expired. The count goes 1 for the first check, 2 for the wrong
  // password, 3 here.
  now_ += BasicAuthentication::kCacheTTLms;
  ASSERT_EQ(Send(Basic("alice", "secret")), Outcome::kPass);
  EXPECT_EQ(auth_.HashChecks(), first + 2) << "checked again once expired";
}

TEST_F(BasicAuthTest, WrongGuessesLockTheAccountForThatAddressBeforeBcryptRuns) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Send(Basic("alice", "guess"), "10.1.1.1"), Outcome::kAnswered);
  // Taken after the five guesses, so the comparison below covers only the request made under the
  // lock.
  const uint64_t checks = auth_.HashChecks();
  // Even the right password is refused here, with 429 instead of 401.
  EXPECT_EQ(Send(Basic("alice", "secret"), "10.1.1.1"), Outcome::kAnswered);
  EXPECT_EQ(ctx_.Status(), 429);
  EXPECT_EQ(ctx_.ResponseHeaders().Get("Retry-After"), "60");
  EXPECT_EQ(auth_.HashChecks(), checks) << "no bcrypt while locked";
  EXPECT_EQ(Send(Basic("alice", "secret"), "10.2.2.2"), Outcome::kPass) << "another address is not locked";
  now_ += 30'000;
  EXPECT_EQ(Send(Basic("alice", "secret"), "10.1.1.1"), Outcome::kAnswered);
  EXPECT_EQ(ctx_.ResponseHeaders().Get("Retry-After"), "30");
  // At 1,060,000, exactly 60 s on, the account opens again: the requests refused meanwhile did not
  // extend the lock.
  now_ += 30'000;
  EXPECT_EQ(Send(Basic("alice", "secret"), "10.1.1.1"), Outcome::kPass) << "the lock has run out";
}

TEST(BasicAuthSettingsTest, RefusesSettingsThatCannotVerifyAnything) {
  json good = Settings();
  // Each change breaks one thing in settings that BasicAuthTest provisions successfully, so a
  // refusal can be put down to that change.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
  } cases[] = {
      {"no providers", [](json& s) { s.erase("providers"); }},
      {"another provider", [](json& s) { s["providers"]["oauth"] = json::object(); }},
      {"no accounts", [](json& s) { s["providers"]["http_basic"]["accounts"] = json::array(); }},
      {"plain password", [](json& s) { s["providers"]["http_basic"]["accounts"][0]["password"] = "secret"; }},
      {"not bcrypt", [](json& s) { s["providers"]["http_basic"]["accounts"][0]["password"] = Base64("$1$abc"); }},
      {"empty name", [](json& s) { s["providers"]["http_basic"]["accounts"][0]["username"] = ""; }},
      {"other algorithm", [](json& s) { s["providers"]["http_basic"]["hash"] = {{"algorithm", "scrypt"}}; }},
      {"quote in realm", [](json& s) { s["providers"]["http_basic"]["realm"] = "a\"b"; }},
      {"unknown key", [](json& s) { s["extra"] = 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one change from leaking into the next.
    json s = good;
    c.change(s);
    Registry reg;
    Instances inst;
    ProvisionContext pc{reg, inst, "srv0"};
    BasicAuthentication a;
    EXPECT_FALSE(a.Provision(s, pc));
  }
}

TEST(BasicAuthServerTest, GuardsTheHandlersBehindItOnARealServer) {
  Registry reg;
  RegisterStandardModules(reg);
  ModServer srv(reg);
  int port = testing::FreePort();
  // Order matters: authentication stands first in the handle list, and the static handler is
  // reached only when it returns kPass.
  json routes = json::array({{{"handle", json::array({Settings(), testing::Static("inside")})}}});
  ASSERT_TRUE(srv.Load(testing::OneServer(port, 0, routes)));
  std::string no = testing::Get(port, "/any");
  EXPECT_NE(no.find("HTTP/1.1 401"), std::string::npos) << no;
  EXPECT_NE(no.find("WWW-Authenticate: Basic realm=\"restricted\""), std::string::npos) << no;
  // The refusal must also keep the guarded body out of the response, not just set the status.
  EXPECT_EQ(no.find("inside"), std::string::npos);
  // The last argument is raw header text, so it brings its own line ending.
  std::string yes = testing::Get(port, "/any", "GET", "Authorization: Basic " + Base64("alice:secret") + "\r\n");
  EXPECT_NE(yes.find("HTTP/1.1 200"), std::string::npos) << yes;
  EXPECT_NE(yes.find("inside"), std::string::npos);
  srv.Stop();
}

}  // namespace
}  // namespace tvl::web::modserver
