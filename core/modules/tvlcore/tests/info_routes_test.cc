// The account record, the reserved contact, the account settings and the avatar
// routes through the core against the OS service's real user routes.
#include <gtest/gtest.h>

#include <sstream>

#include "common/sutils/fileio.h"
#include "core/modules/tvlcore/internal/application/pkg/avatar/avatar.h"
#include "core/modules/tvlcore/tests/user_routes_fixture.h"
#include "imaging/imaging.h"
#include "os/cmd/tests/test_util.h"

namespace tvl::core::tvlcore {
namespace {

using namespace usertest;
using namespace std::chrono_literals;
using nlohmann::json;

// A missing code reads as "", but a reply that is no JSON object makes value() throw and ends the
// test there.
std::string Code(const Got& g) { return g.json.value("code", ""); }
std::string Msg(const Got& g) { return g.json.value("msg", ""); }

// Sets every byte of the pixel buffer to 90, alpha included, and returns the encoded PNG. An
// encoding failure is recorded as a test failure, but the bytes written so far are still returned.
std::string PNGPicture(int w, int h) {
  imaging::Image img = imaging::Image::NewNRGBA(w, h);
  std::fill(img.pix.begin(), img.pix.end(), uint8_t{90});
  std::ostringstream out;
  EXPECT_TRUE(imaging::Encode(out, img, imaging::Format::PNG).has_value());
  return std::move(out).str();
}

// Adds short forms for calls through the core: JSON replies by Get, raw bytes and headers by
// Fetch, and multipart forms by Upload.
class InfoRoutesTest : public UserRoutesTest {
 protected:
  // The device has to be the name the token was obtained with; the tests pass the same one to
  // LoginOn or Account.
  static H On(const std::string& token, const std::string& device) { return {{"x-token", token}, {"x-device-id", device}}; }
  Got Get(const std::string& target, const H& h) { return Call(client_, core_, "GET", target, h, ""); }

