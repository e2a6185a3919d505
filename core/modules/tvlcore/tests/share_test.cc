// The visitor checks of the share routes: share codes with their verify codes and
// one-time links, on a clock and a share source the test sets.
#include <map>

#include "core/modules/tvlcore/share.h"
#include "core/modules/tvlcore/tests/check_fixture.h"

namespace tvl::core::tvlcore {
namespace {

using H = std::vector<std::pair<std::string, std::string>>;

// Gives the share checks a source backed by two maps and a settable clock, so a test changes a
// share or the time simply by changing a member. Each route ends in a handler that records what
// the check handed on; a refused request never gets there.
class ShareChecksTest : public testing::CheckFixture {
 protected:
  void SetUp() override {
    CheckFixture::SetUp();
    model::ShareCode open;
    open.Code = "OPEN1";
    open.EnableVerifyCode = false;
    // A verify code is stored although the switch is off, so the open share shows that the switch
    // decides and not the presence of a code.
    open.VerifyCode = "ignored";
    open.ExpireAt = kNow + 1000;
    // The copy keeps the open share's expiry of kNow + 1000; only the code and its verify settings
    // differ.
    model::ShareCode guarded = open;
    guarded.Code = "GUARD1";
    guarded.EnableVerifyCode = true;
    guarded.VerifyCode = "Ab12";
    model::ShareCode edge = open;
    edge.Code = "EDGE1";
    // Ends exactly at the clock's starting value: the share still passes at kNow and is refused at
    // kNow + 1.
    edge.ExpireAt = kNow;
    shares["OPEN1"] = {open, {"carol", "carol", "main"}};
    shares["GUARD1"] = {guarded, {"carol", "carol", "main"}};
    shares["EDGE1"] = {edge, {"dave", "dave", "private"}};
    // The same boundary for links: expireAt equal to the clock passes, and kNow - 1 in the next
    // record counts as expired.
    once["t-ok"] = R"({"ufi":"/ufi/x/a.pdf","UGN":{"username":"erin","groupname":"erin","namespace":"main"},"expireAt":)" +
                   std::to_string(kNow) + "}";
    once["t-old"] = R"({"ufi":"/ufi/x/b.pdf","UGN":{"username":"erin","groupname":"erin","namespace":"main"},"expireAt":)" +
                    std::to_string(kNow - 1) + "}";
    once["t-bad"] = "not json";
    // Parses as JSON but is an array, so it gets past the parser and fails on its shape.
    once["t-list"] = "[1,2]";
    ShareSource s;
    // The source tells a failed lookup (an error) from a code that does not exist (an empty
    // optional). The visitor gets the same answer for both.
    s.share = [this](std::string_view code) -> Result<std::optional<FoundShare>> {
      if (code == "BROKEN") return Err("database down");
      auto it = shares.find(std::string(code));
      if (it == shares.end()) return std::optional<FoundShare>();
      return std::optional<FoundShare>(it->second);
    };
    // Looks the record up without erasing it, so a link can be fetched again.
    s.once = [this](std::string_view token) -> Result<std::string> {
      auto it = once.find(std::string(token));
      if (it == once.end()) return Err("数据不存在");
      return it->second;
    };
    // Reads the member at every call, so a test can move the time after SetUp.
    s.now_ms = [this] { return clock; };
    SetShareSource(s);
    // Copies what the check left in the context into the fixture. A value the check did not set
    // comes back as a null pointer and is recorded as an empty string.
    auto reach_with_share = [this](web::Context& c) {
      const auto* row = c.Value<model::ShareCode>(kCtxShareCode);
      const auto* ufi = c.Value<std::string>(kCtxOnceUFI);
      seen_code = row && row->Code ? *row->Code : "";
      seen_ufi = ufi ? *ufi : "";
      Reach()(c);
    };
    // StripIdentity runs before the check: the visitor's own identity headers go first, then the
    // check sets the owner's. The flag true lets a guarded share through without its verify code,
    // as GUARD1 shows on this route; the list route passes false and asks for it.
    app.Handle("GET", "/info", {StripIdentity(), ShareVerify(true), reach_with_share});
    app.Handle("GET", "/list", {StripIdentity(), ShareVerify(false), reach_with_share});
    app.Handle("GET", "/once/object", {StripIdentity(), OnceShareVerify(), reach_with_share});
    app.Handle("GET", "/once/object/:file", {StripIdentity(), OnceShareVerify(), reach_with_share});
  }
  void TearDown() override {
    // The source's functions hold a pointer to this fixture, so they are taken out before it is
    // destroyed.
    SetShareSource({});
    CheckFixture::TearDown();
  }

