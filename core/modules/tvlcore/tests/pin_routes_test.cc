// The space PIN routes of the core ("/tvl/user/space/pincode/...") and the private
// space's guard, against the OS service's real PIN routes (bcrypt hashes, the PIN
// lock-out), on the fixture's hand-moved clock.
#include <gtest/gtest.h>

#include "core/modules/tvlcore/tests/user_routes_fixture.h"

namespace tvl::core::tvlcore {
namespace {

using namespace usertest;
using namespace std::chrono_literals;
using nlohmann::json;

class PinRoutesTest : public UserRoutesTest {
 protected:
  void SetUp() override {
    UserRoutesTest::SetUp();
    alice_ = Account("alice01", "alice-pw", "phone");
    alice_laptop_ = LoginOn("alice01", "alice-pw", "laptop");
    bob_ = Account("bob0001", "bob-pass", "phone");
  }
  H As(const std::string& token, const std::string& device, const std::string& ns = "") {
    H h{{"x-token", token}, {"x-device-id", device}};
    if (!ns.empty()) h.emplace_back("x-namespace", ns);
    return h;
  }
  Got Pin(const std::string& op, const H& who, const std::string& query = "", const json& body = json::object()) {
    const std::string target = "/tvl/user/space/pincode/" + op + (query.empty() ? "" : "?" + query);
    if (op == "status") return Call(client_, core_, "GET", target, who, "");
    return Post(target, body, who);
  }
  std::string PinCode(const std::string& op, const H& who, const std::string& query = "",
                      const json& body = json::object()) {
    return Pin(op, who, query, body).json.value("code", "");
  }
  // A request into the private space of the caller: the guard's answer.
  std::string IntoPrivate(const std::string& user, const std::string& token, const std::string& device) {
    return Post("/tvl/user/token/validate", {{"username", user}}, As(token, device, "private")).json.value("code", "");
  }
  bool PinInAQuery() {
    for (const auto& t : OSTargets()) {
      if (t.find("pinCode") != std::string::npos || t.find("1234") != std::string::npos) return true;
    }
    return false;
  }