  testutil::RawGot Fetch(const std::string& target, const H& h) { return testutil::CallRaw(client_, core_, target, h); }
  // The field name is a parameter so that a test can also send a form without the "file" field the
  // route looks for.
  Got Upload(const H& h, const std::string& field, const std::string& filename, const std::string& data) {
    return testutil::CallUpload(client_, core_, "/tvl/user/avatar", h, field, filename, data);
  }
};

TEST_F(InfoRoutesTest, TheAccountRecordWithThePrimaryFlagOfTheCallingDevice) {
  ASSERT_EQ(Code(Post("/tvl/user/register",
                      {{"username", "carol01"}, {"password", "carol-pw"}, {"mobile", "13812345678"}, {"email", "c@x.com"}})),
            "A00200");
  // The initialisers run left to right, so the phone logs in first and is the primary device; the
  // laptop, second, is not.
  const std::string phone = LoginOn("carol01", "carol-pw", "phone"), laptop = LoginOn("carol01", "carol-pw", "laptop");
  auto on_phone = Get("/tvl/user/info", On(phone, "phone"));
  ASSERT_EQ(Code(on_phone), "A00200") << on_phone.json.dump();
  const json& d = on_phone.json["data"];
  EXPECT_EQ(d.value("username", ""), "carol01");
  EXPECT_EQ(d.value("admin", false), true);
  EXPECT_EQ(d.value("mobile", ""), "13812345678");  // unmasked to its owner
  EXPECT_EQ(d.value("email", ""), "c@x.com");
  EXPECT_TRUE(d.contains("userStorageQuota"));
  EXPECT_EQ(d.value("primary", false), true);
  // The fallback is the opposite of the expected value, so a reply that lacks the flag fails here
  // instead of passing as false.
  EXPECT_EQ(Get("/tvl/user/info", On(laptop, "laptop")).json["data"].value("primary", true), false);

  // The OS service gone: only the flag, false.
  tarvehttp::testing::ScopedOSSettings gone("http://127.0.0.1:1", 2s);
  auto alone = Get("/tvl/user/info", On(phone, "phone"));
  EXPECT_EQ(Code(alone), "A00200");
  // Comparing the whole object proves that no account field is left in it; the flag is false even
  // though the phone was primary a moment ago.
  EXPECT_EQ(alone.json["data"], json({{"primary", false}}));
}

TEST_F(InfoRoutesTest, TheContactIsStoredWithoutAVerifyCode) {
  const std::string t = Account("carol01", "carol-pw", "phone");
  auto mine = [&] { return Get("/tvl/user/info", On(t, "phone")).json["data"]; };
  // The body names another user, yet the change is read back with carol01's token: the login
  // decides whose record is updated, not the username sent.
  ASSERT_EQ(Code(Post("/tvl/user/info/update", {{"username", "mallory"}, {"mobile", "13900001111"}}, On(t, "phone"))),
            "A00200");
  EXPECT_EQ(mine().value("mobile", ""), "13900001111");
  // Sends the email alone; the mobile stored above must survive it, which the last check of this
  // test confirms.
  ASSERT_EQ(Code(Post("/tvl/user/info/update", {{"email", "new@x.com"}}, On(t, "phone"))), "A00200");
  EXPECT_EQ(mine().value("email", ""), "new@x.com");
  // An update has to carry at least one non-empty contact: neither an empty object nor two empty
  // strings may clear what is stored.
  for (const json& bad : {json::object(), json{{"mobile", ""}, {"email", ""}}}) {
    EXPECT_EQ(Code(Post("/tvl/user/info/update", bad, On(t, "phone"))), "A00400") << bad.dump();
  }
  EXPECT_EQ(Code(Post("/tvl/user/info/update", "not json", On(t, "phone"))), "A00400");
  EXPECT_EQ(mine().value("email", ""), "new@x.com");
  EXPECT_EQ(mine().value("mobile", ""), "13900001111");
}

// Only the administrator reads and sets the settings; switched off, registration
// through the core fails with the OS service's message.
TEST_F(InfoRoutesTest, TheAdministratorSwitchesRegistration) {
  // The order of the two accounts matters: the first one registered becomes the administrator, the
  // second a plain member.
  const std::string admin = Account("alice01", "alice-pw", "a1");
  const std::string member = Account("bob0001", "bob-pass", "b1");
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{
           {"GET", ""}, {"POST", R"({"allowRegister":false})"}}) {
    auto got = Call(client_, core_, method, "/tvl/user/settings", On(member, "b1"), body);
    EXPECT_EQ(Code(got), "A00500") << method;
    EXPECT_EQ(Msg(got), "不是管理员用户") << method;
  }
  auto before = Get("/tvl/user/settings", On(admin, "a1"));
  // Also shows that the member's refused POST of false above changed nothing.
  EXPECT_EQ(before.json["data"], json({{"allowRegister", true}})) << before.json.dump();
  EXPECT_EQ(Code(Post("/tvl/user/settings", "[", On(admin, "a1"))), "A00400");

  ASSERT_EQ(Code(Post("/tvl/user/settings", {{"allowRegister", false}}, On(admin, "a1"))), "A00200");
  EXPECT_EQ(Get("/tvl/user/settings", On(admin, "a1")).json["data"], json({{"allowRegister", false}}));
  auto refused = Post("/tvl/user/register", {{"username", "dave001"}, {"password", "dave-pass"}}, {{"Accept-Language", "en-US"}});
  EXPECT_EQ(Code(refused), "A00500") << refused.json.dump();
  // Asks the OS service directly with the same body and language, so that its message can be
  // compared with the one the core passed on.
  auto direct = Call(client_, os_base_, "POST", "/os/user/register", {{"Accept-Language", "en-US"}},
                     R"({"username":"dave001","password":"dave-pass"})");
  EXPECT_EQ(Msg(refused), Msg(direct));
  // Without this, two empty messages would count as equal.
  EXPECT_NE(Msg(refused), "");

  ASSERT_EQ(Code(Post("/tvl/user/settings", {{"allowRegister", true}}, On(admin, "a1"))), "A00200");
  // The same name and password as in the refused attempt now succeed, so that attempt left no
  // account behind.
  EXPECT_EQ(Code(Post("/tvl/user/register", {{"username", "dave001"}, {"password", "dave-pass"}})), "A00200");

