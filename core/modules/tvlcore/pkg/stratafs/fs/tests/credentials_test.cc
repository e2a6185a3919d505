// Credentials of mount configurations: sealed under the device key, never written
// clear, opened from either form.
#include "core/modules/tvlcore/pkg/stratafs/fs/credentials.h"

#include <gtest/gtest.h>

#include "common/sutils/testing/sandbox_root.h"

namespace tvl::stratafs::fs {
namespace {

class Credentials : public sutils::testing::SandboxRootTest {};

TEST_F(Credentials, SealedTextsOpenOnlyUnderTheirKey) {
  auto sealed = Seal("tok-123");
  ASSERT_TRUE(sealed) << sealed.error().msg;
  EXPECT_EQ(sealed->find("tok-123"), std::string::npos);
  EXPECT_EQ(*Unseal(*sealed), "tok-123");
  EXPECT_NE(*Seal("tok-123"), *sealed);  // a fresh nonce each time

  std::string altered = *sealed;
  // The new last character depends on the old one ('0' becomes '1', anything else '0'), so the
  // text is sure to differ while its length stays the same.
  altered.back() = altered.back() == '0' ? '1' : '0';
  EXPECT_FALSE(Unseal(altered));
  EXPECT_FALSE(Unseal("zz"));
  EXPECT_FALSE(Unseal("abc"));
}

TEST_F(Credentials, ReadSecretTakesTheClearFormFirst) {
  // Sealed at run time, because two seals of one text differ and no fixed text could be listed in
  // the table.
  const std::string sealed = *Seal("stored");
  // An expected error stands for any error, as the loop compares messages nowhere. Having neither
  // form is a success with an empty text, which is distinct from a sealed form that fails to open.
  struct Case {
    std::string name;
    nlohmann::json config;
    Result<std::string> want;
  } cases[] = {
      {"clear (a login)", {{"access_token", "given"}}, std::string("given")},
      {"clear beside sealed", {{"access_token", "given"}, {"access_token_sealed", sealed}}, std::string("given")},
      {"sealed (stored)", {{"access_token", ""}, {"access_token_sealed", sealed}}, std::string("stored")},
      {"neither", nlohmann::json::object(), std::string()},
      {"sealed does not open", {{"access_token_sealed", "00ff"}}, Err("x")},
      {"not a text", {{"access_token", 5}}, Err("x")},
  };
  for (const auto& c : cases) {
    auto got = ReadSecret(c.config, "access_token", "access_token_sealed");
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got && c.want) { EXPECT_EQ(*got, *c.want) << c.name; }
  }
}

TEST_F(Credentials, SealMemberNeverLeavesTheClearForm) {
  nlohmann::json out = {{"access_token", "clear"}, {"other", 1}};
  ASSERT_TRUE(SealMember(out, "access_token", "access_token_sealed", "clear"));
  EXPECT_FALSE(out.contains("access_token"));
  EXPECT_EQ(out["other"], 1);
  EXPECT_EQ(*Unseal(out["access_token_sealed"].get<std::string>()), "clear");
  // Searching the whole dump also catches a clear copy left under some other name.
  EXPECT_EQ(out.dump().find("clear"), std::string::npos);

  // An empty secret removes the old sealed text as well, so a cleared credential does not come
  // back at the next read.
  nlohmann::json empty = {{"access_token_sealed", "old"}};
  ASSERT_TRUE(SealMember(empty, "access_token", "access_token_sealed", ""));
  EXPECT_EQ(empty, nlohmann::json::object());
}

TEST_F(Credentials, WithoutADeviceKeyTheSecretIsLeftOut) {
  // A secret folder that cannot be made: no key, nothing written clear.
  Write("/userdata/tarvelle", "a file, not a folder");
  nlohmann::json out = {{"password", "p"}};
  EXPECT_FALSE(SealMember(out, "password", "passwordSealed", "p"));
  // The clear member is gone even though sealing failed, so a caller that stores the object anyway
  // stores no password.
  EXPECT_EQ(out, nlohmann::json::object());
}

}  // namespace
}  // namespace tvl::stratafs::fs
