#include "common/tvlerrors/error.h"

#include <gtest/gtest.h>

namespace tvl {
namespace {

Result<int> Half(int v) {
  if (v % 2 != 0) return Err(Error("odd", "A00400"));
  return v / 2;
}

TEST(ErrorTest, ResultCarriesValueOrErrorWithCode) {
  ASSERT_TRUE(Half(4).has_value());
  EXPECT_EQ(*Half(4), 2);
  auto r = Half(3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "odd");
  EXPECT_EQ(r.error().code, "A00400");
  EXPECT_FALSE(r.error().IsI18n());
}

}  // namespace
}  // namespace tvl
