// Password change and reset, the verify codes of resets and contact proofs, and the
// password re-entry flags, through the core's routes against the OS service's real
// user routes and the local registry stand-in, which sends the SMS and e-mails: the
// codes are read from the requests it recorded.
#include <gtest/gtest.h>

#include <regex>

#include "common/sutils/testing/wait.h"
#include "core/modules/tvlcore/cmd/user/verify_code.h"
#include "core/modules/tvlcore/tests/registry_routes_fixture.h"

namespace tvl::core::tvlcore {
namespace {

using namespace usertest;
using namespace std::chrono_literals;
using nlohmann::json;

// Both paths are matched against the registry's recorded requests through Sent(), so a test can
// tell which channel a code went out by, or that nothing went out.
constexpr const char* kSmsPath = "/tvl/user/send/sms";
constexpr const char* kEmailPath = "/tvl/user/send/email";

// Codes are taken from what the registry recorded, and expiry is tested by moving `now_` forward
// instead of waiting. Requests without an Accept-Language header are answered in Chinese, which is
// why some checks below expect Chinese text and others set en-US first.
class PasswordRoutesTest : public RegistryUserRoutesTest {
 protected:
  // Registers an account with its contacts.
  void WithContacts(const std::string& name, const std::string& pw, const std::string& mobile, const std::string& email) {
    // An ASSERT in a helper ends the helper, not the test that called it, so after a failed
    // registration the test runs on and reports further failures. An empty mobile or email
    // registers the account without that contact.
    auto r = Post("/tvl/user/register", {{"username", name}, {"password", pw}, {"mobile", mobile}, {"email", email}});
    ASSERT_EQ(r.json.value("code", ""), "A00200") << r.json.dump();
  }
  // The user and the way go into the query unescaped, so arguments must be plain URL characters.
  // Empty ones are still sent as empty parameters, which the refusal table relies on.
  Got Send(const std::string& user, const std::string& way, H headers = {}) {
    return Post("/tvl/user/pwd/reset/send?username=" + user + "&resetWay=" + way, json::object(), std::move(headers));
  }
  // No token or device header is sent: a reset has to work for someone who can't log in. Its
  // messages therefore come back in Chinese.
  Got Reset(const std::string& user, const std::string& code, const std::string& pw) {
    return Post("/tvl/user/pwd/reset", {{"username", user}, {"verifyCode", code}, {"password", pw}});
  }
  // The code of the newest SMS, or of the newest e-mail's content.
  std::string LastSmsCode() {
    // The newest request is the last one recorded. With no SMS recorded the result is empty, so
    // callers should check the code's form before using it.
    auto s = Sent(kSmsPath);
    return s.empty() ? "" : BodyOf(s.back()).value("verifyCode", "");
  }
  std::string LastEmailCode() {
    auto s = Sent(kEmailPath);
    if (s.empty()) return "";
    std::smatch m;
    // The content needs a named string because the match object keeps iterators into it, and
    // m.str() reads them after the search. The first six digits in a row are taken, so a mail text
    // with another such number before the code would give the wrong one.
    const std::string content = BodyOf(s.back()).value("content", "");
    return std::regex_search(content, m, std::regex("[0-9]{6}")) ? m.str() : "";
  }
  // True once a guarded request of the device is checked at the OS service again.
  bool AskedAtTheOSServiceAgain(const std::string& user, const std::string& token, const std::string& device) {
    // The journal is cleared in each round, so a validation counts when that round's own request
    // caused it; one left from an earlier login or guarded call would end the wait at once. The
    // guarded request's answer is ignored, since it may be refused or accepted. Polling allows the
    // change up to five seconds to take effect.
    return sutils::testing::WaitUntil(
        [&] {
          ClearJournal();
          (void)GuardedCode(user, token, device);
          return OSCalled(Journal(), "/os/user/token/validate");
        },
        5s);
  }
  // A missing field reads as an empty string, which fails a comparison with a real code, but a
  // reply that isn't a JSON object makes value() throw.
  static std::string Code(const Got& g) { return g.json.value("code", ""); }
  static std::string Msg(const Got& g) { return g.json.value("msg", ""); }
};

// A mobile number keeps its last four digits: 13812345678 becomes seven stars and 5678. An address
// keeps the first and last letter of its name, so carole gives c****e, while the two-letter ab
// gives a*. An account without contacts is a success with an empty list, unlike an unknown user,
// which is an error.
TEST_F(PasswordRoutesTest, TheResetCheckListsTheWaysMobileFirstMasked) {
  WithContacts("carol01", "carol-pw", "13812345678", "carole@x.com");
  WithContacts("dave001", "dave-pw1", "", "ab@x.com");
  WithContacts("erin001", "erin-pw1", "", "");
  struct Case {
    std::string query, code;
    json data;
  } cases[] = {
      {"username=carol01", "A00200",
       json::array({{{"resetWay", "mobile"}, {"info", "*******5678"}}, {{"resetWay", "email"}, {"info", "c****e@x.com"}}})},
      {"username=dave001", "A00200", json::array({{{"resetWay", "email"}, {"info", "a*@x.com"}}})},
      {"username=erin001", "A00200", json::array()},
      {"username=nobody1", "A00400", nullptr},
      {"username=", "A00400", nullptr},
      {"", "A00400", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = Call(client_, core_, "GET", "/tvl/user/pwd/reset/check?" + c.query, {{"Accept-Language", "en-US"}}, "");
    EXPECT_EQ(Code(got), c.code) << got.json.dump();
    // Indexing adds a null when "data" is absent, so the error cases pass whether the field is
    // null or left out.
    EXPECT_EQ(got.json["data"], c.data) << got.json.dump();
  }
  auto none = Call(client_, core_, "GET", "/tvl/user/pwd/reset/check?username=nobody1", {{"Accept-Language", "en-US"}}, "");
  EXPECT_EQ(Msg(none), "User does not exist");
  EXPECT_EQ(Msg(Send("nobody1", "mobile", {{"Accept-Language", "en-US"}})), "User does not exist");
}

// A reset by SMS: one code per account at a time, whatever the way; the code works
// once; a wrong one leaves it valid; then every device is checked at the OS service.
TEST_F(PasswordRoutesTest, AResetBySmsCode) {
  WithContacts("carol01", "carol-pw", "13812345678", "carol@x.com");
  const std::string laptop = LoginOn("carol01", "carol-pw", "laptop");
  // The laptop's token is checked once before the reset, so the later wait shows a renewed check
  // and not the first one of a fresh login.
  ASSERT_EQ(GuardedCode("carol01", laptop, "laptop"), "A00200");

  auto sent = Send("carol01", "mobile");
  ASSERT_EQ(Code(sent), "A00200") << sent.json.dump();
  auto sms = Sent(kSmsPath);
  ASSERT_EQ(sms.size(), 1u);
  const json body = BodyOf(sms[0]);
  EXPECT_EQ(body.value("mobile", ""), "13812345678");
  // The SMS names a template and carries the code as a field of its own, whereas the e-mail has
  // the code inside its finished text.
  EXPECT_EQ(body.value("templateCode", ""), std::string(user::kDefaultSmsTemplateResetPwd));
  EXPECT_FALSE(body.contains("content"));
  const std::string code = body.value("verifyCode", "");
  ASSERT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;

  // A second send within the five minutes, by either way: refused, nothing sent.
  for (const std::string way : {"mobile", "email"}) {
    // The e-mail attempt is refused too although the first code went by SMS, because the limit
    // belongs to the account and not to the channel.
    auto again = Send("carol01", way, {{"Accept-Language", "en-US"}});
    EXPECT_EQ(Code(again), "A00500") << way;
    EXPECT_EQ(Msg(again), "Please do not send verification codes frequently") << way;
  }
  EXPECT_EQ(Msg(Send("carol01", "mobile")), "请不要频繁发送验证码");
  EXPECT_EQ(Sent(kSmsPath).size(), 1u);
  EXPECT_TRUE(Sent(kEmailPath).empty());

  // Wrong, then right; the right one only once.
  const std::string wrong = code == "000000" ? "000001" : "000000";
  auto bad = Reset("carol01", wrong, "carol-new");
  EXPECT_EQ(Code(bad), "A00500");
  EXPECT_EQ(Msg(bad), "验证码错误");
  // Two of these bodies hold the right code but lack the password or the user. They must be turned
  // down before the code is used up, otherwise the complete reset that follows would fail.
  for (const json& incomplete : {json{{"username", "carol01"}, {"verifyCode", code}}, json{{"verifyCode", code}, {"password", "x"}},
                                 json{{"username", "carol01"}, {"password", "x"}}}) {
    EXPECT_EQ(Code(Post("/tvl/user/pwd/reset", incomplete)), "A00400") << incomplete.dump();
  }
  auto done = Reset("carol01", code, "carol-new");
  ASSERT_EQ(Code(done), "A00200") << done.json.dump();
  // A used code is reported as no longer valid, not as wrong, so this message tells a consumed
  // code from a bad guess.
  auto reused = Reset("carol01", code, "carol-other");
  EXPECT_EQ(Code(reused), "A00500");
  EXPECT_EQ(Msg(reused), "验证码已失效，请重新发送");
  EXPECT_TRUE(AskedAtTheOSServiceAgain("carol01", laptop, "laptop"));
  EXPECT_EQ(Code(Post("/tvl/user/login", {{"username", "carol01"}, {"password", "carol-pw"}}, {{"x-device-id", "p"}})),
            "A00500");
  EXPECT_EQ(Code(Post("/tvl/user/login", {{"username", "carol01"}, {"password", "carol-new"}}, {{"x-device-id", "p"}})),
            "A00200");
  // Used up: a new code may be sent at once.
  EXPECT_EQ(Code(Send("carol01", "mobile")), "A00200");
}

TEST_F(PasswordRoutesTest, SendRefusalsAsOneTable) {
  WithContacts("carol01", "carol-pw", "13812345678", "carol@x.com");
  WithContacts("erin001", "erin-pw1", "", "");
  WithContacts("fred001", "fred-pw1", "", "fred@x.com");
  // The way is matched exactly, so "Email" with a capital is a parameter error, and so is "sms". A
  // valid way whose contact is empty gives A00500 instead; fred001 has an address, yet asking for
  // mobile doesn't fall back to it.
  struct Case {
    std::string user, way, code, msg;
  } cases[] = {
      {"carol01", "Email", "A00400", "Parameter error"},
      {"carol01", "sms", "A00400", "Parameter error"},
      {"carol01", "", "A00400", "Parameter error"},
      {"", "mobile", "A00400", "Parameter error"},
      {"erin001", "mobile", "A00500", "Reserved information is empty"},
      {"erin001", "email", "A00500", "Reserved information is empty"},
      {"fred001", "mobile", "A00500", "Reserved information is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " " + c.way);
    auto got = Send(c.user, c.way, {{"Accept-Language", "en-US"}});
    EXPECT_EQ(Code(got), c.code) << got.json.dump();
    EXPECT_EQ(Msg(got), c.msg);
  }
  EXPECT_TRUE(reg_->Requests().empty()) << "nothing was sent";
  // None of them issued a code.
  EXPECT_EQ(Code(Send("carol01", "email")), "A00200");
  EXPECT_EQ(Code(Send("fred001", "email")), "A00200");
}

// Five wrong guesses void a code: the right one is refused after them, and no new
// code is sent before the five minutes of the first have passed.
TEST_F(PasswordRoutesTest, FiveWrongGuessesVoidACode) {
  WithContacts("carol01", "carol-pw", "", "carol@x.com");
  ASSERT_EQ(Code(Send("carol01", "email")), "A00200");
  const std::string code = LastEmailCode();
  // LastEmailCode() gives an empty string when it finds no code; stopping here keeps the guesses
  // below from running against nothing.
  ASSERT_EQ(code.size(), 6u);
  // The guess must differ from a random code, so 000001 stands in when the code happens to be
  // 000000.
  const std::string wrong = code == "000000" ? "000001" : "000000";
  // The last permitted guess still answers "wrong code"; the changed message appears with the
  // attempt after it, even though that one has the right code.
  for (int i = 1; i <= user::kMaxWrongGuesses; ++i) EXPECT_EQ(Msg(Reset("carol01", wrong, "carol-new")), "验证码错误") << i;
  EXPECT_EQ(Msg(Reset("carol01", code, "carol-new")), "验证码已失效，请重新发送");
  EXPECT_EQ(Code(Send("carol01", "email")), "A00500");
  EXPECT_EQ(Code(Post("/tvl/user/login", {{"username", "carol01"}, {"password", "carol-pw"}}, {{"x-device-id", "p"}})),
            "A00200")
      << "the password stayed";
  // The clock counts milliseconds, so this adds 300000, the whole lifetime of the first code, and
  // the account may be sent a new one.
  now_ += 5 * 60 * 1000;
  EXPECT_EQ(Code(Send("carol01", "email")), "A00200");
  EXPECT_EQ(Code(Reset("carol01", LastEmailCode(), "carol-new")), "A00200");
}

// The e-mail of a code in the caller's language; a contact proof with both a mobile
// number and an address goes by SMS only, under the number.
TEST_F(PasswordRoutesTest, ContactProofsAndTheirMails) {
  for (const auto& [lang, subject, content] :
       {std::tuple{std::string("en-US"), std::string("Reserved Information Verification"),
                   std::string("<div>Verification code: %s, valid for 5 minutes</div>")},
        std::tuple{std::string("zh-CN"), std::string("预留信息验证"), std::string("<div>验证码：%s，5分钟内有效</div>")}}) {
    SCOPED_TRACE(lang);
    reg_->ClearRequests();
    // Each language gets its own address, since a second send to the same one would be refused as
    // too frequent.
    const std::string to = "proof-" + lang + "@x.com";
    auto got = Post("/tvl/user/info/verify/send", {{"email", to}}, {{"Accept-Language", lang}});
    ASSERT_EQ(Code(got), "A00200") << got.json.dump();
    auto mails = Sent(kEmailPath);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0]["headers"].value("accept-language", ""), lang);
    const json mail = BodyOf(mails[0]);
    const std::string code = LastEmailCode();
    // The whole body is compared, so an extra field would fail too. The expected text is the
    // template with its two-character %s cut out and the code put in: the part before it, the
    // code, then everything from two characters further on.
    EXPECT_EQ(mail, (json{{"recipient", to}, {"subject", subject}, {"contentType", "text/html"},
                          {"content", content.substr(0, content.find("%s")) + code + content.substr(content.find("%s") + 2)}}));
    // A malformed code counts as a wrong guess, not a parameter error, and leaves the real code
    // usable on the next line.
    EXPECT_EQ(Msg(Post("/tvl/user/info/verify", {{"email", to}, {"verifyCode", "12345x"}})), "验证码错误");
    EXPECT_EQ(Code(Post("/tvl/user/info/verify", {{"email", to}, {"verifyCode", code}})), "A00200");
    EXPECT_EQ(Msg(Post("/tvl/user/info/verify", {{"email", to}, {"verifyCode", code}})), "验证码已失效，请重新发送");
  }
  // The reset mail's subject.
  WithContacts("carol01", "carol-pw", "", "carol@x.com");
  reg_->ClearRequests();
  ASSERT_EQ(Code(Send("carol01", "email", {{"Accept-Language", "en-US"}})), "A00200");
  ASSERT_EQ(Sent(kEmailPath).size(), 1u);
  EXPECT_EQ(BodyOf(Sent(kEmailPath)[0]).value("subject", ""), "User Password Reset Verification Code");

  reg_->ClearRequests();
  auto both = Post("/tvl/user/info/verify/send", {{"mobile", "13900001111"}, {"email", "both@x.com"}});
  ASSERT_EQ(Code(both), "A00200");
  EXPECT_TRUE(Sent(kEmailPath).empty());
  ASSERT_EQ(Sent(kSmsPath).size(), 1u);
  EXPECT_EQ(BodyOf(Sent(kSmsPath)[0]).value("templateCode", ""), std::string(user::kDefaultSmsTemplateReservedInfo));
  const std::string code = LastSmsCode();
  EXPECT_EQ(Code(Post("/tvl/user/info/verify/send", {{"mobile", "13900001111"}})), "A00500") << "too frequent";
  // The code is stored under the mobile number, so asking by address alone finds none and says it
  // has expired. That attempt doesn't harm the code, which then passes once the number is given.
  EXPECT_EQ(Msg(Post("/tvl/user/info/verify", {{"email", "both@x.com"}, {"verifyCode", code}})), "验证码已失效，请重新发送");
  EXPECT_EQ(Code(Post("/tvl/user/info/verify", {{"mobile", "13900001111"}, {"email", "both@x.com"}, {"verifyCode", code}})),
            "A00200");
  // A proof needs a contact and a code: no fields, empty contacts, a number without a code and a
  // code without a contact all fail as parameter errors.
  for (const json& bad : {json::object(), json{{"mobile", ""}, {"email", ""}}, json{{"mobile", "139"}},
                          json{{"verifyCode", "123456"}}}) {
    EXPECT_EQ(Code(Post("/tvl/user/info/verify", bad)), "A00400") << bad.dump();
  }
  EXPECT_EQ(Code(Post("/tvl/user/info/verify/send", json::object())), "A00400");
}

// A send the registry refuses: the caller's message, and the key free again.
TEST_F(PasswordRoutesTest, AFailedSendFreesItsKey) {
  WithContacts("carol01", "carol-pw", "13812345678", "");
  reg_->SetMode({{"forward", {{"code", "A00500"}, {"msg", "registry says no"}}}});
  auto failed = Send("carol01", "mobile", {{"Accept-Language", "en-US"}});
  EXPECT_EQ(Code(failed), "A00500");
  EXPECT_EQ(Msg(failed), "Failed to send verification code");
  auto proof = Post("/tvl/user/info/verify/send", {{"mobile", "13900002222"}});
  EXPECT_EQ(Msg(proof), "验证码发送失败");
  // A gateway error with an HTML body has to count as a failed send as well. That this send isn't
  // refused as too frequent can't be seen from its code, but the successful one after the mode is
  // reset shows that both failures released the account.
  reg_->SetMode({{"forward", {{"status", 502}, {"html", true}}}});
  EXPECT_EQ(Code(Send("carol01", "mobile")), "A00500");
  reg_->SetMode(json::object());
  EXPECT_EQ(Code(Send("carol01", "mobile")), "A00200");
  EXPECT_EQ(Code(Post("/tvl/user/info/verify/send", {{"mobile", "13900002222"}})), "A00200");
}

TEST_F(PasswordRoutesTest, PasswordChangeOfOnesOwnAccount) {
  const std::string phone = Account("gina001", "gina-pw1", "phone");
  const std::string laptop = LoginOn("gina001", "gina-pw1", "laptop");
  Account("hank001", "hank-pw1", "phone");
  ASSERT_EQ(GuardedCode("gina001", laptop, "laptop"), "A00200");
  const H as_gina{{"x-token", phone}, {"x-device-id", "phone"}};
  // The first row uses hank001's real password and is still refused, because the name must be the
  // caller's own; GINA001 shows that the comparison is case-sensitive. Bad input gives A00400,
  // while a wrong old password gives A00500.
  struct Case {
    json body;
    std::string code;
  } cases[] = {
      {{{"username", "hank001"}, {"oldPassword", "hank-pw1"}, {"newPassword", "hank-new1"}}, "A00400"},
      {{{"username", "GINA001"}, {"oldPassword", "gina-pw1"}, {"newPassword", "gina-new1"}}, "A00400"},
      {{{"username", "gina001"}, {"oldPassword", "gina-pw1"}, {"newPassword", ""}}, "A00400"},
      {{{"username", "gina001"}, {"newPassword", "gina-new1"}}, "A00400"},
      {{{"username", "gina001"}, {"oldPassword", "wrong-pw"}, {"newPassword", "gina-new1"}}, "A00500"},
  };
  for (const auto& c : cases) {
    auto got = Post("/tvl/user/passwd", c.body, as_gina);
    EXPECT_EQ(Code(got), c.code) << c.body.dump() << got.json.dump();
    if (c.code == "A00500") {
      EXPECT_NE(Msg(got), "");
    }
  }
  EXPECT_EQ(Code(Post("/tvl/user/passwd", cases[0].body)), "A00401") << "a login is needed";
  // The refused change must have left the other account's password as it was.
  EXPECT_EQ(Code(Post("/tvl/user/login", {{"username", "hank001"}, {"password", "hank-pw1"}}, {{"x-device-id", "x"}})),
            "A00200");
  auto done = Post("/tvl/user/passwd", {{"username", "gina001"}, {"oldPassword", "gina-pw1"}, {"newPassword", "n"}}, as_gina);
  ASSERT_EQ(Code(done), "A00200") << done.json.dump() << " (no length rule here)";
  EXPECT_TRUE(AskedAtTheOSServiceAgain("gina001", laptop, "laptop"));
  EXPECT_EQ(Code(Post("/tvl/user/login", {{"username", "gina001"}, {"password", "n"}}, {{"x-device-id", "x"}})), "A00200");
}

TEST_F(PasswordRoutesTest, ReentryFlagsPerModuleAndDevice) {
  const std::string phone = Account("gina001", "gina-pw1", "phone");
  const std::string laptop = LoginOn("gina001", "gina-pw1", "laptop");
  const H on_phone{{"x-token", phone}, {"x-device-id", "phone"}, {"Accept-Language", "en-US"}};
  const H on_laptop{{"x-token", laptop}, {"x-device-id", "laptop"}};
  // Folds the answer into one string: "true" or "false" when the call succeeds, otherwise the
  // error code, so a refusal can't be mistaken for an unset flag.
  auto result = [&](const H& who, const std::string& module) {
    auto g = Call(client_, core_, "GET", "/tvl/user/pwd/verify/result?module=" + module, who, "");
    return g.json.value("code", "") == "A00200" ? g.json["data"].dump() : g.json.value("code", "");
  };
  // A wrong password: the OS service's own message (in the caller's language).
  auto wrong = Post("/tvl/user/pwd/verify", {{"module", "close"}, {"password", "nope"}}, on_phone);
  EXPECT_EQ(Code(wrong), "A00500");
  EXPECT_NE(Msg(wrong), "");
  EXPECT_NE(Msg(wrong), i18n::Tr("en-US", "error.common.param_err"));
  EXPECT_EQ(result(on_phone, "close"), "false");
  EXPECT_EQ(Code(Post("/tvl/user/pwd/verify", {{"module", "close"}}, on_phone)), "A00400");
  // Right, for another user's name in the body: the caller's own password counts.
  ASSERT_EQ(Code(Post("/tvl/user/pwd/verify", {{"module", "close"}, {"username", "hank001"}, {"password", "gina-pw1"}},
                      on_phone)),
            "A00200");
  EXPECT_EQ(result(on_phone, "close"), "true");
  EXPECT_EQ(result(on_laptop, "close"), "false");
  EXPECT_EQ(result(on_phone, "transfer"), "false");
  EXPECT_EQ(result(on_phone, ""), "A00400");
  EXPECT_EQ(Code(Post("/tvl/user/pwd/verify/cancel", json::object(), on_phone)), "A00400");
  // Cancelling on a device without the flag succeeds and leaves the phone's flag set, as the next
  // check shows.
  EXPECT_EQ(Code(Post("/tvl/user/pwd/verify/cancel?module=close", json::object(), on_laptop)), "A00200");
  EXPECT_EQ(result(on_phone, "close"), "true");
  EXPECT_EQ(Code(Post("/tvl/user/pwd/verify/cancel?module=close", json::object(), on_phone)), "A00200");
  EXPECT_EQ(result(on_phone, "close"), "false");
  // Without a module the password is checked and nothing is set.
  EXPECT_EQ(Code(Post("/tvl/user/pwd/verify", {{"password", "gina-pw1"}}, on_phone)), "A00200");
  // Fifteen minutes.
  ASSERT_EQ(Code(Post("/tvl/user/pwd/verify", {{"module", "close"}, {"password", "gina-pw1"}}, on_phone)), "A00200");
  // The flag lasts 900000 ms: still set at 899999, gone one millisecond later. Reading it at the
  // first point doesn't extend it, or the second check would fail.
  now_ += 15 * 60 * 1000 - 1;
  EXPECT_EQ(result(on_phone, "close"), "true");
  now_ += 1;
  EXPECT_EQ(result(on_phone, "close"), "false");
}

// Codes and passwords stay out of the core's log, also when sends and checks fail.
TEST_F(PasswordRoutesTest, NoCodeOrPasswordReachesALogLine) {
  // The logger takes ownership of the sink, so a plain pointer is kept to read the text later. The
  // sink is installed before the account is registered, which puts the registration password under
  // the check too.
  auto lines = std::make_unique<LogLines>();
  LogLines* seen = lines.get();
  auto old = log::Core().SetSink(std::move(lines));
  WithContacts("carol01", "Carol-Pw-5150", "13812345678", "carol@x.com");
  ASSERT_EQ(Code(Send("carol01", "mobile")), "A00200");
  const std::string code = LastSmsCode();
  (void)Reset("carol01", code == "000000" ? "000001" : "000000", "New-Pw-6160");
  (void)Reset("carol01", code, "New-Pw-7170");
  // The reset above used up the SMS code, so the account is free again and this send gets as far
  // as the registry, where it fails and is logged.
  reg_->SetMode({{"forward", {{"code", "A00500"}, {"msg", "no"}}}});
  ASSERT_EQ(Code(Send("carol01", "email")), "A00500");
  auto back = log::Core().SetSink(std::move(old));  // keeps `seen` alive
  std::lock_guard lk(seen->mu);
  // An empty code would be found at position 0 and fail the check, so a code that was not captured
  // can't let this pass unnoticed.
  for (const std::string& secret : {code, std::string("Carol-Pw-5150"), std::string("New-Pw-6160"), std::string("New-Pw-7170")}) {
    EXPECT_EQ(seen->text.find(secret), std::string::npos) << secret << ": " << seen->text;
  }
  // The failure line must be present, which shows the sink did receive the core's log and the
  // searches above didn't pass on an empty text.
  EXPECT_NE(seen->text.find("发送验证码失败"), std::string::npos) << seen->text;
}

}  // namespace
}  // namespace tvl::core::tvlcore
