// The OAuth 2.0 client against the providers' stand-in: the device flow's answers,
// the token record, and a client that renews an expired token by itself.
#include <gtest/gtest.h>

#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/google-drive/clock.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/google-drive/drive.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/google-drive/oauth.h"
#include "core/modules/tvlcore/pkg/stratafs/vfs/net-disk/google-drive/tests/google_fake.h"

namespace tvl::stratafs::googledrive {
namespace {

using namespace testing;

// Each case asks for a fresh device code, puts the provider into one state and polls once, so no
// answer carries over to the next case. Pending, slow down, denied and expired come back as
// successful results told apart by State; only a code the provider does not know makes the poll
// itself fail.
TEST(GoogleOAuth, TheDeviceFlowReportsEveryAnswerOfTheTokenEndpoint) {
  Fake();
  const auto& cfg = OAuthConfig();
  EXPECT_EQ(cfg.Scopes, (std::vector<std::string>{"email", "profile", "https://www.googleapis.com/auth/drive.file"}));
  EXPECT_EQ(cfg.TokenURL, Fake().BaseURL() + "/token");
  struct Case {
    std::string name;
    std::string action;  // what the user does at the provider ("" nothing)
    bool slow;           // the provider asks to poll more slowly
    PollState want;
  } cases[] = {
      {"pending", "", false, PollState::kPending},
      {"slow down", "", true, PollState::kSlowDown},
      {"confirmed", "confirm", false, PollState::kToken},
      {"denied", "deny", false, PollState::kDenied},
      {"expired", "expire", false, PollState::kExpired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto code = DeviceAuth(cfg);
    ASSERT_TRUE(code) << code.error().msg;
    EXPECT_FALSE(code->UserCode.empty());
    EXPECT_GT(code->Interval, 0);
    // The slow-down is set by the device code, which the client polls with, while the login below
    // goes by the user code, which a person would type in.
    if (c.slow) Fake().Control("POST", "/_sim/google/slowdown", {{"code", code->DeviceCode}});
    if (!c.action.empty()) {
      Fake().Control("POST", "/_sim/login",
                     {{"provider", "google"}, {"code", code->UserCode}, {"action", c.action}, {"account", "lee"}});
    }
    auto poll = PollDeviceToken(cfg, code->DeviceCode);
    ASSERT_TRUE(poll) << poll.error().msg;
    EXPECT_EQ(poll->State, c.want);
    if (c.want == PollState::kToken) {
      EXPECT_FALSE(poll->Tok.AccessToken.empty());
      EXPECT_FALSE(poll->Tok.RefreshToken.empty());
      // ExpiryMs is a point in time on the same clock, not a lifetime, so a new token's value must
      // lie ahead of now.
      EXPECT_GT(poll->Tok.ExpiryMs, CurrentClock()->NowMs());
      // The token works on the API.
      DriveService api(std::make_shared<AuthClient>(cfg, poll->Tok), APIBase());
      auto about = api.GetAbout("user");
      ASSERT_TRUE(about) << about.error().msg;
      EXPECT_EQ(about->EmailAddress, "lee@example.com");
    }
  }
  // A code the provider never gave is an error.
  auto bad = PollDeviceToken(cfg, "no-such-code");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().msg.find("invalid_grant"), std::string::npos) << bad.error().msg;
  // Another client id is refused.
  GoogleOAuthConfig other = cfg;
  // Only the id differs from the working configuration, so the refusal can come from nothing else.
  other.ClientID = "someone-else";
  EXPECT_FALSE(DeviceAuth(other));
}

// Both cases start from a token the provider has already dropped and differ in what the client can
// tell locally. With a past expiry it can see that a renewal is due; with one still ahead, only
// the provider's refusal tells it. Either way the caller sees one successful call and one renewal.
TEST(GoogleOAuth, TheClientRenewsAnExpiredTokenByItself) {
  Fake();
  auto acc = Fake().Account("google", "mia");
  struct Case {
    std::string name;
    bool expired_here;      // the token's own expiry has passed
    bool expired_there;     // the provider no longer takes it
  } cases[] = {
      {"expired by its time", true, true},
      {"refused before its time", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Token t;
    // Read again for each case, since the previous one expired the account's access token; the
    // refresh token from the start serves both.
    t.AccessToken = Fake().Control("GET", "/_sim/account?provider=google&name=mia")["access_token"];
    t.RefreshToken = acc["refresh_token"];
    // One second ago, or one hour ahead.
    t.ExpiryMs = CurrentClock()->NowMs() + (c.expired_here ? -1000 : 3600 * 1000);
    if (c.expired_there) Fake().Control("POST", "/_sim/expire", {{"provider", "google"}, {"name", "mia"}});
    // Clears the log so that the counts of /token calls below start at zero for this case.
    Fake().ClearRequests();
    auto client = std::make_shared<AuthClient>(OAuthConfig(), t);
    DriveService api(client, APIBase());
    auto about = api.GetAbout("user");
    ASSERT_TRUE(about) << about.error().msg;
    EXPECT_EQ(about->DisplayName, "mia");
    EXPECT_EQ(Seen("/token").size(), 1u) << "one renewal";
    EXPECT_NE(client->Current().AccessToken, t.AccessToken);
    // The client has to carry the old refresh token over, or the next renewal would have nothing
    // to send.
    EXPECT_EQ(client->Current().RefreshToken, t.RefreshToken) << "kept when the answer brings none";
    // The renewed token serves the next call without another renewal.
    ASSERT_TRUE(api.GetAbout("user"));
    EXPECT_EQ(Seen("/token").size(), 1u);
  }
  // A refresh token the provider does not know: the call fails, saying why.
  Token gone;
  gone.AccessToken = "google-at-none";
  gone.RefreshToken = "google-rt-none";
  // One millisecond after the epoch, so long past that a renewal is due.
  gone.ExpiryMs = 1;
  DriveService api(std::make_shared<AuthClient>(OAuthConfig(), gone), APIBase());
  auto about = api.GetAbout("user");
  ASSERT_FALSE(about);
  EXPECT_NE(about.error().msg.find("invalid_grant"), std::string::npos) << about.error().msg;
  // Error texts may end up in logs or on screen, so the refresh token must not appear in them.
  EXPECT_EQ(about.error().msg.find("google-rt-none"), std::string::npos) << "no token in an error text";
}

TEST(GoogleOAuth, TokenRecordsAndQueryStrings) {
  // The empty RefreshToken and the zero ExpiresIn are left out of the record, and 1700000000123 ms
  // is written as a UTC time with its .123 fraction. Reading the record back gives an equal token.
  Token t{.AccessToken = "a", .TokenType = "Bearer", .RefreshToken = "", .ExpiryMs = 1700000000123, .ExpiresIn = 0};
  nlohmann::json j = t;
  EXPECT_EQ(j, nlohmann::json::parse(R"({"access_token":"a","token_type":"Bearer","expiry":"2023-11-14T22:13:20.123Z"})"));
  EXPECT_EQ(j.get<Token>(), t);
  struct Time {
    std::string text;
    // The offset is subtracted, so 23:13:20.5+01:00 is 22:13:20.5 UTC and ends in 500; nine
    // fraction digits come down to 123 whole milliseconds.
    int64_t ms;
  } times[] = {{"2023-11-14T22:13:20Z", 1700000000000},
               {"2023-11-14T23:13:20.5+01:00", 1700000000500},
               {"2023-11-14T22:13:20.123456789Z", 1700000000123}};
  for (const auto& c : times) EXPECT_EQ(ParseRFC3339(c.text).value_or(-1), c.ms) << c.text;
  // In turn: empty, no time of day, a space in place of the T, and month 13.
  for (const std::string bad : {"", "2023-11-14", "2023-11-14 22:13:20Z", "2023-13-14T22:13:20Z"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  // Backslash and single quote each get a backslash in front, so a name cannot end the quoted
  // string early: the two characters \' become \\\' between the quotes.
  struct Quote {
    std::string name;
    std::string query;
  } quotes[] = {{"plain", "'plain'"}, {"it's", R"('it\'s')"}, {R"(a\b)", R"('a\\b')"}, {R"(\')", R"('\\\'')"}};
  for (const auto& c : quotes) EXPECT_EQ(QueryString(c.name), c.query) << c.name;
  EXPECT_EQ(ParentNameQuery("root", "x'"), R"('root' in parents and name = 'x\'' and trashed = false)");
}

}  // namespace
}  // namespace tvl::stratafs::googledrive