  tarvehttp::testing::ScopedOSSettings gone("http://127.0.0.1:1", 2s);
  auto none = Get("/tvl/user/settings", On(admin, "a1"));
  EXPECT_EQ(Code(none), "A00200");
  // An unreachable OS service is not an error for this route: it answers "A00200" with null data.
  EXPECT_TRUE(none.json["data"].is_null());
}

TEST_F(InfoRoutesTest, AvatarsAreServedAsPNGAndReplacedOnlyByAGoodUpload) {
  const std::string carol = Account("carol01", "carol-pw", "phone");
  const std::string dave = Account("dave001", "dave-pass", "tab");
  auto first = Fetch("/tvl/user/avatar", On(carol, "phone"));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(first.headers.Get("X-Content-Type-Options"), "nosniff");
  // The default picture is made from the username, so the test can compute it and compare byte for
  // byte.
  EXPECT_EQ(first.body, avatar::GetDefaultAvatar("carol01").value());
  // With the token by query, as the login page links it.
  EXPECT_EQ(Fetch("/tvl/user/avatar?token=" + carol + "&deviceId=phone", {}).body, first.body);
  EXPECT_NE(Fetch("/tvl/user/avatar", On(dave, "tab")).body, first.body);

  // Neither square nor large: 30 x 20 has to come back as 256 x 256, so the upload is scaled to a
  // fixed size rather than stored as sent.
  ASSERT_EQ(Code(Upload(On(carol, "phone"), "file", "me.png", PNGPicture(30, 20))), "A00200");
  // Kept as the reference for the rest of the test; each refused upload below must leave exactly
  // these bytes in place.
  auto mine = Fetch("/tvl/user/avatar", On(carol, "phone"));
  EXPECT_EQ(mine.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(mine.headers.Get("X-Content-Type-Options"), "nosniff");
  auto img = imaging::Decode(mine.body);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->Width(), 256);
  EXPECT_EQ(img->Height(), 256);
  EXPECT_EQ(mine.body, sutils::ReadFile(avatar::AvatarPath("carol01")).value());
  // Only the caller's own: the other user still has the identicon.
  EXPECT_EQ(Fetch("/tvl/user/avatar", On(dave, "tab")).body, avatar::GetDefaultAvatar("dave001").value());

  // Failures answer "A00500" with their text and keep the stored avatar.
  struct Case {
    // An empty msg means that only some non-empty text is required, not a particular one.
    std::string what, field, filename, data, msg;
  } cases[] = {
      {"no file field", "picture", "me.png", PNGPicture(4, 4), ""},
      {"no extension", "file", "photo", PNGPicture(4, 4), "图片格式不支持"},
      {"heic", "file", "photo.heic", PNGPicture(4, 4), "图片格式不支持"},
      {"text as a picture", "file", "a.png", "plain words", "图片格式错误"},
  };
  // The extension is checked apart from the content: a valid PNG named "photo.heic" is refused for
  // its format, while "plain words" named "a.png" gets past the name and fails as a broken
  // picture, with a different text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = Upload(On(carol, "phone"), c.field, c.filename, c.data);
    EXPECT_EQ(Code(got), "A00500") << got.json.dump();
    if (!c.msg.empty()) {
      EXPECT_EQ(Msg(got), c.msg);
    } else {
      EXPECT_NE(Msg(got), "");
    }
    EXPECT_EQ(Fetch("/tvl/user/avatar", On(carol, "phone")).body, mine.body);
  }
  // A JSON body instead of a multipart form, which has to be refused with a text too.
  auto not_a_form = Post("/tvl/user/avatar", {{"file", "x"}}, On(carol, "phone"));
  EXPECT_EQ(Code(not_a_form), "A00500");
  EXPECT_NE(Msg(not_a_form), "");

  // A body over the limit is refused from its announced length, before it is read.
  const int port = std::stoi(core_.substr(core_.rfind(':') + 1));
  // Written by hand because the request must announce one byte more than the limit while sending
  // only the opening boundary. A server that waited for the announced body would not answer, so a
  // reply shows the decision was made on the header.
  auto big = cmd::testutil::RawExchange(
      port, "POST /tvl/user/avatar HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nx-token: " + carol +
                "\r\nx-device-id: phone\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                std::to_string(user::kAvatarBodyLimit + 1) + "\r\n\r\n--b\r\n");
  // The refusal travels in the envelope; the HTTP status stays 200.
  EXPECT_EQ(big.status, 200) << big.head;
  EXPECT_EQ(cmd::testutil::Code(cmd::testutil::Json(big)), "A00500") << big.body;
  EXPECT_EQ(Fetch("/tvl/user/avatar", On(carol, "phone")).body, mine.body);

  // Without a token by header or query there is no caller whose picture could be chosen, so not
  // even a default one is served.
  EXPECT_EQ(Code(Get("/tvl/user/avatar", {})), "A00401");
}

}  // namespace
}  // namespace tvl::core::tvlcore
