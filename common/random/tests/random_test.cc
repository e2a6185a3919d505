/*
 * Checks the random texts by their form and by statistics, since their values cannot be predicted.
 * The tests cover length, alphabet range, refused arguments, concurrent callers and the layout of
 * the UUID text.
 */
#include "common/random/random.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace tvl::random {
namespace {

TEST(RandomTest, RangeAndRefusals) {
  for (int i = 0; i < 200; ++i) {
    std::string s = RandStringRange(3, 0, 15);
    ASSERT_EQ(s.size(), 3u);
    for (char c : s) EXPECT_NE(std::string_view("0123456789abcdef").find(c), std::string_view::npos) << s;
  }
  std::set<char> seen;
  // With 16 equally likely digits, the chance that 2000 draws miss one is below 1e-50, so a
  // failure points to the range arithmetic.
  for (int i = 0; i < 2000; ++i) seen.insert(RandStringRange(1, 0, 15)[0]);
  EXPECT_EQ(seen.size(), 16u);  // both ends of the range are drawn
  EXPECT_EQ(RandStringRange(6, 0, 61).size(), 6u);
  struct Bad {
    int n, lo, hi;
  };
  // In order: hi past 61, lo equal to hi, no characters, negative lo, lo above hi.
  for (auto b : {Bad{3, 0, 62}, Bad{3, 5, 5}, Bad{0, 0, 15}, Bad{3, -1, 15}, Bad{3, 9, 2}})
    EXPECT_EQ(RandStringRange(b.n, b.lo, b.hi), "") << b.n << " " << b.lo << " " << b.hi;
}

TEST(RandomTest, SimultaneousCallsDiffer) {
  std::vector<std::string> got(8);
  std::vector<std::thread> ts;
  // Each thread writes only its own element, so no lock is needed; the joins come before the read.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { got[i] = RandStringRange(16, 0, 61); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
}

TEST(RandomTest, UUIDsHaveTheTextFormAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string u = NewUUID();
    ASSERT_EQ(u.size(), 36u) << u;
    for (size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[k], '-') << u;
    EXPECT_EQ(u[14], '4') << u;  // version 4: random
    EXPECT_EQ(u, [&] { std::string l = u; for (auto& c : l) c = char(std::tolower(c)); return l; }());
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace tvl::random
