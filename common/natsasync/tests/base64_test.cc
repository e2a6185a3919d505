/*
 * Checks Base64Encode and Base64Decode against fixed pairs in both directions, and that malformed
 * text decodes to no value.
 */
#include "common/natsasync/base64.h"

#include <gtest/gtest.h>

namespace tvl::natsasync {
namespace {

TEST(Base64, EncodesAndDecodesStandardPaddedForm) {
  // The last raw string gives its length, 3, because its bytes FF FE 00 end in a NUL at which a
  // plain literal would stop.
  struct Case {
    std::string raw, text;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"{\"a\":1}", "eyJhIjoxfQ=="},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.text) << c.text;
    auto back = Base64Decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.raw) << c.text;
  }
}

TEST(Base64, RefusesTextThatIsNotStandardBase64) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zm9v", "Zm=v", "-_8A"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tvl::natsasync