  static constexpr int64_t kNow = 1'800'000'000'000;
  // Milliseconds, like the expiry fields. Each test gets a fresh fixture, so a moved clock does
  // not carry over.
  int64_t clock = kNow;
  std::map<std::string, FoundShare> shares;
  std::map<std::string, std::string> once;
  // Written only when a request reaches the handler; after a refusal they still hold the values of
  // an earlier request.
  std::string seen_code, seen_ufi;
  web::App app;
};

// A share code is taken from the query first and from the header only when the query has none,
// while a verify code counts in the query alone and must match exactly, letter case included.
TEST_F(ShareChecksTest, ShareCodeTable) {
  struct Case {
    std::string name, target;
    H headers;
    std::string code;  // "" = passes
    std::string msg_zh, msg_en;
    std::string owner;  // on a pass: the acting user
  } cases[] = {
      {"no code", "/list", {}, "A00400", "参数错误", "Parameter error", ""},
      {"unknown code", "/list?shareCode=NOPE", {}, "A00500", "分享码错误", "Share code is incorrect", ""},
      {"lookup failure counts as unknown", "/list?shareCode=BROKEN", {}, "A00500", "分享码错误",
       "Share code is incorrect", ""},
      {"open share, no verify code needed", "/list?shareCode=OPEN1", {}, "", "", "", "carol"},
      {"open share ignores a wrong verify code", "/list?shareCode=OPEN1&verifyCode=zz", {}, "", "", "", "carol"},
      {"code in the header", "/list", {{"shareCode", "OPEN1"}}, "", "", "", "carol"},
      {"query wins over the header", "/list?shareCode=NOPE", {{"shareCode", "OPEN1"}}, "A00500", "分享码错误",
       "Share code is incorrect", ""},
      {"verify code missing", "/list?shareCode=GUARD1", {}, "A00500", "需要验证码",
       "Verification code required", ""},
      {"verify code in a header counts as missing", "/list?shareCode=GUARD1", {{"verifyCode", "Ab12"}}, "A00500",
       "需要验证码", "Verification code required", ""},
      {"verify code of another letter case", "/list?shareCode=GUARD1&verifyCode=ab12", {}, "A00500",
       "分享的验证码错误", "Incorrect verification code for the share", ""},
      {"verify code with a tail", "/list?shareCode=GUARD1&verifyCode=Ab123", {}, "A00500",
       "分享的验证码错误", "Incorrect verification code for the share", ""},
      {"right verify code", "/list?shareCode=GUARD1&verifyCode=Ab12", {}, "", "", "", "carol"},
      {"info route skips the verify code", "/info?shareCode=GUARD1", {}, "", "", "", "carol"},
      {"valid at its expiry millisecond", "/list?shareCode=EDGE1", {}, "", "", "", "dave"},
      {"visitor's identity headers are replaced", "/list?shareCode=OPEN1",
       {{"x-username", "mallory"}, {"x-namespace", "private"}, {"x-group-name", "mallory"}}, "", "", "", "carol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row runs once per language: the message must follow Accept-Language while the code
    // stays the same.
    for (const auto& [lang, msg] : {std::pair{std::string("zh-CN"), c.msg_zh}, std::pair{std::string("en-US"), c.msg_en}}) {
      H h = c.headers;
      h.push_back({"Accept-Language", lang});
      auto a = Serve(app, "GET", c.target, h);
      // Refusals are HTTP 200 too; the verdict is in the body's code.
      EXPECT_EQ(a.status, 200);
      if (c.code.empty()) {
        ASSERT_TRUE(a.reached) << a.raw;
        EXPECT_EQ(a.seen.Get("x-username"), c.owner);
        EXPECT_EQ(a.seen.Get("x-group-name"), c.owner);
        EXPECT_NE(a.seen.Get("x-namespace"), "") << "the owner's namespace";
        EXPECT_FALSE(seen_code.empty());
      } else {
        EXPECT_FALSE(a.reached);
        EXPECT_EQ(a.body["code"], c.code);
        EXPECT_EQ(a.body["msg"], msg) << lang;
      }
    }
  }
}

TEST_F(ShareChecksTest, ShareExpiresOneMillisecondAfterItsEndAndRevocationActsAtOnce) {
  // One past EDGE1's ExpireAt, the first millisecond at which it is refused.
  clock = kNow + 1;
  auto a = Serve(app, "GET", "/list?shareCode=EDGE1", {{"Accept-Language", "en-US"}});
  EXPECT_EQ(a.body["code"], "A00500");
  EXPECT_EQ(a.body["msg"], "The share has expired");
  clock = kNow;
  EXPECT_TRUE(Serve(app, "GET", "/list?shareCode=OPEN1").reached);
  // OPEN1 runs until kNow + 1000, so the refusal that follows comes from the missing record and
  // not from time. It also shows that the pass just before was not remembered.
  shares.erase("OPEN1");
  EXPECT_EQ(Serve(app, "GET", "/list?shareCode=OPEN1").body["code"], "A00500");
}

// For links the header wins over the query, the reverse of share codes. A missing, unknown or
// unreadable record gives one common message; only expiry has its own.
TEST_F(ShareChecksTest, OneTimeLinkTable) {
  struct Case {
    std::string name, target;
    H headers;
    bool pass;
    std::string msg_en;
  } cases[] = {
      {"token in the query", "/once/object?token=t-ok", {}, true, ""},
      {"any last segment", "/once/object/report.pdf?token=t-ok", {}, true, ""},
      {"header wins over the query", "/once/object?token=t-old", {{"x-token", "t-ok"}}, true, ""},
      {"no token", "/once/object", {}, false, "Failed to retrieve shared files"},
      {"unknown token", "/once/object?token=nope", {}, false, "Failed to retrieve shared files"},
      {"record that is not JSON", "/once/object?token=t-bad", {}, false, "Failed to retrieve shared files"},
      {"record of another shape", "/once/object?token=t-list", {}, false, "Failed to retrieve shared files"},
      {"expired one millisecond ago", "/once/object?token=t-old", {}, false, "The share has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int fetch = 0; fetch < 2; ++fetch) {  // nothing is consumed
      H h = c.headers;
      h.push_back({"Accept-Language", "en-US"});
      // A claimed name on every request: a pass must still act as erin, the user in the record.
      h.push_back({"x-username", "mallory"});
      // Cleared so that the path seen in the first fetch cannot stand in for the second.
      seen_ufi.clear();
      auto a = Serve(app, "GET", c.target, h);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.reached, c.pass) << a.raw;
      if (c.pass) {
        EXPECT_EQ(a.seen.Get("x-username"), "erin");
        EXPECT_EQ(a.seen.Get("x-namespace"), "main");
        EXPECT_EQ(seen_ufi, "/ufi/x/a.pdf");
      } else {
        EXPECT_EQ(a.body["code"], "A00500");
        EXPECT_EQ(a.body["msg"], c.msg_en);
      }
    }
  }
}

}  // namespace
}  // namespace tvl::core::tvlcore
