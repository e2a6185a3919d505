// The lock system and the dead-property store of a share: conflicts by scope and
// depth, expiry on a clock the test moves, timeouts, and the store's bounds.
#include <gtest/gtest.h>

#include "core/modules/tvlwebdav/locks.h"
#include "core/modules/tvlwebdav/props.h"

namespace tvl::tvlwebdav {
namespace {

TEST(LockSystemTest, ConflictsFollowScopeAndDepth) {
  struct Case {
    const char* held;
    bool held_infinite, held_shared;
    const char* asked;
    bool asked_infinite, asked_shared;
    bool conflict;
  } cases[] = {
      {"/a", false, false, "/a", false, false, true},     // two exclusive locks
      {"/a", false, true, "/a", false, true, false},      // two shared locks
      {"/a", false, true, "/a", false, false, true},      // exclusive over shared
      {"/a", true, false, "/a/b", false, false, true},    // below an infinite lock
      {"/a", false, false, "/a/b", false, false, false},  // below a depth-0 lock
      {"/a/b", false, false, "/a", true, false, true},    // an infinite lock over a held one
      {"/a/b", false, false, "/a", false, false, false},  // a depth-0 lock above it
      {"/a", true, false, "/ab", true, false, false},     // a sibling sharing a prefix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.held) + " then " + c.asked);
    LockSystem ls;
    ASSERT_EQ(ls.Create(c.held, c.held_infinite, c.held_shared, "", 60).first, LockSystem::Refusal::kNone);
    auto [refusal, lock] = ls.Create(c.asked, c.asked_infinite, c.asked_shared, "", 60);
    EXPECT_EQ(refusal == LockSystem::Refusal::kConflict, c.conflict);
  }
}

TEST(LockSystemTest, LocksCoverTheirTreeUntilTheyExpireOrAreUnlocked) {
  int64_t now = 1'000'000;
  LockSystem ls([&] { return now; });
  auto [r, lock] = ls.Create("/d", true, false, "<x/>", 10);
  ASSERT_EQ(r, LockSystem::Refusal::kNone);
  EXPECT_TRUE(lock.token.starts_with("opaquelocktoken:"));
  EXPECT_EQ(ls.Covering("/d/e/f").size(), 1u);
  EXPECT_EQ(ls.Covering("/other").size(), 0u);
  EXPECT_EQ(ls.Below("/").size(), 1u);
  EXPECT_FALSE(ls.Unlock(lock.token, "/other")) << "the lock does not cover that path";
  now += 9'000;
  ASSERT_TRUE(ls.Refresh(lock.token, 10));
  now += 9'000;
  EXPECT_TRUE(ls.Find(lock.token)) << "refreshed";
  now += 1'000;
  EXPECT_FALSE(ls.Find(lock.token)) << "expired";
  EXPECT_FALSE(ls.Refresh(lock.token, 10));
  auto second = ls.Create("/d", true, false, "", 10).second;
  EXPECT_TRUE(ls.Unlock(second.token, "/d/e"));
  EXPECT_TRUE(ls.Covering("/d").empty());
  auto third = ls.Create("/d/e", false, false, "", 10).second;
  ls.RemoveBelow("/d");
  EXPECT_FALSE(ls.Find(third.token));
}

TEST(LockSystemTest, TimeoutsAreReadAndCapped) {
  struct Case {
    const char* header;
    int64_t seconds;
  } cases[] = {
      {"", LockSystem::kDefaultTimeoutS},          {"Second-60", 60},
      {"Infinite", LockSystem::kMaxTimeoutS},      {"Second-99999999", LockSystem::kMaxTimeoutS},
      {"Second-x, Second-30", 30},                 {"Second--5", LockSystem::kDefaultTimeoutS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(ParseTimeout(c.header), c.seconds);
  }
}

TEST(PropStoreTest, PropertiesFollowCopyMoveAndDeleteWithinBounds) {
  PropStore ps;
  const PropName a{"urn:x", "a"}, b{"urn:x", "b"};
  ASSERT_TRUE(ps.Apply("/d/f", {{a, false, "<a xmlns=\"urn:x\">1</a>"}, {b, false, "<b xmlns=\"urn:x\">2</b>"}}));
  ASSERT_TRUE(ps.Apply("/d/f", {{b, true, ""}}));
  EXPECT_EQ(ps.Get("/d/f").size(), 1u);
  ps.Copy("/d", "/c", true);
  EXPECT_EQ(ps.Get("/c/f").size(), 1u);
  ps.Move("/d", "/m");
  EXPECT_TRUE(ps.Get("/d/f").empty());
  EXPECT_EQ(ps.Get("/m/f").size(), 1u);
  ps.Remove("/m");
  EXPECT_TRUE(ps.Get("/m/f").empty());
  // Too large a value, or a change that would go past the count, changes nothing.
  EXPECT_FALSE(ps.Apply("/big", {{a, false, std::string(PropStore::kMaxValue + 1, 'x')}}));
  std::vector<PropStore::Change> many;
  for (size_t i = 0; i <= PropStore::kMaxProps; ++i) many.push_back({{"urn:x", "p" + std::to_string(i)}, false, "<v/>"});
  EXPECT_FALSE(ps.Apply("/many", many));
  EXPECT_TRUE(ps.Get("/many").empty());
  EXPECT_EQ(ps.Get("/c/f").size(), 1u);
}

}  // namespace
}  // namespace tvl::tvlwebdav
