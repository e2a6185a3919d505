/*
 * Calls the secret functions directly, with no database: bcrypt hashing and comparison, the
 * refusal beyond 72 bytes, the token hash and the shape of new tokens.
 */
#include "os/internal/osservice/user/secret.h"

#include <gtest/gtest.h>

#include <set>

namespace tvl::osservice::secret {
namespace {

TEST(Secret, BcryptHashesAtCostTenAndMatchesOnlyTheSameSecret) {
  auto h = HashPassword("correct horse");
  ASSERT_TRUE(h) << h.error().msg;
  EXPECT_TRUE(h->starts_with("$2b$10$")) << *h;
  EXPECT_EQ(h->find("correct horse"), std::string::npos);
  EXPECT_TRUE(ComparePassword(*h, "correct horse"));
  EXPECT_FALSE(ComparePassword(*h, "correct horsE"));
  EXPECT_FALSE(ComparePassword(*h, ""));
  // An empty or malformed stored hash counts as a mismatch, so a damaged row refuses the login.
  EXPECT_FALSE(ComparePassword("", "correct horse"));
  EXPECT_FALSE(ComparePassword("not a hash", "correct horse"));
}

TEST(Secret, SaltMakesEachHashDifferent) {
  auto a = HashPassword("same", 4);
  auto b = HashPassword("same", 4);
  ASSERT_TRUE(a && b);
  // Two hashes of one secret differ, so a stored hash is checked with ComparePassword and not by
  // hashing again and comparing text.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(ComparePassword(*a, "same"));
  EXPECT_TRUE(ComparePassword(*b, "same"));
}

TEST(Secret, BcryptByteLimitRefusesInsteadOfCutting) {
  // Bcrypt reads at most 72 bytes, so this is the longest secret that is hashed whole.
  const std::string at_limit(72, 'a');
  auto ok = HashPassword(at_limit, 4);
  ASSERT_TRUE(ok) << ok.error().msg;
  EXPECT_TRUE(ComparePassword(*ok, at_limit));
  // A longer secret sharing the first 72 bytes must not pass.
  EXPECT_FALSE(ComparePassword(*ok, at_limit + "b"));
  auto too_long = HashPassword(at_limit + "b", 4);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().msg, kErrTooLong);
}

TEST(Secret, TokenHashIsSha256Hex) {
  // The published SHA-256 test value for "abc" pins both the algorithm and the lower-case hex.
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashToken("").size(), 64u);
}

TEST(Secret, NewTokensAreVersionFourUuidsAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string t = NewToken();
    ASSERT_EQ(t.size(), 36u);
    EXPECT_EQ(t[8], '-');
    EXPECT_EQ(t[14], '4');
    // Character 19 opens the fourth group and carries the UUID variant bits.
    EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace tvl::osservice::secret