  std::string alice_, alice_laptop_, bob_;
};

TEST_F(PinRoutesTest, ThePinRoadOfOneUserAndItsDevices) {
  const H phone = As(alice_, "phone", "private"), laptop = As(alice_laptop_, "laptop", "private");
  // No PIN yet.
  EXPECT_EQ(PinCode("status", phone), "A00998");
  EXPECT_EQ(Pin("status", phone, "", {}).json.value("msg", ""), i18n::Tr("zh-CN", "error.user.pin_code_not_set"));
  EXPECT_EQ(PinCode("validate", phone, "pinCode=1234"), "A00998");
  // Without a PIN: the parameter error, the OS service not asked.
  ClearJournal();
  for (const std::string op : {"set", "validate"}) {
    EXPECT_EQ(PinCode(op, phone), "A00400") << op;
    EXPECT_EQ(PinCode(op, phone, "pinCode="), "A00400") << op;
    EXPECT_EQ(PinCode(op, phone, "", json{{"pinCode", ""}}), "A00400") << op;
  }
  EXPECT_FALSE(OSCalled(Journal(), "/os/user/space/pincode/set"));
  EXPECT_FALSE(OSCalled(Journal(), "/os/user/space/pincode/validate"));

  // Set (by query, as clients send it): no pass comes with it.
  ASSERT_EQ(PinCode("set", phone, "pinCode=1234"), "A00200");
  EXPECT_EQ(PinCode("status", phone), "A00999");
  EXPECT_EQ(IntoPrivate("alice01", alice_, "phone"), "A00999");
  // Wrong, then right (by body).
  auto wrong = Pin("validate", phone, "pinCode=9999");
  EXPECT_EQ(wrong.json.value("code", ""), "A00999");
  EXPECT_EQ(wrong.json.value("msg", ""), i18n::Tr("zh-CN", "error.user.pin_code_incorrect"));
  auto right = Pin("validate", phone, "", json{{"pinCode", "1234"}});
  ASSERT_EQ(right.json.value("code", ""), "A00200") << right.json.dump();
  EXPECT_EQ(right.json["data"], true);
  // Asking the status is no PIN attempt: asked more often than the lock-out allows
  // wrong PINs, the right PIN still passes.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(PinCode("status", laptop), "A00999") << i;
  ASSERT_EQ(PinCode("validate", laptop, "pinCode=1234"), "A00200");
  ASSERT_EQ(PinCode("cancel", laptop), "A00200");
  // The pass answers the status without the OS service.
  ClearJournal();
  EXPECT_EQ(PinCode("status", phone), "A00200");
  EXPECT_FALSE(OSCalled(Journal(), "/os/user/space/pincode/validate"));

  // The pass is this device's: not the user's other device, not another user who
  // sends the same device id.
  EXPECT_EQ(IntoPrivate("alice01", alice_, "phone"), "A00200");
  EXPECT_EQ(IntoPrivate("alice01", alice_laptop_, "laptop"), "A00999");
  EXPECT_EQ(IntoPrivate("bob0001", bob_, "phone"), "A00999");
  EXPECT_EQ(PinCode("status", As(bob_, "phone", "private")), "A00998") << "bob has no PIN of his own";
  // The token and the pass are checked for the same device, also by query.
  EXPECT_EQ(Post("/tvl/user/token/validate?token=" + alice_ + "&deviceId=phone", {{"username", "alice01"}},
                 {{"x-namespace", "private"}})
                .json.value("code", ""),
            "A00200");

  // Cancel drops only the caller's pass.
  ASSERT_EQ(PinCode("validate", laptop, "pinCode=1234"), "A00200");
  EXPECT_EQ(PinCode("cancel", phone), "A00200");
  EXPECT_EQ(IntoPrivate("alice01", alice_, "phone"), "A00999");
  EXPECT_EQ(IntoPrivate("alice01", alice_laptop_, "laptop"), "A00200");

  // Update from the laptop, the body naming bob's space and the headers the main
  // space: alice's private PIN changes, the laptop's pass goes, the phone's stays.
  ASSERT_EQ(PinCode("validate", phone, "pinCode=1234"), "A00200");
  const json update = {{"ugn", {{"username", "bob0001"}, {"groupname", "bob0001"}, {"namespace", "private"}}},
                       {"oldPinCode", "1234"},
                       {"newPinCode", "5678"}};
  EXPECT_EQ(PinCode("update", As(alice_laptop_, "laptop", "main"), "", {{"oldPinCode", "0000"}, {"newPinCode", "5678"}}),
            "A00500");
  EXPECT_EQ(PinCode("update", As(alice_laptop_, "laptop", "main"), "", {{"oldPinCode", "1234"}}), "A00400");
  ASSERT_EQ(PinCode("update", As(alice_laptop_, "laptop", "main"), "", update), "A00200");
  EXPECT_EQ(IntoPrivate("alice01", alice_laptop_, "laptop"), "A00999");
  EXPECT_EQ(IntoPrivate("alice01", alice_, "phone"), "A00200");
  EXPECT_EQ(PinCode("validate", laptop, "pinCode=1234"), "A00999");
  EXPECT_EQ(PinCode("validate", laptop, "pinCode=5678"), "A00200");
  EXPECT_EQ(PinCode("status", As(bob_, "phone", "private")), "A00998") << "bob's space untouched";

  // Reset with the account's password.
  auto bad = Pin("reset", phone, "", {{"pinCode", "2468"}, {"password", "not-alice"}});
  EXPECT_EQ(bad.json.value("code", ""), "A00500");
  EXPECT_NE(bad.json.value("msg", ""), "");
  EXPECT_EQ(PinCode("reset", phone, "", {{"pinCode", "2468"}}), "A00400");
  ASSERT_EQ(PinCode("reset", phone, "", {{"pinCode", "2468"}, {"password", "alice-pw"}}), "A00200");
  EXPECT_EQ(IntoPrivate("alice01", alice_, "phone"), "A00999");
  EXPECT_EQ(IntoPrivate("alice01", alice_laptop_, "laptop"), "A00200") << "made from another device";
  EXPECT_EQ(PinCode("validate", phone, "pinCode=5678"), "A00999");
  EXPECT_EQ(PinCode("validate", phone, "pinCode=2468"), "A00200");

  // The PIN went to the OS service in bodies only.
  EXPECT_FALSE(PinInAQuery());
  for (const auto& t : OSTargets()) EXPECT_EQ(t.find("5678"), std::string::npos) << t;
}

TEST_F(PinRoutesTest, ValidateWithoutTheOSServiceIsAnInternalError) {
  const H phone = As(alice_, "phone", "private");
  ASSERT_EQ(PinCode("set", phone, "pinCode=1234"), "A00200");
  tarvehttp::testing::ScopedOSSettings dead("http://127.0.0.1:1", 2s);
  auto got = Post("/tvl/user/space/pincode/validate?pinCode=1234", json::object(),
                  {{"x-token", alice_}, {"x-device-id", "phone"}, {"x-namespace", "private"}, {"Accept-Language", "en-US"}});
  EXPECT_EQ(got.json.value("code", ""), "A00500") << got.json.dump();
  EXPECT_EQ(got.json.value("msg", ""), i18n::Tr("en-US", "error.common.internal_server_err"));
  // Without an answer the status falls back to "no PIN set".
  EXPECT_EQ(PinCode("status", phone), "A00998");
}

// A pass lives 15 minutes from its last use: used every 14 minutes it stays, idle for
// 15 it is gone.
TEST_F(PinRoutesTest, APassIsLostAfterFifteenIdleMinutes) {
  const H phone = As(alice_, "phone", "private");
  ASSERT_EQ(PinCode("set", phone, "pinCode=1234"), "A00200");
  ASSERT_EQ(PinCode("validate", phone, "pinCode=1234"), "A00200");
  for (int i = 0; i < 3; ++i) {
    now_ += (14 * 60 + 59) * 1000;
    EXPECT_EQ(IntoPrivate("alice01", alice_, "phone"), "A00200") << i;
  }
  now_ += 15 * 60 * 1000;
  EXPECT_EQ(IntoPrivate("alice01", alice_, "phone"), "A00999");
  EXPECT_EQ(PinCode("status", phone), "A00999");
}

// PINs stay out of the core's log, also when calls fail.
TEST_F(PinRoutesTest, NoPinReachesALogLine) {
  auto lines = std::make_unique<LogLines>();
  LogLines* seen = lines.get();
  auto old = log::Core().SetSink(std::move(lines));
  const H phone = As(alice_, "phone", "private");
  (void)Pin("set", phone, "pinCode=731946");
  (void)Pin("validate", phone, "pinCode=864202");
  (void)Pin("update", phone, "", {{"oldPinCode", "864202"}, {"newPinCode", "597531"}});
  (void)Pin("reset", phone, "", {{"pinCode", "246810"}, {"password", "wrong-pw"}});
  {
    tarvehttp::testing::ScopedOSSettings dead("http://127.0.0.1:1", 2s);
    (void)Pin("validate", phone, "pinCode=135792");
    (void)Pin("set", phone, "pinCode=135793");
  }
  auto back = log::Core().SetSink(std::move(old));  // keeps `seen` alive
  std::lock_guard lk(seen->mu);
  for (const std::string pin : {"731946", "864202", "597531", "246810", "135792", "135793"}) {
    EXPECT_EQ(seen->text.find(pin), std::string::npos) << pin << ": " << seen->text;
  }
}

}  // namespace
}  // namespace tvl::core::tvlcore
